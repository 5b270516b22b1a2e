// Dates of HTTP headers, shared by the handlers and the file answers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace host_and_show::detail {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t when);
// Reads that form back; nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace host_and_show::detail
