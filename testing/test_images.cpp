#include "test_images.h"

#include <exiv2/exiv2.hpp>

#include <stdexcept>

namespace korimbel::testing {

void write_image(const std::filesystem::path& path, ImageFormat format,
                 const std::map<std::string, std::string>& tags) {
  std::filesystem::create_directories(path.parent_path());
  auto image = Exiv2::ImageFactory::create(
      format == ImageFormat::jpeg ? Exiv2::ImageType::jpeg : Exiv2::ImageType::png, path.string());
  if (!image.get()) throw std::runtime_error("cannot create " + path.string());
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  for (const auto& [key, value] : tags) {
    if (key.starts_with("Xmp."))
      xmp[key] = value;
    else
      exif[key] = value;
  }
  image->setExifData(exif);
  image->setXmpData(xmp);
  image->writeMetadata();
}

std::map<std::string, std::string> image_tags(const std::filesystem::path& path) {
  auto image = Exiv2::ImageFactory::open(path.string(), false);
  image->readMetadata();
  std::map<std::string, std::string> out;
  for (const auto& datum : image->exifData()) out[datum.key()] = datum.toString();
  for (const auto& datum : image->xmpData()) out[datum.key()] = datum.toString();
  return out;
}

}  // namespace korimbel::testing
