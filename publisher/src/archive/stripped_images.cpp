#include "archive/stripped_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "check/image_layout.h"
#include "check/image_privacy.h"
#include "korimbel/base/files.h"
#include "korimbel/base/terminal_text.h"
#include "run_log.h"

namespace korimbel {
namespace {

bool tells_too_much(const check::ImagePrivacy& privacy) {
  return privacy.gps_position || privacy.serial_number;
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

using check::read_at;

void write_all(int fd, std::string_view bytes, const std::string& path) {
  if (const int error = base::write_all(fd, bytes); error != 0) {
    errno = error;
    fail("Cannot write", path);
  }
}

// Appends everything of `from` after `offset` to `to`, in pieces, so a large image is never
// held.
void append_rest(int from, std::uint64_t offset, int to, const std::string& from_path,
                 const std::string& to_path) {
  for (;;) {
    const std::string piece = read_at(from, offset, std::size_t{1} << 16, from_path);
    if (piece.empty()) return;
    write_all(to, piece, to_path);
    offset += piece.size();
  }
}

// Writes to the new file `copy` (mode 0600) the image `from` without its location. A JPEG's
// picture is never handed to the metadata library: it rewrites the head alone (everything up to
// the scan, closed by the scan's header and an end marker, which it keeps as they are), and the
// picture is then appended from the original. Other formats are rewritten whole.
void write_stripped(const std::string& from, const std::string& copy) {
  base::RegularFile source;
  if (const auto error = base::open_regular(from, source))
    throw std::runtime_error("Cannot read " + error->message());
  const int in = source.fd.get();
  const std::optional<check::JpegScan> scan = check::find_scan(in, from);
  {
    base::UniqueFd out(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail("Cannot write", copy);
    if (!scan) {
      append_rest(in, 0, out.get(), from, copy);
    } else {
      write_all(out.get(), read_at(in, 0, scan->offset, from), copy);
      write_all(out.get(), read_at(in, scan->offset, scan->segment, from) + "\xFF\xD9", copy);
    }
  }
  check::remove_location_and_serials(copy);
  if (!scan) return;
  const std::string tail = read_at(in, scan->offset, scan->segment, from) + "\xFF\xD9";
  std::string head;
  if (const auto error = base::read_file(copy, head)) throw std::runtime_error(error->message());
  if (!head.ends_with(tail)) throw std::runtime_error("the rewritten head lost the scan");
  base::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out || ::ftruncate(out.get(), static_cast<off_t>(head.size() - tail.size())) != 0 ||
      ::lseek(out.get(), 0, SEEK_END) < 0)
    fail("Cannot write", copy);
  append_rest(in, scan->offset, out.get(), from, copy);
}

}  // namespace

StrippedImages::~StrippedImages() {
  if (!folder_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*folder_, ignored);
}

std::optional<std::string> StrippedImages::substitute(std::vector<SiteFile>& files, RunLog& log) {
  if (!enabled_) return std::nullopt;
  std::size_t stripped = 0;
  for (SiteFile& file : files) {
    if (!file.regular || !check::is_image_name(file.rel_path)) continue;
    const auto privacy = check::read_image_privacy(file.full_path);
    if (!privacy || (privacy->unreadable.empty() && !tells_too_much(*privacy))) continue;
    try {
      // What cannot be read may hold a position; the pictures after a JPEG's first are beyond
      // the metadata library's rewriting.
      const std::string refused = "Cannot remove the location from " + file.rel_path + ": ";
      if (!privacy->unreadable.empty())
        throw std::runtime_error(refused + "metadata unreadable (" + privacy->unreadable + ")");
      if (privacy->later_pictures)
        throw std::runtime_error(refused + "it holds more than one picture");
      const std::string copy = copy_without_location(file);
      struct stat info {};
      if (::stat(copy.c_str(), &info) != 0)
        throw std::runtime_error("Cannot read " + copy + ": " + std::strerror(errno));
      file.full_path = copy;
      file.size = static_cast<std::uint64_t>(info.st_size);
    } catch (const std::exception& e) {
      const std::string reason = base::terminal_text(e.what());
      log.error(reason);
      return reason + "; nothing was sent";
    }
    ++stripped;
  }
  if (stripped > 0)
    log.info("Sending " + std::to_string(stripped) + (stripped == 1 ? " image" : " images") +
             " without location and serial numbers");
  return std::nullopt;
}

// One image at a time: the metadata library assembles what it rewrites in memory (a JPEG's head,
// any other image whole), so doing them in turn keeps that to one at a time.
std::string StrippedImages::copy_without_location(const SiteFile& file) {
  if (!folder_) {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    const base::PrivateDir made =
        base::make_private_dir(error ? std::string("/tmp") : temp.string(), "korimbel-send-");
    if (made.error)
      throw std::runtime_error("Cannot make a folder for images without location: " +
                               made.error->message());
    folder_ = made.path;
  }
  const auto dot = file.rel_path.rfind('.');
  const std::string copy = *folder_ + "/" + std::to_string(copies_++) + file.rel_path.substr(dot);
  const std::string failed = "Cannot remove the location from " + file.rel_path + ": ";
  try {
    write_stripped(file.full_path, copy);
    // The package records each file's time: the copy keeps the image's.
    struct stat original {};
    if (::stat(file.full_path.c_str(), &original) == 0) {
      const struct timespec times[2] = {original.st_atim, original.st_mtim};
      ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(failed + e.what());
  }
  const auto left = check::read_image_privacy(copy);
  if (!left || tells_too_much(*left) || !left->unreadable.empty() || left->later_pictures)
    throw std::runtime_error(failed + "the rewritten image still holds them");
  return copy;
}

}  // namespace korimbel
