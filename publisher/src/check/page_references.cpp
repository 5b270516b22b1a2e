#include "check/page_references.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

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

// Every block the parser allocates, so that its tree can be freed in one sweep: the parser's own
// release descends the tree recursively, and a deep enough tree overflows the stack there.
class ParserMemory {
 public:
  ParserMemory() = default;
  ParserMemory(const ParserMemory&) = delete;
  ParserMemory& operator=(const ParserMemory&) = delete;
  ~ParserMemory() {
    while (newest_) std::free(std::exchange(newest_, newest_->older));
  }

  static void* allocate(void* self, std::size_t size) {
    auto& memory = *static_cast<ParserMemory*>(self);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block) return nullptr;
    block->newer = nullptr;
    block->older = memory.newest_;
    if (memory.newest_) memory.newest_->newer = block;
    memory.newest_ = block;
    return block + 1;
  }

  static void release(void* self, void* pointer) {
    if (!pointer) return;
    auto& memory = *static_cast<ParserMemory*>(self);
    Block* block = static_cast<Block*>(pointer) - 1;
    if (block->newer) block->newer->older = block->older;
    if (block->older) block->older->newer = block->newer;
    if (memory.newest_ == block) memory.newest_ = block->older;
    std::free(block);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* newer;
    Block* older;
  };
  Block* newest_ = nullptr;
};

void read_attributes(const GumboElement& element, std::vector<std::string>& out) {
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
}

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Reads the tree in document order with a stack of its own, elements below `max_depth` (the
// root at 1) left unread. True when there were such elements.
bool walk(const GumboNode* root, std::size_t max_depth, std::vector<std::string>& out) {
  bool too_deep = false;
  std::vector<std::pair<const GumboNode*, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!is_element(node)) continue;
    const GumboElement& element = node->v.element;
    read_attributes(element, out);
    if (element.tag == GUMBO_TAG_STYLE) {
      for (unsigned i = 0; i < element.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE)
          for (std::string& url : css_references(child->v.text.text)) out.push_back(std::move(url));
      }
      continue;
    }
    for (unsigned i = element.children.length; i-- > 0;) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
      if (!is_element(child)) continue;
      if (depth >= max_depth) {
        too_deep = true;
        break;
      }
      pending.emplace_back(child, depth + 1);
    }
  }
  return too_deep;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements whose end tag, met inside them, ends where a stray end tag stops looking.
bool bounds_scope(std::string_view name) {
  return is_one_of(
      name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
             "foreignobject", "desc", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

// The elements an end tag of any other name never closes: blocks, tables, forms, lists...
bool is_special(std::string_view name) {
  return bounds_scope(name) ||
         is_one_of(
             name,
             {"address",    "area",       "article",  "aside",  "base",   "basefont", "bgsound",
              "blockquote", "body",       "br",       "button", "center", "col",      "colgroup",
              "dd",         "details",    "dir",      "div",    "dl",     "dt",       "embed",
              "fieldset",   "figcaption", "figure",   "footer", "form",   "frame",    "frameset",
              "h1",         "h2",         "h3",       "h4",     "h5",     "h6",       "head",
              "header",     "hgroup",     "hr",       "iframe", "img",    "input",    "keygen",
              "li",         "link",       "listing",  "main",   "menu",   "meta",     "nav",
              "noembed",    "noframes",   "noscript", "ol",     "p",      "param",    "plaintext",
              "pre",        "script",     "section",  "select", "source", "style",    "summary",
              "tbody",      "textarea",   "tfoot",    "thead",  "title",  "tr",       "track",
              "ul",         "wbr",        "xmp"});
}

bool is_void(std::string_view name) {
  return is_one_of(
      name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
             "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose content is text up to their own end tag.
bool holds_raw_text(std::string_view name) {
  return is_one_of(
      name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Starting one of these ends an open paragraph.
bool closes_paragraph(std::string_view name) {
  return is_one_of(
      name,
      {"address", "article", "aside",    "blockquote", "center",   "details", "dialog",  "dir",
       "div",     "dl",      "fieldset", "figcaption", "figure",   "footer",  "header",  "hgroup",
       "main",    "menu",    "nav",      "ol",         "p",        "section", "summary", "ul",
       "h1",      "h2",      "h3",       "h4",         "h5",       "h6",      "pre",     "listing",
       "form",    "table",   "hr",       "xmp",        "plaintext"});
}

// How deep a page's elements nest, found from its tags alone, before any parser builds a tree
// of them: the open elements as a stack, start tags pushing (void ones not), end tags closing
// what the parser would close, and the end tags pages leave out (of p, li, td, option...)
// implied where the parser implies them. Where the page is odd it errs on the deep side. Stops
// counting once past `stop_above`.
class NestingScan {
 public:
  explicit NestingScan(std::size_t stop_above) : stop_above_(stop_above) {}

  std::size_t deepest(std::string_view html) {
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (deepest_ <= stop_above_ && (i = html.find('<', i)) != std::string_view::npos) {
      ++i;
      if (html.substr(i, 3) == "!--") {
        i = html.find("-->", i + 3);
        if (i == std::string_view::npos) break;
        continue;
      }
      if (i < n && (html[i] == '!' || html[i] == '?')) {
        i = html.find('>', i);
        if (i == std::string_view::npos) break;
        continue;
      }
      const bool closing = i < n && html[i] == '/';
      if (closing) ++i;
      if (i >= n || !std::isalpha(static_cast<unsigned char>(html[i]))) continue;  // text
      const std::size_t name_start = i;
      while (i < n && !is_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
      const std::string name = base::ascii_lower(html.substr(name_start, i - name_start));
      char last = 0;  // the last character of the tag that is no blank
      while (i < n && html[i] != '>') {
        const char c = html[i];
        if ((c == '"' || c == '\'') && last == '=') {
          i = html.find(c, i + 1);
          if (i == std::string_view::npos) i = n;
        }
        if (i < n && !is_space(html[i])) last = html[i];
        ++i;
      }
      if (i >= n) break;  // a tag the page never finishes is no tag
      ++i;
      if (closing) {
        end_tag(name);
        if (foreign_ == 0) formatting_ended(name);
        continue;
      }
      ++start_tags_;
      if (foreign_ == 0) formatting_started(name);
      start_tag(name, last == '/');
      if (foreign_ == 0 && name == "plaintext") break;  // the rest is text
      if (foreign_ == 0 && holds_raw_text(name)) i = raw_text_end(html, i, name);
    }
    return deepest_;
  }

 private:
  // Where the end tag of the raw text element `name` starts, or the page's end.
  static std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos;
         at = html.find("</", at + 2)) {
      const std::size_t after = at + 2 + name.size();
      if (after <= html.size() && base::ascii_iequal(html.substr(at + 2, name.size()), name) &&
          (after == html.size() || is_space(html[after]) || html[after] == '/' ||
           html[after] == '>'))
        return at;
    }
    return html.size();
  }

  // Formatting elements (b, i, a, font...) left open stay on the parser's list of active ones,
  // which it opens again before each piece of text that follows: many of them cost time by their
  // square, however shallow the page. Counted as depth, erring on the deep side.
  static bool is_formatting(std::string_view name) {
    return is_one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small",
                            "strike", "strong", "tt", "u"});
  }

  void formatting_started(const std::string& name) {
    if (!is_formatting(name)) return;
    ++unclosed_formatting_[name];
    if (++formatting_total_ > stop_above_) deepest_ = std::max(deepest_, stop_above_ + 1);
  }

  void formatting_ended(const std::string& name) {
    const auto open = unclosed_formatting_.find(name);
    if (open == unclosed_formatting_.end() || open->second == 0) return;
    --open->second;
    --formatting_total_;
  }

  void start_tag(const std::string& name, bool self_closing) {
    if (is_one_of(name, {"html", "head", "body"})) return;  // the parser has them already
    if (name == "frameset" && start_tags_ > stop_above_) {
      // A frameset makes the parser drop the body it built, freeing it the recursive way.
      deepest_ = stop_above_ + 1;
      return;
    }
    if (foreign_ > 0 ? self_closing : is_void(name)) {
      deepest_ = std::max(deepest_, open_.size() + 3);  // an element all the same
      return;
    }
    if (foreign_ > 0) {
      push(name);
      return;
    }
    if (name == "li") {
      close_open({"li"}, [](std::string_view open) {
        return is_special(open) && !is_one_of(open, {"address", "div", "p"});
      });
    } else if (name == "dd" || name == "dt") {
      close_open({"dd", "dt"}, [](std::string_view open) {
        return is_special(open) && !is_one_of(open, {"address", "div", "p"});
      });
    } else if (name == "td" || name == "th") {
      close_open({"td", "th"}, [](std::string_view open) { return open == "table"; });
    } else if (name == "tr") {
      close_open({"tr"}, [](std::string_view open) { return open == "table"; });
    } else if (is_one_of(name, {"tbody", "thead", "tfoot"})) {
      close_open({"tbody", "thead", "tfoot"},
                 [](std::string_view open) { return open == "table"; });
    } else if (name == "option" || name == "optgroup") {
      if (top() == "option") pop();
      if (name == "optgroup" && top() == "optgroup") pop();
    } else if (name == "a" || name == "button" || name == "nobr") {
      close_open({name}, [](std::string_view open) { return is_special(open); });
    }
    if (closes_paragraph(name)) close_open({"p"}, in_button_scope);
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' &&
        is_one_of(top(), {"h1", "h2", "h3", "h4", "h5", "h6"}))
      pop();
    // Rows and cells written straight into a table get the row group (and row) they imply.
    if ((name == "tr" || name == "td" || name == "th") && top() == "table") push("tbody");
    if ((name == "td" || name == "th") && is_one_of(top(), {"tbody", "thead", "tfoot"})) push("tr");
    push(name);
  }

  void end_tag(const std::string& name) {
    if (is_one_of(name, {"html", "head", "body"})) return;
    if (name == "p") {
      close_open({"p"}, in_button_scope);
    } else if (name == "li") {
      close_open({"li"}, [](std::string_view open) {
        return bounds_scope(open) || open == "ol" || open == "ul";
      });
    } else if (is_special(name)) {
      close_open({name}, bounds_scope);
    } else {
      close_open({name}, is_special);
    }
  }

  static bool in_button_scope(std::string_view open) {
    return bounds_scope(open) || open == "button";
  }

  // Closes the innermost open element named in `names`, and all inside it, unless an element
  // for which `stops` holds comes first.
  template <typename Stops>
  void close_open(std::initializer_list<std::string_view> names, Stops stops) {
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (is_one_of(open_[k], names)) {
        while (open_.size() > k) pop();
        return;
      }
      if (stops(open_[k])) return;
    }
  }

  std::string_view top() const { return open_.empty() ? std::string_view() : open_.back(); }

  void push(std::string_view name) {
    open_.emplace_back(name);
    if (name == "svg" || name == "math") ++foreign_;
    deepest_ = std::max(deepest_, open_.size() + 2);  // below html and body
  }

  void pop() {
    if (open_.back() == "svg" || open_.back() == "math") --foreign_;
    open_.pop_back();
  }

  std::size_t stop_above_;
  std::vector<std::string> open_;
  std::size_t foreign_ = 0;  // open svg and math elements, whose tags close themselves with "/>"
  std::size_t start_tags_ = 0;
  std::size_t deepest_ = 2;
  std::map<std::string, std::size_t, std::less<>> unclosed_formatting_;  // by name
  std::size_t formatting_total_ = 0;
};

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

PageReferences html_references(std::string_view html, std::size_t max_depth) {
  PageReferences found;
  if (NestingScan(max_depth).deepest(html) > max_depth) {
    found.too_deep = true;
    return found;
  }
  ParserMemory memory;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParserMemory::allocate;
  options.deallocator = &ParserMemory::release;
  options.userdata = &memory;
  // Each recorded parse error copies the stack of open elements: unclosed elements would cost
  // memory by the square of their number. Nothing here reads the errors.
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  // The tree goes with `memory`, never through the parser's recursive release.
  if (output && output->root) found.too_deep = walk(output->root, max_depth, found.references);
  return found;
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
