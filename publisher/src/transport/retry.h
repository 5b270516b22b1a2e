// Retrying one request through passing failures: rate limits, overloaded or restarting
// services, dropped connections. Shared by every flow that retries, so all back off alike.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "transport/http_client.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel::retry {

struct Policy {
  int max_attempts = 5;
  std::chrono::milliseconds first_delay{1'000};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds retry_after_limit{60'000};

  static Policy from(const PublisherSettings& settings);
};

// 429, 500, 502, 503 and 504: the answers that say "later", not "no".
bool is_transient_status(long status);

// The wait a Retry-After header asks for (delta seconds or an HTTP date, relative to `now`),
// or nothing when the answer has none or it cannot be read.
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

// Sends `request` until an answer is final or the attempts run out. Returns the last answer
// (a transient status included when attempts ran out); rethrows the last TimeoutError or
// ConnectionError when the last attempt got no answer.
http::Response send(http::Session& session, const http::Request& request, const Policy& policy,
                    const OnRetry& on_retry, const IsTransient& is_transient = {});

// "HTTP 503" for an answer; for use in log lines next to the error texts of the client.
std::string reason_of(const http::Response& response);

}  // namespace korimbel::retry
