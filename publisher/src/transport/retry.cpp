#include "transport/retry.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <random>
#include <thread>

namespace korimbel::retry {
namespace {

using std::chrono::milliseconds;

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t seconds = timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

Policy Policy::from(const PublisherSettings& settings) {
  return Policy{std::max(1, settings.retry_max_attempts), settings.retry_first_delay,
                settings.retry_max_delay, settings.retry_after_limit};
}

bool is_transient_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<milliseconds> retry_after(const http::Response& response,
                                        std::chrono::system_clock::time_point now) {
  const auto value = response.header("retry-after");
  if (!value || value->empty()) return std::nullopt;
  long long seconds = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  if (auto [end, error] = std::from_chars(first, last, seconds);
      error == std::errc() && end == last)
    return seconds < 0 ? milliseconds(0) : milliseconds(std::min(seconds, 86'400LL) * 1000);
  if (const auto when = parse_http_date(*value)) {
    const auto wait = std::chrono::duration_cast<milliseconds>(*when - now);
    return std::max(wait, milliseconds(0));
  }
  return std::nullopt;
}

milliseconds delay_before(const Policy& policy, int next_attempt,
                          std::optional<milliseconds> asked) {
  if (asked) return std::min(*asked, policy.retry_after_limit);
  milliseconds delay = policy.first_delay;
  for (int i = 2; i < next_attempt && delay < policy.max_delay; ++i) delay *= 2;
  delay = std::min(delay, policy.max_delay);
  // Jitter spreads the retries of parallel workers, so they do not hit the service together.
  std::random_device seed;
  std::minstd_rand random(seed());
  std::uniform_real_distribution<double> factor(0.75, 1.25);
  return milliseconds(
      static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * factor(random)));
}

std::string reason_of(const http::Response& response) {
  return "HTTP " + std::to_string(response.status);
}

http::Response send(http::Session& session, const http::Request& request, const Policy& policy,
                    const OnRetry& on_retry, const IsTransient& is_transient) {
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= policy.max_attempts;
    std::string reason;
    std::optional<milliseconds> asked;
    try {
      http::Response response = session.send(request);
      const bool again =
          is_transient ? is_transient(response) : is_transient_status(response.status);
      if (!again || last) return response;
      reason = reason_of(response);
      asked = retry_after(response);
    } catch (const http::TimeoutError& e) {
      if (last) throw;
      reason = e.what();
    } catch (const http::ConnectionError& e) {
      if (last) throw;
      reason = e.what();
    }
    const milliseconds delay = delay_before(policy, attempt + 1, asked);
    if (on_retry) on_retry(reason, attempt + 1, delay);
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace korimbel::retry
