// The preview server: port choice, the server with its start report, and the readiness wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "host_and_show/export.h"
#include "host_and_show/handlers.h"
#include "host_and_show/settings.h"

namespace host_and_show {

// Makes the handler of one connection.
using HandlerFactory = std::function<std::unique_ptr<StaticFileHandler>()>;

// An HTTP server for one folder on settings.host. Each accepted connection is served by a
// handler of its own on a thread of its own.
class HOST_AND_SHOW_API PreviewServer {
 public:
  // Binds and listens at once (address reuse on); port 0 takes any free port. With
  // settings.lan it listens on the LAN address at the same port too. Throws std::system_error
  // when an address cannot be bound. Without a factory, connections get a
  // RobustHTTPHandler for `directory`.
  PreviewServer(std::string directory, int port, PreviewSettings settings,
                HandlerFactory factory = nullptr);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  int port() const { return port_; }
  // With settings.lan: the LAN address served at the same port and the key its requests must
  // carry; both empty when no LAN address was found.
  const std::string& lan_address() const { return lan_address_; }
  const std::string& lan_key() const { return lan_key_; }
  const std::string& directory() const { return directory_; }
  // Whether pages reload when the folder changes: asked for in the settings and the folder
  // could be watched.
  bool live_reload_on() const;

  // Accepts connections until stop(); waits for the open connections before it returns. Throws
  // std::system_error when accepting fails for good.
  void serve();
  // Safe from any thread, also before serve().
  void stop();

 private:
  struct Listener;
  std::string directory_;
  PreviewSettings settings_;
  HandlerFactory factory_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::string lan_address_;
  std::string lan_key_;
  std::atomic<bool> stopping_{false};
};

// The first port from settings.first_port to settings.last_port that can be bound on
// settings.host, or first_port when none can. With live reload the probe binds with address
// reuse, as the server does, so a port held only by closed connections counts as free. Throws
// std::system_error when no probe socket can be created.
HOST_AND_SHOW_API int find_free_port(const PreviewSettings& settings = {});

// Body of the server thread: builds the server, reports its start and serves for as long as the
// process lives. Returns only when the server could not start or stopped with an error, which it
// reports itself.
HOST_AND_SHOW_API void run_server(const std::string& export_dir, int port,
                                  const PreviewSettings& settings = {});

// Starts run_server on a thread of its own that lives as long as the process.
HOST_AND_SHOW_API void start_server_thread(const std::string& export_dir, int port,
                                           const PreviewSettings& settings);

// Pauses, then checks until a connection to the port succeeds, reporting the outcome.
HOST_AND_SHOW_API void wait_for_server(int port, const PreviewSettings& settings = {});

}  // namespace host_and_show
