// Helpers for the preview's tests: collected report lines, a server on a background thread,
// raw HTTP exchanges, blocks of free loopback ports and fake desktop tools on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_and_show/server_runner.h"
#include "host_and_show/settings.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel::testing {

// Report lines written by the preview on any thread. The sinks keep the log alive, so servers
// that outlive a test never write into a dead one.
class LineLog {
 public:
  LineLog();
  host_and_show::Output output() const;

  std::vector<std::string> lines() const;
  std::vector<std::string> traces() const;
  // Lines that start with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const;
  // Waits (up to a generous guard time) for a line that contains `text`.
  bool wait_for(std::string_view text) const;
  void clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> traces;
  };
  std::shared_ptr<State> state_;
};

// A PreviewServer serving on a thread of its own; stopped and joined when it goes.
class RunningServer {
 public:
  RunningServer(std::string directory, host_and_show::PreviewSettings settings,
                host_and_show::HandlerFactory factory = nullptr, int port = 0);
  ~RunningServer();
  int port() const { return server_.port(); }

 private:
  host_and_show::PreviewServer server_;
  std::thread thread_;
};

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything received

  // Value of the first header of that name, in any letter case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Sends `request` as it is on a new connection and reads until the server closes it, or until
// one response (by Content-Length) is complete when `one_response` is set.
RawResponse raw_exchange(int port, std::string_view request, bool one_response = false);
// A GET of `target` with "Connection: close".
RawResponse raw_get(int port, std::string_view target, std::string_view method = "GET");

// A new connection to 127.0.0.1:port; not valid when it could not be made. A receive buffer
// size, when given, is set before connecting, so that the window offered is that small.
base::UniqueFd connect_loopback(int port, int receive_buffer = 0);

// A block of `count` consecutive loopback ports that are free now.
int free_port_block(int count);

// A socket bound (not listening) or listening on 127.0.0.1:port, closed when it goes.
class HeldPort {
 public:
  HeldPort(int port, bool listen);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_ = -1;
};

// Fake desktop tools: while it lives, PATH holds only its folder, so no real window tool or
// browser is ever started. Every fake records its arguments, one call a line, in NAME.calls.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Adds an executable shell script NAME that records its call and then runs `body`.
  void add(const std::string& name, const std::string& body);
  std::vector<std::string> calls(const std::string& name) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

// Changes the working directory for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir);
  ~WorkingDirectory();

 private:
  std::filesystem::path saved_;
};

// Settings for fast tests: short pauses and waits, ports from a free block, lines to `log`.
host_and_show::PreviewSettings quick_settings(const LineLog& log, int first_port = 0,
                                              int port_count = 10);

// Number of threads of this process.
int thread_count();

}  // namespace korimbel::testing
