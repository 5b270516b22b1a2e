// HttpSession: the one libcurl wrapper behind every outgoing request of the publisher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_publisher/publisher_settings.h"

namespace korimbel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a request's time-out is counted. JSON API answers are small, so the whole exchange must
// end within it and a server trickling bytes cannot hold a publish; uploads count only waits
// without progress, so a slow uplink can still send a large file.
enum class Deadline { whole_exchange, idle_gap };

// Answers are read into memory; past this size the request fails rather than exhaust it.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// A body produced while it is sent. Called with the offset of the next byte wanted (0 again
// when a new attempt starts over) and room for at most out.size() bytes; returns how many it
// wrote, 0 only past the end. May throw: the request then fails with that error.
using BodySource = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order, after the client's own
  // Not copied: the bytes must outlive the call.
  std::span<const std::uint8_t> body;
  // Used instead of `body` when set: exactly `source_size` bytes, sent with that Content-Length.
  BodySource source;
  std::uint64_t source_size = 0;
  std::chrono::milliseconds timeout{30'000};
  Deadline deadline = Deadline::whole_exchange;
  // With Deadline::idle_gap, the whole answer must come within this once the body is sent: the
  // idle gap alone lets a service that answers a byte at a time hold the request for good.
  // Zero: `timeout`.
  std::chrono::milliseconds answer_timeout{0};
  // The host's stop request, when set: a transfer still under way `stop_grace` after it is cut
  // off (TransferStopped), so that a stop never waits on a slow service.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds stop_grace{3'000};
  NetworkSettings network;  // the publisher settings' own
};

// Request with a text body; the text must outlive the call.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Response {
  long status = 0;
  std::string body;
  // Header fields of the final answer, names lower-cased, in the order received.
  Headers headers;

  // The first value of header `name` (any letter case), blanks around it removed.
  std::optional<std::string> header(std::string_view name) const;

  // The body parsed as JSON, nesting bounded by kMaxJsonDepth. Throws std::runtime_error naming
  // the fault, never quoting the body.
  nlohmann::json json() const;
  // The body cut to its first `n` characters (UTF-8 sequences kept whole).
  std::string body_prefix(std::size_t n = 500) const;
};

// No answer came: the wait ran out while connecting or waiting for data.
class TimeoutError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// No answer came for another reason: refused, name resolution, TLS, reset.
class ConnectionError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The host's stop request cut the transfer off under way; the service may have taken the request.
class TransferStopped : public ConnectionError {
  using ConnectionError::ConnectionError;
};
// The answer was larger than kMaxAnswerBytes; what was read is dropped.
class AnswerTooLargeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One connection cache, for one thread at a time. Keeps connections alive between requests;
// separate sessions may run on separate threads at once.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Any status is a Response; throws TimeoutError or ConnectionError when no answer came,
  // AnswerTooLargeError when it did not fit.
  Response send(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One request on a fresh session; safe from any thread.
Response send(const Request& request);

// Percent-encodes one URL path segment: unreserved characters stay, everything else
// (including "/") becomes %XX of its UTF-8 bytes.
std::string encode_path_segment(std::string_view segment);

}  // namespace korimbel::http
