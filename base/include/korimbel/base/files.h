// Files read and written whole, and private folders. Failures are values that name the path and
// the system's reason; each caller words its own message around them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korimbel/base/unique_fd.h"

namespace korimbel::base {

struct FileError {
  std::string path;
  int error_number = 0;      // errno, or 0 when the file is not a regular one
  bool not_regular = false;  // a device or pipe where a file was expected
  bool at_open = false;      // the file could not even be opened
  // The system's text for error_number, or "not a regular file".
  std::string reason() const;
  // "{path}: {reason}"
  std::string message() const { return path + ": " + reason(); }
};

// A file's bytes in memory. The memory is not zeroed first, and a large file goes into 2 MB
// pages where the system offers them: touching fresh memory page by page costs more than
// reading the file into it.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t capacity);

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

// A regular file opened for reading, with its status at opening.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens the regular file at `path` for reading. It is opened non-blocking, so a pipe put in its
// place cannot stall the caller; a directory gives EISDIR, any other non-regular file
// not_regular.
std::optional<FileError> open_regular(const std::string& path, RegularFile& file);

// Reads from the file's current position to its real end (which may lie past its size at
// opening), appending to `into`; `path` names it in an error.
std::optional<FileError> read_rest(const RegularFile& file, const std::string& path,
                                   std::string& into);

// Reads the regular file at `path` whole, reusing `into`'s memory when it is large enough, and
// fills `info` with its status. A file that grew since it was looked at is still read whole.
// Refuses what open_regular refuses.
std::optional<FileError> read_file(const std::string& path, Bytes& into,
                                   struct stat* info = nullptr);
std::optional<FileError> read_file(const std::string& path, std::string& into,
                                   struct stat* info = nullptr);

// Writes all of `bytes` to `fd`: 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Creates or replaces the file and gives it `mode` whatever the umask; with `exclusive` the file
// must not exist yet and a symbolic link in its place is refused. A failed late write (reported
// only by close) is a failure too.
std::optional<FileError> write_file(const std::string& path, std::string_view text, mode_t mode,
                                    bool exclusive = false);

// A new folder of mode 0700 with a fresh name "{prefix}XXXXXX" inside `parent`, so nobody else
// can put a link where the caller writes. Returns its path; an error names `parent`.
struct PrivateDir {
  std::string path;
  std::optional<FileError> error;
};
PrivateDir make_private_dir(const std::string& parent, const std::string& prefix);

}  // namespace korimbel::base
