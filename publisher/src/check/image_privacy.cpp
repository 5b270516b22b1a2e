#include "check/image_privacy.h"

#include <exiv2/exiv2.hpp>

#include <array>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "korimbel/base/files.h"
#include "korimbel/base/text.h"

namespace korimbel::check {
namespace {

// The reader's one-time set-up: the XMP toolkit must be started before any thread uses it, and
// the library's own warnings about odd files would otherwise land on standard error.
void prepare_reader() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

bool has_value(const Exiv2::Metadatum& datum) {
  if (datum.count() == 0) return false;
  // Cameras fill fields they do not use with blanks or zero bytes.
  return datum.toString().find_first_not_of(std::string(" \t\0", 3)) != std::string::npos;
}

// Tag names (the last part of a key) that carry a serial number, in every vendor's form:
// BodySerialNumber, LensSerialNumber, SerialNumber, InternalSerialNumber, CameraSerialNumber...
bool is_serial_tag(std::string_view tag) {
  return base::ascii_lower(std::string(tag)).find("serialnumber") != std::string::npos;
}

bool is_owner_tag(std::string_view tag) {
  const std::string lower = base::ascii_lower(std::string(tag));
  return lower == "cameraownername" || lower == "ownername";
}

// GPS tags whose presence puts the image on a map; a version or a datum alone does not.
bool is_position_tag(std::string_view group, std::string_view tag) {
  const bool gps = group == "GPSInfo" || tag.starts_with("GPS");
  return gps && (tag.starts_with("GPSLatitude") || tag.starts_with("GPSLongitude") ||
                 tag == "GPSCoordinates" || tag == "GPSDestLatitude" || tag == "GPSDestLongitude");
}

template <typename Data>
void look_at(const Data& data, ImagePrivacy& found) {
  for (const auto& datum : data) {
    const std::string tag = datum.tagName();
    if (!has_value(datum)) continue;
    if (is_position_tag(datum.groupName(), tag)) found.gps_position = true;
    if (is_serial_tag(tag)) found.serial_number = true;
    if (is_owner_tag(tag)) found.owner_name = true;
  }
}

// Whether a datum goes when the location is removed: anything of the GPS block (Exif's GPS
// directory, XMP's exif:GPS* properties) and every serial number.
bool reveals_location_or_camera(const Exiv2::Metadatum& datum) {
  const std::string tag = datum.tagName();
  const bool gps = datum.groupName() == "GPSInfo" ||
                   (datum.familyName() == std::string("Xmp") && tag.starts_with("GPS"));
  return gps || is_serial_tag(tag);
}

template <typename Data>
void erase_revealing(Data& data) {
  for (auto it = data.begin(); it != data.end();)
    it = reveals_location_or_camera(*it) ? data.erase(it) : std::next(it);
}

}  // namespace

bool is_image_name(std::string_view path) {
  static constexpr std::array<std::string_view, 10> kExtensions = {
      ".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff", ".heic", ".heif", ".avif", ".jxl"};
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  const std::string extension = base::ascii_lower(std::string(path.substr(dot)));
  for (const std::string_view known : kExtensions)
    if (extension == known) return true;
  return false;
}

std::optional<ImagePrivacy> read_image_privacy(const std::string& path) {
  prepare_reader();
  try {
    // Opened without blocking and found to be a regular file, so that a pipe put in the image's
    // place cannot stall the check or a publish; the library then reads that very file, through
    // the descriptor's name, and only the metadata blocks of it.
    base::RegularFile file;
    if (base::open_regular(path, file)) return std::nullopt;
    auto image = Exiv2::ImageFactory::open("/proc/self/fd/" + std::to_string(file.fd.get()), false);
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    ImagePrivacy found;
    look_at(image->exifData(), found);
    look_at(image->xmpData(), found);
    return found;
  } catch (const std::exception&) {
    return std::nullopt;  // not an image it knows, or damaged: nothing to say about it
  }
}

void remove_location_and_serials(const std::string& path) {
  prepare_reader();
  try {
    auto image = Exiv2::ImageFactory::open(path, false);
    if (!image.get()) throw std::runtime_error("not an image");
    image->readMetadata();
    erase_revealing(image->exifData());
    erase_revealing(image->xmpData());
    image->writeMetadata();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace korimbel::check
