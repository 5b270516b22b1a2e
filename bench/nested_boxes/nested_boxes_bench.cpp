// Hostile image benchmark: an HEIF file of LEVELS metadata boxes, each inside the one before (a
// few hundred KB), checked as the only file of a site. Run it under /usr/bin/time -v for the
// peak memory; it prints the check's time and what it found.
//
//   nested_boxes_bench [LEVELS]      default 35000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "site_publisher/site_check.h"
#include "temp_dir.h"
#include "test_images.h"

int main(int argc, char** argv) {
  using namespace korimbel;
  const long levels = argc > 1 ? std::atol(argv[1]) : 35000;
  testing::TempDir dir;
  const std::string file = testing::nested_meta_boxes(static_cast<std::size_t>(levels));
  dir.write("deep.heic", file);
  const auto start = std::chrono::steady_clock::now();
  const SiteCheckReport report = check_site(dir.path().string());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld levels (%zu KB): %zu findings in %.3f s\n", levels, file.size() / 1024,
              report.findings.size(), seconds);
  for (const std::string& line : report.summary_lines()) std::printf("%s\n", line.c_str());
  return 0;
}
