// Publishing without location: images with a GPS position or serial numbers reach the fake
// services without them and otherwise as they are, with digests and checksums of the bytes that
// arrived, through every flow; the folder's files stay untouched and no copy outlives the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "archive/digest.h"
#include "fake_bunny.h"
#include "fake_netlify.h"
#include "korimbel/base/files.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "test_images.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::FakeBunny;
using testing::FakeNetlify;
using testing::ImageFormat;
using testing::TempDir;
using Tags = std::map<std::string, std::string>;
using Files = std::map<std::string, std::string>;  // site path ("img/a.jpg") -> bytes

std::string bytes_of(const fs::path& path) {
  std::string out;
  if (const auto error = base::read_file(path.string(), out)) ADD_FAILURE() << error->message();
  return out;
}

std::string sha1(const std::string& bytes) {
  return digest::hex(digest::Algorithm::sha1,
                     {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The members of a ZIP archive in memory, read back with libzip (which checks each CRC).
Files unzip(const std::string& archive) {
  Files out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr,
      &zip_discard);
  if (!zip) {
    if (source) zip_source_free(source);
    ADD_FAILURE() << "unreadable archive: " << zip_error_strerror(&error);
  }
  zip_error_fini(&error);
  for (zip_int64_t i = 0; zip && i < zip_get_num_entries(zip.get(), 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(zip.get(), index, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip.get(), index, 0);
    const zip_int64_t n = file ? zip_fread(file, content.data(), content.size()) : -1;
    if (file) zip_fclose(file);
    EXPECT_EQ(n, static_cast<zip_int64_t>(content.size())) << st.name;
    out[st.name] = content;
  }
  return out;
}

// The compressed picture and what follows it: a JPEG's scan, a PNG's image data chunks. The
// metadata lies before both.
std::string picture(const std::string& image) {
  const auto scan = image.rfind("\xFF\xDA");
  if (scan != std::string::npos && image.starts_with("\xFF\xD8")) return image.substr(scan);
  const auto data = image.find("IDAT");
  return data == std::string::npos ? std::string() : image.substr(data - 4);
}

// An image's tags, without the Exif directory's offset: a detail of the layout, which goes
// with the directory when nothing is left in it.
Tags tags_of(const fs::path& image) {
  Tags tags = testing::image_tags(image);
  tags.erase("Exif.Image.ExifTag");
  return tags;
}

// The tags an image keeps: all but the GPS block and serial numbers.
Tags kept(Tags tags) {
  std::erase_if(tags, [](const auto& tag) {
    return tag.first.find("GPS") != std::string::npos ||
           tag.first.find("SerialNumber") != std::string::npos;
  });
  return tags;
}

enum class Flow { netlify_digest, netlify_package, bunny_sync, bunny_clean };

class StripLocation : public ::testing::TestWithParam<Flow> {
 protected:
  void SetUp() override {
    netlify_settings.netlify_api_base_url = netlify.base_url();
    netlify_settings.network.proxy = NetworkSettings::Proxy::none;
    netlify_settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    netlify_settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
    netlify.keep_archives = true;
    // The copies are made under TMPDIR: a folder of this test's own, to see them and their end.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    ::setenv("TMPDIR", temp.path().c_str(), 1);

    const Tags camera = {{"Exif.Image.Make", "Camera Maker"},
                         {"Exif.Image.Model", "Model 5"},
                         {"Exif.Photo.CameraOwnerName", "A. Person"},
                         {"Xmp.xmp.Rating", "5"}};
    Tags revealing = camera;
    revealing.insert({{"Exif.GPSInfo.GPSLatitudeRef", "N"},
                      {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
                      {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 0/1"},
                      {"Exif.GPSInfo.GPSAltitude", "34/1"},
                      {"Exif.Photo.BodySerialNumber", "0412345"},
                      {"Exif.Photo.LensSerialNumber", "L99"},
                      {"Xmp.exif.GPSLatitude", "52,30.0N"},
                      {"Xmp.aux.SerialNumber", "0412345"}});
    testing::write_image(site.path() / "photos/home.jpg", ImageFormat::jpeg, revealing);
    testing::write_image(
        site.path() / "photos/body.JPG", ImageFormat::jpeg,
        {{"Exif.Image.Make", "Camera Maker"}, {"Exif.Photo.BodySerialNumber", "0412345"}});
    testing::write_image(site.path() / "photos/map.png", ImageFormat::png,
                         {{"Xmp.exif.GPSLatitude", "52,30.0N"},
                          {"Xmp.exif.GPSLongitude", "13,24.0E"},
                          {"Xmp.xmp.Rating", "4"}});
    testing::write_image(site.path() / "photos/clean.jpg", ImageFormat::jpeg, camera);
    site.write("index.html", "<img src=photos/home.jpg>");
    for (const char* path : kPaths) on_disk[path] = bytes_of(site.path() / path);
  }

  void TearDown() override {
    if (old_tmpdir)
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  DeployResult publish(Flow flow) {
    DeployOptions options;
    options.strip_location = true;
    options.incremental = flow == Flow::netlify_digest || flow == Flow::bunny_sync;
    if (flow == Flow::bunny_sync || flow == Flow::bunny_clean)
      return create_site_publisher(site.path().string(), nullptr, bunny.settings())
          .deploy_bunnynet(FakeBunny::credentials(), options);
    return SitePublisher(site.path().string(), nullptr, netlify_settings)
        .deploy("netlify", "tok-123", std::nullopt, false, "site-1", options);
  }

  // What the service received, by site path; each file's digest or checksum, as announced with
  // it, checked against its bytes.
  Files received(Flow flow) {
    Files out;
    switch (flow) {
      case Flow::netlify_digest: {
        // Each content goes up once, under the digest announced for it (a stripped image may
        // well equal another image of the site).
        std::map<std::string, std::string> by_digest;
        for (const auto& [path, bytes] : netlify.uploaded()) by_digest[sha1(bytes)] = bytes;
        const auto announced = nlohmann::json::parse(netlify.last_create_body()).at("files");
        for (const auto& [path, digest] : announced.items()) {
          const auto content = by_digest.find(digest.get<std::string>());
          if (content == by_digest.end()) ADD_FAILURE() << path << " was not uploaded";
          if (content != by_digest.end()) out[path.substr(1)] = content->second;
        }
        break;
      }
      case Flow::netlify_package:
        out = unzip(netlify.last_archive());
        break;
      case Flow::bunny_sync:
      case Flow::bunny_clean:
        out = bunny.files();
        for (const auto& request : bunny.storage().requests()) {
          if (request.method != "PUT" || !request.has_header("Checksum")) continue;
          const std::string path = request.path.substr(request.path.find('/', 1) + 1);
          EXPECT_EQ(request.headers.find("Checksum")->second, testing::storage_checksum(out[path]))
              << path;
        }
        break;
    }
    return out;
  }

  static constexpr const char* kPaths[] = {"photos/home.jpg", "photos/body.JPG", "photos/map.png",
                                           "photos/clean.jpg", "index.html"};
  TempDir site;
  TempDir temp;
  TempDir readback;
  std::optional<std::string> old_tmpdir;
  Files on_disk;
  FakeNetlify netlify;
  PublisherSettings netlify_settings;
  FakeBunny bunny;
};

TEST_P(StripLocation, ImagesArriveWithoutPositionAndSerialsAndOtherwiseAsTheyAre) {
  // While the run goes on its copies sit in one private folder, readable by no one else.
  std::string seen_during_run;
  netlify.on_create = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
      seen_during_run +=
          entry.path().filename().string() + " " + std::to_string(info.st_mode & 0777) + "\n";
      EXPECT_EQ(info.st_mode & 0077, 0u) << entry.path();
    }
  };

  const DeployResult result = publish(GetParam());
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_TRUE(testing::has_line(result,
                                "[INFO] Sending 3 images without location and serial "
                                "numbers"))
      << result.log;
  if (GetParam() == Flow::netlify_digest) {
    EXPECT_FALSE(seen_during_run.empty());
  }

  const Files got = received(GetParam());
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(got.count(path));
    EXPECT_EQ(bytes_of(site.path() / path), on_disk.at(path));  // the folder is never written
    const std::string& sent = got.at(path);
    if (path == std::string("photos/clean.jpg") || path == std::string("index.html")) {
      EXPECT_EQ(sent, on_disk.at(path));
      continue;
    }
    EXPECT_NE(sent, on_disk.at(path));
    EXPECT_EQ(picture(sent), picture(on_disk.at(path)));
    EXPECT_FALSE(picture(sent).empty());
    const fs::path arrived = readback.write(path, sent);
    EXPECT_EQ(tags_of(arrived), kept(tags_of(site.path() / path)));
  }
  // The copies went with the run.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

INSTANTIATE_TEST_SUITE_P(Flows, StripLocation,
                         ::testing::Values(Flow::netlify_digest, Flow::netlify_package,
                                           Flow::bunny_sync, Flow::bunny_clean));

// An image whose location cannot be removed is not sent at all, nor is anything else.
TEST_P(StripLocation, AnImageThatCannotBeRewrittenStopsThePublishBeforeAnythingIsSent) {
  testing::write_image(site.path() / "photos/new.jxl", ImageFormat::jxl,
                       {{"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"}});
  const DeployResult result = publish(GetParam());
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.message.starts_with("Cannot remove the location from photos/new.jxl: "))
      << result.message;
  EXPECT_TRUE(result.message.ends_with("; nothing was sent")) << result.message;
  EXPECT_TRUE(netlify.calls().empty());
  for (const auto& request : bunny.storage().requests()) EXPECT_NE(request.method, "PUT");
  EXPECT_TRUE(bunny.files().empty());
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(StripLocationOff, ImagesGoAsTheyAreByDefault) {
  TempDir site;
  const Tags located = {{"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
                        {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 0/1"}};
  testing::write_image(site.path() / "home.jpg", ImageFormat::jpeg, located);
  FakeBunny bunny;
  DeployOptions options;
  options.incremental = true;
  const DeployResult result = create_site_publisher(site.path().string(), nullptr, bunny.settings())
                                  .deploy_bunnynet(FakeBunny::credentials(), options);
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_EQ(bunny.files().at("home.jpg"), bytes_of(site.path() / "home.jpg"));
}

}  // namespace
}  // namespace korimbel
