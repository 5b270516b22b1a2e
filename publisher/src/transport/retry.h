// Retrying one request through passing failures: rate limits, overloaded or restarting
// services, dropped connections. Shared by every flow that retries, so all back off alike.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "site_publisher/publisher_settings.h"
#include "transport/http_client.h"

namespace korimbel::transport {
class RequestGate;
}

namespace korimbel::retry {

// What one run may spend on retries in all, shared by its requests and threads: a number of
// retries, a total of waiting, and a run of 429 answers after which the service is taken to
// be limiting the rate and nothing is sent any more.
class Budget {
 public:
  Budget(int max_retries, std::chrono::milliseconds max_wait, int rate_limit_stop)
      : max_retries_(max_retries), max_wait_(max_wait), rate_limit_stop_(rate_limit_stop) {}

  // Counts an answer's status towards the run of 429s (any other status ends the run).
  void answered(long status);
  // Takes one retry that waits `delay`; false once the budget is spent or the rate limited.
  bool take(std::chrono::milliseconds delay);
  // The waiting the run may still do.
  std::chrono::milliseconds wait_left() const;
  // Counts a hold that the rate gate put on every request: once, however many wait it.
  void charge_hold(std::chrono::milliseconds hold);
  // The service asked for a wait longer than wait_left(): the run stops sending, as when rate
  // limited, and says how long it was asked to wait.
  void refuse_wait(std::chrono::milliseconds asked);
  std::optional<std::chrono::milliseconds> refused_wait() const;
  bool rate_limited() const { return rate_limited_; }
  bool spent() const { return spent_; }
  int rate_limit_stop() const { return rate_limit_stop_; }

 private:
  const int max_retries_;
  const std::chrono::milliseconds max_wait_;
  const int rate_limit_stop_;
  std::atomic<int> retries_{0};
  std::atomic<long long> waited_ms_{0};
  std::atomic<int> limited_in_a_row_{0};
  std::atomic<bool> rate_limited_{false};
  std::atomic<bool> spent_{false};
  std::atomic<long long> refused_wait_ms_{-1};
};

struct Policy {
  int max_attempts = 5;
  std::chrono::milliseconds first_delay{1'000};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds retry_after_limit{60'000};
  // The run's budget, shared by every copy of the policy; none: no bound beyond max_attempts.
  std::shared_ptr<Budget> budget;
  // Paces the attempts, when set: each waits for a place at the gate, which is told its answer.
  std::shared_ptr<transport::RequestGate> gate;
  // The host's stop request, when set: it ends a wait at the gate or for a retry within moments
  // (StoppedError), rather than when the wait is over.
  const std::atomic<bool>* stop = nullptr;
  // Given to requests that set none of their own (see http::Request).
  std::chrono::milliseconds answer_timeout{0};
  std::chrono::milliseconds stop_grace{3'000};

  // A policy with a fresh budget: make one per run.
  static Policy from(const PublisherSettings& settings);
};

// Nothing was sent: the run's requests met HTTP 429 so often in a row that the service is
// taken to be limiting the rate. A ConnectionError, so that callers count it as no answer.
class RateLimitedError : public http::ConnectionError {
  using http::ConnectionError::ConnectionError;
};

// Nothing more was sent: the host asked the run to stop while the request waited for its place
// at the gate or for its retry. A ConnectionError, so that callers count it as no answer.
class StoppedError : public http::ConnectionError {
  using http::ConnectionError::ConnectionError;
};

// The error of a run that stopped on rate limits, naming `service`.
std::string rate_limited_text(const Policy& policy, const std::string& service);
// The warning of a run that spent its retry budget, or nothing.
std::optional<std::string> budget_spent_text(const PublisherSettings& settings,
                                             const Policy& policy);

// Waits asked for beyond this are read as this long: far past any run's budget all the same.
inline constexpr std::chrono::seconds kLongestAsk{1'000'000'000};

// 429, 500, 502, 503 and 504: the answers that say "later", not "no".
bool is_transient_status(long status);

// The wait a Retry-After header asks for (delta seconds or an HTTP date, relative to `now`),
// or nothing when the answer has none or it cannot be read (a negative delay or a date already
// past included: the back-off applies then). Never more than kLongestAsk.
std::optional<std::chrono::milliseconds> retry_after(
    const http::Response& response,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The wait before attempt `next_attempt` (2 for the first retry): the service's Retry-After up
// to the policy's limit, else first_delay doubled per earlier retry, capped, with +-25 % jitter.
std::chrono::milliseconds delay_before(const Policy& policy, int next_attempt,
                                       std::optional<std::chrono::milliseconds> asked);

// Decides whether an answer is worth another attempt; is_transient_status by default.
using IsTransient = std::function<bool(const http::Response&)>;

// Told before each wait: why the attempt failed ("HTTP 503", or the error's text), the attempt
// that comes next, and the wait.
using OnRetry = std::function<void(const std::string& reason, int next_attempt,
                                   std::chrono::milliseconds delay)>;

// Told the text of a change of pace the policy's gate made, for a warning line.
using OnPace = std::function<void(const std::string& text)>;

// Sends `request` until an answer is final or the attempts run out. With the policy's gate, a
// 429 to a request sent before the gate slowed down waits within the hold another 429 brought:
// it counts as a retry, its wait not again. The gate's holds count towards the budget's waiting;
// a hold or Retry-After that alone would pass what is left of it ends the sending at once (see
// Budget::refuse_wait). Returns the last answer
// (a transient status included when attempts ran out); rethrows the last TimeoutError or
// ConnectionError when the last attempt got no answer. Stops retrying once the policy's budget
// is spent; throws RateLimitedError without sending once the run is rate limited, and
// StoppedError when the policy's stop request ends a wait, or cuts off a transfer under way
// (told to `on_pace` as a warning, since the service may have taken the request).
http::Response send(http::Session& session, const http::Request& request, const Policy& policy,
                    const OnRetry& on_retry, const IsTransient& is_transient = {},
                    const OnPace& on_pace = {});

// "HTTP 503" for an answer; for use in log lines next to the error texts of the client.
std::string reason_of(const http::Response& response);

}  // namespace korimbel::retry
