// ConnectionRegistry: the open connections of one server and what each is doing, so that the
// server can keep their number under a cap by closing the ones that serve nobody right now, or
// serve a reader that takes too long.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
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

  // When an answer is too slow to keep at the cap. A zero turns a test off.
  struct SlowAnswer {
    std::uint64_t min_bytes_per_second = 0;  // over the last `window`
    std::chrono::milliseconds window{0};
    std::chrono::milliseconds deadline{0};  // from the start of the answer
  };

  struct Sample {
    Clock::time_point at;
    std::uint64_t sent;  // bytes of the answer sent by then
  };

  struct Entry {
    int fd = -1;
    State state = State::waiting;
    Clock::time_point since = Clock::now();
    const char* why = nullptr;  // set once make_room() closed it
    std::uint64_t sent = 0;     // of the current answer
    std::deque<Sample> samples;
  };
  using Handle = std::list<Entry>::iterator;

  // `notify_fd`: an event descriptor that is signalled when a connection ends, and when one
  // could make room after make_room() found none.
  ConnectionRegistry(int notify_fd, SlowAnswer slow) : notify_fd_(notify_fd), slow_(slow) {}

  // The connection with socket `fd` is open; its thread calls remove() before closing it.
  Handle add(int fd) {
    const std::lock_guard lock(mutex_);
    entries_.emplace_back().fd = fd;
    return std::prev(entries_.end());
  }

  void remove(Handle handle) {
    {
      const std::lock_guard lock(mutex_);
      if (handle->why) --evicting_;
      entries_.erase(handle);
    }
    notify();
  }

  void set_state(Handle handle, State state, Clock::time_point now = Clock::now()) {
    bool wanted = false;
    {
      const std::lock_guard lock(mutex_);
      handle->state = state;
      // An idle connection counts from the start of its last request: the clients that used
      // it least recently lose it first.
      if (state != State::idle) handle->since = now;
      if (state == State::busy) {
        handle->sent = 0;
        handle->samples.assign(1, Sample{handle->since, 0});
      }
      wanted = state != State::busy && std::exchange(want_notice_, false);
    }
    if (wanted) notify();
  }

  // `bytes` more of the current answer went out.
  void add_sent(Handle handle, std::uint64_t bytes, Clock::time_point now = Clock::now()) {
    const std::lock_guard lock(mutex_);
    handle->sent += bytes;
    if (slow_.window.count() <= 0) return;
    // A few samples a window are enough to tell the bytes of the last one.
    auto& samples = handle->samples;
    if (samples.empty() || now - samples.back().at >= slow_.window / 8) {
      samples.push_back(Sample{now, handle->sent});
    }
    // The newest sample at least a window old is all that is needed from before it.
    while (samples.size() > 1 && samples[1].at <= now - slow_.window) samples.pop_front();
  }

  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Makes room for one more connection, unless a connection closed for that is still going:
  // shuts down the connection idle for longest, else the slow answer that began first (one
  // whose reader took less than the floor rate over the last window, or that has passed its
  // deadline), else the one that has waited longest for its request head. An answer that goes
  // well is never cut; when all are, the next one to finish signals the event.
  void make_room(Clock::time_point now = Clock::now()) {
    const std::lock_guard lock(mutex_);
    if (evicting_ > 0) return;
    const char* why = "closed to make room";
    Entry* victim = first_begun(State::idle, now, why);
    if (!victim) victim = first_begun(State::busy, now, why);
    if (!victim) victim = first_begun(State::waiting, now, why);
    if (!victim) {
      want_notice_ = true;
      return;
    }
    victim->why = why;
    ++evicting_;
    if (victim->state == State::busy) {
      // What is still queued for a slow reader is dropped at the close, not sent on at its pace
      // by a socket no descriptor holds any longer.
      const linger reset{1, 0};
      ::setsockopt(victim->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // The socket stays open until its thread removes it, so the descriptor cannot be reused
    // meanwhile; the shutdown wakes that thread.
    ::shutdown(victim->fd, SHUT_RDWR);
  }

  // Why make_room() closed the connection; empty when it did not.
  std::string closed_because(Handle handle) const {
    const std::lock_guard lock(mutex_);
    return handle->why ? handle->why : "";
  }

 private:
  // The entry in `state` that began first, of the busy ones only those too slow to keep (whose
  // reason goes to `why`).
  Entry* first_begun(State state, Clock::time_point now, const char*& why) {
    Entry* found = nullptr;
    for (auto& entry : entries_) {
      if (entry.why || entry.state != state || (found && entry.since >= found->since)) continue;
      if (state == State::busy) {
        const char* slow = too_slow(entry, now);
        if (!slow) continue;
        why = slow;
      }
      found = &entry;
    }
    return found;
  }

  // Why a busy connection counts as too slow to keep at the cap, or nullptr.
  const char* too_slow(const Entry& entry, Clock::time_point now) const {
    if (slow_.deadline.count() > 0 && now - entry.since >= slow_.deadline) {
      return "closed to make room: the answer took too long";
    }
    if (slow_.window.count() <= 0 || slow_.min_bytes_per_second == 0) return nullptr;
    // What was sent since the newest sample at least a window old.
    const auto start = now - slow_.window;
    const Sample* from = nullptr;
    for (const auto& sample : entry.samples) {
      if (sample.at > start) break;
      from = &sample;
    }
    if (!from) return nullptr;  // the answer is younger than a window
    const double seconds = std::chrono::duration<double>(slow_.window).count();
    const auto floor =
        static_cast<std::uint64_t>(static_cast<double>(slow_.min_bytes_per_second) * seconds);
    if (entry.sent - from->sent >= floor) return nullptr;
    return "closed to make room: the client read too slowly";
  }

  void notify() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(notify_fd_, &one, sizeof one);
  }

  int notify_fd_;
  SlowAnswer slow_;
  bool want_notice_ = false;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::size_t evicting_ = 0;
};

}  // namespace host_and_show::detail
