#include "exporter/fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cloud/earlier_objects.h"

namespace exporter {

Fragment::Fragment(std::string_view table, int64_t part, const cloud::UploadContext& uploads,
                   FragmentBudget* budget)
    : table_(table), part_(part), uploads_(uploads), budget_(budget) {}

Fragment::~Fragment() {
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
        digest_.emplace();
      } else {
        compared_.reset();
      }
    }
  }
  return digest_.has_value();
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
  if (!stream_ && startComparing()) {
    // The piece goes no further than its digest; the layout of the pieces,
    // and so the digest, is the one a stream of these bytes would send.
    const auto size = static_cast<size_t>(piece_size_);
    digest_->Add(std::string_view(text_).substr(0, size));
    text_.erase(0, size);
    ++pieces_;
    sent_ += piece_size_;
    piece_size_ = kPieceSize * (1 + pieces_ / 1000);
    // At least a byte follows: a part this long differs from the object.
    if (sent_ >= compared_->size) failure_ = changed();
    return;
  }
  if (!stream_) {
    stream_ = std::make_unique<cloud::PartStream>(
        uploads_, table_, part_,
        [budget = budget_, h = &holder_](int64_t n) { budget->release(h, n); });
  }
  // The piece takes the text's buffer, and its share of the budget, along;
  // the rest starts a buffer of its own.
  const auto size = static_cast<size_t>(piece_size_);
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
  // From here the piece's bytes are released through the stream.
  budget_->release(&holder_, held - static_cast<int64_t>(rest.capacity()));
  ++pieces_;
  sent_ += piece_size_;
  // S3 takes at most 10,000 parts: every 1000 pieces the size grows by one
  // step, so that an object may reach 268 GiB.
  piece_size_ = kPieceSize * (1 + pieces_ / 1000);
  if (base::Error err = stream_->Add(std::move(rest))) failure_ = err;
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
  if (digest_) {
    if (!text_.empty()) digest_->Add(text_);  // the last piece, as a stream sends it
    if (!digest_->Matches(*compared_)) return uploadError(changed());
    cloud::RecordPart(uploads_, table_, part_, digest_->size());
    *kept = true;
    return base::Error();
  }
  base::Error err =
      stream_ ? stream_->Complete(text_) : cloud::Upload(uploads_, table_, part_, text_, kept);
  return err ? uploadError(err) : base::Error();
}

}  // namespace exporter
