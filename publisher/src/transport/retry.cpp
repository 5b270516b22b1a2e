#include "transport/retry.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <random>
#include <thread>

#include "text_format.h"
#include "transport/request_gate.h"

namespace korimbel::retry {
namespace {

using std::chrono::milliseconds;

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", as seconds since 1970.
// Kept in seconds: a date centuries ahead passes the range of the clock's own time points.
std::optional<long long> parse_http_date(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t seconds = timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long long>(seconds);
}

}  // namespace

void Budget::answered(long status) {
  if (status != 429) {
    limited_in_a_row_ = 0;
  } else if (++limited_in_a_row_ >= rate_limit_stop_) {
    rate_limited_ = true;
  }
}

bool Budget::take(milliseconds delay) {
  if (rate_limited_) return false;
  if (++retries_ > max_retries_ || (waited_ms_ += delay.count()) > max_wait_.count()) {
    spent_ = true;
    return false;
  }
  return !spent_;
}

milliseconds Budget::wait_left() const {
  return milliseconds(std::max(0LL, max_wait_.count() - waited_ms_.load()));
}

void Budget::charge_hold(milliseconds hold) {
  if ((waited_ms_ += hold.count()) > max_wait_.count()) spent_ = true;
}

void Budget::refuse_wait(milliseconds asked) {
  long long none = -1;
  refused_wait_ms_.compare_exchange_strong(none, asked.count());
  rate_limited_ = true;
}

std::optional<milliseconds> Budget::refused_wait() const {
  const long long asked = refused_wait_ms_.load();
  return asked < 0 ? std::nullopt : std::optional(milliseconds(asked));
}

Policy Policy::from(const PublisherSettings& settings) {
  return Policy{
      .max_attempts = std::max(1, settings.retry_max_attempts),
      .first_delay = settings.retry_first_delay,
      .max_delay = settings.retry_max_delay,
      .retry_after_limit = settings.retry_after_limit,
      .budget = std::make_shared<Budget>(settings.retry_budget_count, settings.retry_budget_wait,
                                         std::max(1, settings.retry_rate_limit_stop)),
      .gate = nullptr,
      .stop = nullptr,
      .answer_timeout = settings.answer_timeout,
      .stop_grace = settings.stop_grace,
  };
}

std::string rate_limited_text(const Policy& policy, const std::string& service) {
  if (const auto asked = policy.budget ? policy.budget->refused_wait() : std::nullopt) {
    const long long seconds = (asked->count() + 999) / 1000;
    return service + " asked to wait " + std::to_string(seconds) +
           " s before the next request, longer than this run may still wait (" +
           std::to_string((policy.budget->wait_left().count() + 999) / 1000) +
           " s); stopped sending - try again later";
  }
  return service + " is limiting the rate of requests (HTTP 429 " +
         std::to_string(policy.budget ? policy.budget->rate_limit_stop() : 0) +
         " times in a row); stopped sending - try again later";
}

std::optional<std::string> budget_spent_text(const PublisherSettings& settings,
                                             const Policy& policy) {
  if (!policy.budget || !policy.budget->spent()) return std::nullopt;
  return "This run used up its retries (" + std::to_string(settings.retry_budget_count) +
         " retries or " + std::to_string(settings.retry_budget_wait.count() / 1000) +
         " s of waiting); later failures were not retried";
}

namespace {

// Digits alone (once from_chars refused them: too many for a long long).
bool all_digits(const char* first, const char* last) {
  return first != last && std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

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
  const long long longest = kLongestAsk.count();
  if (auto [end, error] = std::from_chars(first, last, seconds);
      error == std::errc() && end == last)
    return seconds < 0 ? std::nullopt
                       : std::optional(milliseconds(std::min(seconds, longest) * 1000));
  // A number too long for from_chars is still a number: far beyond any wait.
  if (all_digits(first, last)) return milliseconds(longest * 1000);
  const auto when = parse_http_date(*value);
  if (!when) return std::nullopt;
  const long long now_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const long long now_s = now_ms / 1000;
  // A date already past asks for nothing: the back-off applies, not an instant retry.
  if (*when <= now_s) return std::nullopt;
  if (*when - now_s > longest) return milliseconds(longest * 1000);
  return milliseconds(std::max(0LL, *when * 1000 - now_ms));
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

namespace {

// Sleeps `delay`; false, and sooner, once `stop` is set.
bool wait_unless_stopped(milliseconds delay, const std::atomic<bool>* stop) {
  if (!stop) {
    std::this_thread::sleep_for(delay);
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    if (stop->load()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, transport::kStopCheck));
  }
  return !stop->load();
}

constexpr const char* kStoppedText = "Not sent: the publish was cancelled";
constexpr const char* kLimitedText = "Not sent: the service is limiting the rate of requests";

}  // namespace

std::string reason_of(const http::Response& response) {
  return "HTTP " + std::to_string(response.status);
}

http::Response send(http::Session& session, const http::Request& request, const Policy& policy,
                    const OnRetry& on_retry, const IsTransient& is_transient,
                    const OnPace& on_pace) {
  Budget* budget = policy.budget.get();
  if (budget && budget->rate_limited()) throw RateLimitedError(kLimitedText);
  http::Request sent = request;
  if (!sent.stop) {
    sent.stop = policy.stop;
    sent.stop_grace = policy.stop_grace;
  }
  if (sent.answer_timeout <= milliseconds(0)) sent.answer_timeout = policy.answer_timeout;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= policy.max_attempts;
    std::string reason;
    std::optional<milliseconds> asked;
    std::optional<http::Response> answer;
    std::exception_ptr error;
    bool within_hold = false;   // the wait is the gate's hold, which the budget was charged
    bool earlier_pace = false;  // a 429 to a request sent before the gate slowed down
    try {
      std::optional<transport::RequestGate::Place> place;
      if (policy.gate) {
        auto entered = policy.gate->enter(
            request.source ? request.source_size : request.body.size(), policy.stop, budget);
        if (!entered && budget && budget->rate_limited()) throw RateLimitedError(kLimitedText);
        if (!entered) throw StoppedError(kStoppedText);
        place.emplace(std::move(*entered));
        // The run may have stopped sending while this request waited at the gate.
        if (budget && budget->rate_limited()) throw RateLimitedError(kLimitedText);
      }
      http::Response response = session.send(sent);
      if (place) {
        const auto told = place->answered(response, budget);
        if (told.slowdown && on_pace) on_pace(*told.slowdown);
        within_hold = told.within_hold || told.held_more > milliseconds(0);
        earlier_pace = told.earlier_pace;
      }
      // The 429s of the requests that were in flight when the gate slowed down are one refusal:
      // a burst of them must not pass for a service that refuses everything.
      if (budget && !earlier_pace) budget->answered(response.status);
      const bool again =
          is_transient ? is_transient(response) : is_transient_status(response.status);
      if (!again || last) return response;
      reason = reason_of(response);
      asked = retry_after(response);
      answer = std::move(response);
    } catch (const StoppedError&) {
      throw;  // not a failure to retry
    } catch (const http::TransferStopped& e) {
      if (on_pace)
        on_pace("Stopped " + request.method + " " + request.url + " under way, " +
                seconds_text(sent.stop_grace) +
                " s after the stop request; the service may have received it");
      throw StoppedError(e.what());
    } catch (const http::TimeoutError& e) {
      if (last) throw;
      reason = e.what();
      error = std::current_exception();
    } catch (const http::ConnectionError& e) {
      if (last) throw;
      reason = e.what();
      error = std::current_exception();
    }
    // A wait that alone passes what the run may still wait would only end in failure later.
    if (budget && asked && !within_hold && *asked > budget->wait_left()) {
      budget->refuse_wait(*asked);
      if (answer) return std::move(*answer);
      std::rethrow_exception(error);
    }
    const milliseconds delay = delay_before(policy, attempt + 1, asked);
    // Requests in flight together that meet the same limit wait out one hold: it counts once.
    if (budget && !budget->take(within_hold ? milliseconds(0) : delay)) {
      if (answer) return std::move(*answer);
      std::rethrow_exception(error);
    }
    if (on_retry) on_retry(reason, attempt + 1, delay);
    if (!wait_unless_stopped(delay, policy.stop)) throw StoppedError(kStoppedText);
  }
}

}  // namespace korimbel::retry
