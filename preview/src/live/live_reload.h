// Live reload of a served folder: the folder is watched, pages get a small script that listens
// on an event stream, and each settled burst of changes reloads them (or, when only stylesheets
// changed, swaps those in place).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host_and_show/handlers.h"
#include "host_and_show/settings.h"
#include "live/event_streams.h"
#include "live/site_watcher.h"
#include "unique_fd.h"

namespace host_and_show::detail {

// The request target of the event stream. "%00" decodes to a NUL byte, which no file name can
// hold, so no file of a site is ever hidden behind it.
inline constexpr std::string_view kLiveEventPath = "/%00korimbel-live";
// Appended to it, the script of the worker that keeps one stream for all pages of the site.
inline constexpr std::string_view kWorkerSuffix = "-worker";

// The script added to pages, with its <script> element.
std::string_view live_script();

// Where the script goes in pages served again and again: by ETag, each with the page it was
// found in, so a page that changed under the same tag is looked at anew. Bounded by the bytes
// of the pages it keeps; the least recently used go first. Safe from any thread.
class ScriptPlaces {
 public:
  explicit ScriptPlaces(std::size_t budget_bytes = 8 * 1024 * 1024) : budget_(budget_bytes) {}

  // The offset in `page` before which the script goes.
  std::size_t find(const std::string& tag, const std::string& page);

 private:
  struct Entry {
    std::string page;
    std::size_t at;
  };
  using Order = std::list<std::pair<std::string, std::shared_ptr<const Entry>>>;

  std::size_t budget_;
  std::mutex mutex_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Order::iterator> index_;
  std::size_t bytes_ = 0;
};

// Adds live_script() to a reply that carries an HTML page: before the last "</body>" (in any
// letter case), or at the end when there is none, and counts it in Content-Length. A HEAD reply
// gets the Content-Length of what GET would send; a page to be sent from its file is read into
// the body. Other replies, partial ones and pages that cannot be read whole are left as they
// are. The body itself is not copied: returns the offset in it where the script is to be sent,
// or nullopt when none is (nothing added, or a HEAD reply).
std::optional<std::size_t> add_live_script(std::string_view method, Reply& reply,
                                           ScriptPlaces& places);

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
  void adopt(UniqueFd socket) { streams_.adopt(std::move(socket)); }
  ScriptPlaces& script_places() { return places_; }

 private:
  ScriptPlaces places_;
  EventStreams streams_;
  SiteWatcher watcher_;  // after streams_, so that it stops first
};

// A LiveReload for the server, or none (after a warning line) when the folder cannot be watched.
std::unique_ptr<LiveReload> start_live_reload(const std::string& directory,
                                              const PreviewSettings& settings);

}  // namespace host_and_show::detail
