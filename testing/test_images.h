// Small real images with chosen metadata, written with the metadata library, for the content
// check's tests and benchmark.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace korimbel::testing {

// jxl: a JPEG XL container holding only an Exif box (XMP tags are left out), which the library
// reads but cannot rewrite.
enum class ImageFormat { jpeg, png, jxl };

// Writes a blank image of `format` at `path` (parent folders made) carrying `tags`, keyed the
// library's way ("Exif.GPSInfo.GPSLatitude", "Exif.Photo.BodySerialNumber",
// "Xmp.exif.GPSLatitude"), each value written from its text form.
void write_image(const std::filesystem::path& path, ImageFormat format,
                 const std::map<std::string, std::string>& tags);

// The metadata keys of the image at `path` that hold a value, read back with the same library.
std::map<std::string, std::string> image_tags(const std::filesystem::path& path);

}  // namespace korimbel::testing
