// Child processes for tests, on the platform layer's runner: a program run to its end, or one
// that keeps running while the test reads its output line by line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "korimbel/base/process.h"

namespace korimbel::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// No shell involved. The process is killed with its group when it outlives `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          std::chrono::seconds timeout = std::chrono::seconds(60));

// A child whose standard output is read line by line while it runs; killed with its group if
// still running when it goes.
class RunningChild {
 public:
  // `environment`: "NAME=value" entries, or nothing for the test's own.
  explicit RunningChild(const std::vector<std::string>& argv,
                        std::optional<std::vector<std::string>> environment = std::nullopt);

  pid_t pid() const { return child_.pid(); }
  // The next line of output; empty when the child closed it or 30 s passed.
  std::string read_line();
  void signal(int sig) const { child_.signal(sig); }
  // Exit status, -1 when it did not exit normally.
  int wait_exit();

 private:
  base::Child child_;
  std::string buffer_;
};

}  // namespace korimbel::testing
