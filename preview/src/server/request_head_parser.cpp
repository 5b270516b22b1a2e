#include "server/request_head_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "korimbel/base/text.h"
#include "server/log_format.h"

namespace host_and_show::detail {
namespace {

using korimbel::base::ascii_iequal;
using korimbel::base::trim;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Words separated by any run of white space.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool all_digits(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Content-Length value: one decimal number, or a list of them ("5, 5") as a proxy may join
// repeated headers. nullopt when it is anything else or the numbers differ.
std::optional<std::uint64_t> length_value(std::string_view value) {
  std::optional<std::uint64_t> length;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    std::uint64_t number = 0;
    if (!all_digits(item, 19) ||
        std::from_chars(item.data(), item.data() + item.size(), number).ec != std::errc()) {
      return std::nullopt;
    }
    if (length && *length != number) return std::nullopt;
    length = number;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

RequestHeadParser::Step RequestHeadParser::fail(int status, std::string message) {
  phase_ = Phase::done;
  Step step;
  step.outcome = Outcome::error;
  step.status = status;
  step.message = std::move(message);
  return step;
}

std::size_t RequestHeadParser::line_room() const {
  if (phase_ == Phase::request_line) return limits_.request_line_bytes - skipped_;
  // Room for the empty line that ends the head even when the header lines used up theirs.
  return limits_.header_bytes + 2 - header_bytes_;
}

RequestHeadParser::Step RequestHeadParser::feed(std::string_view input) {
  if (phase_ == Phase::done) reset();
  std::size_t pos = 0;
  while (pos < input.size() && phase_ != Phase::done) {
    const std::size_t room = line_room();
    const char* start = input.data() + pos;
    const auto* end = static_cast<const char*>(std::memchr(start, '\n', input.size() - pos));
    if (!end) {
      // A line that has not ended at its limit can only end beyond it.
      if (line_.size() + (input.size() - pos) >= room) break;
      line_.append(start, input.size() - pos);
      pos = input.size();
      break;
    }
    const auto length = static_cast<std::size_t>(end - start);
    const std::size_t bytes = line_.size() + length + 1;
    if (bytes > room) break;
    line_.append(start, length);
    pos += length + 1;
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto step = take_line(line, bytes)) {
      step->consumed = pos;
      return *std::move(step);
    }
  }
  if (pos < input.size()) {
    // The line is longer than its limit.
    Step step = phase_ == Phase::request_line ? fail(414, "Request-URI Too Long")
                                              : fail(431, "Request header fields too large");
    step.consumed = pos;
    return step;
  }
  return Step{Outcome::need_more, pos, 0, {}};
}

std::optional<RequestHeadParser::Step> RequestHeadParser::take_line(std::string_view line,
                                                                    std::size_t bytes) {
  if (phase_ == Phase::request_line) {
    if (!line.empty()) return take_request_line(line);
    // Empty lines before a request line are skipped, as browsers may send one after a body;
    // they count towards the line's limit.
    skipped_ += bytes;
    if (skipped_ >= limits_.request_line_bytes) return fail(414, "Request-URI Too Long");
    return std::nullopt;
  }
  header_bytes_ += bytes;
  if (!line.empty()) return take_header(line);
  if (auto error = check_framing()) return error;
  phase_ = Phase::done;
  return Step{Outcome::head, 0, 0, {}};
}

std::optional<RequestHeadParser::Step> RequestHeadParser::take_request_line(std::string_view line) {
  request_.requestline = std::string(line);
  const auto words = split_words(line);
  if (words.size() != 3) {
    return fail(400, "Bad request syntax (" + quote_name(request_.requestline) + ")");
  }
  request_.command = std::string(words[0]);
  request_.target = std::string(words[1]);
  request_.version = std::string(words[2]);
  const std::string_view version = words[2];
  const auto dot = version.find('.');
  if (!version.starts_with("HTTP/") || dot == std::string_view::npos ||
      !all_digits(version.substr(5, dot - 5), 9) || !all_digits(version.substr(dot + 1), 9)) {
    return fail(400, "Bad request version (" + quote_name(version) + ")");
  }
  int major = 0;
  std::from_chars(version.data() + 5, version.data() + dot, major);
  if (major >= 2) {
    return fail(505, "Invalid HTTP version (" + std::string(version.substr(5)) + ")");
  }
  phase_ = Phase::headers;
  return std::nullopt;
}

std::optional<RequestHeadParser::Step> RequestHeadParser::take_header(std::string_view line) {
  const auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      std::any_of(name.begin(), name.end(), is_space)) {
    return fail(400, "Bad request syntax");
  }
  request_.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  return std::nullopt;
}

// A head whose body length two readers could tell apart would let bytes of its body pass for
// a request of their own (or the other way round) behind a proxy: it is refused.
std::optional<RequestHeadParser::Step> RequestHeadParser::check_framing() {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : request_.headers) {
    if (ascii_iequal(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (ascii_iequal(name, "Content-Length")) {
      const auto number = length_value(value);
      if (!number) return fail(400, "Bad Content-Length (" + quote_name(value) + ")");
      if (length && *length != *number) return fail(400, "Differing Content-Length values");
      length = number;
    }
  }
  if (chunked && length) return fail(400, "Content-Length with Transfer-Encoding");
  if (!chunked) content_length_ = length.value_or(0);
  return std::nullopt;
}

}  // namespace host_and_show::detail
