// Fuzz target: the mapping of a request target onto the served folder. Whatever the target, the
// mapped path stays inside the folder: it begins with the folder and none of its segments can
// lead out of it, and a target that could only name a file with a NUL byte is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korimbel/base/text.h"
#include "paths.h"

namespace {

constexpr std::string_view kFolder = "/srv/korimbel/site";

void fail(const char* what, const std::string& target, const std::string& mapped) {
  std::fprintf(stderr, "property broken: %s\ntarget: %s\nmapped: %s\n", what, target.c_str(),
               mapped.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  std::string mapped;
  try {
    mapped = host_and_show::detail::map_target(kFolder, target);
  } catch (const std::invalid_argument&) {
    if (korimbel::base::percent_decode(target.substr(0, target.find_first_of("?#"))).find('\0') ==
        std::string::npos) {
      fail("a target without a NUL byte was refused", target, mapped);
    }
    return 0;
  }
  if (mapped.find('\0') != std::string::npos) fail("the path holds a NUL byte", target, mapped);
  if (!mapped.starts_with(kFolder)) fail("the path does not begin with the folder", target, mapped);
  std::string_view rest = std::string_view(mapped).substr(kFolder.size());
  if (!rest.empty() && rest.front() != '/') fail("the folder's name was extended", target, mapped);
  // Every segment below the folder names an entry of the folder above it.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") fail("a segment leads out of the folder", target, mapped);
    if (segment == "." || (segment.empty() && slash != std::string_view::npos)) {
      fail("the path is not normal", target, mapped);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  return 0;
}
