// The site's files: the walk over a working directory and whole-file reads, shared by the
// export package and the Bunny.net upload.
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace korimbel {

// Names never published, wherever they stand: the project file and tool folders.
std::set<std::string> base_excluded_names();

struct SiteFile {
  std::string rel_path;               // relative to the working directory, "/" between components
  std::string full_path;              // the working directory joined with rel_path
  bool regular = false;               // a regular file, or a link to one
  std::optional<std::uint64_t> size;  // missing when the file could not be looked at
};

// Walks `work_dir` top-down: a directory's files come before anything below its subdirectories,
// both in the order the file system lists them. Names in `excluded` are passed over, files and
// directories alike; linked directories are not entered, so the walk cannot loop or leave the
// tree; a directory that cannot be listed has no entries. Everything else that is not a
// directory is listed, so that each caller decides what to do with what cannot be read.
std::vector<SiteFile> walk_site(const std::string& work_dir, const std::set<std::string>& excluded);

// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file's bytes in memory. The memory is not zeroed first, and a large file goes into 2 MB
// pages where the system offers them: touching fresh memory page by page costs more than
// reading the file into it.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::size_t capacity);

  std::uint8_t* data() { return memory_.get(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  void set_size(std::size_t size) { size_ = size; }
  std::span<const std::uint8_t> bytes() const { return {memory_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* memory) const;
  };
  std::unique_ptr<std::uint8_t, Free> memory_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Reads the whole file at `path` into `into`, reusing its memory when it is large enough, and
// returns the file's status. Throws std::runtime_error naming the file when it cannot be read or
// is not a regular file (a pipe or a device could block the reader for good).
struct stat read_whole_file(const std::string& path, FileBytes& into);

}  // namespace korimbel
