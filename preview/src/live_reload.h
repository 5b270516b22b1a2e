// Live reload of a served folder: the folder is watched, pages get a small script that listens
// on an event stream, and each settled burst of changes reloads them (or, when only stylesheets
// changed, swaps those in place).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "event_streams.h"
#include "host_and_show/handlers.h"
#include "host_and_show/settings.h"
#include "site_watcher.h"
#include "unique_fd.h"

namespace host_and_show::detail {

// The request target of the event stream. "%00" decodes to a NUL byte, which no file name can
// hold, so no file of a site is ever hidden behind it.
inline constexpr std::string_view kLiveEventPath = "/%00korimbel-live";

// The script added to pages, with its <script> element.
const std::string& live_script();

// Adds live_script() to a reply that carries an HTML page: before the last "</body>" (in any
// letter case), or at the end when there is none, and counts it in Content-Length. A HEAD reply
// gets the Content-Length of what GET would send; a page to be sent from its file is read into
// the body. Other replies, partial ones and pages that cannot be read whole are left as they
// are. Returns whether the script was added.
bool add_live_script(std::string_view method, Reply& reply);

class LiveReload {
 public:
  // Starts watching `directory`. Throws std::system_error when the watch cannot be set up.
  LiveReload(const std::string& directory, const PreviewSettings& settings);

  // Whether a request target asks for the event stream (any query is ignored).
  static bool is_event_target(std::string_view target);
  // Takes over a connection that asked for the event stream.
  void adopt(UniqueFd socket) { streams_.adopt(std::move(socket)); }

 private:
  EventStreams streams_;
  SiteWatcher watcher_;  // after streams_, so that it stops first
};

// A LiveReload for the server, or none (after a warning line) when the folder cannot be watched.
std::unique_ptr<LiveReload> start_live_reload(const std::string& directory,
                                              const PreviewSettings& settings);

}  // namespace host_and_show::detail
