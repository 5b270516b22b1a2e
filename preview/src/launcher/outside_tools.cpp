// The preview's outside tools run through the platform layer; this file only turns its results
// into the exceptions the launcher's callers expect.
#include "launcher/outside_tools.h"

#include "korimbel/base/process.h"

namespace host_and_show::detail {

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  using Failure = korimbel::base::ProcessResult::Failure;
  korimbel::base::Command command;
  command.argv = argv;
  command.timeout = timeout;
  const auto result = korimbel::base::run(command);
  switch (result.failure) {
    case Failure::none:
      break;
    case Failure::not_found:
      throw ToolError("cannot run " + argv.at(0) + ": command not found");
    case Failure::timed_out: {
      std::string line;
      for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
      throw ToolError("command '" + line + "' timed out after " + std::to_string(timeout.count()) +
                      " ms");
    }
    case Failure::not_started:
      throw ToolError("cannot run " + result.error);
  }
  return ToolResult{result.exit_code < 0 ? -1 : result.exit_code, result.out, result.err};
}

}  // namespace host_and_show::detail
