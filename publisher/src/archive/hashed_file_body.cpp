#include "archive/hashed_file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korimbel/base/system_call.h"

namespace korimbel {

HashedFileBody::HashedFileBody(std::string path, std::string name, std::uint64_t size,
                               digest::Algorithm algorithm, std::string expected_hex)
    : path_(std::move(path)),
      name_(std::move(name)),
      size_(size),
      expected_(std::move(expected_hex)),
      hasher_(algorithm) {}

std::size_t HashedFileBody::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!fd_) {
    fd_.emplace(open_for_reading(path_).fd);
  }
  if (offset == 0) {
    hasher_.restart();
    hashed_ = 0;
  }
  if (offset != hashed_)
    throw std::runtime_error("Cannot check " + name_ + ": its bytes were not sent in order");
  const ssize_t n = base::retry_on_interrupt(
      [&] { return ::pread(fd_->get(), out.data(), out.size(), static_cast<off_t>(offset)); });
  if (n < 0) throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(errno));
  if (n == 0) {
    changed_ = true;
    throw FileChangedError("File " + name_ + " changed while it was being sent (it got shorter)");
  }
  hasher_.add(out.data(), static_cast<std::size_t>(n));
  hashed_ += static_cast<std::uint64_t>(n);
  if (hashed_ >= size_) {
    // The last bytes are held back until the whole is known to match.
    struct stat info {};
    const bool grew =
        ::fstat(fd_->get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) != size_;
    if (grew || hashed_ > size_ || hasher_.hex() != expected_) {
      changed_ = true;
      throw FileChangedError("File " + name_ + " changed after it was hashed");
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace korimbel
