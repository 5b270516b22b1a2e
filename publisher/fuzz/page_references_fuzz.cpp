// Fuzz target: the reference reader, fed any bytes as a page (deep and unclosed ones among the
// seeds), as a stylesheet and as a single reference. Beyond not crashing, every site path it
// resolves stays inside the site: no ".." or "." component, no empty component, no leading "/" but
// for the root itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check/page_references.h"

namespace {

void fail(const char* what, std::string_view path) {
  std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(path.size()),
               path.data());
  std::abort();
}

void check_resolved(std::string_view from, std::string_view reference) {
  const auto path = korimbel::check::resolve_reference(from, reference);
  if (!path || path->empty() || *path == "/") return;
  if (path->front() == '/') fail("a resolved path starts with /", *path);
  std::string_view rest = *path;
  if (rest.back() == '/') rest.remove_suffix(1);
  for (std::size_t start = 0; start <= rest.size();) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") fail("a resolved path has a bad part", *path);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& reference : korimbel::check::html_references(text).references)
    check_resolved("a/b/page.html", reference);
  // A small depth limit puts the parser's tree past it often: the walk stops there, and the
  // tree is freed without the parser's recursion.
  korimbel::check::html_references(text, 6);
  for (const std::string& reference : korimbel::check::css_references(text))
    check_resolved("css/site.css", reference);
  check_resolved("a/page.html", text);
  return 0;
}
