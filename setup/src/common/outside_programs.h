// The setup programs' outside programs, run through the platform layer: the program by name,
// its arguments, and the options the windows use.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korimbel/base/process.h"

namespace korimbel::setup {

struct ProcessOptions {
  std::filesystem::path working_dir;      // empty: the caller's
  std::optional<std::string> stdin_data;  // nullopt: the caller's standard input is inherited
  std::optional<std::chrono::milliseconds> timeout;  // nullopt: wait as long as it takes
};

// `program` is looked up on PATH. Never throws for a program that cannot run: that is reported
// in the outcome. A child that outlives the time-out is killed with everything it started.
base::ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& options = {});

}  // namespace korimbel::setup
