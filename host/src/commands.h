// The subcommands of korimbel-site; each returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace korimbel::host {

// Exit status for a command line that cannot be understood.
inline constexpr int kUsageError = 2;

int run_publish(const std::vector<std::string>& args);
int run_preview(const std::vector<std::string>& args);

}  // namespace korimbel::host
