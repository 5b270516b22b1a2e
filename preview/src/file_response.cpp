// The answer with a file's content, shared by the handlers.
#include <unistd.h>

#include <utility>

#include "host_and_show/handlers.h"
#include "log_format.h"
#include "paths.h"

namespace host_and_show {
namespace {

// Files up to this size are read and leave with their head in one send; larger ones are sent
// from the file, so memory does not grow with file size times readers.
constexpr std::uint64_t kInMemoryFileBytes = 64 * 1024;

}  // namespace

FileBody::FileBody(FileBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

void FileBody::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = 0;
  length_ = 0;
}

std::string StaticFileHandler::header(std::string_view name) const {
  const std::string wanted = detail::to_lower(name);
  for (const auto& [key, value] : headers) {
    if (detail::to_lower(key) == wanted) return value;
  }
  return {};
}

void StaticFileHandler::send_file(const std::string& fs_path, const std::string& ctype,
                                  bool with_body) {
  auto file = detail::open_regular_file(fs_path);
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  std::string content;
  const bool in_memory = with_body && size <= kInMemoryFileBytes;
  // A small file is read before anything is sent, to its real end.
  if (in_memory) content = detail::read_to_end(file, fs_path);
  send_response(200);
  send_header("Content-type", ctype);
  send_header("Content-Length", std::to_string(in_memory ? content.size() : size));
  end_headers();
  if (in_memory) {
    write_body(std::move(content));
  } else if (with_body) {
    reply().file = FileBody(file.fd.release(), 0, size);
  }
}

}  // namespace host_and_show
