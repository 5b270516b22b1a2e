// preview_server_bench FOLDER PORT: the preview server for a folder, for load measurements.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "host_and_show/server_runner.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: preview_server_bench FOLDER PORT\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  host_and_show::PreviewServer server(argv[1], std::atoi(argv[2]), {});
  std::thread serving([&server] { server.serve(); });
  std::cout << "serving " << argv[1] << " on 127.0.0.1:" << server.port() << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  server.stop();
  serving.join();
  return 0;
}
