// What an image's metadata tells about where it was taken and whose camera took it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korimbel::check {

struct ImagePrivacy {
  bool gps_position = false;
  bool serial_number = false;  // camera body or lens
  bool owner_name = false;
  // Set when the file is an image the reader knows but its metadata could not be read (cut off,
  // damaged, or laid out so that reading it could exhaust memory): why, shortly. The other
  // fields then tell nothing.
  std::string unreadable;
  // A JPEG with more pictures after its first (a multi-picture file): the fields above tell
  // about all of them.
  bool later_pictures = false;
};

// True for the names of images whose metadata the reader can read (JPEG, PNG, WebP, TIFF,
// HEIF/AVIF where the library was built with it), by extension and in any letter case.
bool is_image_name(std::string_view path);

// Reads the metadata of the image at `path` (only the metadata blocks, not the picture), of
// every picture a JPEG holds. Nothing when the file cannot be opened as a regular file or is no
// image the reader knows.
std::optional<ImagePrivacy> read_image_privacy(const std::string& path);

// Rewrites the image at `path` in place without what the reader above calls a GPS position
// (the whole GPS block goes: altitude and time place a picture too, and so do positions in any
// XMP namespace or structure, drones' own included) and without camera and lens serial numbers,
// in Exif, maker notes and XMP alike; the picture and every other tag stay. Throws
// std::runtime_error when the library cannot rewrite the image's format.
void remove_location_and_serials(const std::string& path);

}  // namespace korimbel::check
