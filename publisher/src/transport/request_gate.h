// RequestGate: how many requests of a flow may be in flight at once, for services that limit
// the rate. It starts at a few, halves when the service answers 429 or says that few requests
// remain, holds new requests until the service's reset or Retry-After, and grows back by one
// after a streak of successes, up to a cap. Workers take a place before each request and give
// it back with the answer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "transport/http_client.h"

namespace korimbel::retry {
class Budget;
}

namespace korimbel::transport {

struct PaceSettings {
  std::size_t start = 8;      // requests in flight at first
  std::size_t cap = 8;        // never more than this many
  std::size_t large_cap = 8;  // of which large ones: each holds a send buffer and a connection
  std::uint64_t large_from = std::uint64_t{1} << 20;  // body bytes that make a request large
  std::size_t grow_after = 8;  // successes in a row that allow one request more
  // A reset or Retry-After further off than this is waited only this long.
  std::chrono::milliseconds longest_hold{60'000};
};

// How often a wait for a place, or for a retry, looks at the host's stop request.
inline constexpr std::chrono::milliseconds kStopCheck{50};

// What one answer says about the rate.
struct RateSignal {
  bool limited = false;                // HTTP 429
  bool success = false;                // 2xx
  std::optional<long long> remaining;  // X-RateLimit-Remaining
  // Retry-After, else the time left until X-RateLimit-Reset.
  std::optional<std::chrono::milliseconds> wait;
};

// The signal of an answer. X-RateLimit-Reset is read as epoch seconds (Netlify), epoch
// milliseconds when that large, or seconds from `now` when too small to be a date.
RateSignal read_rate_signal(const http::Response& response,
                            std::chrono::system_clock::time_point now);

// A lower limit, or a new wait, that an answer brought.
struct Slowdown {
  std::size_t limit = 1;
  std::chrono::milliseconds wait{0};
};

// What an answer did to the pace.
struct Finished {
  std::optional<Slowdown> slowdown;
  // A 429 to a request sent at the old pace, whose wait ends within the hold already on (give
  // or take the second that Retry-After is counted in): the same wait as the answer that
  // brought the hold, not one more.
  bool within_hold = false;
  // A 429 to a request sent at the old pace: the limit the slowdown already answered, not a
  // new refusal.
  bool earlier_pace = false;
  // How much later the hold now ends: the waiting it costs the run.
  std::chrono::milliseconds held_more{0};
  // The wait asked for passed the allowance: no hold was put on and the limit is as it was.
  std::optional<std::chrono::milliseconds> refused_wait;
};

// The arithmetic of the gate, without threads or clocks: the caller passes the time. Answers
// to requests that started before the last slowdown were sent at the old pace: they may make
// the hold longer but do not halve the limit again, nor count towards growing it.
class Pace {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit Pace(const PaceSettings& settings);

  // Whether a request may start at `now`: a place is free and no hold is on.
  bool may_start(bool large, Time now) const;
  // Counts a request in flight; returns what finish() is given back.
  std::uint64_t start(bool large);
  // The request that start() gave `generation` is answered with `signal`; a wait asked for
  // beyond `allowance` is refused rather than held.
  Finished finish(std::uint64_t generation, bool large, const RateSignal& signal, Time now,
                  std::chrono::milliseconds allowance = std::chrono::milliseconds::max());
  // The request ended without an answer: it frees its place and tells nothing about the rate.
  void abandon(bool large);

  bool is_large(std::uint64_t body_bytes) const { return body_bytes >= settings_.large_from; }
  std::size_t limit() const { return limit_; }
  std::size_t in_flight() const { return in_flight_; }
  Time held_until() const { return held_until_; }

 private:
  std::size_t large_limit() const { return std::min(limit_, settings_.large_cap); }

  const PaceSettings settings_;
  std::size_t limit_;
  std::size_t in_flight_ = 0;
  std::size_t large_in_flight_ = 0;
  std::size_t streak_ = 0;
  std::uint64_t generation_ = 0;  // slowdowns so far
  Time held_until_{};
};

// "{service} is limiting the rate of requests: 4 uploads at a time, waiting 12 s".
std::string slowdown_text(const std::string& service, const Slowdown& slowdown);

// The thread-safe gate around a Pace, on the steady clock.
class RequestGate {
 public:
  // `service` names the service in the log lines ("Netlify").
  RequestGate(const PaceSettings& settings, std::string service);
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // A request's place; given back with its answer, or on destruction as unanswered.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();
    // Gives the place back with the answer.
    struct Answered {
      std::optional<std::string> slowdown;     // its text, for a warning
      bool within_hold = false;                // see Finished
      bool earlier_pace = false;               // see Finished
      std::chrono::milliseconds held_more{0};  // see Finished; charged to the budget given
    };
    // With a budget, the hold the answer brings is charged to it, or refused when longer than
    // it has left (Budget::refuse_wait).
    Answered answered(const http::Response& response, retry::Budget* budget = nullptr);

   private:
    friend class RequestGate;
    Place(RequestGate* gate, std::uint64_t generation, bool large)
        : gate_(gate), generation_(generation), large_(large) {}
    RequestGate* gate_;
    std::uint64_t generation_;
    bool large_;
  };

  // Waits until a request with a body of `body_bytes` may start; nothing once `stop` is set or
  // `budget` stops the run's sending, either of which ends the wait within kStopCheck.
  std::optional<Place> enter(std::uint64_t body_bytes, const std::atomic<bool>* stop = nullptr,
                             const retry::Budget* budget = nullptr);

  std::size_t limit() const;

 private:
  Place::Answered leave(const Place& place, const http::Response* response, retry::Budget* budget);

  const std::string service_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Pace pace_;  // guarded by mutex_
};

}  // namespace korimbel::transport
