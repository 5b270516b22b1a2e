// Fuzz target: the request-head parser. Whatever the bytes, and however they are cut into the
// pieces a socket hands over, the parser reads the same heads with the same outcome; a head it
// gives has whole lines within their limits, and an error carries one of its four statuses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_head_parser.h"

namespace {

using host_and_show::detail::HeadLimits;
using host_and_show::detail::RequestHeadParser;
using Outcome = RequestHeadParser::Outcome;

// Small limits, so that the fuzzer reaches them.
constexpr HeadLimits kLimits{200, 300};

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// One head, or the end of the input, as seen by a reader of the stream.
struct Seen {
  Outcome outcome;
  std::size_t end;  // offset in the input where a head ended
  int status;
  std::string message;
  std::string fields;  // the request, written out
  std::string length;

  bool operator==(const Seen&) const = default;
};

std::string written(const host_and_show::RequestHead& request) {
  std::string text = request.command + '\n' + request.target + '\n' + request.version + '\n' +
                     request.requestline + '\n';
  for (const auto& [name, value] : request.headers) text += name + '\n' + value + '\n';
  return text;
}

void check_head(const host_and_show::RequestHead& request, std::string_view input) {
  if (request.requestline.find('\n') != std::string::npos) fail("a line end in a line", input);
  if (request.requestline.size() + 1 > kLimits.request_line_bytes) fail("line too long", input);
  std::size_t header_bytes = 0;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(" \t\r\n\v\f:") != std::string::npos) {
      fail("a header name that is empty or holds a blank or colon", input);
    }
    if (value.find('\n') != std::string::npos) fail("a line end in a value", input);
    header_bytes += name.size() + 1 + value.size() + 1;
  }
  if (header_bytes > kLimits.header_bytes) fail("header lines beyond their limit", input);
}

// Reads every head from `input`, handing it over in pieces of the sizes `cut` gives.
template <class Cut>
std::vector<Seen> read_all(std::string_view input, Cut cut) {
  std::vector<Seen> seen;
  RequestHeadParser parser(kLimits);
  std::size_t start = 0;  // where the current head began
  std::size_t given = 0;  // bytes handed over and not yet taken by a finished head
  while (given < input.size()) {
    const std::size_t piece = std::min(cut(), input.size() - given);
    const std::string_view bytes = input.substr(given, piece);
    auto step = parser.feed(bytes);
    if (step.consumed > bytes.size()) fail("took more than it was given", input);
    if (step.outcome == Outcome::need_more) {
      if (step.consumed != bytes.size()) fail("needs more but left bytes", input);
      given += piece;
      continue;
    }
    const std::size_t end = given + step.consumed;
    // Where an error was seen depends on the pieces; nothing is read after it.
    Seen one{step.outcome, 0, step.status, step.message, written(parser.request()), ""};
    if (step.outcome == Outcome::head) {
      if (end == start || input[end - 1] != '\n') fail("ended a head inside a line", input);
      one.end = end;
      check_head(parser.request(), input);
      const auto length = parser.content_length();
      one.length = length ? std::to_string(*length) : "chunked";
    } else if (step.status != 400 && step.status != 414 && step.status != 431 &&
               step.status != 505) {
      fail("an error with an unexpected status", input);
    }
    seen.push_back(std::move(one));
    if (step.outcome == Outcome::error) return seen;
    given = start = end;
  }
  seen.push_back(Seen{Outcome::need_more, input.size(), 0, "", "", ""});
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = read_all(input, [&] { return input.size(); });
  const auto bytewise = read_all(input, [] { return std::size_t{1}; });
  // Pieces of 1 to 16 bytes, their sizes drawn from the input itself.
  std::size_t turn = 0;
  const auto pieces = read_all(input, [&] {
    return size == 0 ? 1 : static_cast<std::size_t>(data[turn++ % size] % 16) + 1;
  });
  if (whole != bytewise || whole != pieces) fail("the cut changed what was read", input);
  return 0;
}
