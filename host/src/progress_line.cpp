#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace korimbel::host {
namespace {

constexpr double kMB = 1048576.0;
// Seconds after which an old rate weighs 1/e against what was measured since.
constexpr double kSmoothing = 5.0;
// Beyond this an estimate says nothing: a stall, or a rate that has only just been measured.
constexpr double kLongestShown = 100.0 * 3600.0 - 1.0;

std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string rate_text(double bytes_per_second) {
  const double mb = bytes_per_second / kMB;
  return formatted(mb >= 100 ? "%.0f" : mb >= 1 ? "%.1f" : "%.2f", mb) + " MB/s";
}

// "0:42", "12:05", "1:02:03".
std::string time_left_text(std::uint64_t left, double bytes_per_second) {
  if (left == 0) return "0:00";
  const double seconds = std::ceil(static_cast<double>(left) / bytes_per_second);
  if (!(seconds <= kLongestShown)) return "over 99 h";  // also infinite, for a zero rate
  const auto total = static_cast<long>(seconds);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

std::string progress_text(const DeployProgress& progress, std::optional<double> bytes_per_second) {
  std::string text = "Uploading " + std::to_string(progress.files_done) + "/" +
                     std::to_string(progress.files_total) + " files";
  if (progress.bytes_total == 0) return text;
  const std::uint64_t sent = std::min(progress.bytes_sent, progress.bytes_total);
  // In floating point: bytes times 100 overflows for totals past 184 PB.
  const double percent =
      std::floor(static_cast<double>(sent) * 100.0 / static_cast<double>(progress.bytes_total));
  text += ", " + formatted("%.2f", static_cast<double>(progress.bytes_sent) / kMB) + " of " +
          formatted("%.2f", static_cast<double>(progress.bytes_total) / kMB) + " MB (" +
          formatted("%.0f", percent) + "%)";
  const std::uint64_t left = progress.bytes_total - sent;
  if (!bytes_per_second || !(*bytes_per_second >= 0))
    return text + ", -- MB/s, " + (left == 0 ? "0:00" : "--:--") + " left";
  return text + ", " + rate_text(*bytes_per_second) + ", " +
         time_left_text(left, *bytes_per_second) + " left";
}

void RateMeter::add(Clock::time_point now, std::uint64_t bytes) {
  // The first sample, or the upload started over: measure from here.
  if (!last_ || bytes < last_bytes_) {
    last_ = now;
    last_bytes_ = bytes;
    return;
  }
  const double dt = std::chrono::duration<double>(now - *last_).count();
  // A first second whole, then a few samples a second: shorter gaps are mostly noise.
  if (dt < (rate_ ? 0.25 : 1.0)) return;
  const double measured = static_cast<double>(bytes - last_bytes_) / dt;
  rate_ = rate_ ? *rate_ + (1.0 - std::exp(-dt / kSmoothing)) * (measured - *rate_) : measured;
  last_ = now;
  last_bytes_ = bytes;
}

std::string fitted_to_width(const std::string& text, int columns) {
  if (columns <= 1 || text.size() < static_cast<std::size_t>(columns)) return text;
  return text.substr(0, static_cast<std::size_t>(columns - 1));  // the line is plain ASCII
}

bool ProgressLine::wanted(bool json_output) {
  return !json_output && ::isatty(STDOUT_FILENO) == 1;
}

void ProgressLine::update(const DeployProgress& progress) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  rate_.add(now, progress.bytes_sent);
  const bool last = progress.files_done == progress.files_total;
  if (drawn_ && !last && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  // Measured at each draw: the window may have been resized.
  winsize size{};
  const int columns = ::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  shown_ = fitted_to_width(progress_text(progress, rate_.rate()), columns);
  // Carriage return and erase-to-end: the line is drawn over itself.
  std::fprintf(out_, "\r\033[K%s", shown_.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::print_above(const std::string& line) {
  const bool redraw = drawn_;
  clear();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  if (redraw) {
    std::fprintf(out_, "\r\033[K%s", shown_.c_str());
    drawn_ = true;
  }
  std::fflush(out_);
}

void ProgressLine::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

ProgressCallback ProgressLine::callback() {
  if (!enabled_) return {};
  return [this](const DeployProgress& progress) { update(progress); };
}

}  // namespace korimbel::host
