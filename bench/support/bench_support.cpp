/*
 * Measures what a command costs by running it under a second copy of this program, and makes the
 * files and quoted words that benchmarks need. run_measured starts that copy with a flag in front
 * of the command; measuring_launcher sees the flag in the new process, runs the command, and
 * writes its cost to a pipe that run_measured reads. The two must agree on the flag, the
 * descriptor number and the order of the three numbers.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "korimbel/base/unique_fd.h"

namespace korimbel::bench {
namespace {

constexpr std::string_view kLauncherFlag = "--bench-measure-child";
constexpr int kReportFd = 3;

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

Measured run_measured(const base::Command& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  base::UniqueFd report_in(ends[0]);
  base::UniqueFd report_out(ends[1]);
  base::Command launcher = command;
  launcher.argv = {self_path(), std::string(kLauncherFlag)};
  launcher.argv.insert(launcher.argv.end(), command.argv.begin(), command.argv.end());
  // Both pipe ends are close-on-exec, so the launcher gets the write end only through this entry,
  // as the descriptor it writes to.
  launcher.passed.push_back({report_out.get(), kReportFd});
  Measured m;
  m.result = base::run(launcher);
  // Our own write end must be closed before the read: while it is open, a launcher that wrote
  // nothing would leave the read waiting forever instead of returning 0.
  report_out.reset();
  char text[256] = {};
  const ssize_t got = ::read(report_in.get(), text, sizeof text - 1);
  if (got <= 0 || std::sscanf(text, "%lf %lf %lf", &m.seconds, &m.cpu_seconds, &m.peak_mb) != 3)
    throw std::runtime_error("the measuring launcher gave no report for " + command.argv[0] +
                             (m.result.error.empty() ? "" : ": " + m.result.error));
  return m;
}

std::optional<int> measuring_launcher(int argc, char** argv) {
  if (argc < 3 || argv[1] != kLauncherFlag) return std::nullopt;
  base::Command child;
  child.argv.assign(argv + 2, argv + argc);
  child.input = base::Command::Input::inherit;
  child.output = base::Command::Output::inherit;
  const auto start = std::chrono::steady_clock::now();
  const base::ProcessResult result = base::run(child);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ran()) {
    std::fprintf(stderr, "%s\n", result.error.c_str());
    return 127;
  }
  const double cpu = seconds_of(result.usage.ru_utime) + seconds_of(result.usage.ru_stime);
  const double peak_mb = static_cast<double>(result.usage.ru_maxrss) / 1024.0;
  ::dprintf(kReportFd, "%.6f %.6f %.3f\n", wall, cpu, peak_mb);
  // A negative exit_code becomes a status above 128, as a shell gives for signals: -9 gives 137.
  return result.exit_code >= 0 ? result.exit_code : 128 - result.exit_code;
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
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // A piece at a time: the benchmark's own peak stays small whatever the file's size.
  std::string piece;
  for (std::size_t left = size; left > 0; left -= piece.size()) {
    // The last piece shrinks to what is left, so 2.5 MiB goes out as 1, 1 and 0.5; size 0 leaves
    // an empty file.
    piece.resize(std::min<std::size_t>(left, std::size_t{1} << 20));
    for (auto& c : piece) c = static_cast<char>(random());
    out.write(piece.data(), static_cast<long>(piece.size()));
  }
}

std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  // A single quote closes the quoting, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace korimbel::bench
