/*
 * Limits how many requests run at once and adapts that limit to what the answers say about the
 * rate. A caller gets a Place from enter(), sends, and hands the answer to answered(); leave()
 * then turns the headers into a RateSignal and lets Pace adjust the limit and the hold. Pace has
 * no lock of its own, so the gate touches it only under mutex_. Each start has to be matched by
 * exactly one finish or abandon, which Place ensures through its gate_ pointer.
 */
#include "transport/request_gate.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "transport/retry.h"

namespace korimbel::transport {
namespace {

using std::chrono::milliseconds;

// The whole text must be a number: "12 s", " 12" and a value too big for long long all give
// nothing. A minus sign is accepted, so callers have to cope with negative values.
std::optional<long long> whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

// The time left until a reset given as a date (epoch seconds or milliseconds) or as seconds.
milliseconds until_reset(long long reset, std::chrono::system_clock::time_point now) {
  constexpr long long kEpochSeconds = 1'000'000'000;  // 2001: smaller is a count of seconds
  constexpr long long kEpochMilliseconds = 1'000'000'000'000;
  // A negative count becomes no wait, and a large one is cut to a day.
  if (reset < kEpochSeconds) return milliseconds(std::clamp(reset, 0LL, 86'400LL) * 1000);
  const long long reset_ms = reset < kEpochMilliseconds ? reset * 1000 : reset;
  const long long now_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // A reset of 1,700,000,012 read at 1,700,000,000,000 ms gives 12,000 ms; a date already past
  // gives zero.
  return milliseconds(std::clamp(reset_ms - now_ms, 0LL, 86'400'000LL));
}

// Rounds up, so the text never promises too short a wait: 1,230 ms gives "1.3" and 12,010 ms gives
// "13". From ten seconds on the tenths are dropped.
std::string seconds_to_wait(milliseconds wait) {
  const long long tenths = (wait.count() + 99) / 100;
  if (tenths >= 100) return std::to_string((tenths + 9) / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

RateSignal read_rate_signal(const http::Response& response,
                            std::chrono::system_clock::time_point now) {
  RateSignal signal;
  signal.limited = response.status == 429;
  signal.success = response.status >= 200 && response.status < 300;
  signal.remaining = whole_number(response.header("x-ratelimit-remaining"));
  signal.wait = retry::retry_after(response, now);
  // The reset header counts only when no usable Retry-After was found. It is read for successes
  // too, since a low remaining count can also start a hold.
  if (!signal.wait)
    if (const auto reset = whole_number(response.header("x-ratelimit-reset")))
      signal.wait = until_reset(*reset, now);
  return signal;
}

// The limit never starts below 1, or no request could ever go out. The cap must be at least 1, as
// std::clamp needs ordered bounds.
Pace::Pace(const PaceSettings& settings)
    : settings_(settings), limit_(std::clamp<std::size_t>(settings.start, 1, settings.cap)) {}

// A large request needs room under both limits, and its own limit shrinks along with the general
// one.
bool Pace::may_start(bool large, Time now) const {
  if (now < held_until_ || in_flight_ >= limit_) return false;
  return !large || large_in_flight_ < large_limit();
}

std::uint64_t Pace::start(bool large) {
  ++in_flight_;
  if (large) ++large_in_flight_;
  return generation_;
}

void Pace::abandon(bool large) {
  --in_flight_;
  if (large) --large_in_flight_;
}

// The place is freed first, whichever way the method returns. The generation and large flag must
// be those of the matching start().
Finished Pace::finish(std::uint64_t generation, bool large, const RateSignal& signal, Time now,
                      milliseconds allowance) {
  abandon(large);
  const bool current = generation == generation_;
  // A success can slow the pace too: 3 requests remaining under a limit of 8 counts as low.
  const bool low = signal.remaining && *signal.remaining < static_cast<long long>(limit_);
  if (signal.limited || low) {
    // Compared as asked, not as held: a service that asks for an hour will refuse the next
    // request after the longest hold all the same.
    if (signal.wait && *signal.wait > allowance) {
      Finished refused;
      refused.earlier_pace = !current && signal.limited;
      refused.refused_wait = *signal.wait;
      return refused;
    }
    // Without a wait in the answer no hold is set, though the limit may still be halved.
    const std::optional<Time> until =
        signal.wait ? std::optional(now + std::min(*signal.wait, settings_.longest_hold))
                    : std::nullopt;
    const bool longer = until && *until > held_until_;
    // Retry-After comes in whole seconds: an answer a moment later names the same end.
    const bool same_hold = until && *until <= held_until_ + std::chrono::seconds(1);
    milliseconds held_more{0};
    if (longer) {
      held_more = std::chrono::duration_cast<milliseconds>(*until - std::max(held_until_, now));
      // Moved only after same_hold was worked out against the former end. held_more is just the
      // extension: a hold with 5 s to go, stretched to 12 s, adds 7 s.
      held_until_ = *until;
    }
    // A request sent at the old pace says nothing new about the pace since.
    if (!current) {
      Finished earlier;
      earlier.within_hold = signal.limited && same_hold;
      earlier.earlier_pace = signal.limited;
      earlier.held_more = held_more;
      return earlier;
    }
    const std::size_t lower = std::max<std::size_t>(1, limit_ / 2);
    // The two are equal only at a limit of 1. With no longer hold either, nothing changed, so no
    // slowdown is reported.
    if (lower == limit_ && !longer) {
      streak_ = 0;
      return {};
    }
    limit_ = lower;
    streak_ = 0;
    // Marks the requests still in flight as sent at the old pace. Without this, a burst of 429s to
    // eight requests would take the limit from 8 to 4, 2 and 1 within three answers.
    ++generation_;
    const auto wait = held_until_ > now
                          ? std::chrono::duration_cast<milliseconds>(held_until_ - now)
                          : milliseconds(0);
    Finished slowed;
    slowed.slowdown = Slowdown{limit_, wait};
    slowed.held_more = held_more;
    return slowed;
  }
  // Answers from the old pace neither extend nor break the current streak.
  if (!current) return {};
  if (!signal.success) {
    streak_ = 0;
  } else if (++streak_ >= settings_.grow_after && limit_ < settings_.cap) {
    // Growth leaves the generation alone, so requests in flight stay current. With grow_after at
    // 8, climbing from 4 back to 8 takes four unbroken streaks, 32 successes.
    ++limit_;
    streak_ = 0;
  }
  return {};
}

std::string slowdown_text(const std::string& service, const Slowdown& slowdown) {
  std::string text = service +
                     " is limiting the rate of requests: " + std::to_string(slowdown.limit) +
                     (slowdown.limit == 1 ? " upload at a time" : " uploads at a time");
  if (slowdown.wait > milliseconds(0)) text += ", waiting " + seconds_to_wait(slowdown.wait) + " s";
  return text;
}

RequestGate::RequestGate(const PaceSettings& settings, std::string service)
    : service_(std::move(service)), pace_(settings) {}

std::optional<RequestGate::Place> RequestGate::enter(std::uint64_t body_bytes,
                                                     const std::atomic<bool>* stop,
                                                     const retry::Budget* budget) {
  std::unique_lock lock(mutex_);
  const bool large = pace_.is_large(body_bytes);
  const auto given_up = [&] {
    return (stop && stop->load()) || (budget && budget->rate_limited());
  };
  for (auto now = Pace::Time::clock::now(); !pace_.may_start(large, now);
       now = Pace::Time::clock::now()) {
    if (given_up()) return std::nullopt;
    // A hold ends by itself; a full gate opens when a place is given back or the limit grows.
    // The stop request and the budget are plain flags, so a wait they may end is cut into short
    // ones.
    const auto until = now < pace_.held_until() ? pace_.held_until() : Pace::Time::max();
    if (stop || budget)
      changed_.wait_until(lock, std::min(until, now + kStopCheck));
    else if (until != Pace::Time::max())
      changed_.wait_until(lock, until);
    else
      changed_.wait(lock);
  }
  // Checked again because a free place skips the loop, and a stop must win even then.
  if (given_up()) return std::nullopt;
  // Counted under the same lock as the check, so two threads cannot take the last place.
  return Place(this, pace_.start(large), large);
}

std::size_t RequestGate::limit() const {
  std::lock_guard lock(mutex_);
  return pace_.limit();
}

RequestGate::Place::Answered RequestGate::leave(const Place& place, const http::Response* response,
                                                retry::Budget* budget) {
  Finished finished;
  {
    std::lock_guard lock(mutex_);
    if (response) {
      finished = pace_.finish(place.generation_, place.large_,
                              read_rate_signal(*response, std::chrono::system_clock::now()),
                              Pace::Time::clock::now(),
                              budget ? budget->wait_left() : milliseconds::max());
      // Under the lock, so that the holds of answers arriving together are weighed in turn.
      if (budget && finished.refused_wait) budget->refuse_wait(*finished.refused_wait);
      if (budget && finished.held_more > milliseconds(0)) budget->charge_hold(finished.held_more);
    } else {
      pace_.abandon(place.large_);
    }
  }
  // Wakes all waiters, because a single wake-up could go to a large request that still has to wait
  // while a small one could start.
  changed_.notify_all();
  std::optional<std::string> text;
  if (finished.slowdown) text = slowdown_text(service_, *finished.slowdown);
  return {std::move(text), finished.within_hold, finished.earlier_pace, finished.held_more};
}

// Emptying the source keeps its destructor from giving the same place back twice.
RequestGate::Place::Place(Place&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      generation_(other.generation_),
      large_(other.large_) {}

// Covers a send that throws: the place is freed and the pace learns nothing.
RequestGate::Place::~Place() {
  if (gate_) gate_->leave(*this, nullptr, nullptr);
}

RequestGate::Place::Answered RequestGate::Place::answered(const http::Response& response,
                                                          retry::Budget* budget) {
  // Cleared before leave(), so the destructor does nothing afterwards and a second call returns an
  // empty result.
  RequestGate* gate = std::exchange(gate_, nullptr);
  return gate ? gate->leave(*this, &response, budget) : Answered{};
}

}  // namespace korimbel::transport
