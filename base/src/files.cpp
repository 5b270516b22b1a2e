#include "korimbel/base/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "korimbel/base/unique_fd.h"

namespace korimbel::base {
namespace {

FileError error_at(const std::string& path, int error_number) {
  return FileError{path, error_number, false, false};
}

// Opens a regular file for reading, or says why not.
std::optional<FileError> open_regular(const std::string& path, UniqueFd& fd, struct stat& info) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return FileError{path, errno, false, true};
  if (::fstat(fd.get(), &info) != 0) return error_at(path, errno);
  if (S_ISDIR(info.st_mode)) return error_at(path, EISDIR);
  if (!S_ISREG(info.st_mode)) return FileError{path, 0, true, false};
  return std::nullopt;
}

}  // namespace

std::string FileError::reason() const {
  if (not_regular) return "not a regular file";
  return std::strerror(error_number);
}

void Bytes::Free::operator()(std::uint8_t* memory) const {
  std::free(memory);
}

Bytes::Bytes(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (capacity >= 2 * kHugePage) {
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, capacity)));
    if (memory_) ::madvise(memory_.get(), capacity, MADV_HUGEPAGE);  // a hint; may be refused
  } else {
    memory_.reset(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(capacity, 1))));
  }
  if (!memory_) throw std::bad_alloc();
  capacity_ = capacity;
}

std::optional<FileError> read_file(const std::string& path, Bytes& into, struct stat* info) {
  UniqueFd fd;
  struct stat status {};
  if (auto error = open_regular(path, fd, status)) return error;
  // One byte more than its size, so that a file that grew since is noticed and read whole.
  const std::size_t wanted = static_cast<std::size_t>(status.st_size) + 1;
  if (into.capacity() < wanted) into = Bytes(wanted);
  std::size_t filled = 0;
  for (;;) {
    if (filled == into.capacity()) {
      Bytes larger(into.capacity() * 2);
      std::memcpy(larger.data(), into.data(), filled);
      into = std::move(larger);
    }
    const ssize_t got = ::read(fd.get(), into.data() + filled, into.capacity() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return error_at(path, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  into.set_size(filled);
  if (info) *info = status;
  return std::nullopt;
}

std::optional<FileError> read_file(const std::string& path, std::string& into, struct stat* info) {
  Bytes bytes;
  if (auto error = read_file(path, bytes, info)) return error;
  into.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::nullopt;
}

std::optional<FileError> write_file(const std::string& path, std::string_view text, mode_t mode,
                                    bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return error_at(path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_at(path, errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return error_at(path, errno);
  if (const int error = fd.close(); error != 0) return error_at(path, error);
  return std::nullopt;
}

PrivateDir make_private_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return {"", error_at(parent, errno)};
  return {std::string(buffer.data()), std::nullopt};
}

}  // namespace korimbel::base
