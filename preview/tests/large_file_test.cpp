// Large files leave from the file itself: their bytes arrive intact, and a server process
// with several slow readers of a large file stays small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

// A kilobyte field of /proc/PID/status, such as VmRSS or VmHWM.
long status_kilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(LargeFileTest, LargeFilesArriveByteForByte) {
  TempDir tmp;
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  tmp.write("site/video.mp4", big);
  LineLog log;
  const RunningServer server((tmp.path() / "site").string(), quick_settings(log));
  httplib::Client client("127.0.0.1", server.port());
  for (int round = 0; round < 2; ++round) {  // the second on the kept-alive connection
    const auto res = client.Get("/video.mp4");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(res->body == big) << "round " << round;
  }
  const auto head = client.Head("/video.mp4");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(log.lines().empty());
}

struct Memory {
  long before_kb = 0;  // resident before the readers came
  long peak_kb = 0;    // the peak while all of them were served at once
};

// Serves `site` in a child process, whose memory is measured alone, to `readers` clients of
// `target` that each take its first megabyte and then stop reading for a while, so that all
// responses are under way at once.
Memory serve_slow_readers(const std::string& site, const std::string& target, int readers,
                          host_and_show::PreviewSettings settings) {
  Memory memory;
  // The server is made in the child, after the fork: a server with live reload runs a watcher
  // thread, and a fork while that thread holds a lock would leave the child waiting on it.
  int port_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return memory;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return memory;
  }
  if (child == 0) {
    ::close(port_pipe[0]);
    try {
      host_and_show::PreviewServer server(site, 0, std::move(settings));
      const int port = server.port();
      if (::write(port_pipe[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        ::_exit(1);
      }
      server.serve();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  int port = 0;
  const bool got_port = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
  ::close(port_pipe[0]);
  if (!got_port) {
    ADD_FAILURE() << "the server did not start";
    return memory;
  }
  EXPECT_EQ(raw_get(port, "/index.html").status, 200);
  memory.before_kb = status_kilobytes(child, "VmRSS");

  std::vector<base::UniqueFd> fds;
  for (int i = 0; i < readers; ++i) {
    auto fd = connect_loopback(port, 64 * 1024);
    EXPECT_TRUE(fd);
    // A server that stops sending fails the test rather than holding it.
    const timeval patience{120, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    fds.push_back(std::move(fd));
  }
  for (const auto& fd : fds) {
    std::size_t received = 0;
    char buffer[16384];
    while (received < 1024 * 1024) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        ADD_FAILURE() << "a reader was cut off";
        break;
      }
      received += static_cast<std::size_t>(n);
    }
  }
  memory.peak_kb = status_kilobytes(child, "VmHWM");
  return memory;
}

TEST(LargeFileTest, SlowReadersOfALargeFileDoNotGrowTheServer) {
  constexpr long kFileBytes = 96L * 1024 * 1024;
  constexpr int kReaders = 6;
  TempDir tmp;
  tmp.write("site/index.html", "home");
  // Sparse: no disk space is used, and reading it gives zeros.
  tmp.write("site/film.bin", "");
  ASSERT_EQ(::truncate((tmp.path() / "site" / "film.bin").c_str(), kFileBytes), 0);

  LineLog log;
  const Memory memory = serve_slow_readers((tmp.path() / "site").string(), "/film.bin", kReaders,
                                           quick_settings(log));
  std::cout << "  server RSS before " << memory.before_kb / 1024 << " MB, peak with " << kReaders
            << " readers of " << kFileBytes / (1024 * 1024) << " MB: " << memory.peak_kb / 1024
            << " MB\n";
  ASSERT_GT(memory.before_kb, 0);
  // Reading the file whole for each reader would take kReaders * 96 MB.
  EXPECT_LT(memory.peak_kb - memory.before_kb, 32L * 1024) << "kB";
}

// With live reload the script goes into the page between two parts sent from its file: the
// page is never read whole, wherever its "</body>" is, or when it has none.
TEST(LargeFileTest, SlowReadersOfALargeLivePageDoNotGrowTheServer) {
  constexpr long kPageBytes = 96L * 1024 * 1024;
  constexpr int kReaders = 6;
  TempDir tmp;
  tmp.write("site/index.html", "home");
  const auto sparse_page = [&](const std::string& name, const std::string& tail) {
    // Zeros, then `tail` at the end.
    const auto path = tmp.write("site/" + name, "");
    EXPECT_EQ(::truncate(path.c_str(), kPageBytes - static_cast<long>(tail.size())), 0);
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  };
  sparse_page("ends.html", "</body></html>\n");
  sparse_page("bare.html", "<p>no body end</p>\n");

  for (const char* target : {"/ends.html", "/bare.html"}) {
    SCOPED_TRACE(target);
    LineLog log;
    auto settings = quick_settings(log);
    settings.live_reload = true;
    const Memory memory =
        serve_slow_readers((tmp.path() / "site").string(), target, kReaders, settings);
    std::cout << "  live: server RSS before " << memory.before_kb / 1024 << " MB, peak with "
              << kReaders << " readers of " << target << " (" << kPageBytes / (1024 * 1024)
              << " MB): " << memory.peak_kb / 1024 << " MB\n";
    ASSERT_GT(memory.before_kb, 0);
    EXPECT_LT(memory.peak_kb - memory.before_kb, 32L * 1024) << "kB";
  }

  // The page arrives whole with the script in its place. One of a few megabytes, far past any
  // buffer of the server's, is read whole here: a slow build must still take it in time.
  constexpr long kWholeBytes = 8L * 1024 * 1024;
  const auto whole = tmp.write("site/whole.html", "");
  ASSERT_EQ(::truncate(whole.c_str(), kWholeBytes - 15), 0);
  std::ofstream(whole, std::ios::binary | std::ios::app) << "</body></html>\n";
  LineLog log;
  auto settings = quick_settings(log);
  settings.live_reload = true;
  const RunningServer server((tmp.path() / "site").string(), settings);
  const auto page = raw_get(server.port(), "/whole.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_GT(page.body.size(), static_cast<std::size_t>(kWholeBytes));
  constexpr auto kScriptAt = static_cast<std::size_t>(kWholeBytes) - 15;
  EXPECT_EQ(page.body.find('<'), kScriptAt);
  EXPECT_EQ(page.body.compare(kScriptAt, 8, "<script>"), 0);
  EXPECT_TRUE(page.body.ends_with("</script></body></html>\n"));
}

}  // namespace
}  // namespace korimbel::testing
