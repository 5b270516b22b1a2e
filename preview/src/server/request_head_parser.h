// RequestHeadParser: reads one HTTP/1 request head from bytes as they arrive. It does no I/O:
// the connection hands it whatever it received, it takes the bytes that belong to the head and
// stops after its empty line, so a pipelined next request stays with the caller. Fed again, it
// goes on where it stopped; only an unfinished line is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host_and_show/handlers.h"

namespace host_and_show::detail {

// A request line may be this long, line end included; a longer one gets 414.
constexpr std::size_t kMaxRequestLineBytes = 65536;

struct HeadLimits {
  // The request line with its line end, and the empty lines skipped before it.
  std::size_t request_line_bytes = kMaxRequestLineBytes;
  // The header lines with their line ends; the empty line that ends the head does not count.
  std::size_t header_bytes = 64 * 1024;
};

class RequestHeadParser {
 public:
  enum class Outcome {
    need_more,  // every byte given was taken; feed more
    head,       // a whole head was read: request()
    error,      // the head cannot be answered but with `status`; the connection ends after it
  };

  struct Step {
    Outcome outcome = Outcome::need_more;
    // Bytes of the input taken: all of it for need_more, up to the head's end otherwise.
    std::size_t consumed = 0;
    int status = 0;       // for an error: 400, 414, 431 or 505
    std::string message;  // for an error: the reason, for the status line and the log
  };

  explicit RequestHeadParser(HeadLimits limits = {}) : limits_(limits) {}

  // Reads on from `input`, the bytes that came after those given before. After a head or an
  // error, the next call begins a new head.
  Step feed(std::string_view input);

  // The request read: whole after a head; after an error, as much as was read (the request
  // line's fields when it was read whole and split, no header after a bad one).
  const RequestHead& request() const { return request_; }
  RequestHead take_request() { return std::move(request_); }
  // The body length the head announces: its Content-Length, 0 without one. After a head only;
  // a head with Transfer-Encoding (which no preview request carries) has none.
  std::optional<std::uint64_t> content_length() const { return content_length_; }

  void reset() { *this = RequestHeadParser(limits_); }

 private:
  enum class Phase { request_line, headers, done };

  // Takes one whole line (without its line end) of `bytes` bytes with the line end.
  // Returns an error or a head step, or nothing to go on.
  std::optional<Step> take_line(std::string_view line, std::size_t bytes);
  std::optional<Step> take_request_line(std::string_view line);
  std::optional<Step> take_header(std::string_view line);
  // At the end of the head: how long the body is, which must be beyond doubt.
  std::optional<Step> check_framing();
  std::size_t line_room() const;
  Step fail(int status, std::string message);

  HeadLimits limits_;
  Phase phase_ = Phase::request_line;
  std::string line_;         // the unfinished line, without a line end
  std::size_t skipped_ = 0;  // bytes of empty lines before the request line
  std::size_t header_bytes_ = 0;
  RequestHead request_;
  std::optional<std::uint64_t> content_length_;
};

}  // namespace host_and_show::detail
