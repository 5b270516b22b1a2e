// Text helpers for report lines: printf-style log templates, control-character escaping and
// quoted names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host_and_show/handlers.h"

namespace host_and_show::detail {

// Fills %s, %d and %% placeholders of `format` with `args`. Throws std::invalid_argument when
// the placeholders and the values do not fit each other.
std::string format_log(std::string_view format, const std::vector<LogArg>& args);

// Escapes control characters as \xNN, so that text taken from a request cannot forge lines or
// drive a terminal.
std::string escape_control(std::string_view text);

// A name in single quotes (double quotes when it holds a single quote but no double quote),
// with backslashes, the quote and control characters escaped.
std::string quote_name(std::string_view name);

// ['a', 'b'] for a list of names; [] when empty.
std::string quote_list(const std::vector<std::string>& names);

}  // namespace host_and_show::detail
