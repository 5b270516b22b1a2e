// Retries through passing failures: which answers are retried, how long each wait is, and what
// comes back when the attempts run out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

#include "fake_server.h"
#include "transport/retry.h"

namespace korimbel {
namespace {

using std::chrono::milliseconds;
using testing::FakeServer;

// Every request of these tests goes straight to a local address, so the proxy is switched off, and
// the 2 s timeout keeps a stuck server from hanging the run.
http::Request get(const std::string& url) {
  http::Request request;
  request.url = url;
  request.timeout = milliseconds(2'000);
  request.network.proxy = NetworkSettings::Proxy::none;
  return request;
}

retry::Policy quick_policy() {
  retry::Policy policy;
  policy.first_delay = milliseconds(5);
  policy.max_delay = milliseconds(20);
  policy.retry_after_limit = milliseconds(1'500);
  return policy;
}

// One call of the retry callback. The attempt is the one about to be made, so the first entry of a
// run holds 2.
struct Retried {
  std::string reason;
  int next_attempt;
  milliseconds delay;
};

TEST(Retry, RetriesTransientAnswersAndStopsAtTheFirstFinalOne) {
  struct Case {
    std::vector<int> statuses;  // answered in turn, the last one repeated
    int expected_requests;
    long final_status;
  };
  const Case cases[] = {
      {{503, 502, 200}, 3, 200}, {{429, 500, 504, 201}, 4, 201},
      {{404}, 1, 404},                             // a refusal is final
      {{422}, 1, 422},           {{503}, 5, 503},  // attempts run out: the last answer comes back
  };
  for (const auto& c : cases) {
    FakeServer server;
    std::atomic<std::size_t> calls{0};
    server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      // Takes the index and counts the request in one step, since the handler runs on another
      // thread than the test. The min below repeats the last status: for {503} the fifth request
      // has i = 4 and still reads element 0.
      const std::size_t i = calls++;
      res.status = c.statuses[std::min(i, c.statuses.size() - 1)];
    });
    server.start();
    http::Session session;
    std::vector<Retried> retries;
    const auto response = retry::send(session, get(server.base_url() + "/x"), quick_policy(),
                                      [&](const std::string& reason, int next, milliseconds delay) {
                                        retries.push_back({reason, next, delay});
                                      });
    EXPECT_EQ(response.status, c.final_status);
    EXPECT_EQ(static_cast<int>(calls), c.expected_requests);
    // The callback runs once before each further attempt and not after the last answer, so there
    // is one call fewer than requests.
    ASSERT_EQ(static_cast<int>(retries.size()), c.expected_requests - 1);
    for (std::size_t i = 0; i < retries.size(); ++i) {
      // Entry i tells of the answer to request i. With {429, 500, 504, 201}, entry 2 carries "HTTP
      // 504" and announces attempt 4.
      const int status = c.statuses[std::min(i, c.statuses.size() - 1)];
      EXPECT_EQ(retries[i].reason, "HTTP " + std::to_string(status));
      EXPECT_EQ(retries[i].next_attempt, static_cast<int>(i) + 2);
    }
  }
}

// The server's 1 s is kept whole although max_delay is 20 ms: that cap belongs to the computed
// back-off, while a wait the server asks for is bounded by retry_after_limit.
TEST(Retry, HonoursRetryAfterUpToTheLimit) {
  FakeServer server;
  std::atomic<int> calls{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      res.status = 429;
      res.set_header("Retry-After", "1");
    } else {
      res.status = 200;
      res.set_header("X-Seen", "yes");
    }
  });
  server.start();
  http::Session session;
  std::vector<milliseconds> delays;
  const auto started = std::chrono::steady_clock::now();
  const auto response =
      retry::send(session, get(server.base_url() + "/x"), quick_policy(),
                  [&](const std::string&, int, milliseconds delay) { delays.push_back(delay); });
  EXPECT_EQ(response.status, 200);
  // The lookup ignores case: the server sent X-Seen.
  EXPECT_EQ(response.header("x-SEEN"), "yes");
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0], milliseconds(1'000));
  // Only a lower bound, as a busy machine may take longer; it proves the wait was really slept and
  // not just reported.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1'000));
}

TEST(Retry, ReadsBothRetryAfterForms) {
  // A fixed clock makes the date cases exact: 08:49:47 is 10 s after it, and 9 November is 3 x
  // 86,400 s = 259,200 s after it.
  const auto now = std::chrono::system_clock::from_time_t(784'111'777);  // 06 Nov 1994 08:49:37
  struct Case {
    const char* value;
    std::optional<milliseconds> expected;
  };
  const Case cases[] = {
      {"120", milliseconds(120'000)},
      {"0", milliseconds(0)},
      {"Sun, 06 Nov 1994 08:49:47 GMT", milliseconds(10'000)},
      // Already past: the back-off applies, not an instant retry.
      {"Sun, 06 Nov 1994 08:49:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 09 Nov 1994 08:49:37 GMT", milliseconds(259'200'000)},  // days ahead
      // Far ahead: read as the longest wait, past the clock's range without overflowing it.
      {"Mon, 01 Jan 2300 00:00:00 GMT", retry::kLongestAsk},
      {"1000000000", retry::kLongestAsk},
      {"99999999999999999999999999", retry::kLongestAsk},
      {"soon", std::nullopt},
      {"12s", std::nullopt},
      {"-5", std::nullopt},  // the back-off applies, not an instant retry
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    http::Response response;
    response.headers.emplace_back("retry-after", c.value);
    EXPECT_EQ(retry::retry_after(response, now), c.expected) << c.value;
  }
  EXPECT_EQ(retry::retry_after(http::Response{}, now), std::nullopt);

  const auto policy = quick_policy();
  // Reading the header leaves a long wait as asked; the cut to the policy's limit happens here,
  // from 120 s to 1.5 s.
  EXPECT_EQ(retry::delay_before(policy, 2, milliseconds(120'000)), policy.retry_after_limit);
}

TEST(Retry, BacksOffExponentiallyWithJitterUpToTheCap) {
  retry::Policy policy;  // production values: 1 s, doubling, 30 s cap
  for (int next = 2; next <= 8; ++next) {
    // The first wait comes before attempt 2, hence the shift by next - 2: 1 s for attempt 2, 16 s
    // for attempt 6, and 32 s cut to 30 s for attempt 7. The jitter bounds are taken around the
    // capped value, so up to 37.5 s passes.
    const double base = std::min(1000.0 * (1 << (next - 2)), 30'000.0);
    const auto delay = retry::delay_before(policy, next, std::nullopt).count();
    EXPECT_GE(delay, base * 0.75) << next;
    EXPECT_LE(delay, base * 1.25) << next;
  }
}

// Without any answer there is no response to return, so the last failure comes out as the
// exception once all five attempts are used.
TEST(Retry, ConnectionFailuresAreRetriedThenRethrown) {
  http::Session session;
  int retries = 0;
  const auto request = get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x");
  EXPECT_THROW(retry::send(session, request, quick_policy(),
                           [&](const std::string&, int, milliseconds) { ++retries; }),
               http::ConnectionError);
  EXPECT_EQ(retries, 4);
}

TEST(Retry, ARunsBudgetBoundsRetriesAndRepeated429sStopSending) {
  FakeServer server;
  std::atomic<int> calls{0};
  server.Get("/limited", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 429;
    res.set_header("Retry-After", "0");
  });
  server.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 503;
  });
  server.start();
  http::Session session;

  // Count: three retries in all, shared by every request of the run.
  auto policy = quick_policy();
  // The arguments are the retries allowed, the total waiting allowed and the 429s in a row that
  // stop the run. Each part below sets the other two too high to matter and puts in a new budget,
  // so nothing carries over.
  policy.budget = std::make_shared<retry::Budget>(3, milliseconds(60'000), 100);
  EXPECT_EQ(retry::send(session, get(server.base_url() + "/busy"), policy, {}).status, 503);
  // One request and three retries, fewer than the five attempts, so the budget ended it. The
  // exchange also resets the count for the next check.
  EXPECT_EQ(calls.exchange(0), 4);
  EXPECT_EQ(retry::send(session, get(server.base_url() + "/busy"), policy, {}).status, 503);
  // A spent budget forbids retries, not first requests, so this send still reaches the server
  // once.
  EXPECT_EQ(calls.exchange(0), 1);
  EXPECT_TRUE(policy.budget->spent());

  // Waiting: retries stop once their waits would pass the total (waits of 5 ms +-25 %).
  policy.budget = std::make_shared<retry::Budget>(100, milliseconds(9), 100);
  policy.first_delay = policy.max_delay = milliseconds(5);
  EXPECT_EQ(retry::send(session, get(server.base_url() + "/busy"), policy, {}).status, 503);
  const int waited_calls = calls.exchange(0);
  // Each wait is 3.75 to 6.25 ms. One always fits into 9 ms, two fit only if both are short (3.75
  // + 3.75 = 7.5), and three would need 11.25, which makes two or three requests.
  EXPECT_GE(waited_calls, 2);
  EXPECT_LE(waited_calls, 3);
  EXPECT_TRUE(policy.budget->spent());

  // 429 after 429: the run stops, and later requests are not sent at all.
  policy = quick_policy();
  // Ten attempts leave the third 429 as the only thing that can end this send.
  policy.max_attempts = 10;
  policy.budget = std::make_shared<retry::Budget>(100, milliseconds(60'000), 3);
  EXPECT_EQ(retry::send(session, get(server.base_url() + "/limited"), policy, {}).status, 429);
  // The send that meets the limit still returns its 429 as an answer; only the sends after it
  // throw, before anything reaches the server.
  EXPECT_EQ(calls.exchange(0), 3);
  EXPECT_TRUE(policy.budget->rate_limited());
  EXPECT_THROW(retry::send(session, get(server.base_url() + "/limited"), policy, {}),
               retry::RateLimitedError);
  EXPECT_EQ(calls.load(), 0);
}

// A wait that alone passes what the run may still wait ends the sending at once, naming the
// time asked, rather than waiting out the longest hold again and again.
TEST(Retry, AWaitBeyondTheBudgetStopsSendingAtOnce) {
  // Sending reads the real clock, so the date must be built from the current time, unlike the
  // fixed one in the test of the header forms.
  const auto in_three_days = [] {
    const std::time_t when = std::time(nullptr) + 3 * 86'400;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text);
  }();
  struct Case {
    std::string retry_after;
    std::string asked;  // the text's start
  };
  const Case cases[] = {
      {"1000000000",
       "Netlify asked to wait 1000000000 s before the next request, longer than "
       "this run may still wait (600 s); stopped sending - try again later"},
      {in_three_days, "Netlify asked to wait 259"},  // 259200 s, give or take one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    FakeServer server;
    std::atomic<int> calls{0};
    server.Get("/limited", [&](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.status = 429;
      res.set_header("Retry-After", c.retry_after);
    });
    server.start();
    http::Session session;
    auto policy = quick_policy();
    // Cut to this limit, either wait would fit into the 600 s budget. The run stops because the
    // time asked is weighed before the cut.
    policy.retry_after_limit = milliseconds(60'000);
    // A single 429 comes nowhere near 200 retries or 20 in a row, so only the 600 s of waiting can
    // end the run.
    policy.budget = std::make_shared<retry::Budget>(200, milliseconds(600'000), 20);
    EXPECT_EQ(retry::send(session, get(server.base_url() + "/limited"), policy, {}).status, 429);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(policy.budget->rate_limited());
    EXPECT_TRUE(retry::rate_limited_text(policy, "Netlify").starts_with(c.asked))
        << retry::rate_limited_text(policy, "Netlify");
    EXPECT_THROW(retry::send(session, get(server.base_url() + "/limited"), policy, {}),
                 retry::RateLimitedError);
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace korimbel
