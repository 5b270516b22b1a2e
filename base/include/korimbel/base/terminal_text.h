// Names and references from files made to be shown on a terminal, one line each.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace korimbel::base {

// `text` as a terminal may show it on one line: control characters (C0, DEL and C1, whether
// raw bytes or UTF-8 characters U+0080 to U+009F, all of which a terminal may take as the start
// of an escape sequence) and bytes that are no UTF-8 written as \xNN; past the first `longest`
// bytes the rest is cut off and its length told, so one hostile name cannot flood the screen.
inline std::string terminal_text(std::string_view text, std::size_t longest = 300) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), longest) + 16);
  const auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto follows = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && at(i) >= low && at(i) <= high;
  };
  std::size_t i = 0;
  while (i < text.size() && i < longest) {
    const unsigned char byte = at(i);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f)
        escape(byte);
      else
        out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here (no overlong forms, no
    // surrogates, nothing past U+10FFFF), or 0.
    std::size_t length = 0;
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = follows(i + 1, 0x80, 0xbf) ? 2 : 0;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      const unsigned char low = byte == 0xe0 ? 0xa0 : 0x80, high = byte == 0xed ? 0x9f : 0xbf;
      length = follows(i + 1, low, high) && follows(i + 2, 0x80, 0xbf) ? 3 : 0;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      const unsigned char low = byte == 0xf0 ? 0x90 : 0x80, high = byte == 0xf4 ? 0x8f : 0xbf;
      length = follows(i + 1, low, high) && follows(i + 2, 0x80, 0xbf) && follows(i + 3, 0x80, 0xbf)
                   ? 4
                   : 0;
    }
    if (length == 0) {
      escape(byte);
      ++i;
    } else if (byte == 0xc2 && at(i + 1) <= 0x9f) {  // a C1 control
      escape(byte);
      escape(at(i + 1));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes in all)";
  return out;
}

}  // namespace korimbel::base
