// The growing worker pool that runs request chains and callbacks.
#include "internal/web/internal.hpp"

namespace velquin::web {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_reap)
    : max_threads_(max_threads), idle_reap_(idle_reap) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      work_cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread t([this] { Run(); });
      auto id = t.get_id();
      workers_.emplace(id, std::move(t));
    }
    finished.swap(exited_);
  }
  for (auto& t : finished) t.join();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    bool reap = false;
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool timed_out = work_cv_.wait_for(lock, idle_reap_) == std::cv_status::timeout;
      --idle_;
      if (timed_out && queue_.empty()) {
        reap = true;
        break;
      }
    }
    if (reap || queue_.empty()) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state is released outside the lock
    lock.lock();
  }
  --threads_;
  auto self = workers_.find(std::this_thread::get_id());
  if (self != workers_.end()) {
    exited_.push_back(std::move(self->second));
    workers_.erase(self);
  }
  exit_cv_.notify_all();
}

void WorkerPool::Stop() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
    finished.swap(exited_);
  }
  for (auto& t : finished) t.join();
}

}  // namespace velquin::web
