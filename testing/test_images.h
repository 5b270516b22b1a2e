// Small real images with chosen metadata, written with the metadata library, for the content
// check's tests and benchmark.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace korimbel::testing {

// jxl: a JPEG XL container holding only an Exif box (XMP tags are left out), which the library
// reads but cannot rewrite. webp: a lossless 1x1 picture.
enum class ImageFormat { jpeg, png, webp, jxl };

// Writes a blank image of `format` at `path` (parent folders made) carrying `tags`, keyed the
// library's way ("Exif.GPSInfo.GPSLatitude", "Exif.Photo.BodySerialNumber",
// "Xmp.exif.GPSLatitude"), each value written from its text form.
void write_image(const std::filesystem::path& path, ImageFormat format,
                 const std::map<std::string, std::string>& tags);

// Writes a blank image of `format` (not jxl) at `path` whose XMP is the packet `xmp` as it is:
// namespaces the library does not know and structures, as cameras and drones write them.
void write_image_xmp(const std::filesystem::path& path, ImageFormat format, const std::string& xmp);

// An HEIF file whose metadata box holds a metadata box, and so on, `levels` deep.
std::string nested_meta_boxes(std::size_t levels);

// The metadata keys of the image at `path` that hold a value, read back with the same library.
std::map<std::string, std::string> image_tags(const std::filesystem::path& path);

}  // namespace korimbel::testing
