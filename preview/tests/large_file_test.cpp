// Large files leave from the file itself: their bytes arrive intact, and a server process
// with several slow readers of a large file stays small.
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

TEST(LargeFileTest, SlowReadersOfALargeFileDoNotGrowTheServer) {
  constexpr long kFileBytes = 96L * 1024 * 1024;
  constexpr int kReaders = 6;
  TempDir tmp;
  tmp.write("site/index.html", "home");
  // Sparse: no disk space is used, and reading it gives zeros.
  tmp.write("site/film.bin", "");
  ASSERT_EQ(::truncate((tmp.path() / "site" / "film.bin").c_str(), kFileBytes), 0);

  LineLog log;
  // The server is bound here and serves in a child process, whose memory is measured alone.
  host_and_show::PreviewServer server((tmp.path() / "site").string(), 0, quick_settings(log));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    server.serve();
    ::_exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ASSERT_EQ(raw_get(server.port(), "/index.html").body, "home");
  const long rss_before = status_kilobytes(child, "VmRSS");

  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    readers.push_back(fd);
    const std::string request = "GET /film.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  // Every reader takes its first megabyte and then stops reading for a while: all responses
  // are under way at once.
  for (const int fd : readers) {
    std::size_t received = 0;
    char buffer[16384];
    while (received < 1024 * 1024) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      received += static_cast<std::size_t>(n);
    }
  }
  const long peak = status_kilobytes(child, "VmHWM");
  for (const int fd : readers) ::close(fd);
  std::cout << "  server RSS before " << rss_before / 1024 << " MB, peak with " << kReaders
            << " readers of " << kFileBytes / (1024 * 1024) << " MB: " << peak / 1024 << " MB\n";
  ASSERT_GT(rss_before, 0);
  // Reading the file whole for each reader would take kReaders * 96 MB.
  EXPECT_LT(peak - rss_before, 32L * 1024) << "kB";
}

}  // namespace
}  // namespace korimbel::testing
