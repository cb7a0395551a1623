// The temporary storage credentials in force and the uploader built from them.
#ifndef EGRESS_CLOUD_CREDENTIALS_H_
#define EGRESS_CLOUD_CREDENTIALS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/s3_upload_api.h"

namespace cloud {

struct Credentials {
  std::string AccessID;
  std::string Secret;
  std::string SessionToken;
  std::string Region;
  std::string Bucket;
  std::optional<std::chrono::system_clock::time_point> Expiration;  // unset: always refresh

  // Fetches new credentials for Customer when these expire within five
  // minutes (on the Env clock). Failures are logged, never returned.
  void refresh() const;
};

// Decodes the auth route's reply. Errors never carry the secret or token.
base::Error DecodeCredentials(std::string_view json, Credentials* out);

struct Loader {
  std::string Bucket;
  std::shared_ptr<S3UploadAPI> Uploader;

  // Puts one object into Bucket; the uploader's error unchanged.
  base::Error Upload(const std::string& key, std::string_view body) const;
};

// The pair in force, read and replaced as one value: no caller ever sees the
// credentials of one fetch with the uploader of another.
Credentials Creds();
Loader S3();
void Install(const Credentials& creds, const Loader& loader);

// Both at once, for a caller that must know which credentials its uploader
// signs with.
struct CredentialsInForce {
  Credentials creds;
  Loader loader;
};
CredentialsInForce InForce();

// Fetches new credentials for Customer at once, because S3 refused |refused|
// (with the error code |code|: an expired, revoked or unknown token or key)
// although their expiry may be far off; the periodic refresh would keep
// signing with them. The requests that see the refusal at the same moment
// share one fetch: whoever comes while it runs waits for it, and whoever
// comes after it finds the new credentials in force. True when credentials
// other than |refused| (another key or token) are in force afterwards: the
// request may be made again with them. False when the gateway refused or
// handed back the same token; a fetch that gave nothing new is not made
// again for the same credentials within kEarlyRenewalSpacing. Logs one INFO
// line per renewal. Safe for concurrent use.
bool RenewRefusedCredentials(const Credentials& refused, std::string_view code);
inline constexpr std::chrono::seconds kEarlyRenewalSpacing{5};

// Builds the uploader for |creds| and installs it with them.
base::Error New(const Credentials& creds);

}  // namespace cloud

#endif  // EGRESS_CLOUD_CREDENTIALS_H_
