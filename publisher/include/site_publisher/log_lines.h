// LogLines: the ordered progress lines of one publish run, later joined into the result's log.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "site_publisher/export.h"

namespace korimbel {

class SITE_PUBLISHER_API LogLines {
 public:
  LogLines() = default;
  // `on_add` sees each line as it is added.
  explicit LogLines(std::function<void(const std::string&)> on_add) : on_add_(std::move(on_add)) {}

  void add(std::string line) {
    lines_.push_back(std::move(line));
    if (on_add_) on_add_(lines_.back());
  }
  const std::vector<std::string>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }
  // The lines joined with "\n", nothing after the last one.
  std::string joined() const;

 private:
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> on_add_;
};

}  // namespace korimbel
