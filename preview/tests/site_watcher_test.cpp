// The folder watch at the system's limit of inotify watches, lowered in a user namespace of a
// child process: the watches made stay and still report changes, one line names the limit and
// how to raise it, and one names the folders left out.
#include "live/site_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace host_and_show::detail {
namespace {

using namespace std::chrono_literals;

constexpr int kSkip = 77;

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Runs in the child: a user namespace of its own whose limit of watches is `limit`, then a
// watcher of `site`. Writes its lines, then "changes N", to `out`.
[[noreturn]] void watch_at_a_limit(const std::string& site, int limit, int out) {
  const auto say = [out](const std::string& text) {
    [[maybe_unused]] const auto ignored = ::write(out, text.data(), text.size());
  };
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    say(std::string("no user namespace: ") + std::strerror(errno));
    ::_exit(kSkip);
  }
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
      !write_file("/proc/sys/user/max_inotify_watches", std::to_string(limit))) {
    say(std::string("cannot lower the watch limit in a user namespace: ") + std::strerror(errno));
    ::_exit(kSkip);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  {
    SiteWatcher watcher(
        site, 50ms, 1000ms, [&](const SiteChange&) { ++changes; },
        [&](std::string_view line) {
          const std::lock_guard lock(mutex);
          lines.emplace_back(line);
        });
    // The served folder itself is watched: a change in it is told.
    std::ofstream(site + "/index.html") << "changed";
    for (int i = 0; i < 2000 && changes == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  std::string report;
  for (const auto& line : lines) report += line + "\n";
  say(report + "changes " + std::to_string(changes.load()) + "\n");
  ::_exit(0);
}

TEST(SiteWatcherTest, PastTheWatchLimitTheWatchesMadeStayAndTheRestAreNamed) {
  korimbel::testing::TempDir tmp;
  tmp.write("site/index.html", "home");
  constexpr int kFolders = 14;
  for (int i = 0; i < kFolders; ++i) tmp.write("site/d" + std::to_string(10 + i) + "/a.html", "a");
  // The parent, the served folder and two more.
  constexpr int kLimit = 4;

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    watch_at_a_limit((tmp.path() / "site").string(), kLimit, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << said;
  ASSERT_EQ(WEXITSTATUS(status), 0) << said;

  std::vector<std::string> lines;
  std::istringstream stream(said);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("changes ") && lines.back() != "changes 0") << said;
  lines.pop_back();
  ASSERT_EQ(lines.size(), 2u) << said;
  EXPECT_TRUE(
      lines[0].starts_with("⚠ Live reload: the system's limit of watched folders is "
                           "reached (fs.inotify.max_user_watches"))
      << lines[0];
  EXPECT_NE(lines[0].find("sudo sysctl fs.inotify.max_user_watches="), std::string::npos);
  const std::string left_out = std::to_string(kFolders - (kLimit - 2));
  EXPECT_TRUE(lines[1].starts_with("⚠ Live reload: " + left_out +
                                   " folders are not watched, changes there reload nothing: d"))
      << lines[1];
  EXPECT_NE(lines[1].find(" and " + std::to_string(kFolders - (kLimit - 2) - 10) + " more"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace host_and_show::detail
