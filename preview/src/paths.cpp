/*
 * Joins and normalises paths, looks up what they name, reads regular files, and turns request
 * targets into paths below a folder. Mapping a target is pure text work: the query is cut, escapes
 * are decoded, and the remaining segments are joined one by one without consulting the file
 * system. The reading functions report failure by exception through one helper, while the
 * existence tests fold every error into a plain answer.
 */
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "korimbel/base/system_call.h"
#include "korimbel/base/text.h"

namespace host_and_show::detail {
namespace {

[[noreturn]] void fail_reading(const std::string& path, const std::string& reason) {
  throw std::runtime_error("cannot read '" + path + "': " + reason);
}

// The segments of a decoded target path, with "." and ".." resolved lexically (".." absorbed at
// the top) and empty segments dropped.
std::vector<std::string> decoded_segments(std::string_view decoded) {
  std::vector<std::string> segments;
  while (!decoded.empty()) {
    const auto slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    decoded = slash == std::string_view::npos ? std::string_view{} : decoded.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // With nothing left to pop, ".." is dropped, which keeps the result below the top:
      // "/a/../../b//c" gives "b", "c".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.emplace_back(segment);
  }
  return segments;
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

PathKind path_kind(const std::string& path) {
  struct stat info;
  // A dangling link or a path that may not be searched also ends up here as missing.
  if (::stat(path.c_str(), &info) != 0) return PathKind::missing;
  return S_ISDIR(info.st_mode) ? PathKind::directory : PathKind::other;
}

RegularFile open_regular_file(const std::string& path) {
  RegularFile file;
  if (const auto error = korimbel::base::open_regular(path, file)) {
    fail_reading(path, error->reason());
  }
  return file;
}

std::string read_to_end(const RegularFile& file, const std::string& path) {
  std::string content;
  if (const auto error = korimbel::base::read_rest(file, path, content)) {
    fail_reading(path, error->reason());
  }
  return content;
}

std::size_t read_at(const RegularFile& file, const std::string& path, std::uint64_t offset,
                    char* into, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // pread leaves the file position alone, so this does not disturb a later read_to_end on the
    // same file. A short read just goes round again from offset + filled.
    const ssize_t n = korimbel::base::retry_on_interrupt([&] {
      return ::pread(file.fd.get(), into + filled, size - filled,
                     static_cast<off_t>(offset + filled));
    });
    if (n < 0) fail_reading(path, std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::vector<std::string> target_segments(std::string_view target) {
  return decoded_segments(
      korimbel::base::percent_decode(target.substr(0, target.find_first_of("?#"))));
}

std::string map_target(std::string_view directory, std::string_view target) {
  // Cut before decoding, so that an escaped "?" or "#" (%3F, %23) stays part of a file name.
  target = target.substr(0, target.find_first_of("?#"));
  const std::string decoded = korimbel::base::percent_decode(target);
  if (decoded.find('\0') != std::string::npos) {
    throw std::invalid_argument("embedded null byte in the request target");
  }
  const auto last = decoded.find_last_not_of(" \t\r\n\v\f");
  const bool trailing_slash = last != std::string::npos && decoded[last] == '/';

  std::string path(directory);
  // Segments are split after decoding, so "%2E%2E" acts as ".." and "%2F" as a separator. With
  // directory "site", "/a/%2E%2E/../b%20c/?v=1" leaves the one segment "b c" and ends as "site/b
  // c/".
  for (const auto& segment : decoded_segments(decoded)) path = join_path(path, segment);
  // The split drops the empty segment after a final slash, so the slash has to be put back here.
  if (trailing_slash) path += '/';
  return path;
}

std::string absolute_normal(const std::string& path) {
  std::string out = std::filesystem::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Normalising keeps a final slash ("/srv/site/." becomes "/srv/site/"). SiteWatcher takes the
  // last component of this result as the folder's name, which would be empty if the slash stayed.
  return out;
}

}  // namespace host_and_show::detail
