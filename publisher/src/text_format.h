// Small text helpers shared by the publishing flows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace korimbel {

// ASCII letters lowered, every other byte kept: names and headers are compared this way.
inline std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// ASCII white space removed from both ends.
inline std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Bytes as megabytes of 1048576 bytes with exactly two decimals, as log lines show sizes.
inline std::string megabytes(std::uintmax_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace korimbel
