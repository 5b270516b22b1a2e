/*
 * Adapts the platform layer's process functions for tests. run_process() waits for the program to
 * end and reports a failed start as an ordinary result, while RunningChild throws when its program
 * cannot start. Output that RunningChild reads beyond the end of a line waits in buffer_ for the
 * next read_line().
 */
#include "program_runner.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace korimbel::testing {
namespace {

base::Child start(const std::vector<std::string>& argv,
                  std::optional<std::vector<std::string>> environment) {
  base::Command command;
  command.argv = argv;
  command.environment = std::move(environment);
  auto spawned = base::spawn(command);
  if (!spawned.child) throw std::runtime_error("cannot start " + spawned.failure.error);
  return std::move(*spawned.child);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::seconds timeout) {
  base::Command command;
  command.argv = argv;
  command.input = base::Command::Input::data;
  command.input_data = input;
  command.timeout = timeout;
  const auto result = base::run(command);
  // 127 is what a shell reports for a command it cannot find, so callers that check exit_status
  // need no separate case for a failed start.
  if (result.failure == base::ProcessResult::Failure::not_found ||
      result.failure == base::ProcessResult::Failure::not_started)
    return ProcessResult{127, "", result.error};
  return ProcessResult{result.exit_code < 0 ? -1 : result.exit_code, result.out, result.err};
}

RunningChild::RunningChild(const std::vector<std::string>& argv,
                           std::optional<std::vector<std::string>> environment)
    : child_(start(argv, std::move(environment))) {}

std::string RunningChild::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Looked at before the pipe, so lines already read are still returned after the child has
    // closed its output.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    pollfd p{child_.output.get(), POLLIN, 0};
    // The short poll brings the loop back every 100 ms to check the deadline, even when the child
    // stays silent.
    if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 100) < 0) return "";
    if (!p.revents) continue;
    char chunk[4096];
    const ssize_t n = ::read(child_.output.get(), chunk, sizeof chunk);
    // A closed pipe wakes poll() and reads as 0 bytes. The empty result looks the same as a blank
    // line from the child.
    if (n <= 0) return "";
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int RunningChild::wait_exit() {
  const int code = child_.wait();
  return code < 0 ? -1 : code;
}

}  // namespace korimbel::testing
