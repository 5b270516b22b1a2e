// The HTTP layer of the preview server: httplib reads each request and writes each response,
// a preview handler decides what the response is.
#pragma once

#include <httplib.h>

#include <atomic>

#include "host_and_show/handlers.h"
#include "host_and_show/settings.h"
#include "unique_fd.h"

namespace host_and_show::detail {

// One per server, shared by its connection threads: it holds only the hooks and the settings,
// which do not change once serving has begun.
class RequestProcessor : private httplib::Server {
 public:
  explicit RequestProcessor(const PreviewSettings& settings);

  // Serves the requests of one accepted connection, one after the other, until the client
  // closes it, an error response ends it, it stays idle for the keep-alive time or `stopping`
  // is set. Closes the socket.
  void serve_connection(UniqueFd socket, StaticFileHandler& handler,
                        const std::atomic<bool>& stopping);

 private:
  PreviewSettings settings_;
};

}  // namespace host_and_show::detail
