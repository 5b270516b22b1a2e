// The layout of image files, read from the file itself before the metadata library sees it:
// where a JPEG's pictures lie, and whether an ISO base media file (HEIF, AVIF, JPEG XL's
// container) is laid out so that the library can read it without harm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korimbel::check {

// Up to `size` bytes of `fd` from `offset` (fewer only at its end). Throws std::runtime_error
// naming `path` when the file cannot be read.
std::string read_at(int fd, std::uint64_t offset, std::size_t size, const std::string& path);

// Where a JPEG picture's first scan starts (its SOS marker) and the length of the SOS segment,
// found by stepping over the segments before it by their lengths. Nothing when the bytes at
// `start` are laid out otherwise or the head is unusually long.
struct JpegScan {
  std::uint64_t offset = 0;
  std::uint64_t segment = 0;  // the marker, the length field and the header it counts
};
std::optional<JpegScan> find_scan(int fd, const std::string& path, std::uint64_t start = 0);

// Where the pictures that follow a JPEG's first one start (multi-picture files from cameras and
// phones, or a picture appended to another), found in everything after `scan`: compressed data
// never holds a start-of-image marker followed by another marker. At most `most` offsets.
std::vector<std::uint64_t> later_pictures(int fd, const std::string& path, const JpegScan& scan,
                                          std::size_t most);

// Whether the file starts like an ISO base media file: an "ftyp" box, or JPEG XL's signature box.
bool is_box_file(const std::string& start);

// What keeps the boxes of an ISO base media file from being handed to the metadata library,
// which descends them recursively and copies each level: a box that does not fit in what holds
// it, containers nested more than `max_depth` deep, or more than `max_boxes` boxes. Nothing when
// the layout is sound.
std::optional<std::string> box_layout_problem(int fd, const std::string& path,
                                              std::uint64_t file_size, std::size_t max_depth,
                                              std::size_t max_boxes);

}  // namespace korimbel::check
