/*
 * Lists the files below a site's directory and reads single files whole into a reusable buffer.
 * `walk_site` goes down the tree from the work directory, leaves out excluded names, and returns
 * relative and full paths with the type and size seen at that moment. `read_whole_file` opens a
 * path later and checks it again, as the file may have changed since the walk. The buffer belongs
 * to the caller, is replaced by a larger one when a file needs more room, and can serve the next
 * file.
 */
#include "site_files.h"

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
    // The entry itself is looked at first, without following a link, so that a real directory can
    // be told from a link to one.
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
    // The files of a directory come before those of its subdirectories. Names are compared, not
    // paths, so an excluded name is left out at any depth. Dangling links are listed too, as not
    // regular and without a size.
    if (e.kind == EntryKind::kFile && !excluded.count(e.name))
      out.push_back({prefix + e.name, join(path, e.name), e.regular, e.size});
  }
  for (const auto& e : entries) {
    // Linked directories match neither loop, so a link to a parent cannot make the walk endless.
    // The prefix grows on the way down: "css/" and "main.css" give "css/main.css".
    if (e.kind == EntryKind::kDirectory && !excluded.count(e.name))
      walk_directory(join(path, e.name), prefix + e.name + "/", excluded, out);
  }
}

// `err` comes in by value, because building the text could change errno before it is read.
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

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileBytes::Free::operator()(std::uint8_t* memory) const {
  std::free(memory);
}

FileBytes::FileBytes(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (capacity >= 2 * kHugePage) {
    // aligned_alloc wants a size that is a multiple of the alignment. From 4 MiB up, the capacity
    // is rounded to whole 2 MiB pages: 5 MiB becomes 6 MiB, and `capacity_` keeps the rounded
    // figure.
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, capacity)));
    if (memory_) ::madvise(memory_.get(), capacity, MADV_HUGEPAGE);  // a hint; may be refused
  } else {
    // malloc(0) may return null, which the test below would take for a lack of memory.
    memory_.reset(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(capacity, 1))));
  }
  if (!memory_) throw std::bad_alloc();
  capacity_ = capacity;
}

struct stat read_whole_file(const std::string& path, FileBytes& into) {
  // Non-blocking, so that a file swapped for a pipe since the walk cannot stall the reader; no
  // effect on regular files.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) fail_on_file("Cannot open", path, errno);
  struct stat info {};
  // Asks the open descriptor, not the path, so the check and the read concern the same file even
  // if the path is replaced.
  if (::fstat(file.get(), &info) != 0) fail_on_file("Cannot read", path, errno);
  if (!S_ISREG(info.st_mode))
    throw std::runtime_error("Cannot read " + path + ": not a regular file");

  // One byte more than its size, so that a file that grew since is noticed and read whole.
  const std::size_t wanted = static_cast<std::size_t>(info.st_size) + 1;
  if (into.capacity() < wanted) into = FileBytes(wanted);
  std::size_t filled = 0;
  while (true) {
    // A full buffer does not show whether the file has ended. For a 10-byte file the buffer has at
    // least 11, so after 10 bytes there is still room for the read that returns 0; only a file
    // that outgrew the buffer doubles it.
    if (filled == into.capacity()) {
      FileBytes larger(into.capacity() * 2);
      std::memcpy(larger.data(), into.data(), filled);
      into = std::move(larger);
    }
    const ssize_t got = ::read(file.get(), into.data() + filled, into.capacity() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_on_file("Cannot read", path, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  into.set_size(filled);
  return info;
}

}  // namespace korimbel
