// Fuzz target: the access check of requests on the LAN address. The input is a request target,
// a Cookie header and a Host header, one a line. Whatever they hold, the check lets a request
// in only with the key in its cookie, sends it on only with the key in its URL, to a path of
// this origin without the key, and turns everything else down.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/lan_access.h"

namespace {

using host_and_show::detail::LanAccess;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// The next line of `rest`, taken off it.
std::string take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string line(rest.substr(0, end));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

// Whether a parameter of the target's query is named lan_key.
bool has_key_parameter(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.substr(0, part.find('=')) == "lan_key") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// Whether a browser resolves `location` to a path of the origin it came from: browsers drop tabs
// and line breaks anywhere and read a backslash like "/", so "/\\name" and "/\t/name" lead
// elsewhere just as "//name" does.
bool same_origin(std::string_view location) {
  std::string seen;
  for (const char c : location) {
    if (c != '\t' && c != '\n' && c != '\r') seen += c == '\\' ? '/' : c;
  }
  return seen.starts_with('/') && !seen.starts_with("//");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  host_and_show::RequestHead request;
  request.command = "GET";
  request.target = take_line(rest);
  const std::string cookie = take_line(rest);
  const std::string host = take_line(rest);
  if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
  if (!host.empty()) request.headers.emplace_back("Host", host);

  static const LanAccess access("10.213.7.1", 8000, std::string(kKey));
  const auto decision = access.check(request);
  const std::string in_cookie = "korimbel_lan_8000=" + std::string(kKey);
  const std::string in_query = "lan_key=" + std::string(kKey);
  switch (decision.verdict) {
    case LanAccess::Verdict::allowed:
      if (cookie.find(in_cookie) == std::string::npos) fail("in without the cookie", input);
      break;
    case LanAccess::Verdict::redirect:
      if (request.target.find(in_query) == std::string::npos)
        fail("sent on without the key", input);
      if (!same_origin(decision.location)) fail("sent on to another origin", input);
      if (has_key_parameter(decision.location)) fail("the key stays in the URL", input);
      break;
    case LanAccess::Verdict::forbidden:
      if (decision.reason.empty()) fail("turned down without a reason", input);
      break;
  }
  return 0;
}
