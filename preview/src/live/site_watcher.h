// SiteWatcher: watches a served folder and everything below it with inotify, and reports each
// burst of changes once, after it has settled.
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host_and_show/settings.h"
#include "korimbel/base/unique_fd.h"

namespace host_and_show::detail {

struct SiteChange {
  // Nothing but stylesheets changed, so pages can swap them in place.
  bool stylesheets_only = false;
  // The changed stylesheets as URL paths ("/css/site.css"), when stylesheets_only.
  std::vector<std::string> stylesheets;
};

class SiteWatcher {
 public:
  using Listener = std::function<void(const SiteChange&)>;

  // Starts watching `directory`, and its parent for the folder being replaced. A folder that
  // does not exist yet is waited for. `listener` runs on the watcher's thread `quiet` after the
  // last change of a burst, or `longest` after its first change when changes go on; `warn`
  // gets a line for a folder that cannot be watched. Throws std::system_error when the served
  // folder itself cannot be watched (for example at the inotify limit).
  SiteWatcher(const std::string& directory, std::chrono::milliseconds quiet,
              std::chrono::milliseconds longest, Listener listener, LineSink warn);
  ~SiteWatcher();
  SiteWatcher(const SiteWatcher&) = delete;
  SiteWatcher& operator=(const SiteWatcher&) = delete;

 private:
  struct Burst;
  void run();
  // Watches `rel` (relative to the root, "" for the root) and every folder below it. Returns
  // false when a folder could not be watched for a reason other than having gone meanwhile.
  // A folder that cannot be watched is told with a warning and passed over; at the system's
  // limit of watches, those made stay, and one line tells the limit (once) and one names the
  // folders left out. With `throw_on_failure`, a root that cannot be watched throws.
  bool watch_tree(const std::string& rel, bool throw_on_failure);
  static std::string limit_hint(int error);
  void report_unwatched(const std::vector<std::string>& folders);
  void unwatch_all();
  // Adds one event to the burst; false when it changes nothing served.
  bool take(const inotify_event& event, Burst& burst);

  std::string root_;
  std::string root_name_;
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds longest_;
  Listener listener_;
  LineSink warn_;
  korimbel::base::UniqueFd inotify_;
  korimbel::base::UniqueFd wake_;
  bool limit_told_ = false;
  int parent_wd_ = -1;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> relative folder
  std::thread thread_;
};

}  // namespace host_and_show::detail
