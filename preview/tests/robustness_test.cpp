// Bad input never takes the server down: after each, the next good request is answered, and
// once the bad connections are gone the connection threads are gone too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;

// Sends malformed or oversized requests one at a time, then a burst of 500 connections dropped
// together, and requests a good page after each to show that serving goes on. The thread count is
// sampled once the server is up, and settles_to polls every 20 ms until the count is back near
// that baseline. It gives up after 30 s, so leftover threads fail the test instead of hanging it.
bool settles_to(int threads) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (thread_count() <= threads) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RobustnessTest, BadInputLeavesTheServerServing) {
  TempDir tmp;
  tmp.write("site/index.html", "home");
  // Declared before the server, so it is destroyed after it.
  LineLog log;
  const RunningServer server((tmp.path() / "site").string(), quick_settings(log));
  const int port = server.port();
  const int threads_before = thread_count();

  // Each line is 11 + 90 + 2 = 103 bytes, so the loop stops after 995 lines, at 102,485 bytes.
  std::string header_block;
  while (header_block.size() < 100 * 1024)
    header_block += "X-Padding: " + std::string(90, 'p') + "\r\n";
  const std::string long_target = "/" + std::string(10 * 1024, 'a');
  // The NUL case passes its length, 21, because a plain C string would end at the NUL.
  const std::pair<const char*, std::string> inputs[] = {
      {"garbage request line", "\x01\x02 garbage \xff\r\n\r\n"},
      {"request line without target", "GET\r\n\r\n"},
      {"unknown protocol", "GET / SPDY/9\r\n\r\n"},
      {"100 KB header block", "GET / HTTP/1.1\r\n" + header_block + "\r\n"},
      {"invalid percent-escapes", "GET /%zz%4%%/%e2%28%a1 HTTP/1.1\r\n\r\n"},
      {"NUL byte in the request line", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21)},
      {"escaped NUL byte", "GET /index.html%00.png HTTP/1.1\r\n\r\n"},
      {"10 KB target", "GET " + long_target + " HTTP/1.1\r\n\r\n"},
      {"endless head cut off", "GET / HTTP/1.1\r\nX: " + std::string(200 * 1024, 'x')},
  };
  for (const auto& [name, bytes] : inputs) {
    const auto bad = raw_exchange(port, bytes);
    std::cout << "  " << name << ": " << (bad.status ? std::to_string(bad.status) : "closed")
              << "\n";
    // An error status and a close without an answer both pass.
    EXPECT_NE(bad.status, 200) << name;
    EXPECT_EQ(raw_get(port, "/index.html").body, "home") << "after " << name;
  }

  // 500 connections opened at once and dropped, half of them with a request started.
  std::vector<base::UniqueFd> sockets;
  for (int i = 0; i < 500; ++i) {
    auto fd = connect_loopback(port);
    ASSERT_TRUE(fd) << "connection " << i;
    // Odd i only, so 250 heads stay unfinished. MSG_NOSIGNAL keeps a connection already closed by
    // the server from killing the test with SIGPIPE.
    if (i % 2) ::send(fd.get(), "GET /ind", 8, MSG_NOSIGNAL);
    sockets.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(200ms);
  // Only printed, never checked.
  const int threads_peak = thread_count();
  sockets.clear();

  EXPECT_EQ(raw_get(port, "/index.html").body, "home");
  // Threads end some time after their sockets close, hence the wait; up to two more than the
  // baseline are tolerated.
  EXPECT_TRUE(settles_to(threads_before + 2));
  const int threads_after = thread_count();
  std::cout << "  threads: before " << threads_before << ", with 500 open connections "
            << threads_peak << ", after " << threads_after << "\n";
  EXPECT_EQ(raw_get(port, "/index.html").body, "home");
}

}  // namespace
}  // namespace korimbel::testing
