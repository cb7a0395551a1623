#include "exporter/fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "cloud/earlier_objects.h"

namespace exporter {

// The pieces of a compared part waiting for their digest: the upload lane
// takes them one by one, and at commit the committing thread takes what is
// left itself (a task of the lane must not wait for tasks queued behind it).
// Shared with the lane's tasks, which may run after the fragment has gone
// and then find nothing queued.
struct Fragment::Hashing {
  Hashing(cloud::EarlierObjects::Object target, std::function<void(int64_t)> released)
      : digest(std::move(target)), released(std::move(released)) {}

  void Queue(std::string piece) {
    std::lock_guard lock(mu);
    queued.emplace_back(next++, std::move(piece));
  }
  // Digests one queued piece, if any, and frees it.
  void One() {
    std::pair<int64_t, std::string> piece;
    {
      std::lock_guard lock(mu);
      if (queued.empty()) return;
      piece = std::move(queued.front());
      queued.pop_front();
      ++running;
    }
    digest.Add(piece.first, piece.second);
    const auto capacity = static_cast<int64_t>(piece.second.capacity());
    std::string().swap(piece.second);
    released(capacity);
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
  // Digests what is queued on this thread, then waits for the others.
  void Finish() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (queued.empty()) break;
      }
      One();
    }
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }
  // Frees what is queued and waits for the pieces being digested.
  void Drop() {
    std::deque<std::pair<int64_t, std::string>> dropped;
    std::unique_lock lock(mu);
    dropped.swap(queued);
    for (auto& piece : dropped) released(static_cast<int64_t>(piece.second.capacity()));
    idle.wait(lock, [&] { return running == 0; });
  }

  cloud::PartDigest digest;
  const std::function<void(int64_t)> released;
  int64_t next = 0;  // the index of the next piece
  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::pair<int64_t, std::string>> queued;  // GUARDED_BY(mu)
  int running = 0;                                      // GUARDED_BY(mu)
};

Fragment::Fragment(std::string_view table, int64_t part, const cloud::UploadContext& uploads,
                   FragmentBudget* budget)
    : table_(table), part_(part), uploads_(uploads), budget_(budget) {}

Fragment::~Fragment() {
  if (hashing_) hashing_->Drop();  // every piece released
  stream_.reset();  // aborts an unfinished upload; every piece released
  std::string().swap(text_);
  budget_->release(&holder_, text_held_);
}

base::Error Fragment::uploadError(const base::Error& cause) const {
  return base::Error::Wrap(fmt::format("unable to upload table {}: {}", table_, cause.message()),
                           cause.Is(cloud::ErrPartChanged) ? cause : base::Error());
}

bool Fragment::startComparing() {
  if (!compare_decided_) {
    compare_decided_ = true;
    if (uploads_.earlier != nullptr) {
      compared_ = uploads_.earlier->Find(uploads_.target.PartKey(table_, part_));
      if (compared_ && compared_->size > piece_size_) {
        hashing_ = std::make_shared<Hashing>(
            *compared_, [budget = budget_, h = &holder_](int64_t n) { budget->release(h, n); });
      } else {
        compared_.reset();
      }
    }
  }
  return hashing_ != nullptr;
}

void Fragment::ensureCapacity(size_t need) {
  if (text_.capacity() >= need) return;
  auto round = [](int64_t n) { return (n + 4095) / 4096 * 4096; };
  const int64_t full = piece_size_ + kStep;
  // A streaming fragment's text fills up to a piece each time, and so will
  // one whose records come in large slices; a smaller one doubles, so that
  // small parts hold little.
  const int64_t have = static_cast<int64_t>(text_.capacity());
  const bool large = stream_ || static_cast<int64_t>(need - text_.size()) > kStep;
  int64_t capacity = large ? full : std::min(std::max(kFirstStep, 2 * have), full);
  capacity = round(std::max(capacity, static_cast<int64_t>(need)));
  if (failure_ || !budget_->acquire(&holder_, capacity, uploads_.stop)) {
    if (!failure_) failure_ = uploads_.stop->reason();
    // Failed: what was written is dropped, and only the room of the record
    // being finished is needed, outside the budget.
    text_.clear();
    text_.reserve(need);
    return;
  }
  // A new string reserves exactly what it is asked for (a string that grows
  // may take twice its size), so the capacity is the amount accounted.
  std::string grown;
  grown.reserve(static_cast<size_t>(capacity));
  grown.assign(text_);
  const int64_t old = text_held_;
  text_held_ = static_cast<int64_t>(grown.capacity());
  if (text_held_ > capacity) budget_->acquire(&holder_, text_held_ - capacity);
  if (text_held_ < capacity) budget_->release(&holder_, capacity - text_held_);
  text_.swap(grown);
  std::string().swap(grown);
  budget_->release(&holder_, old);
}

void Fragment::Reserve(std::string* out, size_t n) {
  if (failure_) {
    text_.clear();
    if (text_.capacity() < n) text_.reserve(n);
    return;
  }
  while (!failure_ && static_cast<int64_t>(text_.size()) > piece_size_) sendPiece();
  ensureCapacity(text_.size() + n);
}

void Fragment::sendPiece() {
  const bool comparing = !stream_ && startComparing();
  const auto size = static_cast<size_t>(piece_size_);
  if (comparing && (!hashing_->digest.piecewise() || uploads_.lane == nullptr)) {
    // The whole body's digest takes the pieces in order, here; the piece
    // goes no further.
    hashing_->digest.Add(hashing_->next++, std::string_view(text_).substr(0, size));
    text_.erase(0, size);
    nextPiece();
    return;
  }
  if (!stream_ && !comparing) {
    stream_ = std::make_unique<cloud::PartStream>(
        uploads_, table_, part_,
        [budget = budget_, h = &holder_](int64_t n) { budget->release(h, n); });
  }
  // The piece takes the text's buffer, and its share of the budget, along;
  // the rest starts a buffer of its own.
  std::string rest = std::move(text_);
  text_ = std::string();
  const int64_t held = text_held_;
  text_held_ = 0;
  ensureCapacity(rest.size() - size + kStep);
  if (failure_) {
    budget_->release(&holder_, held);
    return;
  }
  text_.assign(rest, size);
  rest.resize(size);
  // From here the piece's bytes are released through the stream, or once
  // its digest is taken.
  budget_->release(&holder_, held - static_cast<int64_t>(rest.capacity()));
  if (comparing) {
    hashing_->Queue(std::move(rest));
    uploads_.lane->Post([h = hashing_] { h->One(); });
    nextPiece();
    return;
  }
  nextPiece();
  if (base::Error err = stream_->Add(std::move(rest))) failure_ = err;
}

void Fragment::nextPiece() {
  ++pieces_;
  sent_ += piece_size_;
  // S3 takes at most 10,000 parts: every 1000 pieces the size grows by one
  // step, so that an object may reach 268 GiB.
  piece_size_ = kPieceSize * (1 + pieces_ / 1000);
  // At least a byte follows: a compared part this long differs.
  if (hashing_ && sent_ >= compared_->size && !failure_) failure_ = changed();
}

base::Error Fragment::advance() {
  while (!failure_ && static_cast<int64_t>(text_.size()) > piece_size_) sendPiece();
  return failure_ ? uploadError(failure_) : base::Error();
}

base::Error Fragment::changed() {
  // Read again, the part is sent whatever it holds then.
  uploads_.earlier->Forget(uploads_.target.PartKey(table_, part_));
  return base::Error::Wrap(
      fmt::format("part {} differs from the object of the bucket's, and is read again", part_),
      cloud::ErrPartChanged);
}

base::Error Fragment::commit(bool* kept) {
  *kept = false;
  if (failure_) return uploadError(failure_);
  if (hashing_) {
    // The last piece, as a stream sends it.
    if (!text_.empty()) hashing_->digest.Add(hashing_->next++, text_);
    hashing_->Finish();
    const bool same = hashing_->digest.Matches();
    if (hashing_->digest.size() == compared_->size) uploads_.earlier->Compared(same);
    if (!same) return uploadError(changed());
    cloud::RecordPart(uploads_, table_, part_, bytes());
    *kept = true;
    return base::Error();
  }
  base::Error err =
      stream_ ? stream_->Complete(text_) : cloud::Upload(uploads_, table_, part_, text_, kept);
  return err ? uploadError(err) : base::Error();
}

}  // namespace exporter
