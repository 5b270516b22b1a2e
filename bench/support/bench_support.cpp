#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>

namespace korimbel::bench {

Measured run_measured(const base::Command& command) {
  const auto start = std::chrono::steady_clock::now();
  Measured m;
  m.result = base::run(command);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  m.cpu_seconds = seconds(m.result.usage.ru_utime) + seconds(m.result.usage.ru_stime);
  m.peak_mb = static_cast<double>(m.result.usage.ru_maxrss) / 1024.0;
  return m;
}

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string photo_name(int i) {
  char rel[64];
  std::snprintf(rel, sizeof rel, "album%02d/photo%04d.jpg", i % 20, i);
  return rel;
}

void write_random(const std::filesystem::path& path, std::size_t size, std::mt19937_64& random) {
  std::string content(size, '\0');
  for (auto& c : content) c = static_cast<char>(random());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<long>(size));
}

std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace korimbel::bench
