/*
 * Reads and writes whole files through raw descriptors and reports system errors as text. Both
 * functions open the file, loop until everything is transferred and return at the first error,
 * with FileDescriptor closing the file on the early exits.
 */
#include "text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korimbel::setup {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a write that failed late; the caller needs that error.
  int close() {
    const int result = ::close(fd_);
    // Cleared even when closing failed, so the destructor never closes a number another thread may
    // have reused.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

std::string path_error(const std::filesystem::path& path, int error_number) {
  return path.string() + ": " + std::strerror(error_number);
}

std::optional<std::string> write_text_file(const std::filesystem::path& path,
                                           const std::string& text, mode_t mode, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC);
  FileDescriptor fd(::open(path.c_str(), flags, mode));
  if (fd.get() < 0) return path_error(path, errno);
  size_t done = 0;
  // write may take less than asked: of 10000 bytes it may take 4096, and the next round offers the
  // remaining 5904.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path_error(path, errno);
    done += static_cast<size_t>(n);
  }
  // open applies the umask and leaves an existing file's mode alone; with umask 077, a new file
  // asked for as 0755 would stay 0700.
  if (::fchmod(fd.get(), mode) != 0) return path_error(path, errno);
  if (fd.close() != 0) return path_error(path, errno);
  return std::nullopt;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return path_error(path, errno);
  // A failed open leaves text as it was; a failed read leaves the part read so far.
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path_error(path, errno);
    if (n == 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace korimbel::setup
