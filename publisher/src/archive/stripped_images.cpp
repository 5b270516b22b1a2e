#include "archive/stripped_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "check/image_privacy.h"
#include "korimbel/base/files.h"

namespace korimbel {
namespace {

bool tells_too_much(const check::ImagePrivacy& privacy) {
  return privacy.gps_position || privacy.serial_number;
}

// Copies `from` to the new file `to` (mode 0600) in pieces, so a large image is never held.
void copy_file(const std::string& from, const std::string& to) {
  base::RegularFile source;
  if (const auto error = base::open_regular(from, source))
    throw std::runtime_error("Cannot read " + error->message());
  FileDescriptor target(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) throw std::runtime_error("Cannot write " + to + ": " + std::strerror(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(source.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("Cannot read " + from + ": " + std::strerror(errno));
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(target.get(), buffer + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("Cannot write " + to + ": " + std::strerror(errno));
      put += n;
    }
  }
}

}  // namespace

StrippedImages::~StrippedImages() {
  if (!folder_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*folder_, ignored);
}

std::optional<std::string> StrippedImages::substitute(std::vector<SiteFile>& files, LogLines& log) {
  if (!enabled_) return std::nullopt;
  std::size_t stripped = 0;
  for (SiteFile& file : files) {
    if (!file.regular || !check::is_image_name(file.rel_path)) continue;
    const auto privacy = check::read_image_privacy(file.full_path);
    if (!privacy || !tells_too_much(*privacy)) continue;
    try {
      const std::string copy = copy_without_location(file);
      struct stat info {};
      if (::stat(copy.c_str(), &info) != 0)
        throw std::runtime_error("Cannot read " + copy + ": " + std::strerror(errno));
      file.full_path = copy;
      file.size = static_cast<std::uint64_t>(info.st_size);
    } catch (const std::exception& e) {
      log.add(std::string("[ERROR] ") + e.what());
      return std::string(e.what()) + "; nothing was sent";
    }
    ++stripped;
  }
  if (stripped > 0)
    log.add("[INFO] Sending " + std::to_string(stripped) + (stripped == 1 ? " image" : " images") +
            " without location and serial numbers");
  return std::nullopt;
}

// One image at a time: the metadata library assembles the rewritten file in memory, so doing
// them in turn keeps the run's memory at one image's size however many there are.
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
    copy_file(file.full_path, copy);
    check::remove_location_and_serials(copy);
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
  if (!left || tells_too_much(*left))
    throw std::runtime_error(failed + "the rewritten image still holds them");
  return copy;
}

}  // namespace korimbel
