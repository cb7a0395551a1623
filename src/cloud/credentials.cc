#include "cloud/credentials.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "cloud/s3_uploader.h"
#include "cloud/uri.h"

namespace cloud {
namespace {

using json = nlohmann::ordered_json;

// The credentials in force with the uploader built from them. Replaced whole,
// never changed in place, so a reader holding one sees a consistent pair.
struct Installed {
  Credentials creds;
  Loader loader;
};

std::mutex installed_mu;
std::shared_ptr<const Installed> installed;  // guarded by installed_mu; null until the first

std::shared_ptr<const Installed> Current() {
  std::lock_guard<std::mutex> lock(installed_mu);
  return installed;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value for |name|: the key spelled exactly, else the last key (in the
// reply's order) that differs only in letter case; null when there is none.
const json* Lookup(const json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &it.value();
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) found = &it.value();
  }
  return found;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// RFC 3339: YYYY-MM-DDTHH:MM:SS, an optional fraction of the second, then Z
// or an offset +HH:MM / -HH:MM. Nothing else (no lower-case t or z, no
// missing zone, no leap second).
bool ParseRFC3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return false;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  // Only days the clock can hold (with nanoseconds, 1678 to 2261): the sum
  // below would overflow for others.
  const sys_days first = ceil<days>(system_clock::time_point::min()) + days(1);
  const sys_days last = floor<days>(system_clock::time_point::max()) - days(1);
  if (sys_days(date) < first || sys_days(date) > last) return false;

  size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    long long nanos = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; pos++) {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (pos == start) return false;
    for (size_t n = pos - start; n < 9; n++) nanos *= 10;
    fraction = nanoseconds(nanos);
  }
  minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;

  *out = time_point_cast<system_clock::duration>(sys_days(date) + hours(hour) + minutes(minute) +
                                                 seconds(second) + fraction - offset);
  return true;
}

}  // namespace

base::Error DecodeCredentials(std::string_view text, Credentials* out) {
  *out = Credentials();
  // Never quote the reply in an error: it holds the secret and the token.
  json reply = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return base::Error::New("credentials reply is not a JSON object");

  struct Field {
    std::string_view name;
    std::string* target;
  } fields[] = {
      {"AccessKeyId", &out->AccessID},
      {"SecretAccessKey", &out->Secret},
      {"SessionToken", &out->SessionToken},
      {"Region", &out->Region},
      {"Bucket", &out->Bucket},
  };
  for (const Field& f : fields) {
    const json* v = Lookup(reply, f.name);
    if (!v || v->is_null()) continue;  // absent or null: left empty
    if (!v->is_string()) {
      *out = Credentials();
      return base::Error::New(fmt::format("credentials reply: {} is not a string", f.name));
    }
    *f.target = v->get<std::string>();
  }
  const json* v = Lookup(reply, "Expiration");
  if (v && !v->is_null()) {
    std::chrono::system_clock::time_point t;
    if (!v->is_string() || !ParseRFC3339(v->get_ref<const std::string&>(), &t)) {
      *out = Credentials();
      return base::Error::New("credentials reply: Expiration is not an RFC 3339 time");
    }
    out->Expiration = t;
  }
  return base::Error();
}

bool URI::credentials() const {
  std::string reply;
  if (call("GET", "auth", "", &reply)) {
    base::LogInfo("unable to verify credentials, please verify key and try again:");
    return false;
  }
  Credentials creds;
  if (DecodeCredentials(reply, &creds)) {
    base::LogError("unable to marshal credentials, please contact support");
    return false;
  }
  if (New(creds)) {
    base::LogError("unable to access AWS resources, please contact support");
    return false;
  }
  return true;
}

void Credentials::refresh() const {
  // Strictly earlier than five minutes from now; an unset expiry always is.
  auto soon = base::GetEnv()->Now() + std::chrono::minutes(5);
  if (Expiration && *Expiration >= soon) return;
  (void)Customer().credentials();  // a failure is logged there; these stay in force
}

base::Error Loader::Upload(const std::string& key, std::string_view body) const {
  if (!Uploader) return base::Error::New("no S3 uploader: the cloud key has not been verified");
  return Uploader->Upload(PutObjectInput{Bucket, key, body});
}

CredentialsInForce InForce() {
  std::shared_ptr<const Installed> current = Current();
  return current ? CredentialsInForce{current->creds, current->loader} : CredentialsInForce{};
}

namespace {

// The early renewals: one fetch at a time, and what the last fetch that gave
// nothing new was for.
std::mutex renew_mu;
std::condition_variable renew_done;
bool renewing = false;  // guarded by renew_mu
std::string futile;     // guarded by renew_mu: key id and token a fetch could not replace
std::chrono::steady_clock::time_point futile_at;  // guarded by renew_mu

std::string Identity(const Credentials& c) { return c.AccessID + '\n' + c.SessionToken; }

}  // namespace

bool RenewRefusedCredentials(const Credentials& refused, std::string_view code) {
  const std::string dead = Identity(refused);
  std::unique_lock lock(renew_mu);
  renew_done.wait(lock, [] { return !renewing; });
  if (Identity(Creds()) != dead) return true;  // renewed meanwhile
  if (futile == dead && base::GetEnv()->MonotonicNow() - futile_at < kEarlyRenewalSpacing) {
    return false;
  }
  renewing = true;
  lock.unlock();
  (void)Customer().credentials();  // a failure is logged there
  lock.lock();
  renewing = false;
  renew_done.notify_all();
  if (Identity(Creds()) != dead) {
    base::LogInfof(
        "The storage credentials were renewed early: S3 refused them ({}) before their expiry",
        code.empty() ? "refused" : code);
    return true;
  }
  futile = dead;
  futile_at = base::GetEnv()->MonotonicNow();
  return false;
}

Credentials Creds() {
  std::shared_ptr<const Installed> current = Current();
  return current ? current->creds : Credentials();
}

Loader S3() {
  std::shared_ptr<const Installed> current = Current();
  return current ? current->loader : Loader();
}

void Install(const Credentials& creds, const Loader& loader) {
  auto next = std::make_shared<const Installed>(Installed{creds, loader});
  std::lock_guard<std::mutex> lock(installed_mu);
  installed.swap(next);
  // |next| now holds the previous pair; it is released after the lock, and an
  // upload still running on its uploader keeps that uploader alive.
}

base::Error New(const Credentials& creds) {
  S3Options options;
  options.access_key_id = creds.AccessID;
  options.secret_access_key = creds.Secret;
  options.session_token = creds.SessionToken;
  options.region = creds.Region;
  std::shared_ptr<S3UploadAPI> uploader;
  if (base::Error err = NewS3Uploader(options, &uploader)) return err;
  Install(creds, Loader{creds.Bucket, std::move(uploader)});
  return base::Error();
}

}  // namespace cloud
