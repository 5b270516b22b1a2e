/*
 * Produces image files with chosen metadata and reads such metadata back. write_image() and
 * write_image_xmp() take a blank image from blank_image() and have Exiv2 write the metadata into
 * it, except that JPEG XL goes to write_jxl(), which puts the file together from boxes.
 * nested_meta_boxes() returns bytes and leaves writing them to the caller.
 */
#include "test_images.h"

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace korimbel::testing {

namespace {

// A box of the ISO base media file format: its size, its type, its content.
std::string box(const std::string& type, const std::string& content) {
  // The size counts its own four bytes and the type's four, and is written with the highest byte
  // first: four bytes of content give 00 00 00 0c.
  const auto size = static_cast<std::uint32_t>(8 + content.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  return out + type + content;
}

void write_jxl(const std::filesystem::path& path, const std::map<std::string, std::string>& tags) {
  Exiv2::ExifData exif;
  for (const auto& [key, value] : tags)
    if (key.starts_with("Exif.")) exif[key] = value;
  Exiv2::Blob tiff;
  Exiv2::ExifParser::encode(tiff, Exiv2::littleEndian, exif);
  // The literals contain zero bytes, so their lengths are given; without them the strings would
  // end at the first zero. The four zero bytes ahead of the TIFF data are its offset, meaning that
  // it follows at once.
  const std::string file =
      box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) +
      box("Exif", std::string(4, '\0') + std::string(tiff.begin(), tiff.end())) +
      box("jxlc", std::string("\xff\x0a\0\0", 4));
  std::ofstream(path, std::ios::binary) << file;
}

// A blank image of `format` to write metadata into.
Exiv2::Image::AutoPtr blank_image(const std::filesystem::path& path, ImageFormat format) {
  std::filesystem::create_directories(path.parent_path());
  if (format == ImageFormat::webp) {
    // RIFF header, then a lossless 1x1 picture.
    std::ofstream(path, std::ios::binary) << std::string(
        "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0", 34);
    // The temporary stream above is closed at the end of its statement, so the file is complete
    // when Exiv2 opens it.
    return Exiv2::ImageFactory::open(path.string(), false);
  }
  // Any format other than webp and jpeg becomes a PNG here. write_image() returns before this for
  // jxl, and write_image_xmp() must not be given it.
  auto image = Exiv2::ImageFactory::create(
      format == ImageFormat::jpeg ? Exiv2::ImageType::jpeg : Exiv2::ImageType::png, path.string());
  if (!image.get()) throw std::runtime_error("cannot create " + path.string());
  return image;
}

}  // namespace

void write_image(const std::filesystem::path& path, ImageFormat format,
                 const std::map<std::string, std::string>& tags) {
  std::filesystem::create_directories(path.parent_path());
  if (format == ImageFormat::jxl) return write_jxl(path, tags);
  auto image = blank_image(path, format);
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  for (const auto& [key, value] : tags) {
    // A key without the "Xmp." prefix is taken as an Exif key, and Exiv2 throws if it is not a
    // valid one.
    if (key.starts_with("Xmp."))
      xmp[key] = value;
    else
      exif[key] = value;
  }
  image->setExifData(exif);
  image->setXmpData(xmp);
  image->writeMetadata();
}

void write_image_xmp(const std::filesystem::path& path, ImageFormat format,
                     const std::string& xmp) {
  auto image = blank_image(path, format);
  image->setXmpPacket(xmp);
  image->writeMetadata();
}

std::string nested_meta_boxes(std::size_t levels) {
  std::string out = box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  out.reserve(out.size() + levels * 12);
  // Each box's size counts the version and flags and the boxes inside it.
  for (std::size_t level = 0; level < levels; ++level) {
    // Each level adds 12 bytes: size, type, and version with flags. Three levels give sizes 36, 24
    // and 12, outermost first. Knowing the sizes ahead lets the boxes be appended in one pass,
    // without recursion or copying the inner ones at each level.
    const auto size = static_cast<std::uint32_t>((levels - level) * 12);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    out += std::string("meta\0\0\0\0", 8);
  }
  return out;
}

std::map<std::string, std::string> image_tags(const std::filesystem::path& path) {
  auto image = Exiv2::ImageFactory::open(path.string(), false);
  // Opening only identifies the image; the tags are empty until this call.
  image->readMetadata();
  std::map<std::string, std::string> out;
  // When a key occurs more than once, its last value is kept.
  for (const auto& datum : image->exifData()) out[datum.key()] = datum.toString();
  for (const auto& datum : image->xmpData()) out[datum.key()] = datum.toString();
  return out;
}

}  // namespace korimbel::testing
