// The HTTP layer of the preview server: reads each request head of a connection, lets a
// preview handler decide the response and writes it, small bodies from memory and large ones
// from the file itself.
#pragma once

#include <atomic>
#include <chrono>

#include "host_and_show/handlers.h"
#include "host_and_show/settings.h"
#include "live/live_reload.h"
#include "server/connection_registry.h"
#include "server/lan_access.h"
#include "korimbel/base/unique_fd.h"

namespace host_and_show::detail {

// One per server, shared by its connection threads; it only reads the settings.
class RequestProcessor {
 public:
  // With `live`, pages get the live reload script and its event stream is recognised.
  explicit RequestProcessor(const PreviewSettings& settings, LiveReload* live = nullptr)
      : settings_(settings), live_(live) {}

  // Serves the requests of one accepted connection, one after the other, until the client
  // closes it, an error response ends it, it stays idle for the keep-alive time, a request
  // head overruns its deadline, the registry closes it or `stopping` is set. Reports what the
  // connection does to `registry` under `slot`. Closes nothing: the caller owns the socket.
  // Returns true when the connection asked for the live reload event stream: the caller hands
  // the socket over to it, with nothing sent yet. With `lan`, the connection came in on the LAN
  // address and every request on it, the live reload paths included, passes its key check
  // first.
  bool serve_connection(int socket, StaticFileHandler& handler, ConnectionRegistry& registry,
                        ConnectionRegistry::Handle slot,
                        ConnectionRegistry::Clock::time_point start,
                        const std::atomic<bool>& stopping, const LanAccess* lan = nullptr) const;

 private:
  PreviewSettings settings_;
  LiveReload* live_;
};

}  // namespace host_and_show::detail
