// The pace of requests to a service that limits the rate: the arithmetic on a made-up clock,
// the reading of the rate headers, and the gate that holds the worker threads to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transport/request_gate.h"

namespace korimbel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using transport::Pace;
using transport::PaceSettings;
using transport::RateSignal;

const Pace::Time t0 = Pace::Time{} + std::chrono::hours(1);

RateSignal ok(std::optional<long long> remaining = std::nullopt) {
  return RateSignal{false, true, remaining, std::nullopt};
}
RateSignal too_many(std::optional<milliseconds> wait = std::nullopt) {
  return RateSignal{true, false, std::nullopt, wait};
}

// Starts `n` requests at `now`; their generations.
std::vector<std::uint64_t> start(Pace& pace, std::size_t n, Pace::Time now, bool large = false) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(pace.may_start(large, now)) << "request " << i;
    out.push_back(pace.start(large));
  }
  return out;
}

TEST(Pace, HalvesOnEach429DownToOneAndWaitsAsLongAsAsked) {
  struct Case {
    std::size_t limit_before;
    std::optional<milliseconds> wait;
    std::size_t limit_after;
  };
  const Case cases[] = {
      {8, std::nullopt, 4},
      {8, seconds(12), 4},
      {5, seconds(1), 2},
      {1, seconds(3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_before);
    Pace pace({.start = c.limit_before, .cap = 8});
    const auto generations = start(pace, c.limit_before, t0);
    EXPECT_FALSE(pace.may_start(false, t0));  // full
    const auto slowdown = pace.finish(generations[0], false, too_many(c.wait), t0).slowdown;
    ASSERT_TRUE(slowdown);
    EXPECT_EQ(slowdown->limit, c.limit_after);
    EXPECT_EQ(slowdown->wait, c.wait.value_or(milliseconds(0)));
    EXPECT_EQ(pace.limit(), c.limit_after);
    for (std::size_t i = 1; i < generations.size(); ++i)
      pace.finish(generations[i], false, ok(), t0);
    // Nothing starts before the wait is over, then up to the new limit.
    const auto after = t0 + c.wait.value_or(milliseconds(0));
    if (c.wait) {
      EXPECT_FALSE(pace.may_start(false, after - milliseconds(1)));
    }
    start(pace, c.limit_after, after);
    EXPECT_FALSE(pace.may_start(false, after));
  }
}

TEST(Pace, AnswersToRequestsSentAtTheOldPaceDoNotHalveAgain) {
  Pace pace({.start = 8, .cap = 8});
  const auto generations = start(pace, 8, t0);
  const auto first = pace.finish(generations[0], false, too_many(seconds(2)), t0);
  ASSERT_TRUE(first.slowdown);
  EXPECT_FALSE(first.within_hold);   // its wait counts
  EXPECT_FALSE(first.earlier_pace);  // and it counts towards the run of 429s
  // The seven others were in flight already: their 429s change neither the limit nor the log,
  // they wait within the same hold, and they are the same refusal, not seven more; a later
  // reset still holds the gate longer.
  for (std::size_t i = 1; i < 6; ++i) {
    const auto same = pace.finish(generations[i], false, too_many(seconds(2)), t0);
    EXPECT_FALSE(same.slowdown);
    EXPECT_TRUE(same.within_hold);
    EXPECT_TRUE(same.earlier_pace);
  }
  // Retry-After is in whole seconds: a moment later the same end reads a second more.
  EXPECT_TRUE(pace.finish(generations[6], false, too_many(milliseconds(2'900)), t0).within_hold);
  const auto longer = pace.finish(generations[7], false, too_many(seconds(5)), t0);
  EXPECT_FALSE(longer.slowdown);
  EXPECT_FALSE(longer.within_hold);
  EXPECT_EQ(pace.limit(), 4u);
  EXPECT_EQ(pace.held_until(), t0 + seconds(5));
  // A request of the new pace that meets 429 halves again.
  const auto later = start(pace, 1, t0 + seconds(5));
  const auto again = pace.finish(later[0], false, too_many(), t0 + seconds(5));
  ASSERT_TRUE(again.slowdown);
  EXPECT_EQ(again.slowdown->limit, 2u);
  EXPECT_FALSE(again.earlier_pace);
}

TEST(Pace, FewRemainingHalvesAndWaitsForTheReset) {
  struct Case {
    long long remaining;
    bool slows;
  };
  // Below the 8 allowed in flight, more requests would meet 429 before the reset.
  for (const Case c : {Case{500, false}, Case{8, false}, Case{7, true}, Case{0, true}}) {
    SCOPED_TRACE(c.remaining);
    Pace pace({.start = 8, .cap = 8});
    const auto generations = start(pace, 1, t0);
    RateSignal signal = ok(c.remaining);
    signal.wait = seconds(12);
    const auto slowdown = pace.finish(generations[0], false, signal, t0).slowdown;
    EXPECT_EQ(slowdown.has_value(), c.slows);
    EXPECT_EQ(pace.limit(), c.slows ? 4u : 8u);
    EXPECT_EQ(pace.may_start(false, t0 + seconds(11)), !c.slows);
    EXPECT_TRUE(pace.may_start(false, t0 + seconds(12)));
  }
  // At one request at a time with nothing to wait for, a low count changes nothing to tell.
  Pace pace({.start = 1, .cap = 8});
  const auto generations = start(pace, 1, t0);
  EXPECT_FALSE(pace.finish(generations[0], false, ok(0), t0).slowdown);
}

TEST(Pace, GrowsByOneAfterEachStreakOfSuccessesUpToTheCap) {
  Pace pace({.start = 8, .cap = 10, .grow_after = 3});
  auto serve = [&](const RateSignal& signal) {
    const auto generation = start(pace, 1, t0);
    return pace.finish(generation[0], false, signal, t0).slowdown;
  };
  serve(too_many());  // 8 -> 4
  EXPECT_EQ(pace.limit(), 4u);
  const std::size_t expected[] = {4, 4, 5, 5, 5, 6};
  for (std::size_t want : expected) {
    serve(ok());
    EXPECT_EQ(pace.limit(), want);
  }
  // A failure that is no 429 breaks the streak without slowing down.
  serve(ok());
  serve(RateSignal{false, false, std::nullopt, std::nullopt});
  serve(ok());
  serve(ok());
  EXPECT_EQ(pace.limit(), 6u);
  serve(ok());
  EXPECT_EQ(pace.limit(), 7u);
  for (int i = 0; i < 30; ++i) serve(ok());
  EXPECT_EQ(pace.limit(), 10u);
}

// What a hold costs the run's budget: the time it adds, once, however many answers ask for it;
// and a wait longer than the budget has left puts no hold on at all.
TEST(Pace, ChargesEachHoldOnceAndRefusesOneBeyondTheAllowance) {
  Pace pace({.start = 8, .cap = 8, .longest_hold = seconds(60)});
  const auto generations = start(pace, 4, t0);
  auto finished = pace.finish(generations[0], false, too_many(seconds(30)), t0, seconds(600));
  EXPECT_EQ(finished.held_more, seconds(30));
  EXPECT_FALSE(finished.refused_wait);
  // Sent before the slowdown, asking for a little more: only the difference is new waiting.
  finished = pace.finish(generations[1], false, too_many(seconds(40)), t0, seconds(570));
  EXPECT_EQ(finished.held_more, seconds(10));
  // The same end again costs nothing.
  finished = pace.finish(generations[2], false, too_many(seconds(40)), t0, seconds(560));
  EXPECT_EQ(finished.held_more, milliseconds(0));
  // An hour asked, with ten minutes left: refused as asked, though it would be held a minute.
  const auto held = pace.held_until();
  const std::size_t limit = pace.limit();
  finished = pace.finish(generations[3], false, too_many(seconds(3600)), t0, seconds(560));
  EXPECT_EQ(finished.refused_wait, seconds(3600));
  EXPECT_EQ(finished.held_more, milliseconds(0));
  EXPECT_EQ(pace.held_until(), held);
  EXPECT_EQ(pace.limit(), limit);
  // A success that says none remain until a far reset is weighed alike.
  const auto next = pace.start(false);
  RateSignal spent = ok(0);
  spent.wait = seconds(3600);
  EXPECT_EQ(pace.finish(next, false, spent, held, seconds(560)).refused_wait, seconds(3600));
}

TEST(Pace, LargeRequestsHaveACapOfTheirOwn) {
  Pace pace({.start = 8, .cap = 32, .large_cap = 2, .grow_after = 1});
  for (int i = 0; i < 30; ++i) pace.finish(pace.start(false), false, ok(), t0);
  EXPECT_EQ(pace.limit(), 32u);
  start(pace, 2, t0, true);
  EXPECT_FALSE(pace.may_start(true, t0));
  start(pace, 30, t0, false);  // small ones fill the rest
  EXPECT_FALSE(pace.may_start(false, t0));
}

TEST(RateSignal, ReadsTheRateHeaders) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000) + milliseconds(250);
  struct Case {
    long status;
    http::Headers headers;
    std::optional<long long> remaining;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {200, {}, std::nullopt, std::nullopt},
      {200,
       {{"x-ratelimit-remaining", "12"}, {"x-ratelimit-reset", "1800000012"}},
       12,
       milliseconds(11'750)},
      {429,
       {{"retry-after", "3"}, {"x-ratelimit-reset", "1800000012"}},
       std::nullopt,
       seconds(3)},                                                   // Retry-After first
      {429, {{"x-ratelimit-reset", "5"}}, std::nullopt, seconds(5)},  // seconds, not a date
      {429, {{"x-ratelimit-reset", "1800000000000"}}, std::nullopt, milliseconds(0)},  // past
      {429,
       {{"x-ratelimit-remaining", "many"}, {"x-ratelimit-reset", "soon"}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    http::Response response;
    response.status = c.status;
    response.headers = c.headers;
    const RateSignal signal = transport::read_rate_signal(response, now);
    EXPECT_EQ(signal.limited, c.status == 429);
    EXPECT_EQ(signal.success, c.status == 200);
    EXPECT_EQ(signal.remaining, c.remaining);
    EXPECT_EQ(signal.wait, c.wait);
  }
}

TEST(RequestGate, WordsEachSlowdown) {
  EXPECT_EQ(transport::slowdown_text("Netlify", {4, seconds(12)}),
            "Netlify is limiting the rate of requests: 4 uploads at a time, waiting 12 s");
  EXPECT_EQ(transport::slowdown_text("Bunny.net", {1, milliseconds(1'250)}),
            "Bunny.net is limiting the rate of requests: 1 upload at a time, waiting 1.3 s");
  EXPECT_EQ(transport::slowdown_text("Bunny.net", {16, milliseconds(0)}),
            "Bunny.net is limiting the rate of requests: 16 uploads at a time");
}

TEST(RequestGate, KeepsThreadsWithinTheLimitAndTellsTheSlowdownOnce) {
  transport::RequestGate gate({.start = 4, .cap = 4}, "Netlify");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> slowdowns{0};
  std::atomic<bool> limited{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto place = gate.enter(10);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        http::Response response;
        // One 429 half-way through, without a wait: the gate goes down to two.
        response.status = (t == 0 && i == 100 && !limited.exchange(true)) ? 429 : 200;
        --inside;
        if (place->answered(response).slowdown) ++slowdowns;
      }
    });
  threads.clear();
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(slowdowns.load(), 1);
  EXPECT_EQ(gate.limit(), 4u);  // grown back by the successes after
  // A place dropped without an answer is given back too.
  { auto dropped = gate.enter(10); }
  std::vector<transport::RequestGate::Place> all;
  for (int i = 0; i < 4; ++i) all.push_back(*gate.enter(10));
}

// A host's stop request ends a wait for a place, whether the gate is full or holding everything
// back on a long Retry-After, without taking a place.
TEST(RequestGate, AStopRequestEndsAWaitForAPlace) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held for a minute" : "full");
    transport::RequestGate gate({.start = 2, .cap = 2}, "Bunny.net");
    auto first = gate.enter(10);
    auto second = gate.enter(10);
    if (hold) {
      http::Response limited;
      limited.status = 429;
      limited.headers = {{"retry-after", "60"}};  // names come lower-case
      ASSERT_TRUE(first->answered(limited).slowdown);
      second.reset();
    }
    std::atomic<bool> stop{false};
    std::jthread stopper([&] {
      std::this_thread::sleep_for(milliseconds(100));
      stop = true;
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.enter(10, &stop).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(30));
    // The stopped wait took no place: once one is given back, a request goes in.
    if (!hold) {
      second.reset();
      EXPECT_FALSE(gate.enter(10, &stop).has_value());  // a stopped run sends nothing
      const std::atomic<bool> going_on{false};
      EXPECT_TRUE(gate.enter(10, &going_on).has_value());
    }
  }
}

}  // namespace
}  // namespace korimbel
