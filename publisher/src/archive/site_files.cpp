/*
 * Walks a directory tree depth first into a flat list of files, and opens or reads single files
 * with failures turned into exceptions. walk_site starts Walk::directory at the root; it takes a
 * folder's entries, already classified, from list_directory, adds the files, then calls itself for
 * the subfolders. All levels of that recursion share the output list, the findings, the folder
 * count and the chain of folders being walked.
 */
#include "archive/site_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "korimbel/base/never_published.h"

namespace korimbel {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// kFile covers all that is neither a folder nor a link to one: pipes, devices, dangling links and
// entries whose status could not be read. DirEntry::regular tells the real files among them.
enum class EntryKind { kFile, kDirectory, kLinkedDirectory };

struct DirEntry {
  std::string name;
  EntryKind kind;
  bool regular;
  std::optional<std::uint64_t> size;
  bool unreadable = false;  // its status, or a regular file's bytes, cannot be read
  bool dangling = false;    // a link to nothing
  dev_t dev = 0;            // a linked directory's target
  ino_t ino = 0;
};

// Whether the regular file `name` can be opened for reading (non-blocking: it may have been
// swapped for a pipe since it was looked at).
bool can_open(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return errno != EACCES && errno != EPERM;  // gone since listed: not a permission fault
  ::close(fd);
  return true;
}

// Reads a directory's entries and closes it again, so the walk holds no directory open while it
// descends. Nothing when it cannot be listed; `listed` tells which.
std::vector<DirEntry> list_directory(const std::string& path, bool& listed) {
  std::vector<DirEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  // A folder that is gone, or is no longer a folder, counts as listed and empty; other errors,
  // such as a missing permission, count as a failure to list.
  listed = dir != nullptr || errno == ENOENT || errno == ENOTDIR;  // nothing there to list
  if (!dir) return entries;
  const int dir_fd = dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno has to be cleared before each call. After an error the entries read so far are still
    // returned.
    errno = 0;
    const dirent* e = readdir(dir.get());
    if (!e) {
      if (errno != 0) listed = false;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      DirEntry gone{name, EntryKind::kFile, false, std::nullopt};  // gone since listed
      // A name that vanished stays in the list, not regular and without a size, but is not marked;
      // any other error marks it unreadable.
      gone.unreadable = errno != ENOENT;
      entries.push_back(gone);
      continue;
    }
    if (S_ISDIR(own.st_mode)) {
      entries.push_back({name, EntryKind::kDirectory, false, std::nullopt});
      continue;
    }
    struct stat target = own;
    // Only a link needs this second look, which follows it; for anything else `target` already
    // holds the entry's own status. When it fails, errno decides below what kind of broken link
    // this is.
    const bool seen = !S_ISLNK(own.st_mode) || fstatat(dir_fd, name.c_str(), &target, 0) == 0;
    if (!seen) {
      DirEntry link{name, EntryKind::kFile, false, std::nullopt};
      // ELOOP, a link that leads round in circles, counts as a link to nothing, like a missing
      // target.
      link.dangling = errno == ENOENT || errno == ELOOP;
      link.unreadable = !link.dangling;
      entries.push_back(link);
    } else if (S_ISDIR(target.st_mode)) {
      DirEntry link{name, EntryKind::kLinkedDirectory, false, std::nullopt};
      link.dev = target.st_dev;
      link.ino = target.st_ino;
      entries.push_back(link);
    } else {
      DirEntry file{name, EntryKind::kFile, S_ISREG(target.st_mode),
                    static_cast<std::uint64_t>(target.st_size)};
      file.unreadable = file.regular && !can_open(dir_fd, name);
      entries.push_back(file);
    }
  }
  return entries;
}

// The real path of `path`, or nothing.
std::optional<std::string> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The state of one walk. It keeps references to the excluded names, options and findings, which
// must outlive it.
class Walk {
 public:
  Walk(const std::string& work_dir, const std::set<std::string>& excluded,
       const WalkOptions& options, WalkFindings& findings)
      : excluded_(excluded), options_(options), findings_(findings) {
    // Link targets are compared as real paths, so the root is resolved the same way, once; the
    // path as given stands in when that fails.
    if (options_.follow_linked_folders) site_root_ = real_path(work_dir).value_or(work_dir);
  }

  void directory(const std::string& path, const std::string& prefix, std::vector<SiteFile>& out) {
    // The root counts as a folder: with a cap of 3, it and two more are listed, and the fourth
    // call sets the flag and returns before touching the chain.
    if (options_.max_folders && ++folders_ > options_.max_folders) {
      findings_.too_many_folders = true;
      return;
    }
    struct stat self {};
    // stat follows links, so a linked folder joins the chain under its target's device and inode,
    // the pair its DirEntry carries. The result is kept so that the pop at the end matches the
    // push.
    const bool on_chain = ::stat(path.c_str(), &self) == 0;
    if (on_chain) chain_.emplace_back(self.st_dev, self.st_ino);
    bool listed = true;
    const std::vector<DirEntry> entries = list_directory(path, listed);
    // The root has an empty prefix, so it is reported by its own path with a closing slash.
    if (!listed) findings_.unreadable.push_back(prefix.empty() ? join(path, "") : prefix);
    const bool follow = options_.follow_linked_folders;
    for (const auto& e : entries) {
      if (e.kind != EntryKind::kFile || excluded_.count(e.name)) continue;
      if (e.unreadable) findings_.unreadable.push_back(prefix + e.name);
      if (e.dangling) findings_.dangling.push_back(prefix + e.name);
      // Both findings are recorded either way; when links are not followed, the entry is listed as
      // well.
      if (follow && (e.unreadable || e.dangling)) continue;
      out.push_back({prefix + e.name, join(path, e.name), e.regular, e.size});
    }
    for (const auto& e : entries) {
      if (e.kind == EntryKind::kFile || excluded_.count(e.name)) continue;
      const std::string rel = prefix + e.name + "/";
      if (e.kind == EntryKind::kLinkedDirectory) {
        findings_.linked_folders.push_back(rel);
        if (!follow) continue;
        // Only the folders above this one are searched, not all those visited: two links to one
        // folder are both walked, each under its own path, while a link inside "a/" that points to
        // "a" or to the root is a loop.
        if (std::find(chain_.begin(), chain_.end(), std::pair(e.dev, e.ino)) != chain_.end()) {
          findings_.loops.push_back(rel);
          continue;
        }
        const auto target = real_path(join(path, e.name));
        // The added slash keeps look-alike neighbours apart: for the root /srv/site, /srv/site2 is
        // outside and /srv/site/img inside. An outside folder is reported and still walked.
        if (target && *target != site_root_ && !target->starts_with(site_root_ + "/"))
          findings_.outside_links.push_back(rel + " -> " + *target);
      }
      directory(join(path, e.name), rel, out);
      // Each level stops on the flag, so the whole recursion unwinds, and the files gathered so
      // far stay in the list.
      if (findings_.too_many_folders) break;
    }
    // Leaves the chain as the caller had it, so the next sibling is checked against its own
    // ancestors only.
    if (on_chain) chain_.pop_back();
  }

 private:
  const std::set<std::string>& excluded_;
  const WalkOptions& options_;
  WalkFindings& findings_;
  std::string site_root_;
  std::vector<std::pair<dev_t, ino_t>> chain_;  // the folders being walked, outermost first
  std::size_t folders_ = 0;
};

[[noreturn]] void fail_on_file(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::set<std::string> base_excluded_names() {
  std::set<std::string> names;
  for (const std::string_view name : base::kNeverPublishedNames) names.emplace(name);
  return names;
}

std::vector<SiteFile> walk_site(const std::string& work_dir, const std::set<std::string>& excluded,
                                const WalkOptions& options, WalkFindings& findings) {
  std::vector<SiteFile> files;
  Walk(work_dir, excluded, options, findings).directory(work_dir, "", files);
  return files;
}

std::vector<SiteFile> walk_site(const std::string& work_dir,
                                const std::set<std::string>& excluded) {
  WalkFindings ignored;
  return walk_site(work_dir, excluded, WalkOptions{}, ignored);
}

namespace {

[[noreturn]] void fail_on(const base::FileError& error, const std::string& path) {
  // EISDIR, the error for a folder used as a file, gets the same wording as the flag.
  if (error.not_regular || error.error_number == EISDIR)
    throw std::runtime_error("Cannot read " + path + ": not a regular file");
  fail_on_file(error.at_open ? "Cannot open" : "Cannot read", path, error.error_number);
}

}  // namespace

struct stat read_whole_file(const std::string& path, base::Bytes& into) {
  struct stat info {};
  if (const auto error = base::read_file(path, into, &info)) fail_on(*error, path);
  return info;
}

base::RegularFile open_for_reading(const std::string& path) {
  base::RegularFile file;
  if (const auto error = base::open_regular(path, file)) fail_on(*error, path);
  return file;
}

}  // namespace korimbel
