// The one pool of worker threads in the publisher: a fixed list of tasks, numbered from 0, run
// on a bounded number of threads and handed out in index order. The caller's thread takes the
// results either as they finish (WorkerPool::next) or all at once in index order
// (parallel_map). Closing the pool waits for every task it handed out.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace korimbel::transport {

struct PoolSettings {
  // At most this many workers, and never more than there are tasks.
  std::size_t threads = 1;
  // Once set, no further task is handed out; the tasks already running finish.
  const std::atomic<bool>* cancel = nullptr;
  // A task that throws (or whose result the pool's `failed` test marks) ends the hand-out.
  bool stop_after_failure = false;
};

// The untyped core: threads, hand-out and the queue of finished tasks.
class TaskRunner {
 public:
  // Runs task `index` on worker number `worker` (below thread_count()); true asks that no
  // further task be handed out.
  using Body = std::function<bool(std::size_t index, std::size_t worker)>;

  struct Finished {
    std::size_t index = 0;
    std::exception_ptr error;  // the task threw
  };

  TaskRunner(std::size_t count, const PoolSettings& settings, Body body);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { close(); }

  std::size_t thread_count() const { return workers_.size(); }

  // No further task is handed out; those running finish.
  void stop() { stopped_.store(true); }

  // The next task to finish, in order of completion. Waits at most `wait`; empty when nothing
  // finished in that time, or when every task handed out has been taken (see drained()).
  std::optional<Finished> next(std::chrono::milliseconds wait);

  // Every task handed out has finished and been taken, and no more will be handed out.
  bool drained();

  // Waits for every task handed out; those not handed out yet still run unless stopped.
  void close();

 private:
  void work(std::size_t worker);
  bool hand_out(std::size_t& index);

  const std::size_t count_;
  const std::atomic<bool>* const cancel_;
  const bool stop_after_failure_;
  const Body body_;
  std::atomic<std::size_t> next_index_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::deque<Finished> finished_;      // guarded by mutex_
  std::size_t live_workers_ = 0;       // guarded by mutex_
  std::vector<std::jthread> workers_;  // last: joined before anything they use goes away
};

// Tasks that return `Out`; each worker keeps a `State` of its own from task to task (a
// connection, say), made before the workers start.
template <class Out, class State = std::monostate>
class WorkerPool {
 public:
  using Task = std::function<Out(std::size_t index, State& state)>;
  // Marks a result as a failure, for PoolSettings::stop_after_failure.
  using Failed = std::function<bool(const Out&)>;

  struct Done {
    std::size_t index = 0;
    Out value;
  };

  WorkerPool(std::size_t count, const PoolSettings& settings, Task task, Failed failed = {})
      : results_(count),
        states_(std::min(settings.threads, count)),
        task_(std::move(task)),
        failed_(std::move(failed)),
        runner_(count, settings, [this](std::size_t index, std::size_t worker) {
          results_[index].emplace(task_(index, states_[worker]));
          return failed_ && failed_(*results_[index]);
        }) {}

  std::size_t thread_count() const { return runner_.thread_count(); }
  void stop() { runner_.stop(); }

  // The next task to finish, in order of completion; none once every task handed out has been
  // taken. Rethrows the error of a task that threw.
  std::optional<Done> next() { return next(std::chrono::milliseconds::max()); }

  // As next(), waiting at most `wait`: none also when nothing finished in that time.
  std::optional<Done> next(std::chrono::milliseconds wait) {
    const auto finished = runner_.next(wait);
    if (!finished) return std::nullopt;
    if (finished->error) std::rethrow_exception(finished->error);
    // The worker wrote the slot before it queued the index, under the queue's lock.
    return Done{finished->index, std::move(*results_[finished->index])};
  }

  bool drained() { return runner_.drained(); }

  // Waits for every task handed out.
  void close() { runner_.close(); }

 private:
  std::vector<std::optional<Out>> results_;  // one slot a task, written by its worker only
  std::vector<State> states_;                // one a worker, used by that worker only
  const Task task_;
  const Failed failed_;
  TaskRunner runner_;  // last: closed before the slots and states go away
};

// What parallel_map gives back.
template <class Out>
struct Mapped {
  // In index order; empty for a task that threw or was never handed out.
  std::vector<std::optional<Out>> results;
  // The errors of tasks that threw, in the order in which they failed.
  std::vector<std::pair<std::size_t, std::exception_ptr>> errors;

  void rethrow_first() const {
    if (!errors.empty()) std::rethrow_exception(errors.front().second);
  }
};

// fn(index, state) for every index below `count`, on the pool's workers; returns once every
// task handed out has finished.
template <class Out, class State = std::monostate, class Fn>
Mapped<Out> parallel_map(std::size_t count, const PoolSettings& settings, Fn fn) {
  Mapped<Out> mapped;
  mapped.results.resize(count);
  std::vector<State> states(std::min(settings.threads, count));
  TaskRunner runner(count, settings, [&](std::size_t index, std::size_t worker) {
    mapped.results[index].emplace(fn(index, states[worker]));
    return false;
  });
  while (const auto finished = runner.next(std::chrono::milliseconds::max()))
    if (finished->error) mapped.errors.emplace_back(finished->index, finished->error);
  return mapped;
}

}  // namespace korimbel::transport
