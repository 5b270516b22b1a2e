// RateLimitingProxy: stands in front of one of the fake services and holds its clients to a
// rate, as a service that limits requests does: so many requests a window, 429 past them, and
// the rate headers on every answer. Requests within the limit go on to the fake behind it,
// whose answers come back with the headers added.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fake_server.h"

namespace korimbel::testing {

class RateLimitingProxy {
 public:
  struct Rules {
    std::size_t per_window = 500;
    // Windows follow one another from the first request, which starts one on a whole second,
    // so that a reset given in whole seconds is exact when the window is too.
    std::chrono::milliseconds window{60'000};
    // X-RateLimit-Limit, -Remaining and -Reset (epoch seconds) on every answer, as Netlify.
    bool rate_headers = true;
    // Retry-After (whole seconds, rounded up) on each 429.
    bool retry_after = true;
  };

  // Forwards to `target` ("http://127.0.0.1:port"), counting every request that arrives.
  RateLimitingProxy(const std::string& target, Rules rules);

  std::string base_url() const { return server_.base_url(); }

  std::size_t passed() const;   // forwarded to the fake
  std::size_t refused() const;  // answered 429
  // The most requests the proxy held at once, passed or not.
  std::size_t most_at_once() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // Whether a request arriving now is within the limit, and the headers of its answer.
  bool admit(httplib::Headers& headers);

  const std::string host_;
  const int port_;
  const Rules rules_;
  mutable std::mutex mutex_;
  std::int64_t first_window_ms_ = -1;  // epoch milliseconds; none before the first request
  std::int64_t window_index_ = 0;
  std::size_t used_ = 0;  // requests passed in this window
  std::size_t passed_ = 0;
  std::size_t refused_ = 0;
  std::size_t at_once_ = 0;
  std::size_t most_at_once_ = 0;
  FakeServer server_;  // last: stopped before what its handlers use goes away
};

}  // namespace korimbel::testing
