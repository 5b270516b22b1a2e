// LogLines: the ordered progress lines of one publish run, later joined into the result's log.
#pragma once

#include <string>
#include <vector>

#include "site_publisher/export.h"

namespace korimbel {

class SITE_PUBLISHER_API LogLines {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }
  // The lines joined with "\n", nothing after the last one.
  std::string joined() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace korimbel
