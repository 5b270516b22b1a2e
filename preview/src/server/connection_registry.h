// ConnectionRegistry: the open connections of one server and what each is doing, so that the
// server can keep their number under a cap by closing the ones that serve nobody right now.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace host_and_show::detail {

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    waiting,  // reading a request head (or waiting for the first one)
    idle,     // kept alive between requests; `since` is when the last one began
    busy,     // handling a request or writing its response
  };

  struct Entry {
    int fd;
    State state = State::waiting;
    Clock::time_point since = Clock::now();
    bool evicted = false;
  };
  using Handle = std::list<Entry>::iterator;

  // `notify_fd`: an event descriptor that is signalled when a connection ends, and when one
  // could make room after make_room() found none.
  explicit ConnectionRegistry(int notify_fd) : notify_fd_(notify_fd) {}

  // The connection with socket `fd` is open; its thread calls remove() before closing it.
  Handle add(int fd) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(Entry{fd});
    return std::prev(entries_.end());
  }

  void remove(Handle handle) {
    {
      const std::lock_guard lock(mutex_);
      if (handle->evicted) --evicting_;
      entries_.erase(handle);
    }
    notify();
  }

  void set_state(Handle handle, State state) {
    bool wanted = false;
    {
      const std::lock_guard lock(mutex_);
      handle->state = state;
      // An idle connection counts from the start of its last request: the clients that used
      // it least recently lose it first.
      if (state != State::idle) handle->since = Clock::now();
      wanted = state != State::busy && std::exchange(want_notice_, false);
    }
    if (wanted) notify();
  }

  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Makes room for one more connection, unless a connection closed for that is still going:
  // shuts down the connection idle for longest, else the one that has waited longest for its
  // request head. A connection that is answering a request is never cut; when all are, the
  // next one to finish its answer signals the event.
  void make_room() {
    const std::lock_guard lock(mutex_);
    if (evicting_ > 0) return;
    Entry* victim = nullptr;
    for (const State wanted : {State::idle, State::waiting}) {
      for (auto& entry : entries_) {
        if (entry.evicted || entry.state != wanted) continue;
        if (!victim || entry.since < victim->since) victim = &entry;
      }
      if (victim) break;
    }
    if (!victim) {
      want_notice_ = true;
      return;
    }
    victim->evicted = true;
    ++evicting_;
    // The socket stays open until its thread removes it, so the descriptor cannot be reused
    // meanwhile; the shutdown wakes that thread.
    ::shutdown(victim->fd, SHUT_RDWR);
  }

 private:
  void notify() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(notify_fd_, &one, sizeof one);
  }

  int notify_fd_;
  bool want_notice_ = false;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::size_t evicting_ = 0;
};

}  // namespace host_and_show::detail
