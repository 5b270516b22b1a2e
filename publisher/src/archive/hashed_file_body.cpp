/*
 * Serves a file by offset while comparing it with a recorded fingerprint. Each read must start
 * where the last one ended; its bytes go through check(), which compares the chunks they complete.
 * The read that reaches the declared size also settles the partial last chunk and the file's
 * current size before it returns.
 */
#include "archive/hashed_file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korimbel/base/system_call.h"

namespace korimbel {

HashedFileBody::HashedFileBody(std::string path, std::string name, FileFingerprint expected)
    : path_(std::move(path)),
      name_(std::move(name)),
      size_(expected.size()),
      expected_(std::move(expected)) {}

bool HashedFileBody::check(std::span<const std::uint8_t> bytes) {
  const std::size_t before = sent_.chunks().size();
  sent_.add(bytes);
  const auto& expected = expected_.chunks();
  // One call may complete no chunk, one or several, and only those new since `before` are
  // compared. A chunk beyond the expected list counts as a difference.
  for (std::size_t i = before; i < sent_.chunks().size(); ++i)
    if (i >= expected.size() || sent_.chunks()[i] != expected[i]) return false;
  return true;
}

std::size_t HashedFileBody::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!fd_) {
    fd_.emplace(open_for_reading(path_).fd);
  }
  if (offset == 0) {
    sent_ = FileFingerprint();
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
  hashed_ += static_cast<std::uint64_t>(n);
  if (!check(out.first(static_cast<std::size_t>(n)))) {
    changed_ = true;
    throw FileChangedError("File " + name_ + " changed after it was hashed");
  }
  if (hashed_ >= size_) {
    // The last bytes are held back until the whole is known to match.
    struct stat info {};
    // Reads that stop at the declared size would not see bytes appended after it, so the file's
    // status is asked too.
    const bool grew =
        ::fstat(fd_->get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) != size_;
    // check() sees completed chunks only: of 2.5 MiB, two sums were compared on the way and the
    // third exists from here on.
    sent_.finish();
    if (grew || hashed_ > size_ || sent_.chunks() != expected_.chunks()) {
      changed_ = true;
      throw FileChangedError("File " + name_ + " changed after it was hashed");
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace korimbel
