/*
 * Checks a request's Host header: none passes, several are refused, and a single one loses its
 * port and is compared in lower case.
 */
#include "server/host_guard.h"

#include <algorithm>
#include <string_view>

#include "korimbel/base/text.h"

namespace host_and_show::detail {

bool allowed_host(const HeaderList& headers, std::string_view also) {
  int hosts = 0;
  std::string_view value;
  for (const auto& [name, text] : headers) {
    if (korimbel::base::ascii_lower(name) == "host") {
      ++hosts;
      value = text;
    }
  }
  if (hosts == 0) return true;
  if (hosts > 1) return false;
  std::string_view name = value;
  // A value ending in ']' has no port: "[::1]" stays whole, while "[::1]:8000" splits into "[::1]"
  // and "8000".
  if (const auto colon = value.rfind(':');
      colon != std::string_view::npos && !value.ends_with(']')) {
    const std::string_view port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = value.substr(0, colon);
  }
  // Only the header's name is lowered, so `also` must come in lower case to match.
  const std::string lower = korimbel::base::ascii_lower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]" ||
         (!also.empty() && lower == also);
}

}  // namespace host_and_show::detail
