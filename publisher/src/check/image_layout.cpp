#include "check/image_layout.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace korimbel::check {
namespace {

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// Boxes whose content is more boxes, as the metadata library descends them, and how many bytes
// come before those: a full box's version and flags, and for the item list also its entry count.
// Nothing for any other box: boxes it reads as data are left to it, so that a layout another
// reader takes differently is not called unsound.
std::optional<std::uint64_t> children_offset(std::string_view type, int fd, std::uint64_t content,
                                             const std::string& path) {
  static constexpr std::string_view kContainers[] = {"moov", "trak", "iprp", "ipco"};
  if (type == "meta") return 4;
  if (type == "iinf") {
    const std::string version = read_at(fd, content, 1, path);
    return version.empty() || version[0] == 0 ? 6 : 8;
  }
  // A vendor's box: the one camera maker's id whose content is more boxes.
  if (type == "uuid")
    return read_at(fd, content - 16, 16, path) ==
                   "\x85\xC0\xB6\x87\x82\x0F\x11\xE0\x81\x11\xF4\xCE\x46\x2B\x6A\x48"
               ? std::optional<std::uint64_t>(0)
               : std::nullopt;
  for (const std::string_view container : kContainers)
    if (type == container) return 0;
  return std::nullopt;
}

}  // namespace

std::string read_at(int fd, std::uint64_t offset, std::size_t size, const std::string& path) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<JpegScan> find_scan(int fd, const std::string& path, std::uint64_t start) {
  constexpr std::uint64_t kLongestHead = std::uint64_t{16} << 20;
  if (read_at(fd, start, 2, path) != "\xFF\xD8") return std::nullopt;
  std::uint64_t at = start + 2;
  while (at - start < kLongestHead) {
    const std::string head = read_at(fd, at, 4, path);
    if (head.size() < 2 || head[0] != '\xFF') return std::nullopt;
    const auto marker = static_cast<unsigned char>(head[1]);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    if (head.size() < 4 || marker == 0xD9) return std::nullopt;
    const std::uint64_t length = big_endian(head.substr(2, 2));
    if (length < 2) return std::nullopt;
    if (marker == 0xDA) return JpegScan{at, 2 + length};
    at += 2 + length;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> later_pictures(int fd, const std::string& path, const JpegScan& scan,
                                          std::size_t most) {
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  std::vector<std::uint64_t> found;
  std::uint64_t at = scan.offset + scan.segment;
  for (;;) {
    // Pieces overlap by two bytes, so that a marker across their border is seen.
    const std::string piece = read_at(fd, at, kPiece, path);
    for (std::size_t i = piece.find('\xFF'); i != std::string::npos && i + 2 < piece.size();
         i = piece.find('\xFF', i + 1)) {
      if (piece[i + 1] != '\xD8' || piece[i + 2] != '\xFF') continue;
      found.push_back(at + i);
      if (found.size() >= most) return found;
    }
    if (piece.size() < kPiece) return found;
    at += kPiece - 2;
  }
}

bool is_box_file(const std::string& start) {
  static constexpr std::string_view kJxlSignature("\0\0\0\x0CJXL \r\n\x87\n", 12);
  return (start.size() >= 8 && start.compare(4, 4, "ftyp") == 0) ||
         std::string_view(start).starts_with(kJxlSignature);
}

std::optional<std::string> box_layout_problem(int fd, const std::string& path,
                                              std::uint64_t file_size, std::size_t max_depth,
                                              std::size_t max_boxes) {
  // Where each open container ends, the file itself first: walked with this stack rather than
  // by recursion, so that no nesting can exhaust ours.
  std::vector<std::uint64_t> ends{file_size};
  std::uint64_t at = 0;
  std::size_t boxes = 0;
  while (!ends.empty()) {
    const std::uint64_t end = ends.back();
    // Fewer bytes than a box header are left over: padding, passed over as the library does.
    if (end - at < 8) {
      at = end;
      ends.pop_back();
      continue;
    }
    const std::string header = read_at(fd, at, 16, path);
    if (header.size() < 8) return "a box is cut off";
    const std::string type = header.substr(4, 4);
    std::uint64_t size = big_endian(std::string_view(header).substr(0, 4));
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (header.size() < 16) return "a box is cut off";
      size = big_endian(std::string_view(header).substr(8, 8));
      header_size = 16;
    } else if (size == 0) {
      size = end - at;  // up to the end of what holds it
    }
    if (type == "uuid") header_size += 16;
    if (size < header_size || size > end - at) return "a box is cut off or larger than its place";
    if (++boxes > max_boxes) return "more than " + std::to_string(max_boxes) + " boxes";
    const auto skip = children_offset(type, fd, at + header_size, path);
    if (!skip || *skip > size - header_size) {
      at += size;
      continue;
    }
    if (ends.size() > max_depth)
      return "boxes nested more than " + std::to_string(max_depth) + " deep";
    ends.push_back(at + size);
    at += header_size + *skip;
  }
  return std::nullopt;
}

}  // namespace korimbel::check
