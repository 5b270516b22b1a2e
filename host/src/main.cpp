// korimbel-site: command-line host of the publishing and preview libraries.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace korimbel::host {

int usage_error(const std::string& command, const std::string& text) {
  std::cerr << command << ": " << text << "\n"
            << "Try '" << command << " --help' for more information.\n";
  return kUsageError;
}

namespace {

// Reports a parse error as one line about the command it concerns.
int report_parse_error(const CLI::App& app, const CLI::ParseError& e) {
  std::vector<const CLI::App*> chain{&app};
  while (!chain.back()->get_subcommands().empty()) {
    chain.push_back(chain.back()->get_subcommands().front());
  }
  // CLI11 checks for missing arguments (and a missing command) before unknown ones, yet an
  // unknown argument is the likelier cause of both.
  const bool about_arguments =
      dynamic_cast<const CLI::RequiredError*>(&e) || dynamic_cast<const CLI::ExtrasError*>(&e);
  std::string path;
  for (const CLI::App* command : chain) {
    path += (path.empty() ? "" : " ") + command->get_name();
    const auto remaining = command->remaining();
    if (!about_arguments || remaining.empty()) continue;
    const std::string& given = remaining.front();
    if (given.starts_with("-")) return usage_error(path, "unknown option " + given);
    return usage_error(path,
                       (command == &app ? "unknown command " : "unexpected argument ") + given);
  }
  return usage_error(path, e.what());
}

}  // namespace
}  // namespace korimbel::host

int main(int argc, char** argv) {
  using namespace korimbel::host;
  CLI::App app{"Publishes a Korimbel site to Netlify or Bunny.net, or previews it in the browser.",
               "korimbel-site"};
  app.set_version_flag("--version", "korimbel-site " KORIMBEL_VERSION,
                       "Print the version and exit");
  app.require_subcommand(1);
  app.footer("Run 'korimbel-site COMMAND --help' for the options of a command.");

  CommandRun run;
  add_publish_command(app, run);
  add_preview_command(app, run);
  add_check_command(app, run);
  add_history_commands(app, run);
  add_domain_command(app, run);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return report_parse_error(app, e);
  }
  return run();
}
