#include "cloud/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "cloud/credentials.h"
#include "cloud/object_keys.h"
#include "cloud/uri.h"

namespace client {
namespace {

constexpr int kAttempts = 6;
constexpr std::chrono::seconds kRetryWait{5};

std::mutex manifestMu;
std::string exportMySQLSchema;                      // GUARDED_BY(manifestMu)
std::vector<manifestUploadRecord> manifestUploads;  // GUARDED_BY(manifestMu)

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

base::Error errCancelled() { return base::Error::New("upload cancelled"); }

base::Error noUploader() {
  return base::Error::New("no S3 uploader: the cloud key has not been verified");
}

// Names from the source database make up the keys; none may lead outside its
// folder of the bucket. Such a key is refused at once: retrying cannot help.
base::Error checkKey(std::string_view folder, std::string_view key) {
  if (keyWithin(folder, key)) return base::Error();
  return base::Error::New(fmt::format("object key {} lies outside the folder {}", base::Quote(key),
                                      base::Quote(folder)));
}

// The upload policy around |attempt|, which is called with the loader in
// force at that moment: the refresh check, at most six attempts 5 seconds
// apart, the refresh check after every wait. An attempt clears *retry when
// trying again cannot help. Once |cancelled| is set no further attempt starts.
// Returns the last attempt's error unchanged.
template <typename Attempt>
base::Error retrying(Attempt attempt, const std::atomic<bool>* cancelled = nullptr) {
  refreshCheck();
  base::Error err;
  for (int n = 0; n < kAttempts; ++n) {
    if (cancelled != nullptr && cancelled->load()) return err ? err : errCancelled();
    bool retry = true;
    err = attempt(S3(), &retry);
    if (!err || !retry) return err;
    if (n == kAttempts - 1) break;
    base::GetEnv()->Sleep(kRetryWait);
    refreshCheck();
  }
  return err;
}

// The retry loop of both uploads; |key_for_attempt| is asked afresh at each
// attempt.
template <typename KeyFn>
base::Error putWithRetries(std::string_view folder, KeyFn key_for_attempt, std::string_view data) {
  return retrying([&](const Loader& s3, bool* retry) {
    std::string key = key_for_attempt();
    if (base::Error bad = checkKey(folder, key)) {
      *retry = false;
      return bad;
    }
    return s3.Upload(key, data);
  });
}

std::string currentSchema() {
  std::lock_guard lock(manifestMu);
  return exportMySQLSchema;
}

}  // namespace

void ResetManifestState() {
  std::lock_guard lock(manifestMu);
  manifestUploads.clear();
  exportMySQLSchema.clear();
}

void SetExportMySQLSchema(std::string_view schema) {
  std::lock_guard lock(manifestMu);
  exportMySQLSchema = schema;
}

void recordManifestCSVUpload(std::string_view table, int64_t part_index, int64_t byte_size) {
  std::lock_guard lock(manifestMu);
  manifestUploads.push_back({std::string(table), part_index, byte_size});
}

manifestState copyManifestState() {
  std::lock_guard lock(manifestMu);
  return {exportMySQLSchema, manifestUploads};
}

std::string csvUploadKey(std::string_view table, int64_t part_index) {
  return csvObjectKey(Customer().Site, currentSchema(), table, part_index);
}

base::Error Upload(std::string_view table, int64_t part_index, std::string_view body) {
  std::string folder = joinKey({Customer().Site, currentSchema()});
  base::Error err = putWithRetries(
      folder, [&] { return csvUploadKey(table, part_index); }, body);
  if (err) return err;
  recordManifestCSVUpload(table, part_index, static_cast<int64_t>(body.size()));
  return base::Error();
}

base::Error uploadBytesKey(std::string_view key, std::string_view data) {
  return putWithRetries(
      Customer().Site, [&] { return std::string(key); }, data);
}

void SetRefreshCheckForTesting(std::function<void()> check) {
  refreshCheckOverride() = std::move(check);
}

// ---------------------------------------------------------------------------
// Streamed parts.
//
// Implementation details
//
// The writer thread creates the multipart upload, queues pieces and, at the
// end, sends the tail itself, completes or aborts. Queued pieces are sent by
// the sender threads below, shared by every stream; a piece's job owns the
// piece's bytes and frees them before it reports back, so that once the
// writer has seen |pending| fall to zero every |released| call has returned.
// A piece that fails for good cancels the rest of its stream.

struct PartStream::State {
  State(std::string_view t, int64_t p, std::function<void(int64_t)> r)
      : table(t), part_index(p), released(std::move(r)) {}

  const std::string table;
  const int64_t part_index;
  const std::function<void(int64_t)> released;

  // Set by the writer before the first piece is queued; read-only afterwards.
  std::string bucket, key, upload_id;

  // The writer's own.
  int next_number = 1;
  int64_t bytes = 0;    // handed over so far
  bool ended = false;   // completed or aborted
  base::Error refused;  // what Add and Complete return once the stream failed

  std::atomic<bool> cancelled{false};

  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;                 // GUARDED_BY(mu) pieces queued or being sent
  std::vector<UploadedPart> sent;  // GUARDED_BY(mu)
  base::Error failed;              // GUARDED_BY(mu) the first piece that failed for good

  base::Error sendPiece(int number, std::string_view body, std::string* etag) {
    return retrying(
        [&](const Loader& s3, bool*) {
          if (!s3.Uploader) return noUploader();
          return s3.Uploader->UploadPart(bucket, key, upload_id, number, body, etag);
        },
        &cancelled);
  }

  // Records the outcome of one piece.
  void settle(int number, base::Error err, std::string etag) {
    std::lock_guard lock(mu);
    if (err) {
      if (!failed) failed = err;
      cancelled.store(true);
    } else {
      sent.push_back({number, std::move(etag)});
    }
  }

  void waitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }

  base::Error create() {
    std::string folder = joinKey({Customer().Site, currentSchema()});
    return retrying([&](const Loader& s3, bool* retry) {
      key = csvUploadKey(table, part_index);
      if (base::Error bad = checkKey(folder, key)) {
        *retry = false;
        return bad;
      }
      if (!s3.Uploader) return noUploader();
      bucket = s3.Bucket;
      return s3.Uploader->CreateMultipartUpload(bucket, key, &upload_id);
    });
  }

  // Ends the stream after |cause|: no piece running, the upload aborted.
  base::Error fail(const base::Error& cause) {
    cancelled.store(true);
    waitIdle();
    std::string text = fmt::format("upload multipart failed, upload id: {}, cause: {}", upload_id,
                                   cause.message());
    if (base::Error abort_err = abort()) {
      text += fmt::format(" (abort failed too: {})", abort_err.message());
    }
    refused = base::Error::Wrap(std::move(text), cause);
    return refused;
  }

  // One request, with the uploader in force; the bucket and key of the create.
  base::Error abort() {
    ended = true;
    if (upload_id.empty()) return base::Error();
    Loader s3 = S3();
    if (!s3.Uploader) return noUploader();
    return s3.Uploader->AbortMultipartUpload(bucket, key, upload_id);
  }
};

namespace {

struct pieceJob {
  std::shared_ptr<PartStream::State> stream;
  int number = 0;
  std::string body;

  void run() {
    const int64_t size = static_cast<int64_t>(body.size());
    std::string etag;
    base::Error err = stream->sendPiece(number, body, &etag);
    std::string().swap(body);
    stream->released(size);
    stream->settle(number, std::move(err), std::move(etag));
    std::lock_guard lock(stream->mu);
    --stream->pending;
    stream->cv.notify_all();
  }
};

// The threads that send the pieces of every stream. Started with the first
// piece and kept for the life of the process, each with its own connections.
class pieceSenders {
 public:
  static constexpr int kThreads = 8;

  void post(pieceJob job) {
    std::lock_guard lock(mu_);
    if (threads_.empty()) {
      for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { loop(); });
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      pieceJob job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.run();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pieceJob> jobs_;         // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;  // GUARDED_BY(mu_)
};

// Never destroyed: its threads may still wait for work while the process ends.
pieceSenders& senders() {
  static pieceSenders* const instance = new pieceSenders();
  return *instance;
}

}  // namespace

PartStream::PartStream(std::string_view table, int64_t part_index,
                       std::function<void(int64_t)> released)
    : state_(std::make_shared<State>(table, part_index, std::move(released))) {}

PartStream::~PartStream() { Abort(); }

base::Error PartStream::Add(std::string piece) {
  State& s = *state_;
  const int64_t size = static_cast<int64_t>(piece.size());
  auto refuse = [&](base::Error err) {
    std::string().swap(piece);
    s.released(size);
    return err;
  };
  if (s.refused) return refuse(s.refused);
  if (s.ended) return refuse(base::Error::New("the multipart upload has ended"));
  if (s.upload_id.empty()) {
    if (base::Error err = s.create()) {
      s.ended = true;
      s.refused = err;
      return refuse(err);
    }
  }
  if (s.next_number >= kMaxPieces) {
    return refuse(s.fail(
        base::Error::New(fmt::format("a multipart upload holds at most {} parts", kMaxPieces))));
  }
  base::Error failed;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.pending < kPiecesAhead || s.failed; });
    failed = s.failed;
    if (!failed) ++s.pending;
  }
  if (failed) return refuse(s.fail(failed));
  const int number = s.next_number++;
  s.bytes += size;
  senders().post(pieceJob{state_, number, std::move(piece)});
  return base::Error();
}

base::Error PartStream::Complete(std::string_view tail) {
  State& s = *state_;
  if (s.refused) return s.refused;
  if (s.ended) return base::Error::New("the multipart upload has ended");
  if (s.upload_id.empty()) {
    if (base::Error err = s.create()) {
      s.ended = true;
      s.refused = err;
      return err;
    }
  }
  if (!tail.empty()) {
    const int number = s.next_number++;
    s.bytes += static_cast<int64_t>(tail.size());
    std::string etag;
    base::Error err = s.sendPiece(number, tail, &etag);
    s.settle(number, std::move(err), std::move(etag));
  }
  s.waitIdle();
  std::vector<UploadedPart> parts;
  base::Error failed;
  {
    std::lock_guard lock(s.mu);
    failed = s.failed;
    parts = s.sent;
  }
  if (failed) return s.fail(failed);
  std::sort(parts.begin(), parts.end(), [](const UploadedPart& a, const UploadedPart& b) {
    return a.part_number < b.part_number;
  });
  base::Error err = retrying([&](const Loader& s3, bool*) {
    if (!s3.Uploader) return noUploader();
    return s3.Uploader->CompleteMultipartUpload(s.bucket, s.key, s.upload_id, parts);
  });
  if (err) return s.fail(err);
  s.ended = true;
  recordManifestCSVUpload(s.table, s.part_index, s.bytes);
  return base::Error();
}

void PartStream::Abort() {
  State& s = *state_;
  if (s.ended) return;
  s.cancelled.store(true);
  s.waitIdle();
  (void)s.abort();
}

}  // namespace client
