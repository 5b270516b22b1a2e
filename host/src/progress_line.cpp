#include "progress_line.h"

#include <unistd.h>

namespace korimbel::host {
namespace {

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

std::string progress_text(const DeployProgress& progress) {
  std::string text = "Uploading " + std::to_string(progress.files_done) + "/" +
                     std::to_string(progress.files_total) + " files";
  if (progress.bytes_total > 0) {
    text += ", " + megabytes(progress.bytes_sent) + " of " + megabytes(progress.bytes_total) +
            " MB (" + std::to_string(progress.bytes_sent * 100 / progress.bytes_total) + "%)";
  }
  return text;
}

bool ProgressLine::wanted(bool json_output) {
  return !json_output && ::isatty(STDOUT_FILENO) == 1;
}

void ProgressLine::update(const DeployProgress& progress) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool last = progress.files_done == progress.files_total;
  if (drawn_ && !last && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  // Carriage return and erase-to-end: the line is drawn over itself.
  std::fprintf(out_, "\r\033[K%s", progress_text(progress).c_str());
  std::fflush(out_);
  drawn_ = true;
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
