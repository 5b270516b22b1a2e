// ConnectionThreads: the threads of a server's open connections, one each. Finished threads
// are joined as new ones start and all of them when the owner goes.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace host_and_show::detail {

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() {
    for (auto& entry : entries_) entry.thread.join();
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs `body` on a new thread. Throws std::system_error when no thread can be made.
  template <class Body>
  void start(Body&& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries_.emplace_back();
    try {
      entries_.back().thread = std::thread([body = std::forward<Body>(body), done]() mutable {
        body();
        done->store(true, std::memory_order_release);
      });
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    entries_.back().done = std::move(done);
  }

  void reap() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done && it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Entry> entries_;
};

}  // namespace host_and_show::detail
