// The names a Netlify branch alias may take: they become the first label of a host name,
// "NAME--SITENAME", which the service caps at 63 characters in all.
#pragma once

#include <cstddef>
#include <string_view>

namespace korimbel {

inline constexpr std::size_t kNetlifyAliasMaxLength = 37;

// The rule, in the words that messages about a refused name use.
inline constexpr const char* kNetlifyAliasRule =
    "an alias is 1 to 37 lowercase letters, digits and hyphens, neither starting nor ending "
    "with a hyphen";

inline bool is_valid_netlify_alias(std::string_view name) {
  if (name.empty() || name.size() > kNetlifyAliasMaxLength) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace korimbel
