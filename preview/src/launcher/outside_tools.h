// The preview's outside tools (browser queries, window closers), started by the platform
// layer's process runner: arguments passed one by one (no shell), output captured, time-outs
// enforced, failures turned into the exceptions the launcher's callers expect.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host_and_show::detail {

// Whether a window class as the window tool lists it ("instance.Class") is a web browser's.
bool is_browser_class(std::string_view window_class);

struct ToolResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// A tool that is missing, cannot start or overran its time-out.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs argv to its end with standard input empty and both outputs captured. When it outlives
// `timeout`, it is killed with everything it started, and ToolError is thrown.
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace host_and_show::detail
