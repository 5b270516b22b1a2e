#include "archive/site_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace korimbel {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

enum class EntryKind { kFile, kDirectory, kLinkedDirectory };

struct DirEntry {
  std::string name;
  EntryKind kind;
  bool regular;
  std::optional<std::uint64_t> size;
};

// Reads a directory's entries and closes it again, so the walk holds no directory open while it
// descends.
std::vector<DirEntry> list_directory(const std::string& path) {
  std::vector<DirEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return entries;
  const int dir_fd = dirfd(dir.get());
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      entries.push_back({name, EntryKind::kFile, false, std::nullopt});  // gone since listed
      continue;
    }
    if (S_ISDIR(own.st_mode)) {
      entries.push_back({name, EntryKind::kDirectory, false, std::nullopt});
      continue;
    }
    struct stat target = own;
    const bool seen = !S_ISLNK(own.st_mode) || fstatat(dir_fd, name.c_str(), &target, 0) == 0;
    if (!seen) {
      entries.push_back({name, EntryKind::kFile, false, std::nullopt});  // dangling link
    } else if (S_ISDIR(target.st_mode)) {
      entries.push_back({name, EntryKind::kLinkedDirectory, false, std::nullopt});
    } else {
      entries.push_back({name, EntryKind::kFile, S_ISREG(target.st_mode),
                         static_cast<std::uint64_t>(target.st_size)});
    }
  }
  return entries;
}

void walk_directory(const std::string& path, const std::string& prefix,
                    const std::set<std::string>& excluded, std::vector<SiteFile>& out) {
  const std::vector<DirEntry> entries = list_directory(path);
  for (const auto& e : entries) {
    if (e.kind == EntryKind::kFile && !excluded.count(e.name))
      out.push_back({prefix + e.name, join(path, e.name), e.regular, e.size});
  }
  for (const auto& e : entries) {
    if (e.kind == EntryKind::kDirectory && !excluded.count(e.name))
      walk_directory(join(path, e.name), prefix + e.name + "/", excluded, out);
  }
}

[[noreturn]] void fail_on_file(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::set<std::string> base_excluded_names() {
  return {"projekt.json", "__pycache__", ".git", ".vscode"};
}

std::vector<SiteFile> walk_site(const std::string& work_dir,
                                const std::set<std::string>& excluded) {
  std::vector<SiteFile> files;
  walk_directory(work_dir, "", excluded, files);
  return files;
}

struct stat read_whole_file(const std::string& path, FileBytes& into) {
  struct stat info {};
  if (const auto error = base::read_file(path, into, &info)) {
    if (error->not_regular || error->error_number == EISDIR)
      throw std::runtime_error("Cannot read " + path + ": not a regular file");
    fail_on_file(error->at_open ? "Cannot open" : "Cannot read", path, error->error_number);
  }
  return info;
}

}  // namespace korimbel
