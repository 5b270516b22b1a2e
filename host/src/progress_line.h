// A live progress line for a publish on a terminal: one line, redrawn in place, gone when the
// publish ends so that the result prints on a clean line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "site_publisher/deploy_options.h"

namespace korimbel::host {

// "Uploading 12/100 files, 1.23 of 4.56 MB (12%)".
std::string progress_text(const DeployProgress& progress);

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
  // update() as the publisher's progress callback; empty when not enabled.
  ProgressCallback callback();

 private:
  std::FILE* out_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace korimbel::host
