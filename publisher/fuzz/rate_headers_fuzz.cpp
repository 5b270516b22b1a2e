// Fuzz target: the readers of a service's waiting headers (Retry-After, X-RateLimit-Remaining
// and X-RateLimit-Reset) and the gate's arithmetic that takes them.
// Input: lines "retry-after: ...", "x-ratelimit-remaining: ...", "x-ratelimit-reset: ...", a
// status and a clock ("status: 429", "now: 1700000000"); other lines are ignored. Beyond not
// crashing (a date centuries ahead once overflowed the clock), it checks that every wait read is
// within bounds and that a hold never passes the longest hold.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/request_gate.h"
#include "transport/retry.h"

namespace {

using std::chrono::milliseconds;
using namespace korimbel;

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

long long number(std::string_view text, long long fallback) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Response response;
  response.status = 429;
  long long now_seconds = 1'700'000'000;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (name == "status")
      response.status = number(value, 429);
    else if (name == "now")
      // Kept to what the clock holds: the service's dates are the input, not our clock.
      now_seconds = std::clamp(number(value, now_seconds), 0LL, 8'000'000'000LL);
    else
      response.headers.emplace_back(std::string(name), std::string(value));
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_seconds));

  const auto asked = retry::retry_after(response, now);
  if (asked && (*asked < milliseconds(0) || *asked > retry::kLongestAsk))
    fail("a Retry-After read outside its bounds");

  const transport::RateSignal signal = transport::read_rate_signal(response, now);
  if (signal.wait && *signal.wait < milliseconds(0)) fail("a negative wait");

  const transport::PaceSettings settings{.longest_hold = milliseconds(60'000)};
  for (const milliseconds allowance : {milliseconds(600'000), milliseconds::max()}) {
    transport::Pace pace(settings);
    const auto at = transport::Pace::Time() + std::chrono::hours(1);
    const auto finished = pace.finish(pace.start(false), false, signal, at, allowance);
    if (pace.held_until() > at + settings.longest_hold) fail("a hold past the longest hold");
    if (finished.held_more < milliseconds(0) || finished.held_more > settings.longest_hold)
      fail("a hold charged outside its bounds");
    if (finished.refused_wait && (!signal.wait || *signal.wait <= allowance))
      fail("a wait refused within the allowance");
    if (pace.limit() < 1) fail("no request may start any more");
  }

  const auto policy = retry::Policy{};
  const auto delay = retry::delay_before(policy, 2, asked);
  if (delay < milliseconds(0) || delay > std::max(policy.retry_after_limit, policy.max_delay * 2))
    fail("a retry delay outside its bounds");
  return 0;
}
