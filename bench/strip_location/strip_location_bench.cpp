// Memory of publishing without location: one photo with a GPS position and a serial number,
// padded after its picture to MB megabytes, is turned into the copy a publish sends; the
// process's peak resident memory is printed before and after, with the time taken. The peak
// should not grow with MB.
//
//   strip_location_bench [MB]      default 200
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "archive/stripped_images.h"
#include "run_log.h"
#include "temp_dir.h"
#include "test_images.h"

namespace {

long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korimbel;
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  testing::TempDir dir;
  const auto photo = dir.path() / "IMG_1000.jpg";
  testing::write_image(photo, testing::ImageFormat::jpeg,
                       {{"Exif.Image.Make", "Maker"},
                        {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
                        {"Exif.Photo.BodySerialNumber", "0412345"}});
  {
    std::ofstream out(photo, std::ios::app | std::ios::binary);
    const std::string megabyte(std::size_t{1} << 20, '\x55');
    for (long i = 0; i < mb; ++i) out << megabyte;
  }
  const long before = peak_kb();
  std::vector<SiteFile> files{{"IMG_1000.jpg", photo.string(), true, std::nullopt}};
  RunLog log;
  StrippedImages stripped(true);
  const auto start = std::chrono::steady_clock::now();
  if (const auto failure = stripped.substitute(files, log)) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld MB photo stripped in %.3f s; peak memory %ld KB before, %ld KB after\n", mb,
              seconds, before, peak_kb());
  return 0;
}
