/*
 * Reads and writes files whole through plain descriptors and hands failures back as values. Both
 * read_file forms go through open_regular, which checks the file once it is open, and then through
 * one shared loop, read_to_end, that sees the buffer through a small adapter: BytesRoom or
 * StringRoom. The size at opening is only a first guess for the buffer; the loop goes on until the
 * real end. Memory that cannot be had is the exception to errors as values: it throws
 * std::bad_alloc.
 */
#include "korimbel/base/files.h"

#include "korimbel/base/system_call.h"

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

// Reads `fd` to its end into `buffer` past its first `filled` bytes, making room as it fills;
// `filled` counts what it holds then. Buffer: char* data(), size() of its room, grow(filled).
// Once `expected` bytes are in, a read that comes back short has met the end, which saves the
// last read of nothing for a file that kept its size.
template <typename Buffer>
std::optional<FileError> read_to_end(int fd, const std::string& path, Buffer& buffer,
                                     std::size_t& filled, std::size_t expected) {
  for (;;) {
    // Grown before the read, because a read into no room returns 0 and would pass for the end of
    // the file.
    if (filled == buffer.size()) buffer.grow(filled);
    const std::size_t room = buffer.size() - filled;
    const ssize_t got =
        retry_on_interrupt([&] { return ::read(fd, buffer.data() + filled, room); });
    if (got < 0) return error_at(path, errno);
    if (got == 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
    // A 10-byte file gets 11 bytes of room: the first read returns 10, which is less than 11 and
    // reaches the expected 10, so it ends there. Had the file grown, all 11 would fill and the
    // loop would go on. A short read before `expected` proves nothing, so reading continues.
    if (static_cast<std::size_t>(got) < room && filled >= expected) return std::nullopt;
  }
}

struct BytesRoom {
  Bytes& bytes;
  char* data() { return reinterpret_cast<char*>(bytes.data()); }
  std::size_t size() const { return bytes.capacity(); }
  // Only the filled part is copied. The capacity must be above 0, since doubling 0 gives no room;
  // read_file asks for at least 1 byte.
  void grow(std::size_t filled) {
    Bytes larger(bytes.capacity() * 2);
    std::memcpy(larger.data(), bytes.data(), filled);
    bytes = std::move(larger);
  }
};

struct StringRoom {
  std::string& text;
  char* data() { return text.data(); }
  std::size_t size() const { return text.size(); }
  // Doubles, but adds at least 65536 bytes: 11 becomes 65547, and 100000 becomes 200000.
  void grow(std::size_t) { text.resize(text.size() + std::max<std::size_t>(text.size(), 65536)); }
};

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
    // Rounded up to whole 2 MB pages, 5 MB to 6 MB for instance, because aligned_alloc wants a
    // size that is a multiple of the alignment.
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, capacity)));
    if (memory_) ::madvise(memory_.get(), capacity, MADV_HUGEPAGE);  // a hint; may be refused
  } else {
    // At least 1 byte, as malloc(0) may return null, which would be taken for a lack of memory
    // below.
    memory_.reset(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(capacity, 1))));
  }
  if (!memory_) throw std::bad_alloc();
  capacity_ = capacity;
}

std::optional<FileError> open_regular(const std::string& path, RegularFile& file) {
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd) return FileError{path, errno, false, true};
  // Asks the descriptor, not the path, so the status belongs to the very file that will be read
  // even if the path is replaced meanwhile.
  if (::fstat(file.fd.get(), &file.info) != 0) return error_at(path, errno);
  if (S_ISDIR(file.info.st_mode)) return error_at(path, EISDIR);
  if (!S_ISREG(file.info.st_mode)) return FileError{path, 0, true, false};
  return std::nullopt;
}

std::optional<FileError> read_rest(const RegularFile& file, const std::string& path,
                                   std::string& into) {
  std::size_t filled = into.size();
  // If the file's position is past its start, this is too high, and the end is found by a read
  // that returns 0.
  const std::size_t expected = filled + static_cast<std::size_t>(file.info.st_size);
  // One byte more than its size, so that a file that grew since is noticed and read whole.
  into.resize(expected + 1);
  StringRoom room{into};
  auto error = read_to_end(file.fd.get(), path, room, filled, expected);
  // Cuts off the unused room, after an error too, so that `into` holds just its old text and the
  // bytes read.
  into.resize(filled);
  return error;
}

std::optional<FileError> read_file(const std::string& path, Bytes& into, struct stat* info) {
  RegularFile file;
  if (auto error = open_regular(path, file)) return error;
  const std::size_t wanted = static_cast<std::size_t>(file.info.st_size) + 1;
  if (into.capacity() < wanted) into = Bytes(wanted);
  std::size_t filled = 0;
  BytesRoom room{into};
  if (auto error = read_to_end(file.fd.get(), path, room, filled, wanted - 1)) return error;
  into.set_size(filled);
  if (info) *info = file.info;
  return std::nullopt;
}

std::optional<FileError> read_file(const std::string& path, std::string& into, struct stat* info) {
  RegularFile file;
  if (auto error = open_regular(path, file)) return error;
  into.clear();
  if (auto error = read_rest(file, path, into)) return error;
  if (info) *info = file.info;
  return std::nullopt;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_interrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    // A write may take only part of the bytes; the next round goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<FileError> write_file(const std::string& path, std::string_view text, mode_t mode,
                                    bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return error_at(path, errno);
  if (const int error = write_all(fd.get(), text); error != 0) return error_at(path, error);
  // The mode given to open is cut by the umask (0666 under 022 gives 0644) and is ignored for a
  // file that already exists.
  if (::fchmod(fd.get(), mode) != 0) return error_at(path, errno);
  if (const int error = fd.close(); error != 0) return error_at(path, error);
  return std::nullopt;
}

PrivateDir make_private_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X in place, so it needs a writable,
  // null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return {"", error_at(parent, errno)};
  return {std::string(buffer.data()), std::nullopt};
}

}  // namespace korimbel::base
