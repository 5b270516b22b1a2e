// References that pages and stylesheets make to other files: read from the text alone, with an
// HTML parser for pages, so that no file is opened and nothing is fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korimbel::check {

// Every href, src and srcset candidate of an HTML page, and the url(...) of its style elements
// and style attributes, as written (entities decoded), in document order.
std::vector<std::string> html_references(std::string_view html);

// The url(...) and @import targets of a stylesheet, comments skipped, as written.
std::vector<std::string> css_references(std::string_view css);

// The site path a reference made from the file `from` (a site path) points at: no scheme, no
// query or fragment, percent escapes decoded, "." and ".." resolved, a trailing "/" kept.
// Nothing for references that leave the site (a scheme, "//host", a bare "#fragment", empty),
// and "" for references that climb above the site's root.
std::optional<std::string> resolve_reference(std::string_view from, std::string_view reference);

}  // namespace korimbel::check
