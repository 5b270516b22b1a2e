// Reading a result's log in tests: its lines, and the lines that begin a certain way.
#pragma once

#include <string>
#include <vector>

namespace korimbel::testing {

// The log split at "\n"; an empty log is one empty line.
inline std::vector<std::string> lines_of(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = log.find('\n', start);
    lines.push_back(log.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

}  // namespace korimbel::testing
