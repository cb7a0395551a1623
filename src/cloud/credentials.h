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

// Builds the uploader for |creds| and installs it with them.
base::Error New(const Credentials& creds);

}  // namespace cloud

#endif  // EGRESS_CLOUD_CREDENTIALS_H_
