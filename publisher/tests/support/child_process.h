// run_process: runs a program to its end with given arguments and standard input, for tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korimbel::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// No shell involved. The process is killed when it outlives `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace korimbel::testing
