/*
 * Works out where the program's files and the user's home lie and which user it acts for. The
 * directory and caller lookups try a preferred source first and then a fallback, instead of
 * reporting a failure to their callers.
 */
#include "resources.h"

#include <pwd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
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
  // An absolute relative_path would replace resource_dir altogether.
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

std::optional<uid_t> account_id(const char* text) {
  if (!text || !*text) return std::nullopt;
  uid_t id = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, id);
  // The whole text must be one number in range: "1000" passes, "1000x" stops early, and "-1" fails
  // because uid_t is unsigned.
  if (error != std::errc() || stop != end) return std::nullopt;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return id;
}

uid_t default_caller_id() {
  if (::geteuid() == 0) {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
      // A variable that is unset or names no account is passed over, so SUDO_UID still counts when
      // PKEXEC_UID is unusable.
      if (const auto id = account_id(std::getenv(name))) return *id;
    }
  }
  return ::getuid();
}

}  // namespace korimbel::setup
