// A live progress line for a publish on a terminal: one line, redrawn in place, gone when the
// publish ends so that the result prints on a clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "site_publisher/deploy_options.h"

namespace korimbel::host {

// "Uploading 12/100 files, 1.23 of 4.56 MB (12%), 2.5 MB/s, 1:05 left", given the rate in bytes
// a second. Without one (not known yet) both show as "--"; a time left past 99 hours (a stall)
// as "over 99 h".
std::string progress_text(const DeployProgress& progress,
                          std::optional<double> bytes_per_second = std::nullopt);

// The sending rate, smoothed over a few seconds so that the line does not jump with each burst
// (or each file of a folder of small ones). Unknown for the first second.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes sent in all by `now`.
  void add(Clock::time_point now, std::uint64_t bytes);
  // Bytes a second.
  std::optional<double> rate() const { return rate_; }

 private:
  std::optional<Clock::time_point> last_;
  std::uint64_t last_bytes_ = 0;
  std::optional<double> rate_;
};

// `text` cut so that it fits a terminal `columns` wide without wrapping: the last column stays
// free, since some terminals move to the next line once it is written. Unknown width (0): as is.
std::string fitted_to_width(const std::string& text, int columns);

class ProgressLine {
 public:
  // Draws on `out` only when `enabled`; see wanted().
  ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A live line only for people: standard output is a terminal and no JSON was asked for.
  static bool wanted(bool json_output);

  // Redraws the line, at most every 100 ms except for the first and the last update.
  void update(const DeployProgress& progress);
  // Removes the line, if one is drawn.
  void clear();
  // Writes `line` and a newline on `out` at once, above the progress line when one is drawn.
  void print_above(const std::string& line);
  // update() as the publisher's progress callback; empty when not enabled.
  ProgressCallback callback();

 private:
  std::FILE* out_;
  bool enabled_;
  bool drawn_ = false;
  std::string shown_;  // the progress text last drawn
  std::chrono::steady_clock::time_point last_draw_;
  RateMeter rate_;
};

}  // namespace korimbel::host
