// `korimbel-site deploys` and `korimbel-site rollback`: a Netlify site's last deploys, and an
// earlier one made live again. Bunny.net keeps no deploys to list or restore.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "korimbel/base/text.h"
#include "site_memory.h"
#include "site_publisher/deploy_history.h"
#include "token_input.h"

namespace korimbel::host {
namespace {

// One type for both commands: `count` matters only to deploys and `deploy_id` only to rollback.
// `command` is not parsed but set by add_history_command, and run_history branches on it.
struct HistoryOptions {
  std::string command;  // "deploys" or "rollback"
  std::string provider;
  std::string work_dir;
  std::string deploy_id;
  std::optional<std::string> site_id;
  std::optional<std::string> token_file;
  std::size_t count = 10;
  bool json = false;
  PublisherSettings settings;
};

constexpr const char* kNoHistory =
    "Bunny.net keeps no deploy history: a publish replaces the files in the storage zone, so "
    "there is nothing to list or to go back to";

// Prints the entries in the order they come; nothing is sorted here, so the "newest first" in the
// heading relies on the list it is given. A live draft without a title would read "* ID  TIME
// STATE (draft)  (no title)".
void print_history(const DeployHistory& history, const std::string& site_id) {
  std::cout << "Deploys of site " << site_id << ", newest first (* is live):\n";
  for (const DeployEntry& d : history.deploys) {
    std::cout << (d.live ? "* " : "  ") << d.id << "  " << d.created_at << "  " << d.state;
    if (d.draft) std::cout << " (draft)";
    std::cout << "  " << (d.title.empty() ? "(no title)" : d.title) << "\n";
  }
  if (history.deploys.empty()) std::cout << "  (none)\n";
}

// Shared body of both commands: finds the site, reads the token, then lists or rolls back. Usage
// errors in the provider or the site come out before the token is asked for.
int run_history(const HistoryOptions& options) {
  const std::string name = "korimbel-site " + options.command;
  const std::string provider = base::ascii_lower(options.provider);
  // Answered before the folder or token is looked at. The name is a valid provider, so this is a
  // failure with status 1 and not a usage error.
  if (provider == "bunnynet") {
    std::cerr << name << ": " << kNoHistory << "\n";
    return 1;
  }
  if (provider != "netlify")
    return usage_error(name, "unknown provider " + options.provider + " (netlify or bunnynet)");
  std::string site_id = options.site_id.value_or("");
  std::string domain;  // the site's custom domain, as `domain` set it up
  {
    // The site this folder was last published to.
    std::error_code error;
    const std::string folder = std::filesystem::canonical(options.work_dir, error).string();
    const auto file = SiteMemory::default_file();
    // A folder that cannot be resolved is no error by itself: the lookup is skipped, and --site-id
    // is then enough to go on.
    if (!error && file)
      if (const auto remembered = SiteMemory(*file).find(folder, provider)) {
        if (site_id.empty()) site_id = remembered->site_id;
        // The remembered domain belongs to the remembered site. If that is site A and --site-id
        // names B, `domain` stays empty, so B's list is not shown with A's address.
        if (remembered->site_id == site_id) domain = remembered->domain;
      }
  }
  if (site_id.empty())
    return usage_error(
        name, "no Netlify site is remembered for " + options.work_dir + "; give it with --site-id");

  const TokenInput input = read_token(options.token_file, provider, std::cerr);
  // As in the domain command, the signal is raised again with its default action so that the
  // parent sees it; the return serves only if the process survives that.
  if (input.signal) {
    std::cerr << "\n";
    ::signal(input.signal, SIG_DFL);
    ::raise(input.signal);
    return 128 + input.signal;
  }
  if (!input.token) return usage_error(name, input.error);

  // Every command name other than "deploys" falls through to the rollback below.
  if (options.command == "deploys") {
    const DeployHistory history =
        list_netlify_deploys(options.settings, *input.token, site_id, options.count);
    // With --json a failure is also printed as an object on standard output, and the exit status
    // still tells it apart. Without it, the failure message goes to standard error.
    if (options.json) {
      std::cout << history.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
    } else if (history.success) {
      print_history(history, site_id);
      if (!domain.empty()) std::cout << "Live at https://" << domain << "\n";
    } else {
      std::cerr << name << ": " << history.message << "\n";
    }
    return history.success ? 0 : 1;
  }

  // When DEPLOY_ID was left out, deploy_id is empty, which leaves the choice of deploy to
  // rollback_netlify.
  const DeployResult result =
      rollback_netlify(options.settings, *input.token, site_id, options.deploy_id);
  if (options.json) {
    std::cout << result.to_json_text() << "\n";
  } else {
    if (!result.log.empty()) std::cout << result.log << "\n\n";
    std::cout << (result.success ? "Rolled back: " : "Failed: ") << result.message << "\n";
    // The url has two layers that can each be empty, so both are tested before the double
    // dereference.
    if (result.url && *result.url) std::cout << "\n" << **result.url << "\n";
  }
  return result.success ? 0 : 1;
}

// Registers what the two commands have in common and returns the subcommand, so that the caller
// can add its own options and footer. Storing the name in the options is what lets run_history
// tell the commands apart.
CLI::App* add_history_command(CLI::App& app, CommandRun& run, const std::string& name,
                              const std::string& description,
                              std::shared_ptr<HistoryOptions> options) {
  options->command = name;
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("PROVIDER", options->provider, "netlify (bunnynet keeps no history)")
      ->required();
  command->add_option("WORK_DIR", options->work_dir, "The project's working directory")->required();
  command
      ->add_option("--site-id", options->site_id,
                   "Netlify: the site (default: the one this folder was last published to)")
      ->type_name("ID");
  command->add_option("--token-file", options->token_file, "Read the token from FILE")
      ->type_name("FILE");
  command->add_flag("--json", options->json, "Print the outcome as one JSON object");
  command
      ->add_option("--netlify-api", options->settings.netlify_api_base_url, "Netlify API base URL")
      ->type_name("URL")
      ->capture_default_str();
  // The lambdas hold their own shared_ptr copies, which keep the options alive until the work
  // runs. `run` is held by reference and must still exist when the command line is parsed.
  command->callback([options, &run] { run = [options] { return run_history(*options); }; });
  return command;
}

}  // namespace

// Each command gets its own HistoryOptions. With a shared one, the second registration would
// overwrite `command`, and deploys would run as a rollback.
void add_history_commands(CLI::App& app, CommandRun& run) {
  auto list = std::make_shared<HistoryOptions>();
  CLI::App* deploys = add_history_command(
      app, run, "deploys", "List a Netlify site's last deploys and the live one", list);
  // The range keeps zero and negative numbers out of the unsigned count.
  deploys->add_option("--count", list->count, "How many deploys to list")
      ->type_name("N")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  deploys->footer(
      "Lists id, time, state and title of the site's last deploys, newest first; the live one\n"
      "is marked *. The token is read as for publish.\n"
      "Exit status: 0 listed, 1 failed (and always for bunnynet), 2 usage error.");

  auto back = std::make_shared<HistoryOptions>();
  CLI::App* rollback =
      add_history_command(app, run, "rollback", "Make an earlier Netlify deploy live again", back);
  // Added after the shared positionals, so it is the third word after the command name: PROVIDER,
  // WORK_DIR, DEPLOY_ID. Unlike those two it is not required.
  rollback->add_option("DEPLOY_ID", back->deploy_id,
                       "The deploy to restore (default: the newest ready deploy before the live "
                       "one)");
  rollback->footer(
      "Restores the deploy through Netlify's API, then reads the site back to confirm that it\n"
      "is the live one. The token is read as for publish.\n"
      "Exit status: 0 rolled back, 1 failed (and always for bunnynet), 2 usage error.");
}

}  // namespace korimbel::host
