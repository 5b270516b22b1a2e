// Builds the export package of a folder and reports wall time, throughput and peak RSS.
//
//   export_package_bench FOLDER
//
// Prints one line of key=value pairs for run.sh, then a readable summary. Sizes in MB of
// 1048576 bytes.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "site_publisher/site_publisher.h"

namespace {

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

std::uint64_t input_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const std::string folder = argv[1];
    const std::uint64_t input = input_bytes(folder);
    const double rss_before = peak_rss_mb();

    const auto publisher = korimbel::create_site_publisher(folder, nullptr);
    const auto start = std::chrono::steady_clock::now();
    korimbel::ExportArchive archive = publisher._create_export_zip();
    // What the upload does with it: the bytes move out, no copy is made.
    const std::vector<std::uint8_t> body = std::move(archive).take();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rss = peak_rss_mb();

    constexpr double kMB = 1048576.0;
    const double input_mb = static_cast<double>(input) / kMB;
    std::printf("input_bytes=%llu archive_bytes=%zu seconds=%.3f peak_rss_mb=%.1f\n",
                static_cast<unsigned long long>(input), body.size(), seconds, rss);
    std::printf(
        "packed %.1f MB into %.1f MB in %.2f s: %.1f MB/s; peak RSS %.1f MB (%.1f MB "
        "before building)\n",
        input_mb, static_cast<double>(body.size()) / kMB, seconds, input_mb / seconds, rss,
        rss_before);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
