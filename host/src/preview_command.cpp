// `korimbel-site preview`: shows a site through the preview library, as the application does,
// and serves it until interrupted.
#include <pthread.h>
#include <signal.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "preview_host.h"
#include "terminal_qr.h"

namespace korimbel::host {

namespace {

struct PreviewOptions {
  std::string export_dir;
  std::string index_path = "index.html";
  bool live = false;
  int port = 0;
  bool no_browser = false;
  bool lan = false;
};

// The folder must be there and readable before anything is served: the library would serve a
// 404 page for it until interrupted.
std::string unusable_folder(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    return error                                    ? error.message()
           : std::filesystem::exists(folder, error) ? "not a folder"
                                                    : "no such folder";
  }
  if (::access(folder.c_str(), R_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

// The address for a phone, and on a terminal its QR code to scan; piped output gets the line
// alone.
void print_lan_url(const std::string& lan_url) {
  std::cout << "On the local network: " << lan_url << "\n";
  if (::isatty(STDOUT_FILENO) != 1) return;
  for (const auto& line : terminal_qr(lan_url)) std::cout << line << "\n";
}

int run_preview(const PreviewOptions& options) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (const std::string problem = unusable_folder(options.export_dir); !problem.empty()) {
    std::cerr << "korimbel-site preview: cannot serve " << options.export_dir << ": " << problem
              << "\n";
    return 1;
  }
  std::string url;
  std::string lan_url;
  try {
    PreviewHost host;
    // By name: the command asks for what the application's call leaves off. Browsers revalidate
    // and fetch ranges of what the command serves.
    nlohmann::json args{{"export_dir", options.export_dir},
                        {"index_path", options.index_path},
                        {"conditional_and_range_requests", true}};
    if (options.live) args["live"] = true;
    if (options.port != 0) args["port"] = options.port;
    if (options.no_browser) args["open_browser"] = false;
    if (options.lan) args["lan"] = true;
    url = host.call("host_and_show_site", args.dump());
    if (options.lan) {
      const auto urls = nlohmann::json::parse(url);
      url = urls.at("url").get<std::string>();
      lan_url = urls.at("lan_url").get<std::string>();
    }
  } catch (const std::exception& e) {
    std::cerr << "korimbel-site preview: " << e.what() << "\n";
    return 1;
  }
  std::cout << url << "\n";
  if (!lan_url.empty()) print_lan_url(lan_url);
  std::cout << "Serving until interrupted (Ctrl-C).\n" << std::flush;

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
      "Serves EXPORT_DIR on the first free port from 8000 (or --port), opens INDEX_PATH in the\n"
      "browser (unless --no-browser), prints the URL and serves until interrupted (Ctrl-C).\n"
      "With --lan it serves the local network as well, and only to requests that carry the\n"
      "access key of the URL it prints for it (a phone scans its QR code); what publishing\n"
      "never sends (projekt.json, .git, .vscode, __pycache__) is not served there.\n"
      "Exits 1 when EXPORT_DIR is missing or unreadable, or the port asked for is taken.");
  command->add_option("EXPORT_DIR", options->export_dir, "The folder of the generated site")
      ->required();
  command->add_option("INDEX_PATH", options->index_path, "The page to open, within EXPORT_DIR")
      ->capture_default_str();
  command->add_flag("--live", options->live,
                    "Reload the page by itself when files in EXPORT_DIR change");
  command
      ->add_option("--port", options->port,
                   "Serve on this port, or fail naming what holds it (default: the first "
                   "free one from 8000)")
      ->check(CLI::Range(1, 65535));
  command->add_flag("--no-browser", options->no_browser,
                    "Serve and print the URL; close and open no browser window");
  command->add_flag("--lan", options->lan,
                    "Serve the local network too (for a phone): print that URL, which carries "
                    "an access key, and its QR code; what publishing never sends is not served "
                    "there");
  command->callback([options, &run] { run = [options] { return run_preview(*options); }; });
}

}  // namespace korimbel::host
