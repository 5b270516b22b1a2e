// The worker pool: hand-out order, completion order, failures, cancellation, its bound on
// threads, and a close that waits for every task.
#include "transport/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korimbel::transport {
namespace {

using std::chrono::milliseconds;

// Holds tasks until the test lets them go, and counts those that arrived.
class Gate {
 public:
  void arrive_and_wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so wait_for_arrivals also sees the tasks that are being held.
    ++arrived_;
    // Held tasks and the test wait on the same condition variable; waking just one could pick a
    // waiter whose condition is still false.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || released_.count(index); });
  }
  void wait_for_arrivals(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_ >= count; });
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    // The index stays in the set, so a release that comes before its task arrives is not lost.
    released_.insert(index);
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    // Stays open for good: tasks that arrive later pass without waiting.
    open_ = true;
    cv_.notify_all();
  }
  std::size_t arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t arrived_ = 0;
  std::set<std::size_t> released_;
  bool open_ = false;
};

TEST(WorkerPool, HandsOutInIndexOrderAndMapsInIndexOrder) {
  std::vector<std::size_t> started;  // one worker: no lock needed
  auto mapped = parallel_map<std::size_t>(6, {.threads = 1}, [&](std::size_t i, std::monostate&) {
    started.push_back(i);
    return i * i;
  });
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

  // With eight workers tasks may finish in any order, yet each result must sit at its own index.
  mapped = parallel_map<std::size_t>(40, {.threads = 8},
                                     [](std::size_t i, std::monostate&) { return i * i; });
  ASSERT_EQ(mapped.results.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(mapped.results[i], i * i);
  EXPECT_TRUE(mapped.errors.empty());
}

TEST(WorkerPool, GivesResultsInOrderOfCompletion) {
  Gate gate;
  WorkerPool<std::string> pool(3, {.threads = 3}, [&](std::size_t i, std::monostate&) {
    gate.arrive_and_wait(i);
    return "task " + std::to_string(i);
  });
  gate.wait_for_arrivals(3);  // all three run at once; the test decides who finishes first
  // Only the released task can finish while the others are held, so next() has just one result it
  // can give.
  for (std::size_t index : {2u, 0u, 1u}) {
    gate.release(index);
    const auto done = pool.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->index, index);
    EXPECT_EQ(done->value, "task " + std::to_string(index));
  }
  // With all three results taken, next() must return empty instead of waiting for more.
  EXPECT_FALSE(pool.next());
  EXPECT_TRUE(pool.drained());
}

TEST(WorkerPool, FirstFailureStopsTheHandOutOrEveryErrorIsKept) {
  struct Case {
    bool stop_after_failure;
    std::vector<std::size_t> ran;
    std::vector<std::size_t> failed;
  };
  // One worker, six tasks; tasks 2 and 4 throw.
  for (const Case& c : {Case{true, {0, 1, 2}, {2}}, Case{false, {0, 1, 2, 3, 4, 5}, {2, 4}}}) {
    SCOPED_TRACE(c.stop_after_failure);
    std::vector<std::size_t> ran;
    const auto mapped =
        parallel_map<int>(6, {.threads = 1, .stop_after_failure = c.stop_after_failure},
                          [&](std::size_t i, std::monostate&) {
                            // Noted before the throw, so a failing task counts as run: stopping
                            // after task 2 gives 0, 1, 2, and going on gives all six.
                            ran.push_back(i);
                            if (i == 2 || i == 4)
                              throw std::runtime_error("task " + std::to_string(i));
                            return static_cast<int>(i);
                          });
    EXPECT_EQ(ran, c.ran);
    std::vector<std::size_t> failed;
    for (const auto& [index, error] : mapped.errors) failed.push_back(index);
    EXPECT_EQ(failed, c.failed);
    // A failed task leaves its slot empty, and results at other indexes do not move up.
    EXPECT_FALSE(mapped.results[2]);
    EXPECT_EQ(mapped.results[1], 1);
    try {
      // Also when tasks 2 and 4 have both failed, the error of task 2 must be the one thrown.
      mapped.rethrow_first();
      ADD_FAILURE() << "no error rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 2");
    }
  }
}

TEST(WorkerPool, FailedResultStopsTheHandOutAndThrownErrorsReachTheTaker) {
  // Nothing throws here: the last argument judges each result, and false counts as a failure. Task
  // 1 returns false, so tasks 2 to 4 are not handed out, but its own result still reaches the
  // taker.
  WorkerPool<bool> marked(
      5, {.threads = 1, .stop_after_failure = true},
      [](std::size_t i, std::monostate&) { return i != 1; }, [](const bool& ok) { return !ok; });
  std::vector<std::size_t> taken;
  while (const auto done = marked.next()) taken.push_back(done->index);
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1}));

  WorkerPool<int> throwing(3, {.threads = 2}, [](std::size_t i, std::monostate&) -> int {
    if (i == 0) throw std::runtime_error("broken");
    return 0;
  });
  bool thrown = false;
  // One call for each of the three tasks. With two workers the error may come in any round, so the
  // flag is set only in the catch and later values do not clear it.
  for (int round = 0; round < 3; ++round) {
    try {
      throwing.next();
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "broken";
    }
  }
  EXPECT_TRUE(thrown);
  // A task that threw has used up its turn like the others, so nothing is left for a fourth call.
  EXPECT_FALSE(throwing.next());
}

TEST(WorkerPool, CancellationStopsTheHandOut) {
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::vector<std::size_t> ran;
    const auto mapped = parallel_map<std::size_t>(200, {.threads = threads, .cancel = &cancel},
                                                  [&](std::size_t i, std::monostate&) {
                                                    // Cancelling does not undo the task that does it: it
                                                    // still records itself and returns its value. One
                                                    // worker therefore runs tasks 0 to 10, eleven in
                                                    // all. With four, tasks already handed out may add
                                                    // to that.
                                                    if (i == 10) cancel = true;
                                                    std::lock_guard lock(mutex);
                                                    ran.push_back(i);
                                                    return i;
                                                  });
    std::sort(ran.begin(), ran.end());
    // The tasks run are the first ones of the list, the cancelling one among them.
    ASSERT_GE(ran.size(), 11u);
    EXPECT_LT(ran.size(), 200u);
    // Once sorted, index and value must agree, which shows that no task was skipped or run twice.
    for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i);
    if (threads == 1) {
      EXPECT_EQ(ran.size(), 11u);
    }
    // Exactly the tasks that ran have a value: with one worker, slots 0 to 10 are filled and 11 to
    // 199 are empty.
    for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(mapped.results[i].has_value(), i < ran.size());
  }
}

TEST(WorkerPool, RunsNoMoreThreadsThanAskedOrTasksGiven) {
  struct Case {
    std::size_t threads;
    std::size_t tasks;
    std::size_t expected;
  };
  // The expected count is the smaller of threads and tasks, so eight threads for three tasks give
  // three.
  for (const Case& c : {Case{1, 5, 1}, Case{3, 3, 3}, Case{8, 20, 8}, Case{8, 3, 3}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.tasks) + " tasks");
    Gate gate;
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    WorkerPool<int> pool(c.tasks, {.threads = c.threads}, [&](std::size_t i, std::monostate&) {
      const std::size_t now = ++running;
      std::size_t seen = most.load();
      // Raises most to now unless it is already as high; a failed exchange reloads seen for the
      // next comparison.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      // Keeps each worker counted in running until all the expected ones have arrived. Without the
      // hold, quick tasks might never overlap and the peak could stay too low.
      gate.arrive_and_wait(i);
      --running;
      return 0;
    });
    EXPECT_EQ(pool.thread_count(), c.expected);
    gate.wait_for_arrivals(c.expected);  // that many run at once...
    gate.open();
    // After close() no task is running, so the counters below are final.
    pool.close();
    EXPECT_EQ(most.load(), c.expected);  // ...and never more
    EXPECT_LE(ids.size(), c.expected);
  }
}

TEST(WorkerPool, CloseWaitsForEveryTask) {
  Gate gate;
  std::atomic<std::size_t> finished{0};
  // Declared outside the block so that it outlives the pool, and after the gate so that it is
  // joined before the gate is destroyed.
  std::jthread opener;
  {
    // Leaving the block destroys the pool with at most three of the twelve tasks started. No
    // result is ever taken, and still all twelve must run.
    WorkerPool<int> pool(12, {.threads = 3}, [&](std::size_t i, std::monostate&) {
      gate.arrive_and_wait(i);
      ++finished;
      return 0;
    });
    // Opened only once the workers are held, so the pool goes away while tasks still wait.
    opener = std::jthread([&] {
      gate.wait_for_arrivals(3);
      gate.open();
    });
  }
  EXPECT_EQ(finished.load(), 12u);
  EXPECT_EQ(gate.arrived(), 12u);
}

TEST(WorkerPool, KeepsOneStateForEachWorker) {
  // Each worker counts its own tasks; the first task of each waits until all four have one,
  // so four counts start at 1 and together they count every task once.
  Gate gate;
  WorkerPool<std::size_t, std::size_t> pool(50, {.threads = 4},
                                            [&](std::size_t i, std::size_t& own) {
                                              // Each worker's count starts at zero, so only its
                                              // first task sees 1 and waits at the gate.
                                              if (++own == 1) gate.arrive_and_wait(i);
                                              return own;
                                            });
  // Without this wait a quick worker could empty the list before another had its first task, and
  // fewer than four counts would start.
  gate.wait_for_arrivals(4);
  gate.open();
  std::vector<std::size_t> firsts;
  std::size_t taken = 0;
  while (const auto done = pool.next()) {
    ++taken;
    // A value of 1 marks a worker's first task. Four states give four of them; a fresh state for
    // each task would give fifty.
    if (done->value == 1) firsts.push_back(done->index);
  }
  EXPECT_EQ(taken, 50u);
  EXPECT_EQ(firsts.size(), 4u);
}

}  // namespace
}  // namespace korimbel::transport
