// Images that hide where they were taken from a reader that looks only at Exif's GPS block or
// only at a JPEG's first picture, and images that cannot be read or are built to exhaust the
// reader: the content check reports each, and a publish without location never sends one with
// its position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "fake_bunny.h"
#include "korimbel/base/files.h"
#include "korimbel/base/text.h"
#include "site_publisher/site_check.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "test_images.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::FakeBunny;
using testing::ImageFormat;
using testing::TempDir;
using testing::write_image;

// A drone's flight record in its own namespace, as it writes it beside the Exif block.
constexpr const char* kDroneXmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:drone-dji="http://www.dji.com/drone-dji/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    drone-dji:GpsLatitude="+52.516272" drone-dji:GpsLongitude="+13.377722"
    drone-dji:AbsoluteAltitude="+84.50" drone-dji:RtkStdLat="0.012"
    drone-dji:FlightYawDegree="+12.30" xmp:Rating="5"/>
 </rdf:RDF>
</x:xmpmeta>)";

// Positions inside the structures of IPTC's location shown and location created.
constexpr const char* kIptcLocationXmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/"
    xmlns:exif="http://ns.adobe.com/exif/1.0/">
   <Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType="Resource">
     <Iptc4xmpExt:City>Berlin</Iptc4xmpExt:City>
     <exif:GPSLatitude>52,30.9763N</exif:GPSLatitude>
     <exif:GPSLongitude>13,22.6633E</exif:GPSLongitude>
   </rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>
   <Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType="Resource">
     <Iptc4xmpExt:CountryCode>DE</Iptc4xmpExt:CountryCode>
     <exif:GPSAltitude>34/1</exif:GPSAltitude>
     <exif:GPSLatitude>52,31.0000N</exif:GPSLatitude>
   </rdf:li></rdf:Bag></Iptc4xmpExt:LocationCreated>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>)";

// An XMP packet with a position and nothing else.
constexpr const char* kOnlyPositionXmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:exif="http://ns.adobe.com/exif/1.0/"
    exif:GPSLatitude="52,30.0N" exif:GPSLongitude="13,24.0E"/>
 </rdf:RDF>
</x:xmpmeta>)";

const std::map<std::string, std::string> kLocated = {{"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
                                                     {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 0/1"},
                                                     {"Exif.Photo.BodySerialNumber", "0412345"}};

std::string bytes_of(const fs::path& path) {
  std::string out;
  if (const auto error = base::read_file(path.string(), out)) ADD_FAILURE() << error->message();
  return out;
}

// A JPEG of two pictures, as multi-picture files are: a clean one first, then one that tells.
std::string two_pictures(const TempDir& scratch) {
  write_image(scratch.path() / "first.jpg", ImageFormat::jpeg, {{"Exif.Image.Make", "Maker"}});
  write_image(scratch.path() / "second.jpg", ImageFormat::jpeg, kLocated);
  return bytes_of(scratch.path() / "first.jpg") + bytes_of(scratch.path() / "second.jpg");
}

// An ISO base media box: its size, its type, its content.
std::string box(const std::string& type, const std::string& content) {
  const auto size = static_cast<std::uint32_t>(8 + content.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  return out + type + content;
}

// An HEIF file laid out as cameras write them, down to the item list and the properties.
std::string sound_heif() {
  using namespace std::string_literals;
  const std::string item_list = "\0\0\0\0\0\x01"s + box("infe", "\x02\0\0\0\0\x01\0\0Exif\0"s);
  const std::string properties = box("ipco", box("ispe", std::string(7, '\0') + "\x01\0\0\0\x01"s));
  return box("ftyp", "heic\0\0\0\0mif1heic"s) +
         box("meta", "\0\0\0\0"s +
                         box("hdlr", std::string(8, '\0') + "pict" + std::string(13, '\0')) +
                         box("iinf", item_list) + box("iprp", properties));
}

// An image with a position, cut `cut` bytes before its end.
std::string cut_off(const TempDir& scratch, ImageFormat format, std::size_t cut) {
  const fs::path path = scratch.path() / "whole";
  testing::write_image_xmp(path, format, kOnlyPositionXmp);
  const std::string whole = bytes_of(path);
  return whole.substr(0, whole.size() - cut);
}

// The damaged and hostile images, by name.
std::map<std::string, std::string> hostile_images(const TempDir& scratch) {
  return {{"cut.png", cut_off(scratch, ImageFormat::png, 20)},  // within its picture data
          {"cut.webp", cut_off(scratch, ImageFormat::webp, 8)},
          {"deep.heic", testing::nested_meta_boxes(35000)},
          {"two.jpg", two_pictures(scratch)}};
}

TEST(ImagePrivacyCheck, FindsPositionsOutsideExifAndInLaterPicturesAndWhatItCannotRead) {
  TempDir site;
  TempDir scratch;
  const fs::path root = site.path();
  testing::write_image_xmp(root / "drone.jpg", ImageFormat::jpeg, kDroneXmp);
  testing::write_image_xmp(root / "iptc.png", ImageFormat::png, kIptcLocationXmp);
  testing::write_image_xmp(root / "only.webp", ImageFormat::webp, kOnlyPositionXmp);
  testing::write_image_xmp(root / "rating.jpg", ImageFormat::jpeg,
                           R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF
    xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""
    xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)");
  for (const auto& [name, bytes] : hostile_images(scratch)) site.write(name, bytes);
  site.write("not-really.jpg", "plain text");
  site.write("sound.heic", sound_heif());

  const SiteCheckReport report = check_site(root.string(), CheckTarget::any);
  std::set<std::tuple<std::string, std::string, std::string>> found;
  for (const CheckFinding& f : report.findings)
    found.insert({check_kind_name(f.kind), f.path, f.detail});
  EXPECT_EQ(found, (decltype(found){
                       {"gps_position", "drone.jpg", ""},
                       {"gps_position", "iptc.png", ""},
                       {"gps_position", "only.webp", ""},
                       {"gps_position", "two.jpg", ""},
                       {"serial_number", "two.jpg", ""},
                       {"unreadable_metadata", "cut.png", "damaged or cut off"},
                       {"unreadable_metadata", "cut.webp", "damaged or cut off"},
                       {"unreadable_metadata", "deep.heic", "boxes nested more than 32 deep"},
                   }));
  const auto lines = report.summary_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3 images with metadata unreadable:"),
            lines.end());
}

// Publishes `site` to a fake Bunny.net storage zone without location.
DeployResult publish_without_location(const TempDir& site, FakeBunny& bunny) {
  DeployOptions options;
  options.strip_location = true;
  return create_site_publisher(site.path().string(), nullptr, bunny.settings())
      .deploy_bunnynet(FakeBunny::credentials(), options);
}

TEST(ImagePrivacyStrip, PositionsGoFromEveryNamespaceAndStructureAndTheRestStays) {
  TempDir site;
  TempDir readback;
  testing::write_image_xmp(site.path() / "drone.jpg", ImageFormat::jpeg, kDroneXmp);
  testing::write_image_xmp(site.path() / "iptc.png", ImageFormat::png, kIptcLocationXmp);
  testing::write_image_xmp(site.path() / "only.webp", ImageFormat::webp, kOnlyPositionXmp);
  FakeBunny bunny;
  const DeployResult result = publish_without_location(site, bunny);
  ASSERT_TRUE(result.success) << result.log;

  std::map<std::string, std::string> kept;
  for (const char* name : {"drone.jpg", "iptc.png", "only.webp"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(bunny.files().count(name));
    const fs::path arrived = readback.write(name, bunny.files().at(name));
    for (const auto& [key, value] : testing::image_tags(arrived)) {
      const std::string lower = base::ascii_lower(key);
      for (const char* place : {"latitude", "longitude", "altitude", "rtk"})
        EXPECT_EQ(lower.find(place), std::string::npos) << key;
      kept[key] = value;
    }
  }
  EXPECT_EQ(kept.at("Xmp.xmp.Rating"), "5");
  EXPECT_EQ(kept.at("Xmp.drone-dji.FlightYawDegree"), "+12.30");
  EXPECT_EQ(kept.at("Xmp.iptcExt.LocationShown[1]/Iptc4xmpExt:City"), "Berlin");
  EXPECT_EQ(kept.at("Xmp.iptcExt.LocationCreated[1]/Iptc4xmpExt:CountryCode"), "DE");
  // A packet left with nothing goes, rather than the old one being written back.
  EXPECT_EQ(bunny.files().at("only.webp").find("xmpmeta"), std::string::npos);
  EXPECT_EQ(bunny.files().at("only.webp").find("XMP "), std::string::npos);
}

TEST(ImagePrivacyStrip, ImagesWhosePositionCannotBeRemovedStopThePublish) {
  TempDir scratch;
  const std::map<std::string, std::string> reasons = {
      {"cut.png", "metadata unreadable (damaged or cut off)"},
      {"cut.webp", "metadata unreadable (damaged or cut off)"},
      {"deep.heic", "metadata unreadable (boxes nested more than 32 deep)"},
      {"two.jpg", "it holds more than one picture"}};
  for (const auto& [name, bytes] : hostile_images(scratch)) {
    SCOPED_TRACE(name);
    TempDir site;
    site.write(name, bytes);
    site.write("index.html", "<p>");
    FakeBunny bunny;
    const DeployResult result = publish_without_location(site, bunny);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Cannot remove the location from " + name + ": " + reasons.at(name) +
                                  "; nothing was sent");
    EXPECT_TRUE(bunny.files().empty());
  }
}

}  // namespace
}  // namespace korimbel
