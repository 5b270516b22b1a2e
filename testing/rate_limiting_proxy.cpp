/*
 * Counts requests in fixed windows and either answers 429 or sends them on to the target with a
 * new httplib client. handle() runs on the server's pool threads; admit() decides and prepares the
 * rate headers under the mutex, which is free again during forwarding, so a slow answer does not
 * hold up other requests. passed_, refused_ and most_at_once_ only grow, while used_ starts again
 * with each new window. The constructor starts the server, so the proxy accepts requests once it
 * is built.
 */
#include "rate_limiting_proxy.h"

#include <algorithm>
#include <stdexcept>

namespace korimbel::testing {
namespace {

// The system clock rather than a steady one, because X-RateLimit-Reset is given in epoch seconds.
std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Headers that belong to one hop, not to the request or answer passed on.
bool hop_header(const std::string& name) {
  // Kept in lower case, as the name is lowered before the comparison. httplib itself adds the
  // remote_ and local_ entries to requests it receives, and it sets the host and length anew for
  // what it sends.
  const char* names[] = {"host",       "content-length", "connection",  "transfer-encoding",
                         "keep-alive", "expect",         "remote_addr", "remote_port",
                         "local_addr", "local_port"};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

std::pair<std::string, int> host_and_port(const std::string& base_url) {
  const auto colon = base_url.rfind(':');
  const auto slashes = base_url.find("//");
  if (colon == std::string::npos || slashes == std::string::npos || colon < slashes)
    throw std::invalid_argument("not a base URL with a port: " + base_url);
  return {base_url.substr(slashes + 2, colon - slashes - 2), std::stoi(base_url.substr(colon + 1))};
}

}  // namespace

RateLimitingProxy::RateLimitingProxy(const std::string& target, Rules rules)
    : host_(host_and_port(target).first), port_(host_and_port(target).second), rules_(rules) {
  // Up to 32 uploads keep their connections open, with room for the other calls. The server
  // takes ownership of the pool it is handed.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  // Registered on the server itself, not through FakeServer's wrappers, so the proxy's own request
  // list holds no bodies.
  server_.server()
      .Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler);
  server_.start();
}

bool RateLimitingProxy::admit(httplib::Headers& headers) {
  // Held for the whole decision, so that two requests cannot both take the last place in a window.
  std::lock_guard lock(mutex_);
  const std::int64_t now = epoch_ms();
  const std::int64_t window = std::max<std::int64_t>(1, rules_.window.count());
  if (first_window_ms_ < 0) first_window_ms_ = now / 1000 * 1000;
  // With a 60000 ms window, a request 60500 ms after the start has index 1 and resets used_. Its
  // window ends at 120000 ms, so a refusal says Retry-After 60: 59500 ms rounded up.
  const std::int64_t index = (now - first_window_ms_) / window;
  if (index != window_index_) {
    window_index_ = index;
    used_ = 0;
  }
  const bool within = used_ < rules_.per_window;
  if (within) {
    ++used_;
    ++passed_;
  } else {
    ++refused_;
  }
  const std::int64_t reset_ms = first_window_ms_ + (index + 1) * window;
  if (rules_.rate_headers) {
    headers.emplace("X-RateLimit-Limit", std::to_string(rules_.per_window));
    // Counts this request too: with a limit of 500 the first answer says 499. used_ never exceeds
    // the limit, so the unsigned subtraction cannot wrap.
    headers.emplace("X-RateLimit-Remaining", std::to_string(rules_.per_window - used_));
    headers.emplace("X-RateLimit-Reset", std::to_string((reset_ms + 999) / 1000));
  }
  if (!within && rules_.retry_after)
    headers.emplace("Retry-After", std::to_string((reset_ms - now + 999) / 1000));
  return within;
}

void RateLimitingProxy::handle(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    most_at_once_ = std::max(most_at_once_, ++at_once_);
  }
  httplib::Headers rate;
  if (!admit(rate)) {
    res.status = 429;
    // Replaces all headers, so it has to come before set_content(), which adds the Content-Type.
    res.headers = rate;
    res.set_content(R"({"code":429,"message":"Too many requests"})", "application/json");
  } else {
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    for (const auto& [name, value] : req.headers)
      if (!hop_header(name)) out.headers.emplace(name, value);
    out.body = req.body;
    httplib::Client client(host_, port_);
    client.set_keep_alive(false);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    const httplib::Result answer = client.send(out);
    if (!answer) {
      res.status = 502;
    } else {
      res.status = answer->status;
      for (const auto& [name, value] : answer->headers)
        if (!hop_header(name)) res.headers.emplace(name, value);
      for (const auto& header : rate) res.headers.insert(header);
      // Assigned directly, since the Content-Type was already copied with the target's headers.
      res.body = answer->body;
    }
  }
  std::lock_guard lock(mutex_);
  --at_once_;
}

std::size_t RateLimitingProxy::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
}

std::size_t RateLimitingProxy::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t RateLimitingProxy::most_at_once() const {
  std::lock_guard lock(mutex_);
  return most_at_once_;
}

}  // namespace korimbel::testing
