// Live reload of a served folder: the folder is watched, pages get a small script that listens
// on an event stream, and each settled burst of changes reloads them (or, when only stylesheets
// changed, swaps those in place).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_and_show/handlers.h"
#include "host_and_show/settings.h"
#include "korimbel/base/unique_fd.h"
#include "live/event_streams.h"
#include "live/site_watcher.h"

namespace host_and_show::detail {

// The request target of the event stream. "%00" decodes to a NUL byte, which no file name can
// hold, so no file of a site is ever hidden behind it.
inline constexpr std::string_view kLiveEventPath = "/%00korimbel-live";
// Appended to it, the script of the worker that keeps one stream for all pages of the site.
inline constexpr std::string_view kWorkerSuffix = "-worker";

// The script added to pages, with its <script> element.
std::string_view live_script();

// Where the script goes in a page: before the last "</body" in any letter case, else at its
// end. For a page sent from its file, only its tail is read, backwards in steps of 64 KiB, so
// memory stays the same whatever the page's size. nullopt when the file cannot be read.
std::size_t script_place(std::string_view page);
std::optional<std::uint64_t> script_place_in_file(int fd, std::uint64_t offset,
                                                  std::uint64_t length);

// Adds live_script() to a reply that carries an HTML page, at its script_place(), and counts
// it in Content-Length. A HEAD reply gets the Content-Length of what GET would send. Other
// replies, partial ones and pages that cannot be read are left as they are. Neither the body
// nor the file is copied: returns the offset in the body (its part in memory, then its part
// from the file) before which the script is to be sent, or nullopt when none is (nothing
// added, or a HEAD reply).
std::optional<std::uint64_t> add_live_script(std::string_view method, Reply& reply);

class LiveReload {
 public:
  // Starts watching `directory`. Throws std::system_error when the watch cannot be set up.
  LiveReload(const std::string& directory, const PreviewSettings& settings);

  // What a request target asks for (any query is ignored).
  enum class Target { none, stream, worker };
  static Target target_of(std::string_view target);
  // The answer to a GET or HEAD of the worker's script, or to a HEAD of the stream.
  static Reply answer(std::string_view method, Target target);
  // Takes over a connection that asked for the event stream.
  void adopt(korimbel::base::UniqueFd socket) { streams_.adopt(std::move(socket)); }

 private:
  EventStreams streams_;
  SiteWatcher watcher_;  // after streams_, so that it stops first
};

// A LiveReload for the server, or none (after a warning line) when the folder cannot be watched.
std::unique_ptr<LiveReload> start_live_reload(const std::string& directory,
                                              const PreviewSettings& settings);

}  // namespace host_and_show::detail
