// References that pages and stylesheets make to other files: read from the text alone, with an
// HTML parser for pages, so that no file is opened and nothing is fetched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korimbel::check {

// Elements nested in one another that a page may hold before its references go unread: the
// parser's tree is built, walked and freed with depth in mind, and far beyond this a page is
// no page a site generator wrote.
inline constexpr std::size_t kDefaultMaxPageDepth = 512;

struct PageReferences {
  std::vector<std::string> references;
  // Elements nest deeper than the limit: the page was not parsed, or not read below the limit.
  bool too_deep = false;
};

// Every href, src and srcset candidate of an HTML page, and the url(...) of its style elements
// and style attributes, as written (entities decoded), in document order. A page whose tags
// nest deeper than `max_depth` is not parsed at all (its tags are counted first); one the
// parser still builds deeper is read down to that depth.
PageReferences html_references(std::string_view html, std::size_t max_depth = kDefaultMaxPageDepth);

// The url(...) and @import targets of a stylesheet, comments skipped, as written.
std::vector<std::string> css_references(std::string_view css);

// The site path a reference made from the file `from` (a site path) points at: no scheme, no
// query or fragment, percent escapes decoded, "." and ".." resolved, a trailing "/" kept.
// Nothing for references that leave the site (a scheme, "//host", a bare "#fragment", empty),
// and "" for references that climb above the site's root.
std::optional<std::string> resolve_reference(std::string_view from, std::string_view reference);

}  // namespace korimbel::check
