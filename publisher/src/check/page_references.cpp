#include "check/page_references.h"

#include <gumbo.h>

#include <cctype>
#include <memory>

#include "korimbel/base/text.h"

namespace korimbel::check {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The URLs of a srcset: candidates split by commas, each URL up to the first blank, its
// descriptors ("2x", "800w") dropped. A URL may itself hold commas; only one at its end parts.
void add_srcset(std::string_view srcset, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < srcset.size()) {
    while (i < srcset.size() && (is_space(srcset[i]) || srcset[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < srcset.size() && !is_space(srcset[i])) ++i;
    std::string_view url = srcset.substr(start, i - start);
    bool ended_by_comma = false;
    while (!url.empty() && url.back() == ',') {
      url.remove_suffix(1);
      ended_by_comma = true;
    }
    if (!url.empty()) out.emplace_back(url);
    if (ended_by_comma) continue;
    while (i < srcset.size() && srcset[i] != ',') ++i;  // the descriptors
  }
}

struct GumboOutputFree {
  void operator()(GumboOutput* output) const {
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

void walk(const GumboNode* node, std::vector<std::string>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& element = node->v.element;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    const std::string_view name = attribute->name;
    const std::string_view value = attribute->value;
    if (name == "href" || name == "src") {
      if (!trimmed(value).empty()) out.emplace_back(trimmed(value));
    } else if (name == "srcset") {
      add_srcset(value, out);
    } else if (name == "style") {
      for (std::string& url : css_references(value)) out.push_back(std::move(url));
    }
  }
  if (element.tag == GUMBO_TAG_STYLE) {
    for (unsigned i = 0; i < element.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE)
        for (std::string& url : css_references(child->v.text.text)) out.push_back(std::move(url));
    }
    return;
  }
  for (unsigned i = 0; i < element.children.length; ++i)
    walk(static_cast<const GumboNode*>(element.children.data[i]), out);
}

// A CSS string or bare url body starting at `i` (just past "url(" or at a quote), unescaped.
std::string css_token(std::string_view css, std::size_t& i, char end_quote) {
  std::string value;
  while (i < css.size()) {
    const char c = css[i];
    if (end_quote ? c == end_quote : (c == ')' || is_space(c))) break;
    if (c == '\\' && i + 1 < css.size()) {
      // A hex escape stands for one code point; keep ASCII ones, drop the rest of the escape.
      std::size_t j = i + 1;
      std::string hex;
      while (j < css.size() && hex.size() < 6 && std::isxdigit(static_cast<unsigned char>(css[j])))
        hex += css[j++];
      if (!hex.empty()) {
        const unsigned long code = std::stoul(hex, nullptr, 16);
        if (code > 0 && code < 0x80) value += static_cast<char>(code);
        if (j < css.size() && is_space(css[j])) ++j;
        i = j;
      } else {
        value += css[i + 1];
        i += 2;
      }
      continue;
    }
    value += c;
    ++i;
  }
  if (i < css.size() && end_quote) ++i;
  return value;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  return true;
}

}  // namespace

std::vector<std::string> html_references(std::string_view html) {
  std::vector<std::string> out;
  std::unique_ptr<GumboOutput, GumboOutputFree> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (output && output->root) walk(output->root, out);
  return out;
}

std::vector<std::string> css_references(std::string_view css) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const auto end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      ++i;
      css_token(css, i, c);  // a string outside url() and @import is not a reference
    } else if (starts_with_ci(css, i, "url(")) {
      i += 4;
      while (i < css.size() && is_space(css[i])) ++i;
      std::string value;
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        const char quote = css[i++];
        value = css_token(css, i, quote);
      } else {
        value = css_token(css, i, 0);
      }
      if (!trimmed(value).empty()) out.emplace_back(trimmed(value));
    } else if (starts_with_ci(css, i, "@import")) {
      i += 7;
      while (i < css.size() && is_space(css[i])) ++i;
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        const char quote = css[i++];
        std::string value = css_token(css, i, quote);
        if (!trimmed(value).empty()) out.emplace_back(trimmed(value));
      }  // @import url(...) is found as a url( next
    } else {
      ++i;
    }
  }
  return out;
}

namespace {

// A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool has_scheme(std::string_view reference) {
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (const char c : reference) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> resolve_reference(std::string_view from, std::string_view reference) {
  reference = trimmed(reference);
  if (reference.empty() || reference.front() == '#' || reference.starts_with("//") ||
      has_scheme(reference))
    return std::nullopt;
  reference = reference.substr(0, reference.find_first_of("?#"));
  if (reference.empty()) return std::nullopt;  // "?page=2": the page itself

  std::string joined;
  if (reference.front() == '/') {
    joined = std::string(reference);
  } else {
    const auto slash = from.rfind('/');
    joined = "/" + std::string(slash == std::string_view::npos ? "" : from.substr(0, slash + 1)) +
             std::string(reference);
  }
  const std::string decoded = base::percent_decode(joined);
  const bool directory = decoded.back() == '/';

  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string part = decoded.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::string();
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
  if (directory && !path.empty()) path += "/";
  if (path.empty()) return "/";  // the site's root
  return path;
}

}  // namespace korimbel::check
