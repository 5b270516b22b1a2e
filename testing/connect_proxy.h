// ConnectProxy: an HTTP proxy on 127.0.0.1 that only tunnels (CONNECT) to loopback ports and
// keeps every byte that clients send it, so a test can tell what a proxy on the way could read.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korimbel/base/unique_fd.h"

namespace korimbel::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request line of every request received, in order ("CONNECT 127.0.0.1:4431 HTTP/1.1").
  std::vector<std::string> request_lines() const;
  // Every byte received from clients, heads and tunnelled bytes alike.
  std::string received() const;

 private:
  void accept_loop();
  void serve(base::UniqueFd client);
  void relay(int client, int target);
  void keep(const char* data, std::size_t size);

  base::UniqueFd listener_;
  base::UniqueFd stop_;  // an eventfd that wakes every loop when the proxy goes
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::string received_;
  std::vector<std::thread> connections_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace korimbel::testing
