#include "cloud/multipart_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace cloud {

// Implementation details
//
// Pieces wait in |queued| until a thread takes one: a task of the lane (one
// is posted per piece) or the owner, when it must wait. Whoever takes a piece
// sends it, frees its bytes and reports back; once the owner has seen no
// piece queued or being sent, every |released| call has returned. A piece
// that fails for good cancels the rest.
struct MultipartUpload::State {
  struct Piece {
    int number = 0;
    bool owns = false;
    std::string owned;
    std::string_view body;  // |owned|, or bytes the owner keeps
  };

  State(std::shared_ptr<MultipartRequests> r, std::function<void(int64_t)> rel)
      : requests(std::move(r)), released(std::move(rel)) {}

  const std::shared_ptr<MultipartRequests> requests;
  const std::function<void(int64_t)> released;
  // Set by the owner before the first piece is queued; read-only afterwards.
  std::string upload_id;

  std::atomic<bool> cancelled{false};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> queued;        // GUARDED_BY(mu)
  int sending = 0;                 // GUARDED_BY(mu)
  std::vector<UploadedPart> sent;  // GUARDED_BY(mu)
  base::Error failed;              // GUARDED_BY(mu) the first piece that failed for good

  // REQUIRES: mu is held.
  int pending() const { return static_cast<int>(queued.size()) + sending; }

  // Sends one queued piece (drops it once cancelled), if any is left.
  void sendOne() {
    Piece piece;
    {
      std::lock_guard lock(mu);
      if (queued.empty()) return;
      piece = std::move(queued.front());
      queued.pop_front();
      ++sending;
    }
    std::string etag;
    base::Error err;
    if (!cancelled.load()) {
      err = requests->UploadPart(upload_id, piece.number, piece.body, cancelled, &etag);
    }
    free(&piece);
    settle(piece.number, std::move(err), std::move(etag));
    std::lock_guard lock(mu);
    --sending;
    cv.notify_all();
  }

  // Records the outcome of one piece.
  void settle(int number, base::Error err, std::string etag) {
    std::lock_guard lock(mu);
    if (err) {
      if (!failed) failed = err;
      cancelled.store(true);
    } else if (!cancelled.load()) {
      sent.push_back({number, std::move(etag)});
    }
  }

  void free(Piece* piece) {
    if (!piece->owns) return;
    piece->owns = false;
    const int64_t held = static_cast<int64_t>(piece->owned.capacity());
    std::string().swap(piece->owned);
    if (released) released(held);
  }

  void dropQueued() {
    std::deque<Piece> dropped;
    {
      std::lock_guard lock(mu);
      dropped.swap(queued);
    }
    for (Piece& p : dropped) free(&p);
  }

  // Waits until at most |limit| pieces are queued or being sent; returns
  // early once cancelled.
  void waitBelow(int limit) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending() <= limit || cancelled.load(); });
  }

  // The same, sending queued pieces itself meanwhile.
  void drainTo(int limit) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return pending() <= limit || !queued.empty() || cancelled.load(); });
        if (pending() <= limit || queued.empty()) return;
      }
      sendOne();
    }
  }

  void waitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sending == 0; });
  }

  // The error that ends the upload: a piece's, the stop's, or none.
  base::Error failure(const base::StopSource* stop) {
    std::lock_guard lock(mu);
    if (failed) return failed;
    if (!cancelled.load()) return base::Error();
    if (stop != nullptr && stop->stopped()) return stop->reason();
    return base::Error::New("upload cancelled");
  }
};

MultipartUpload::MultipartUpload(std::shared_ptr<MultipartRequests> requests, Options options)
    : state_(std::make_shared<State>(std::move(requests), options.released)),
      options_(std::move(options)) {
  if (options_.stop != nullptr) {
    on_stop_ = std::make_unique<base::StopCallback>(*options_.stop, [s = state_.get()] {
      std::lock_guard lock(s->mu);
      s->cancelled.store(true);
      s->cv.notify_all();
    });
  }
}

MultipartUpload::~MultipartUpload() {
  Abort();
  on_stop_.reset();
}

base::Error MultipartUpload::Add(std::string piece) { return add(std::move(piece), {}, true); }

base::Error MultipartUpload::AddView(std::string_view piece) {
  return add(std::string(), piece, false);
}

base::Error MultipartUpload::add(std::string owned, std::string_view borrowed, bool owns) {
  State& s = *state_;
  State::Piece piece{next_number_, owns, std::move(owned), borrowed};
  const auto size = static_cast<int64_t>(owns ? piece.owned.size() : borrowed.size());
  auto refuse = [&](base::Error err) {
    s.free(&piece);
    return err;
  };
  if (refused_) return refuse(refused_);
  if (ended_) return refuse(base::Error::New("the multipart upload has ended"));
  if (base::Error err = create()) return refuse(err);
  if (next_number_ >= options_.max_pieces) {
    return refuse(fail(base::Error::New(
        fmt::format("a multipart upload holds at most {} parts", options_.max_pieces))));
  }
  s.waitBelow(std::max(options_.pieces_ahead, 1) - 1);
  if (base::Error cause = s.failure(options_.stop)) return refuse(fail(cause));
  ++next_number_;
  bytes_ += size;
  {
    std::lock_guard lock(s.mu);
    s.queued.push_back(std::move(piece));
    State::Piece& queued = s.queued.back();
    if (queued.owns) queued.body = queued.owned;  // its bytes moved along
  }
  if (options_.lane != nullptr) {
    options_.lane->Post([state = state_] { state->sendOne(); });
  } else {
    s.sendOne();
  }
  return base::Error();
}

base::Error MultipartUpload::create() {
  State& s = *state_;
  if (!s.upload_id.empty()) return base::Error();
  base::Error err;
  if (options_.stop != nullptr && options_.stop->stopped()) {
    err = options_.stop->reason();
  } else {
    err = s.requests->Create(&s.upload_id);
  }
  if (err) {
    ended_ = true;
    refused_ = err;
  }
  return err;
}

base::Error MultipartUpload::Complete(std::string_view tail) {
  State& s = *state_;
  if (refused_) return refused_;
  if (ended_) return base::Error::New("the multipart upload has ended");
  if (base::Error err = create()) return err;
  if (!tail.empty()) {
    const int number = next_number_++;
    bytes_ += static_cast<int64_t>(tail.size());
    std::string etag;
    base::Error err;
    if (!s.cancelled.load()) {
      err = s.requests->UploadPart(s.upload_id, number, tail, s.cancelled, &etag);
    }
    s.settle(number, std::move(err), std::move(etag));
  }
  s.drainTo(0);
  s.waitIdle();
  if (base::Error cause = s.failure(options_.stop)) return fail(cause);
  std::vector<UploadedPart> parts;
  {
    std::lock_guard lock(s.mu);
    parts = s.sent;
  }
  std::sort(parts.begin(), parts.end(), [](const UploadedPart& a, const UploadedPart& b) {
    return a.part_number < b.part_number;
  });
  if (base::Error err = s.requests->Complete(s.upload_id, parts)) return fail(err);
  ended_ = true;
  return base::Error();
}

void MultipartUpload::Abort() {
  State& s = *state_;
  if (ended_) return;
  ended_ = true;
  s.cancelled.store(true);
  s.dropQueued();
  s.waitIdle();
  if (!s.upload_id.empty()) (void)s.requests->Abort(s.upload_id);
}

base::Error MultipartUpload::fail(const base::Error& cause) {
  State& s = *state_;
  s.cancelled.store(true);
  s.dropQueued();
  s.waitIdle();
  ended_ = true;
  std::string text = fmt::format("upload multipart failed, upload id: {}, cause: {}", s.upload_id,
                                 cause.message());
  if (base::Error abort_err = s.requests->Abort(s.upload_id)) {
    text += fmt::format(" (abort failed too: {})", abort_err.message());
  }
  refused_ = base::Error::Wrap(std::move(text), cause);
  return refused_;
}

}  // namespace cloud
