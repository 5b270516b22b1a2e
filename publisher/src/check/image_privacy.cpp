#include "check/image_privacy.h"

#include <exiv2/exiv2.hpp>

#include <array>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "check/image_layout.h"
#include "korimbel/base/files.h"
#include "korimbel/base/text.h"

namespace korimbel::check {
namespace {

// Containers nested deeper than real images ever nest them, and more boxes than they hold.
constexpr std::size_t kMaxBoxDepth = 32;
constexpr std::size_t kMaxBoxes = std::size_t{1} << 16;
// Pictures after a JPEG's first: cameras store one or two; what looks like a start of one in
// the data after them is looked at this often at most.
constexpr std::size_t kMaxLaterPictures = 64;
constexpr std::size_t kMaxPictureStarts = 4096;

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

bool is_xmp(const Exiv2::Metadatum& datum) {
  return datum.familyName() == std::string("Xmp");
}

// A datum's own name in lower case. For XMP the last step of its path without namespace prefix
// and index: "gpslatitude" for both "drone-dji:GpsLatitude" and the position inside a structure,
// "LocationShown[1]/exif:GPSLatitude".
std::string own_name(const Exiv2::Metadatum& datum) {
  std::string name = datum.tagName();
  if (is_xmp(datum)) {
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (const auto colon = name.rfind(':'); colon != std::string::npos) name.erase(0, colon + 1);
    if (const auto index = name.find('['); index != std::string::npos) name.erase(index);
  }
  return base::ascii_lower(name);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Tag names (the last part of a key) that carry a serial number, in every vendor's form:
// BodySerialNumber, LensSerialNumber, SerialNumber, InternalSerialNumber, CameraSerialNumber...
bool is_serial_tag(const std::string& name) {
  return contains(name, "serialnumber");
}

bool is_owner_tag(const std::string& name) {
  return name == "cameraownername" || name == "ownername";
}

// Drones record their flight in namespaces of their own ("drone-dji", "drone-parrot"...).
bool is_drone_namespace(const Exiv2::Metadatum& datum) {
  return is_xmp(datum) && contains(base::ascii_lower(datum.groupName()), "drone");
}

// Data whose presence puts the image on a map; a GPS version or a datum alone does not.
bool is_position(const Exiv2::Metadatum& datum, const std::string& name) {
  if (is_xmp(datum))
    return contains(name, "latitude") || contains(name, "longitude") || name == "gpscoordinates";
  const bool gps = datum.groupName() == "GPSInfo" || name.starts_with("gps");
  return gps &&
         (name.starts_with("gpslatitude") || name.starts_with("gpslongitude") ||
          name == "gpscoordinates" || name == "gpsdestlatitude" || name == "gpsdestlongitude");
}

template <typename Data>
void look_at(const Data& data, ImagePrivacy& found) {
  for (const auto& datum : data) {
    if (!has_value(datum)) continue;
    const std::string name = own_name(datum);
    if (is_position(datum, name)) found.gps_position = true;
    if (is_serial_tag(name)) found.serial_number = true;
    if (is_owner_tag(name)) found.owner_name = true;
  }
}

// Whether a datum goes when the location is removed: anything of the GPS block (Exif's GPS
// directory, GPS properties in any XMP namespace or structure), any latitude, longitude or
// altitude, a drone's satellite fixes, and every serial number.
bool reveals_location_or_camera(const Exiv2::Metadatum& datum) {
  const std::string name = own_name(datum);
  if (is_serial_tag(name)) return true;
  if (!is_xmp(datum)) return datum.groupName() == "GPSInfo";
  return name.starts_with("gps") || contains(name, "latitude") || contains(name, "longitude") ||
         contains(name, "altitude") || (is_drone_namespace(datum) && name.starts_with("rtk"));
}

template <typename Data>
void erase_revealing(Data& data) {
  for (auto it = data.begin(); it != data.end();)
    it = reveals_location_or_camera(*it) ? data.erase(it) : std::next(it);
}

// Adds what the head of the picture that starts at `offset` tells; false when that is no
// picture after all (the bytes of a trailer that happen to look like a start).
bool look_at_later_picture(int fd, const std::string& path, std::uint64_t offset,
                           ImagePrivacy& found) {
  const auto scan = find_scan(fd, path, offset);
  if (!scan) return false;
  std::string head = read_at(fd, offset, scan->offset + scan->segment - offset, path);
  head += "\xFF\xD9";
  auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(head.data()),
                                         static_cast<long>(head.size()));
  if (!image.get()) return false;
  image->readMetadata();
  look_at(image->exifData(), found);
  look_at(image->xmpData(), found);
  return true;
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
  // Opened once, non-blocking and only as a regular file; the library reads that very file
  // through the descriptor's name, whatever stands at `path` by then.
  base::RegularFile file;
  if (base::open_regular(path, file)) return std::nullopt;
  const int fd = file.fd.get();
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  ImagePrivacy found;
  try {
    const std::string start = read_at(fd, 0, 16, path);
    if (is_box_file(start)) {
      const auto size = static_cast<std::uint64_t>(file.info.st_size);
      if (auto problem = box_layout_problem(fd, path, size, kMaxBoxDepth, kMaxBoxes)) {
        found.unreadable = *problem;
        return found;
      }
    }
    Exiv2::Image::AutoPtr image;
    try {
      image = Exiv2::ImageFactory::open(by_descriptor, false);
    } catch (const std::exception&) {
      return std::nullopt;  // no image it knows: nothing to say about it
    }
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    look_at(image->exifData(), found);
    look_at(image->xmpData(), found);
    if (!start.starts_with("\xFF\xD8")) return found;
    const auto scan = find_scan(fd, path);
    if (!scan) return found;
    std::size_t pictures = 0;
    for (const std::uint64_t offset : later_pictures(fd, path, *scan, kMaxPictureStarts)) {
      if (!look_at_later_picture(fd, path, offset, found)) continue;
      found.later_pictures = true;
      if (++pictures > kMaxLaterPictures) {
        found = {};
        found.unreadable = "more than " + std::to_string(kMaxLaterPictures) + " pictures";
        return found;
      }
    }
  } catch (const std::exception&) {
    found = {};
    found.unreadable = "damaged or cut off";
  }
  return found;
}

void remove_location_and_serials(const std::string& path) {
  prepare_reader();
  try {
    auto image = Exiv2::ImageFactory::open(path, false);
    if (!image.get()) throw std::runtime_error("not an image");
    image->readMetadata();
    erase_revealing(image->exifData());
    erase_revealing(image->xmpData());
    // Without anything left, some writers would put the packet read back as it was.
    if (image->xmpData().empty()) image->clearXmpPacket();
    image->writeMetadata();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace korimbel::check
