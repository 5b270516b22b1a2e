// preview_server_bench FOLDER PORT [--live]: the preview server for a folder, for load
// measurements; --live serves it with live reload on.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "host_and_show/server_runner.h"

int main(int argc, char** argv) {
  const bool live = argc == 4 && std::string(argv[3]) == "--live";
  if (argc != 3 && !live) {
    std::cerr << "Usage: preview_server_bench FOLDER PORT [--live]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  host_and_show::PreviewSettings settings;
  settings.live_reload = live;
  host_and_show::PreviewServer server(argv[1], std::atoi(argv[2]), settings);
  std::thread serving([&server] { server.serve(); });
  std::cout << "serving " << argv[1] << " on 127.0.0.1:" << server.port() << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  server.stop();
  serving.join();
  return 0;
}
