#include "cloud/upload_policy.h"

#include <fmt/format.h>

#include <chrono>

#include "base/env.h"
#include "cloud/object_keys.h"

namespace cloud {
namespace {

constexpr int kAttempts = 6;
constexpr std::chrono::seconds kRetryWait{5};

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

base::Error Retrying(const UploadContext& ctx, std::string_view key, const PutAttempt& attempt,
                     const std::atomic<bool>* cancelled) {
  refreshCheck();
  base::Error err;
  for (int n = 0; n < kAttempts; ++n) {
    if (stopped(ctx, cancelled)) {
      if (err) return err;
      if (ctx.stop != nullptr && ctx.stop->stopped()) return ctx.stop->reason();
      return base::Error::New("upload cancelled");
    }
    err = attempt(S3());
    if (!err) return err;
    if (n == kAttempts - 1) break;
    ctx.progress->UploadRetrying(std::string(key), err.message(), n + 1);
    // A stop ends the wait: the next round of the loop returns.
    if (ctx.stop != nullptr) {
      base::GetEnv()->SleepUnlessStopped(kRetryWait, *ctx.stop);
    } else {
      base::GetEnv()->Sleep(kRetryWait);
    }
    refreshCheck();
  }
  return err;
}

base::Error Upload(const UploadContext& ctx, std::string_view table, int64_t part_index,
                   std::string_view body) {
  const std::string key = ctx.target.PartKey(table, part_index);
  if (base::Error bad = CheckKey(ctx.target.Folder(), key)) return bad;
  base::Error err = Retrying(ctx, key, [&](const Loader& s3) { return s3.Upload(key, body); });
  if (err) return err;
  if (ctx.ledger != nullptr) {
    ctx.ledger->Record({std::string(table), part_index, static_cast<int64_t>(body.size()), key});
  }
  return base::Error();
}

base::Error uploadBytesKey(const UploadContext& ctx, std::string_view key, std::string_view data) {
  if (base::Error bad = CheckKey(ctx.target.Site, key)) return bad;
  return Retrying(ctx, key, [&](const Loader& s3) { return s3.Upload(std::string(key), data); });
}

void SetRefreshCheckForTesting(std::function<void()> check) {
  refreshCheckOverride() = std::move(check);
}

}  // namespace cloud
