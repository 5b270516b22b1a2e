#include "live/site_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "paths.h"

namespace host_and_show::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// In the parent only the served folder coming (back) into being matters.
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Editor swap files, backups and other hidden files are no part of a page.
bool ignored_name(std::string_view name) {
  return name.empty() || name.front() == '.' || name.back() == '~';
}

bool is_stylesheet(std::string_view name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".css";
}

std::vector<std::string> subfolders(const std::string& folder) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::vector<std::string> names;
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder_entry = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      // Links are not followed: a link back up the tree would never end.
      folder_entry = ::lstat(join_path(folder, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (folder_entry) names.push_back(name);
  }
  return names;
}

}  // namespace

struct SiteWatcher::Burst {
  bool pages = false;  // something other than a stylesheet changed
  std::set<std::string> stylesheets;
  bool any() const { return pages || !stylesheets.empty(); }
};

SiteWatcher::SiteWatcher(const std::string& directory, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds longest, Listener listener, LineSink warn)
    : root_(absolute_normal(directory)),
      quiet_(quiet),
      longest_(longest),
      listener_(std::move(listener)),
      warn_(std::move(warn)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!inotify_.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot start watching files");
  }
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "cannot make event");
  const std::filesystem::path root(root_);
  root_name_ = root.filename().string();
  if (root.has_parent_path() && root.parent_path() != root) {
    const std::string parent = root.parent_path().string();
    parent_wd_ = ::inotify_add_watch(inotify_.get(), parent.c_str(), kParentEvents);
    if (parent_wd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot watch " + parent);
    }
  }
  watch_tree("", true);
  thread_ = std::thread([this] { run(); });
}

SiteWatcher::~SiteWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

bool SiteWatcher::watch_tree(const std::string& rel, bool throw_on_failure) {
  bool complete = true;
  std::vector<std::string> pending{rel};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::string full = folder.empty() ? root_ : join_path(root_, folder);
    const int wd = ::inotify_add_watch(inotify_.get(), full.c_str(), kFolderEvents);
    if (wd < 0) {
      // Gone again, or not there yet: its parent's events tell when it comes.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      const std::error_code error(errno, std::generic_category());
      if (throw_on_failure) throw std::system_error(error, "cannot watch " + full);
      if (warn_) warn_("⚠ Live reload: cannot watch " + full + ": " + error.message());
      complete = false;
      continue;
    }
    // A folder moved within the tree keeps its descriptor; the walk gives it its new place.
    folders_[wd] = folder;
    if (folder.empty()) root_wd_ = wd;
    for (const auto& name : subfolders(full)) {
      pending.push_back(folder.empty() ? name : folder + "/" + name);
    }
  }
  return complete;
}

void SiteWatcher::unwatch_all() {
  for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(inotify_.get(), wd);
  folders_.clear();
  root_wd_ = -1;
}

bool SiteWatcher::take(const inotify_event& event, Burst& burst) {
  const std::string name = event.len ? std::string(event.name) : std::string();
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost, folders created meanwhile among them.
    watch_tree("", false);
    burst.pages = true;
    return true;
  }
  if (event.wd == parent_wd_) {
    if (name != root_name_ || !(event.mask & IN_ISDIR)) return false;
    // The served folder was (re)created or moved into place: watch the new one.
    unwatch_all();
    watch_tree("", false);
    burst.pages = true;
    return true;
  }
  const auto found = folders_.find(event.wd);
  if (found == folders_.end()) return false;  // a folder no longer watched
  const std::string folder = found->second;
  if (event.mask & IN_IGNORED) {
    folders_.erase(found);
    if (event.wd == root_wd_) root_wd_ = -1;
    return false;
  }
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // Folders below the root are reported by their parent's events.
    if (event.wd != root_wd_) return false;
    // The served folder went; what moved away with it is no longer served.
    if (event.mask & IN_MOVE_SELF) unwatch_all();
    burst.pages = true;
    return true;
  }
  const std::string rel = folder.empty() ? name : folder + "/" + name;
  if (event.mask & IN_ISDIR) {
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      watch_tree(rel, false);
    } else if (!(event.mask & (IN_DELETE | IN_MOVED_FROM))) {
      return false;  // a folder's own times or rights
    }
    burst.pages = true;
    return true;
  }
  if (ignored_name(name)) return false;
  if (is_stylesheet(name)) {
    burst.stylesheets.insert("/" + rel);
  } else {
    burst.pages = true;
  }
  return true;
}

void SiteWatcher::run() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  Burst burst;
  Clock::time_point began{};  // the first change of the burst
  Clock::time_point due{};
  for (;;) {
    int timeout = -1;
    if (burst.any()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      const bool going_on = burst.any();
      bool counted = false;
      for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          if (take(*event, burst)) counted = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      // Every change of a burst puts the notice off until the folder has been quiet, but not
      // past the longest settle time after the burst's first change.
      if (counted) {
        const auto now = Clock::now();
        if (!going_on) began = now;
        due = std::min(now + quiet_, began + longest_);
      }
    }
    if (burst.any() && Clock::now() >= due) {
      SiteChange change;
      change.stylesheets_only = !burst.pages;
      if (change.stylesheets_only) {
        change.stylesheets.assign(burst.stylesheets.begin(), burst.stylesheets.end());
      }
      burst = Burst{};
      if (listener_) listener_(change);
    }
  }
}

}  // namespace host_and_show::detail
