/*
 * Hands the indexes below a fixed count to worker threads and queues each outcome for the caller.
 * A worker takes an index from an atomic counter, runs the body without the lock, then queues the
 * index and any exception under the mutex and wakes next(). Threads start in the constructor, so
 * the fields they read must be set before that.
 */
#include "transport/worker_pool.h"

#include <algorithm>

namespace korimbel::transport {

TaskRunner::TaskRunner(std::size_t count, const PoolSettings& settings, Body body)
    : count_(count),
      cancel_(settings.cancel),
      stop_after_failure_(settings.stop_after_failure),
      body_(std::move(body)) {
  const std::size_t threads = std::min(settings.threads, count);
  // Set before the first thread starts, since each worker takes one off as it leaves. With no
  // tasks it stays 0 and next() returns empty at once.
  live_workers_ = threads;
  workers_.reserve(threads);
  for (std::size_t worker = 0; worker < threads; ++worker)
    workers_.emplace_back([this, worker] { work(worker); });
}

// The stop checks come before the index is taken, so that every index taken is run: the tasks
// run are always the first ones of the list.
bool TaskRunner::hand_out(std::size_t& index) {
  if (stopped_.load() || (cancel_ && cancel_->load())) return false;
  index = next_index_.fetch_add(1);
  return index < count_;
}

void TaskRunner::work(std::size_t worker) {
  for (std::size_t index = 0; hand_out(index);) {
    Finished finished{index, nullptr};
    try {
      if (body_(index, worker)) stop();
    } catch (...) {
      finished.error = std::current_exception();
      if (stop_after_failure_) stop();
    }
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(std::move(finished));
    }
    finished_cv_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    --live_workers_;
  }
  finished_cv_.notify_all();
}

std::optional<TaskRunner::Finished> TaskRunner::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return !finished_.empty() || live_workers_ == 0; };
  // wait_for adds the wait to the current time, which max() would overflow, so waiting without
  // limit has its own branch.
  if (wait == std::chrono::milliseconds::max())
    finished_cv_.wait(lock, ready);
  else
    finished_cv_.wait_for(lock, wait, ready);
  if (finished_.empty()) return std::nullopt;
  Finished finished = std::move(finished_.front());
  finished_.pop_front();
  return finished;
}

bool TaskRunner::drained() {
  std::lock_guard lock(mutex_);
  return finished_.empty() && live_workers_ == 0;
}

void TaskRunner::close() {
  for (std::jthread& worker : workers_)
    if (worker.joinable()) worker.join();
}

}  // namespace korimbel::transport
