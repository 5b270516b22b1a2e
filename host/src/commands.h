// The subcommands of korimbel-site. Each adds itself to the command line; when it is the one
// given, its parse callback stores in `run` the work to do, which returns the exit status.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace korimbel::host {

// Exit status for a command line that cannot be understood.
inline constexpr int kUsageError = 2;

using CommandRun = std::function<int()>;

void add_publish_command(CLI::App& app, CommandRun& run);
void add_preview_command(CLI::App& app, CommandRun& run);
void add_check_command(CLI::App& app, CommandRun& run);
// `deploys` and `rollback`.
void add_history_commands(CLI::App& app, CommandRun& run);
void add_domain_command(CLI::App& app, CommandRun& run);

// Writes one line about a misuse of `command` (e.g. "korimbel-site publish") and a hint to its
// --help on standard error; returns kUsageError.
int usage_error(const std::string& command, const std::string& text);

}  // namespace korimbel::host
