// Content check benchmark: a gallery of 1,000 photos, each with camera metadata (one in ten
// with a GPS position, one in twenty with a body serial number) and padded after its picture
// to a photo's size, one page per ten photos that shows them (a few references broken) and a
// stylesheet; the check is timed over it, cold-ish (first run) and again. Then it is timed over
// sites of one hostile page each: 50,000 nested elements, 20,000 and 60,000 unclosed ones, and
// a 200 MB page (peak memory: run it under /usr/bin/time -v).
//
//   site_check_bench [PHOTOS] [KB_PER_PHOTO]      defaults 1000 and 2048
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "site_publisher/site_check.h"
#include "temp_dir.h"
#include "test_images.h"

int main(int argc, char** argv) {
  using namespace korimbel;
  const int photos = argc > 1 ? std::atoi(argv[1]) : 1000;
  const long kb = argc > 2 ? std::atol(argv[2]) : 2048;
  testing::TempDir dir;
  const auto root = dir.path();
  const std::string padding(static_cast<std::size_t>(kb) * 1024, '\x55');
  std::string page;
  for (int i = 0; i < photos; ++i) {
    const std::string name = "photos/IMG_" + std::to_string(10000 + i) + ".jpg";
    std::map<std::string, std::string> tags = {{"Exif.Image.Make", "Maker"},
                                               {"Exif.Image.Model", "Model 7"},
                                               {"Exif.Photo.ExposureTime", "1/250"},
                                               {"Exif.Photo.FNumber", "28/10"}};
    if (i % 10 == 0) tags["Exif.GPSInfo.GPSLatitude"] = "52/1 30/1 0/1";
    if (i % 20 == 0) tags["Exif.Photo.BodySerialNumber"] = "0412345";
    testing::write_image(root / name, testing::ImageFormat::jpeg, tags);
    std::ofstream(root / name, std::ios::app | std::ios::binary) << padding;
    page += "<figure><img src=\"../" + name + "\" srcset=\"../" + name + " 1x, ../" + name +
            " 2x\"><a href=\"../" + name + "\">full size</a></figure>\n";
    if (i % 10 == 9) {
      if (i % 100 == 99) page += "<img src=\"../photos/missing.jpg\">";
      dir.write("gallery/page-" + std::to_string(i / 10) + ".html",
                "<!doctype html><link rel=stylesheet href=../site.css><body>" + page);
      page.clear();
    }
  }
  dir.write("site.css", "body{background:url(photos/IMG_10000.jpg)}");
  dir.write("index.html", "<a href=gallery/page-0.html>gallery</a>");

  for (const char* run : {"first", "second"}) {
    const auto start = std::chrono::steady_clock::now();
    const SiteCheckReport report = check_site(root.string());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s run: %llu files (%.0f MB), %llu images read, %zu findings in %.3f s\n", run,
                static_cast<unsigned long long>(report.file_count),
                static_cast<double>(report.total_bytes) / 1048576.0,
                static_cast<unsigned long long>(report.images_read), report.findings.size(),
                seconds);
  }

  const auto repeated = [](const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::pair<const char*, std::string> hostile[] = {
      {"50,000 nested objects", repeated("<object>", 50'000) + repeated("</object>", 50'000)},
      {"20,000 unclosed divs", "<body>" + repeated("<div>x", 20'000)},
      {"60,000 unclosed divs", "<body>" + repeated("<div>x", 60'000)},
      {"200 MB page", repeated("<p><a href=\"page.html\">link</a> some text</p>\n", 4'500'000)},
  };
  for (const auto& [name, text] : hostile) {
    testing::TempDir site;
    site.write("index.html", text);
    const auto start = std::chrono::steady_clock::now();
    const SiteCheckReport report = check_site(site.path().string());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s (%.1f MB): %zu findings in %.3f s\n", name,
                static_cast<double>(text.size()) / 1048576.0, report.findings.size(), seconds);
  }
  return 0;
}
