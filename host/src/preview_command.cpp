// `korimbel-site preview`: shows a site through the preview library, as the application does,
// and serves it until interrupted.
#include <pthread.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "preview_host.h"

namespace korimbel::host {

int run_preview(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || args[0].starts_with("-")) {
    std::cerr << "Usage: korimbel-site preview EXPORT_DIR [INDEX_PATH]\n"
                 "Serves EXPORT_DIR on the first free port from 8000, opens INDEX_PATH (default\n"
                 "index.html) in the browser, prints the URL and serves until Ctrl-C.\n";
    return kUsageError;
  }
  const std::string index_path = args.size() == 2 ? args[1] : "index.html";

  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string url;
  try {
    PreviewHost host;
    url = host.call("host_and_show_site", nlohmann::json::array({args[0], index_path}).dump());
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

}  // namespace korimbel::host
