/*
 * Packs a program name, its arguments and the options into one platform-layer command and passes
 * its result back unchanged.
 */
#include "outside_programs.h"

namespace korimbel::setup {

base::ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& options) {
  base::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(program);
  // Each argument stays one entry: "a b" is not split, so {"x", "a b"} after the program gives
  // three entries.
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.working_dir = options.working_dir.string();
  if (options.stdin_data) {
    command.input = base::Command::Input::data;
    command.input_data = *options.stdin_data;
  } else {
    command.input = base::Command::Input::inherit;
  }
  command.timeout = options.timeout;
  return base::run(command);
}

}  // namespace korimbel::setup
