#include "base/thread_pool.h"

#include <algorithm>
#include <utility>

namespace base {

TaskLane::TaskLane(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Loop(); });
}

TaskLane::~TaskLane() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskLane::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskLane::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closing, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

ThreadPool::ThreadPool(const std::vector<int>& lanes) {
  for (int n : lanes) lanes_.push_back(std::unique_ptr<TaskLane>(new TaskLane(n)));
}

// In the order given: a lane's last tasks may still post to the lanes after
// it, never to the ones before.
ThreadPool::~ThreadPool() {
  for (auto& lane : lanes_) lane.reset();
}

int ThreadPool::threads() const {
  int n = 0;
  for (const auto& lane : lanes_) n += lane->threads();
  return n;
}

}  // namespace base
