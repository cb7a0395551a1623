// How the export's objects are put: where they go (the run's target), the
// retry policy every put follows, and the uploads of whole objects on top of
// it.
//
// The policy: the credentials' refresh check, then at most six attempts
// (RetryWait apart, on the Env's sleep), the refresh check again after every
// wait; each attempt uses the uploader installed at that moment, so that one
// replaced by a refresh serves from the next attempt on. An attempt that S3
// refused for its credentials (an expired or revoked token, an unknown key)
// makes the credentials be renewed at once (RenewRefusedCredentials) and,
// when that gave new ones, is made again with them without counting as one
// of the six. A failed attempt that will be tried again is reported to the
// run's progress sink. Once the run's stop source has stopped, no further
// attempt starts, and a wait between attempts ends at once, as do the S3
// client's own waits between the tries of one request (S3WaitsStopScope).
//
// Threading: every function here may be called from any number of threads.
#ifndef EGRESS_CLOUD_UPLOAD_POLICY_H_
#define EGRESS_CLOUD_UPLOAD_POLICY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/progress.h"
#include "base/stop.h"
#include "base/thread_pool.h"
#include "cloud/credentials.h"
#include "cloud/ledger.h"

namespace cloud {

class EarlierObjects;

// Where the objects of one export go: SITE/SCHEMA/...
struct Target {
  std::string Site;
  std::string Schema;

  // SITE/SCHEMA/TABLE_N.csv
  std::string PartKey(std::string_view table, int64_t part_index) const;
  // SITE/SCHEMA: no CSV part may lie outside it.
  std::string Folder() const;
};

// What the uploads of one export run share. Built on the run's thread before
// the first upload; only read afterwards.
struct UploadContext {
  Target target;
  Ledger* ledger = nullptr;  // receives every CSV part uploaded
  // Where the pieces of multipart uploads and the manifest's look-ups run;
  // without one, on the caller's thread.
  base::TaskLane* lane = nullptr;
  // Pieces of one multipart upload queued or being sent, at most.
  int pieces_ahead = 3;
  const base::StopSource* stop = nullptr;  // none: never stopped
  base::Progress* progress = &base::NoProgress();
  // What the bucket held when the run began, or none: every part is sent.
  EarlierObjects* earlier = nullptr;
};

// One attempt of a put, with the loader in force at that moment.
using PutAttempt = std::function<base::Error(const Loader& s3)>;

// Runs |attempt| under the policy above for the object |key| (named in the
// progress events). Also stops before an attempt once |cancelled| (when
// given) is set. Returns the last attempt's error unchanged, or the stop's
// reason when no attempt ran.
base::Error Retrying(const UploadContext& ctx, std::string_view key, const PutAttempt& attempt,
                     const std::atomic<bool>* cancelled = nullptr);

// Refuses a key that lies outside |folder|: names from the source database
// make up the keys, and retrying cannot help.
base::Error CheckKey(std::string_view folder, std::string_view key);

base::Error NoUploader();

// Uploads CSV part |part_index| of |table| under ctx.target.PartKey and, on
// success, records it with that key and its size in ctx.ledger. A failed part
// is not recorded. When ctx.earlier holds an object of the same bytes under
// the key, nothing is sent, the part is recorded all the same and |*kept|
// (when given) is set.
base::Error Upload(const UploadContext& ctx, std::string_view table, int64_t part_index,
                   std::string_view body, bool* kept = nullptr);

// Records part |part_index| of |table|, of |size| bytes, in ctx.ledger.
void RecordPart(const UploadContext& ctx, std::string_view table, int64_t part_index,
                int64_t size);

// Uploads |data| under |key| (below the site); records nothing.
base::Error uploadBytesKey(const UploadContext& ctx, std::string_view key, std::string_view data);

// The wait after |failed| failed attempts (from 1): exponential back-off
// with full jitter, capped, as the AWS SDKs wait between tries: a random time
// below 5 s, 10 s, then 20 s. When every attempt fails, attempts come ever
// more slowly, so failing uploads add up to a falling rate of requests.
std::chrono::nanoseconds RetryWait(int failed);

// Replaces the random fraction in [0, 1) that RetryWait scales its bound by,
// for tests; an empty function restores it. Call while no upload runs.
void SetRetryJitterForTesting(std::function<double()> jitter);

// Replaces the refresh check (Creds().refresh()) for tests; an empty function
// restores it. Call while no upload runs.
void SetRefreshCheckForTesting(std::function<void()> check);

}  // namespace cloud

#endif  // EGRESS_CLOUD_UPLOAD_POLICY_H_
