// Runs an outside program to its end: arguments one by one (no shell), a working directory,
// optional standard-input bytes, captured standard output and error, an optional time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korimbel::setup {

struct ProcessOptions {
  std::filesystem::path working_dir;      // empty: the caller's
  std::optional<std::string> stdin_data;  // nullopt: the caller's standard input is inherited
  std::optional<std::chrono::milliseconds> timeout;  // nullopt: wait as long as it takes
};

struct ProcessOutcome {
  enum class Failure { none, not_found, timed_out, not_started };
  Failure failure = Failure::none;
  std::string error;   // what went wrong, when `failure` is not none
  int exit_code = -1;  // a program killed by a signal gets minus the signal's number
  std::string out;
  std::string err;

  bool ran() const { return failure == Failure::none; }
};

// Short name of a failure kind, for status lines.
std::string failure_kind(ProcessOutcome::Failure failure);

// The first executable file called `name` in the directories of PATH; a name with a slash is
// taken as it is.
std::optional<std::filesystem::path> find_program(const std::string& name);

// `program` is looked up on PATH. Never throws for a program that cannot run: that is reported
// in the outcome. A child that outlives the time-out is killed.
ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

}  // namespace korimbel::setup
