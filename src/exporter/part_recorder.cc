/*
 * Turns parts that finish in any order into a record kept in the order of their places. reserve
 * appends places to a deque, fill puts a part into its place and posts a task, and each task
 * commits one part without the lock. Whoever finishes then runs recordCompleted, which writes the
 * finished stretch at the front and removes it. One mutex and one condition variable serve all of
 * this. The first error stays in err_ and, like a stop, ends the waits and the recording.
 */
#include "exporter/part_recorder.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"

namespace exporter {

PartRecorder::PartRecorder(std::string table, RunContext& run, const base::StopSource& stop)
    : table_(std::move(table)), run_(run), stop_(stop) {}

// Once closing_ is set, queued tasks return without committing, but each must still run because it
// touches this object. The members may go only when the count is zero.
PartRecorder::~PartRecorder() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return tasks_ == 0; });
}

base::Error PartRecorder::ended() const {
  if (err_) return err_;
  if (stop_.stopped()) return stop_.reason();
  return base::Error();
}

// An empty batch is not removed from the front, so from then on the recorder stays settled.
bool PartRecorder::settled() const {
  return parts_.empty() || !parts_.front()->filled || parts_.front()->empty;
}

base::Error PartRecorder::add(int64_t i, std::unique_ptr<Fragment> part, int64_t rows,
                              int64_t bytes) {
  if (base::Error err = reserve(i, 1)) return err;
  fill(i, std::move(part), rows, bytes);
  return base::Error();
}

base::Error PartRecorder::reserve(int64_t first, int n) {
  // A stop ends the wait; the callback takes the lock, so it lives outside it.
  base::StopCallback wake(stop_, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // An empty deque lets any n through, since a request larger than the share could otherwise wait
  // forever. With a share of 8 and 6 places taken, n = 2 passes and n = 3 waits.
  cv_.wait(lock, [&] {
    return !ended().ok() || parts_.empty() ||
           parts_.size() + static_cast<size_t>(n) <= static_cast<size_t>(run_.tableUploads());
  });
  if (base::Error err = ended()) return err;
  for (int k = 0; k < n; ++k) {
    auto e = std::make_unique<Entry>();
    e->i = first + k;
    e->taken = true;  // nothing to complete until it is filled
    parts_.push_back(std::move(e));
  }
  return base::Error();
}

void PartRecorder::fill(int64_t i, std::unique_ptr<Fragment> part, int64_t rows, int64_t bytes,
                        base::Error err) {
  std::unique_ptr<Fragment> dropped;  // destroyed outside the lock
  std::unique_lock lock(mu_);
  Entry* e = nullptr;
  for (auto& p : parts_) {
    if (p->i == i && !p->filled) {
      e = p.get();
      break;
    }
  }
  if (e == nullptr) return;  // a place is filled once
  e->filled = true;
  e->rows = rows;
  e->bytes = bytes;
  if (err || rows == 0) {
    e->done = true;
    e->empty = !err;
    e->err = err;
    dropped = std::move(part);
    recordCompleted(lock);
    cv_.notify_all();
    return;
  }
  e->part = std::move(part);
  e->taken = false;
  ++tasks_;
  // The task is not tied to this entry: it takes the oldest untaken part. One task is posted for
  // each part, so none is left over.
  run_.lane(RunContext::kUploadLane).Post([this] { completeOne(); });
}

base::Error PartRecorder::wait() {
  base::StopCallback wake(stop_, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !ended().ok() || settled(); });
  return ended();
}

void PartRecorder::completeOne() {
  std::unique_lock lock(mu_);
  Entry* e = nullptr;
  if (!closing_ && ended().ok()) {
    for (auto& p : parts_) {
      if (!p->taken) {
        e = p.get();
        break;
      }
    }
  }
  if (e != nullptr) {
    e->taken = true;
    lock.unlock();
    bool kept = false;
    // The entry outlives the unlocked stretch because recordCompleted erases only entries that are
    // done.
    base::Error err = e->part->commit(&kept);
    e->part.reset();  // its budget goes back now
    lock.lock();
    e->done = true;
    e->kept = kept;
    e->err = err;
    recordCompleted(lock);
  }
  --tasks_;
  cv_.notify_all();
}

// A failed record comes before a failed completion, whose part follows the
// recorded ones.
void PartRecorder::recordCompleted(std::unique_lock<std::mutex>& lock) {
  // Parts may complete while the lock is released for the write. Their threads see recording_ set
  // and leave, so this loop has to look again.
  while (!recording_ && ended().ok() && !settled() && parts_.front()->done) {
    recording_ = true;
    size_t n = 0;
    base::Error failed;
    // With parts 4 and 5 done and 6 failed, n ends at 2: 4 and 5 are recorded, then the error of 6
    // becomes err_.
    for (; n < parts_.size() && parts_[n]->done && !parts_[n]->empty; ++n) {
      if (parts_[n]->err) {
        failed = parts_[n]->err;
        break;
      }
    }
    base::Error err;
    if (n > 0) {
      std::vector<Recorded> recorded;
      for (size_t k = 0; k < n; ++k)
        recorded.push_back({parts_[k]->i, parts_[k]->rows, parts_[k]->bytes, parts_[k]->kept});
      lock.unlock();
      err = record(recorded);
      lock.lock();
      parts_.erase(parts_.begin(), parts_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!err) err = failed;
    if (err) err_ = err;
    recording_ = false;
    cv_.notify_all();
  }
}

base::Error PartRecorder::record(const std::vector<Recorded>& parts) {
  // Nothing is recorded once the table has stopped.
  if (stop_.stopped()) return stop_.reason();
  const int64_t first = parts.front().i, last = parts.back().i;
  // Saved before anything is announced, so a part whose save failed is never reported as recorded.
  if (base::Error err = run_.state.save(table_, last, false)) {
    return base::Error::New(fmt::format("failed to save state for table {}, iteration {}: {}",
                                        table_, first, err.message()));
  }
  for (const Recorded& p : parts) {
    if (p.kept) {
      base::LogInfof("Kept table fragment {}:{}, already in the bucket", table_, p.i);
      run_.progress.PartKept(table_, p.i, p.bytes);
    } else {
      base::LogInfof("Uploaded table fragment {}:{}", table_, p.i);
    }
    run_.progress.PartRecorded(table_, p.i, p.rows, p.bytes);
  }
  return base::Error();
}

}  // namespace exporter
