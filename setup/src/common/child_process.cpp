/*
 * Turns a program name, its arguments and the options into one process spec and returns what the
 * platform layer's run makes of it.
 */
#include "child_process.h"

namespace korimbel::setup {

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  base::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.working_dir = options.working_dir.string();
  // A present but empty string still selects data, not the caller's input.
  if (options.stdin_data) {
    spec.input = base::ProcessSpec::Input::data;
    spec.input_data = *options.stdin_data;
  } else {
    spec.input = base::ProcessSpec::Input::inherit;
  }
  spec.timeout = options.timeout;
  return base::run(spec);
}

}  // namespace korimbel::setup
