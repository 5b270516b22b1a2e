// `korimbel-site preview`: shows a site through the preview library, as the application does,
// and serves it until interrupted.
#include <pthread.h>
#include <signal.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "commands.h"
#include "preview_host.h"

namespace korimbel::host {

namespace {

struct PreviewOptions {
  std::string export_dir;
  std::string index_path = "index.html";
  bool live = false;
};

int run_preview(const PreviewOptions& options) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string url;
  try {
    PreviewHost host;
    // "live" goes by name; without it the call is made by position, as the application does.
    const auto args = options.live
                          ? nlohmann::json{{"export_dir", options.export_dir},
                                           {"index_path", options.index_path},
                                           {"live", true}}
                          : nlohmann::json::array({options.export_dir, options.index_path});
    url = host.call("host_and_show_site", args.dump());
  } catch (const std::exception& e) {
    std::cerr << "korimbel-site preview: " << e.what() << "\n";
    return 1;
  }
  std::cout << url << "\nServing until interrupted (Ctrl-C).\n" << std::flush;

  int received = 0;
  sigwait(&stop_signals, &received);
  std::cout << "Stopped.\n" << std::flush;
  std::fflush(nullptr);
  // The preview servers run on threads that live as long as the process; ending it here keeps
  // static destructors from running under them.
  std::_Exit(0);
}

}  // namespace

void add_preview_command(CLI::App& app, CommandRun& run) {
  auto options = std::make_shared<PreviewOptions>();
  CLI::App* command = app.add_subcommand("preview", "Show an exported site in the browser");
  command->footer(
      "Serves EXPORT_DIR on the first free port from 8000, opens INDEX_PATH in the browser,\n"
      "prints the URL and serves until interrupted (Ctrl-C).");
  command->add_option("EXPORT_DIR", options->export_dir, "The folder of the generated site")
      ->required();
  command->add_option("INDEX_PATH", options->index_path, "The page to open, within EXPORT_DIR")
      ->capture_default_str();
  command->add_flag("--live", options->live,
                    "Reload the page by itself when files in EXPORT_DIR change");
  command->callback([options, &run] { run = [options] { return run_preview(*options); }; });
}

}  // namespace korimbel::host
