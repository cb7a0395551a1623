#include "cloud/upload_policy.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "base/env.h"
#include "cloud/earlier_objects.h"
#include "cloud/object_keys.h"
#include "cloud/s3_retry.h"

namespace cloud {
namespace {

constexpr int kAttempts = 6;
// The wait after the first failed attempt is at most kRetryWait, and the
// bound doubles after each further one up to kMaxRetryWait; the wait itself is
// drawn at random below it (full jitter), so that uploads that failed
// together do not come back together.
constexpr std::chrono::seconds kRetryWait{5};
constexpr std::chrono::seconds kMaxRetryWait{20};

std::function<double()>& jitterOverride() {
  static std::function<double()> jitter;
  return jitter;
}

// In [0, 1).
double jitter() {
  if (auto& j = jitterOverride()) return j();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

std::function<void()>& refreshCheckOverride() {
  static std::function<void()> check;
  return check;
}

void refreshCheck() {
  if (auto& check = refreshCheckOverride()) {
    check();
    return;
  }
  Creds().refresh();
}

bool stopped(const UploadContext& ctx, const std::atomic<bool>* cancelled) {
  return (ctx.stop != nullptr && ctx.stop->stopped()) ||
         (cancelled != nullptr && cancelled->load());
}

}  // namespace

std::string Target::PartKey(std::string_view table, int64_t part_index) const {
  return csvObjectKey(Site, Schema, table, part_index);
}

std::string Target::Folder() const { return joinKey({Site, Schema}); }

base::Error NoUploader() {
  return base::Error::New("no S3 uploader: the cloud key has not been verified");
}

base::Error CheckKey(std::string_view folder, std::string_view key) {
  if (keyWithin(folder, key)) return base::Error();
  return base::Error::New(fmt::format("object key {} lies outside the folder {}", base::Quote(key),
                                      base::Quote(folder)));
}

std::chrono::nanoseconds RetryWait(int failed) {
  std::chrono::nanoseconds bound =
      kRetryWait * (int64_t{1} << std::min(std::max(failed, 1) - 1, 8));
  bound = std::min<std::chrono::nanoseconds>(bound, kMaxRetryWait);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(jitter() * static_cast<double>(bound.count())));
}

base::Error Retrying(const UploadContext& ctx, std::string_view key, const PutAttempt& attempt,
                     const std::atomic<bool>* cancelled) {
  refreshCheck();
  base::Error err;
  bool renewed = false;  // this attempt is being made again with renewed credentials
  for (int n = 0; n < kAttempts; ++n) {
    if (stopped(ctx, cancelled)) {
      if (err) return err;
      if (ctx.stop != nullptr && ctx.stop->stopped()) return ctx.stop->reason();
      return base::Error::New("upload cancelled");
    }
    const CredentialsInForce in_force = InForce();
    {
      S3WaitsStopScope scope(ctx.stop);
      err = attempt(in_force.loader);
    }
    if (!err) return err;
    // Credentials that S3 refused although they have not expired are renewed
    // at once and the attempt made again with the new ones, uncounted (once
    // per attempt: a gateway handing out refused credentials cannot loop).
    if (!renewed && err.Is(ErrS3CredentialsRefused) && !stopped(ctx, cancelled) &&
        RenewRefusedCredentials(in_force.creds, RefusedCredentialsCode(err))) {
      renewed = true;
      --n;
      continue;
    }
    renewed = false;
    if (n == kAttempts - 1) break;
    ctx.progress->UploadRetrying(std::string(key), err.message(), n + 1);
    // A stop ends the wait: the next round of the loop returns.
    if (ctx.stop != nullptr) {
      base::GetEnv()->SleepUnlessStopped(RetryWait(n + 1), *ctx.stop);
    } else {
      base::GetEnv()->Sleep(RetryWait(n + 1));
    }
    refreshCheck();
  }
  return err;
}

base::Error Upload(const UploadContext& ctx, std::string_view table, int64_t part_index,
                   std::string_view body, bool* kept) {
  const std::string key = ctx.target.PartKey(table, part_index);
  if (base::Error bad = CheckKey(ctx.target.Folder(), key)) return bad;
  if (kept != nullptr) *kept = false;
  if (ctx.earlier != nullptr) {
    if (auto there = ctx.earlier->Find(key); there && there->size == std::ssize(body)) {
      PartDigest digest(*there);
      digest.Add(0, body);
      const bool same = digest.Matches();
      ctx.earlier->Compared(same);
      if (same) {
        RecordPart(ctx, table, part_index, std::ssize(body));
        if (kept != nullptr) *kept = true;
        return base::Error();
      }
    }
    // Replaced now: a later read of the part compares with what is sent here.
    ctx.earlier->Forget(key);
  }
  base::Error err = Retrying(ctx, key, [&](const Loader& s3) { return s3.Upload(key, body); });
  if (err) return err;
  RecordPart(ctx, table, part_index, std::ssize(body));
  return base::Error();
}

void RecordPart(const UploadContext& ctx, std::string_view table, int64_t part_index,
                int64_t size) {
  if (ctx.ledger == nullptr) return;
  ctx.ledger->Record({std::string(table), part_index, size, ctx.target.PartKey(table, part_index)});
}

base::Error uploadBytesKey(const UploadContext& ctx, std::string_view key, std::string_view data) {
  if (base::Error bad = CheckKey(ctx.target.Site, key)) return bad;
  return Retrying(ctx, key, [&](const Loader& s3) { return s3.Upload(std::string(key), data); });
}

void SetRetryJitterForTesting(std::function<double()> jitter) {
  jitterOverride() = std::move(jitter);
}

void SetRefreshCheckForTesting(std::function<void()> check) {
  refreshCheckOverride() = std::move(check);
}

}  // namespace cloud
