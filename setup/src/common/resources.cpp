#include "resources.h"

#include <pwd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "setup_settings.h"

namespace korimbel::setup {

std::filesystem::path default_resource_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return std::filesystem::current_path(ec);
}

std::filesystem::path get_resource_path(const std::filesystem::path& relative_path,
                                        const std::filesystem::path& resource_dir) {
  return resource_dir / relative_path;
}

std::filesystem::path default_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace korimbel::setup
