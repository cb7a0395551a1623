// A fixed set of threads, all created by the constructor and joined by the
// destructor, divided into lanes: one lane per kind of work, each with its
// own threads and its own queue. Work of one kind that waits for work of
// another therefore never holds the threads that work needs; within a lane,
// a task must not wait for a task queued behind it unless it can run that
// task itself (see MultipartUpload).
//
// Threading: Post may be called from any thread, tasks included, until the
// pool's destructor starts.
#ifndef EGRESS_BASE_THREAD_POOL_H_
#define EGRESS_BASE_THREAD_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class TaskLane {
 public:
  // Runs what is queued, then joins the threads.
  ~TaskLane();
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // Queues |task|; one of the lane's threads runs it, in the order posted.
  void Post(std::function<void()> task);
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  friend class ThreadPool;
  explicit TaskLane(int threads);
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // GUARDED_BY(mu_)
  bool closing_ = false;                     // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;
};

class ThreadPool {
 public:
  // One lane per entry, with that many threads (at least one). A task may
  // post to its own lane and to the lanes after it.
  explicit ThreadPool(const std::vector<int>& lanes);
  // Lane by lane, in order: runs every task queued, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  TaskLane& lane(size_t i) { return *lanes_[i]; }
  int threads() const;

 private:
  std::vector<std::unique_ptr<TaskLane>> lanes_;
};

// Counts tasks that one thread waits for: Add before posting each, Done at the
// end of each, Wait until all are done.
class TaskCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace base

#endif  // EGRESS_BASE_THREAD_POOL_H_
