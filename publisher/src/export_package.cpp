// The export package: the working directory as one ZIP archive in memory.
//
// The tree is walked once to learn the files and their sizes, so the archive's buffer can be
// reserved once at its largest possible size and never copied while it grows (reserved pages that
// are never written cost no memory). Then each file is read whole, compressed and appended; only
// one file is open at a time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_zip_writer.h"
#include "site_publisher/site_publisher.h"

namespace korimbel {
namespace {

struct Filters {
  std::set<std::string> excluded_names;
  std::set<std::string> video_extensions;
  bool exclude_videos = false;
};

// The extension from the last dot on; dots that begin the name start none (".mp4" has none).
std::string extension_of(const std::string& name) {
  const auto first = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  if (first == std::string::npos || dot == std::string::npos || dot < first) return {};
  return name.substr(dot);
}

bool skip_file(const std::string& name, const Filters& filters) {
  if (filters.excluded_names.count(name)) return true;
  if (!filters.exclude_videos) return false;
  std::string ext = extension_of(name);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return filters.video_extensions.count(ext) > 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct PlannedFile {
  std::string member_name;  // relative to the working directory, "/" between components
  std::uint64_t size;       // as listed; the file is read to its end whatever it has become
};

enum class EntryKind { kFile, kDirectory, kLinkedDirectory };

struct DirEntry {
  std::string name;
  EntryKind kind;
  std::uint64_t size;
};

// Reads a directory's entries and closes it again, so the walk holds no directory open while it
// descends. A directory that cannot be listed has no entries.
std::vector<DirEntry> list_directory(const std::string& path) {
  std::vector<DirEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return entries;
  const int dir_fd = dirfd(dir.get());
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since it was listed: reading it will tell.
      entries.push_back({name, EntryKind::kFile, 0});
    } else if (S_ISDIR(st.st_mode)) {
      entries.push_back({name, EntryKind::kDirectory, 0});
    } else if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (fstatat(dir_fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
        entries.push_back({name, EntryKind::kLinkedDirectory, 0});
      } else {
        // A link to a file is packed with the file's content; a dangling one fails when read.
        const bool ok = fstatat(dir_fd, name.c_str(), &target, 0) == 0;
        entries.push_back(
            {name, EntryKind::kFile, ok ? static_cast<std::uint64_t>(target.st_size) : 0});
      }
    } else {
      entries.push_back({name, EntryKind::kFile, static_cast<std::uint64_t>(st.st_size)});
    }
  }
  return entries;
}

// Top-down: a directory's files come before anything below its subdirectories; both in the
// order the file system lists them.
void plan_directory(const std::string& path, const std::string& prefix, const Filters& filters,
                    std::vector<PlannedFile>& out) {
  const std::vector<DirEntry> entries = list_directory(path);
  for (const auto& e : entries) {
    if (e.kind == EntryKind::kFile && !skip_file(e.name, filters)) {
      out.push_back({prefix + e.name, e.size});
    }
  }
  for (const auto& e : entries) {
    // Linked directories are not followed, so the walk cannot loop or leave the tree.
    if (e.kind == EntryKind::kDirectory && !filters.excluded_names.count(e.name)) {
      plan_directory(join(path, e.name), prefix + e.name + "/", filters, out);
    }
  }
}

[[noreturn]] void fail_on_file(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Reads the whole file into `buffer` (kept from file to file) and returns its status.
struct stat read_file(const std::string& path, std::vector<std::uint8_t>& buffer,
                      std::size_t& length) {
  // Non-blocking, so that a named pipe cannot stall the build; no effect on regular files.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail_on_file("Cannot open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) fail_on_file("Cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("Cannot read " + path + ": not a regular file");
  }
  length = 0;
  // One byte beyond the listed size, to see the end without a second pass.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    if (buffer.size() < want) {
      if (length == 0) buffer.clear();  // nothing of the previous file is worth copying
      buffer.resize(length == 0 ? want : std::max(want, buffer.size() + buffer.size() / 2));
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_on_file("Cannot read", path, errno);
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    want = length + 1;
  }
  return st;
}

}  // namespace

ExportArchive SitePublisher::_create_export_zip(bool exclude_smal, bool exclude_videos) const {
  struct stat top {};
  if (::stat(work_dir_.c_str(), &top) != 0) {
    throw std::runtime_error("Working directory not found: " + work_dir_);
  }

  Filters filters;
  filters.excluded_names = {"projekt.json", "__pycache__", ".git", ".vscode"};
  if (exclude_smal) filters.excluded_names.insert("smal");
  filters.video_extensions = {".mp4", ".webm", ".mov", ".avi", ".mkv", ".flv", ".m4v"};
  filters.exclude_videos = exclude_videos;

  std::vector<PlannedFile> files;
  plan_directory(work_dir_, "", filters, files);

  std::size_t capacity = MemoryZipWriter::kEndBound;
  for (const auto& f : files)
    capacity += MemoryZipWriter::member_bound(f.member_name.size(), f.size);

  MemoryZipWriter writer(capacity);
  std::vector<std::uint8_t> content;
  for (const auto& f : files) {
    std::size_t length = 0;
    const struct stat st = read_file(join(work_dir_, f.member_name), content, length);
    writer.add(f.member_name, std::span(content.data(), length), st.st_mtime, st.st_mode);
  }
  return ExportArchive(writer.finish());
}

}  // namespace korimbel
