// Reading a result's log in tests: its lines, and whether it holds a given one.
#pragma once

#include <algorithm>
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

// Whether one of the log's lines is `line`, whole.
inline bool has_line(const std::string& log, const std::string& line) {
  const auto lines = lines_of(log);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The same for a result that carries its log.
template <typename Result>
requires requires(const Result& result) {
  result.log;
}
bool has_line(const Result& result, const std::string& line) {
  return has_line(result.log, line);
}

}  // namespace korimbel::testing
