// Small text helpers shared by the publishing flows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "site_publisher/deploy_result.h"

#include "korimbel/base/text.h"

namespace korimbel {

// Names, headers and keys are lowered and trimmed the platform layer's one way.
using base::ascii_lower;

// ASCII letters raised, every other byte kept.
inline std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Whether `text` holds a control character (a line break, a tab, NUL, DEL): such a value in a
// credential would end a header line and start another.
inline bool has_control_characters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Bytes as megabytes of 1048576 bytes with exactly two decimals, as log lines show sizes.
inline std::string megabytes(std::uintmax_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// A span of time in seconds with one decimal, as log lines show waits.
inline std::string seconds_text(std::chrono::milliseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(span.count()) / 1000.0);
  return text;
}

// The first `n` characters of `text`, UTF-8 sequences kept whole.
inline std::string utf8_prefix(std::string_view text, std::size_t n) {
  // Count characters, not bytes: a UTF-8 continuation byte does not start a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// `text` with every stretch covered by one of the credentials replaced by "[hidden]", so that a
// service echoing a key cannot put it into a log line or a result. Runs before any cut: a cut
// first could leave part of a key behind. Overlapping or touching keys become one "[hidden]".
inline std::string without_secrets(std::string_view text,
                                   std::span<const std::string_view> secrets) {
  std::vector<bool> hidden;  // one flag a byte, made on the first find
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    std::size_t marked = 0;
    for (auto pos = text.find(secret); pos != std::string_view::npos;
         pos = text.find(secret, pos + 1)) {
      if (hidden.empty()) hidden.resize(text.size());
      for (std::size_t i = std::max(pos, marked); i < pos + secret.size(); ++i) hidden[i] = true;
      marked = pos + secret.size();
    }
  }
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += "[hidden]";
    }
  }
  return out;
}

inline std::string without_secrets(std::string_view text,
                                   std::initializer_list<std::string_view> secrets) {
  return without_secrets(text, std::span(secrets.begin(), secrets.size()));
}

// Every text of `result` without the credentials: the last guard before a result leaves the
// library, for values the services echo back anywhere. Keys of both services are far longer
// than 8 characters; a shorter one (a test value, a typing slip) is left to the places that hide
// service text, since sweeping it out of our own words would garble every line.
inline void hide_secrets(DeployResult& result, std::span<const std::string_view> secrets) {
  std::vector<std::string_view> keys;
  for (const std::string_view secret : secrets)
    if (secret.size() >= 8) keys.push_back(secret);
  const auto hide = [&](std::string& text) { text = without_secrets(text, keys); };
  hide(result.message);
  hide(result.log);
  for (std::optional<MaybeText>* field : {&result.url, &result.site_id, &result.site_name})
    if (*field && **field) hide(***field);
}

inline void hide_secrets(DeployResult& result, std::initializer_list<std::string_view> secrets) {
  hide_secrets(result, std::span(secrets.begin(), secrets.size()));
}

}  // namespace korimbel
