/*
 * Builds report text in two separate ways: one function fills templates, the others make names and
 * request text printable. Filling inserts string values unchanged, so foreign text has to be
 * escaped before it is passed in. Escaping works byte by byte and leaves bytes from 0x80 up alone,
 * which keeps UTF-8 text readable.
 */
#include "server/log_format.h"

#include <cstdio>
#include <stdexcept>

namespace host_and_show::detail {
namespace {

void append_hex_escape(std::string& out, unsigned char c) {
  // Room for the backslash, the x, two hex digits and the terminator: byte 0x1b becomes \x1b.
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
  out += buffer;
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

std::string format_log(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Moves on to the character after the percent sign; a template ending in a lone % stops here.
    if (++i == format.size()) throw std::invalid_argument("incomplete format");
    const char conversion = format[i];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (conversion != 's' && conversion != 'd') {
      throw std::invalid_argument(std::string("unsupported format character '") + conversion + "'");
    }
    if (next == args.size()) throw std::invalid_argument("not enough arguments for format");
    const LogArg& arg = args[next++];
    // A number fits both %s and %d, while text fits only %s.
    if (const auto* number = std::get_if<std::int64_t>(&arg)) {
      out += std::to_string(*number);
    } else if (conversion == 's') {
      out += std::get<std::string>(arg);
    } else {
      throw std::invalid_argument("%d format: a number is required");
    }
  }
  if (next != args.size()) {
    throw std::invalid_argument("not all arguments converted during formatting");
  }
  return out;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_control(c)) {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quote_name(std::string_view name) {
  const bool has_single = name.find('\'') != std::string_view::npos;
  const bool has_double = name.find('"') != std::string_view::npos;
  // A name like it's is put in double quotes and needs no escape; one holding both kinds of quote
  // stays in single quotes, with a backslash before each single quote inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : name) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_control(c)) {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string quote_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_name(names[i]);
  }
  return out + "]";
}

}  // namespace host_and_show::detail
