// What the preview server accepts and how it keeps answering the browser under load: the Host
// check, the limits of a request head, its deadline and the cap on open connections. Over real
// sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;

// A client socket, closed when it goes.
class Client {
 public:
  explicit Client(int port) : fd_(connect_loopback(port).release()) {
    if (fd_ < 0) throw std::runtime_error("cannot connect");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads one response whose body has `body_bytes` bytes; false if the connection ends first.
  bool read_response(std::size_t body_bytes) const {
    std::string raw;
    char buffer[4096];
    for (;;) {
      const auto end = raw.find("\r\n\r\n");
      if (end != std::string::npos && raw.size() >= end + 4 + body_bytes) return true;
      if (!readable(10s)) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whether the server has closed the connection, waiting up to `wait` for it.
  bool closed_by_server(std::chrono::milliseconds wait) const {
    if (!readable(wait)) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
  }

 private:
  bool readable(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  int fd_;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  ServerLimitsTest() {
    tmp.write("site/index.html", "home");
    site = (tmp.path() / "site").string();
  }

  TempDir tmp;
  std::string site;
  LineLog log;
};

const std::string kGetIndex = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(ServerLimitsTest, OnlyLoopbackHostNamesAreAnswered) {
  const RunningServer server(site, quick_settings(log));
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, int> cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"", 200},  // an HTTP/1.0 client sends none
      {"Host: attacker.example:" + port + "\r\n", 403},
      {"Host: attacker.example\r\n", 403},
      {"Host: 127.0.0.1.attacker.example\r\n", 403},
      {"Host: localhost:80x\r\n", 403},
      {"Host: 192.168.1.20:" + port + "\r\n", 403},
      {"Host: \r\n", 403},
      {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", 403},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    for (const char* method : {"GET", "HEAD"}) {
      const auto res =
          raw_exchange(server.port(), std::string(method) + " /index.html HTTP/1.1\r\n" + host +
                                          "Connection: close\r\n\r\n");
      EXPECT_EQ(res.status, status) << method;
      if (status == 403) {
        EXPECT_EQ(res.header("Connection"), "close");
        EXPECT_EQ(res.body.find("home"), std::string::npos);
        if (std::string_view(method) == "GET") {
          EXPECT_NE(res.body.find("<h1>403 Host not allowed</h1>"), std::string::npos) << res.body;
        }
      } else if (std::string_view(method) == "GET") {
        EXPECT_EQ(res.body, "home");
      }
    }
  }
  EXPECT_EQ(log.starting_with("[HTTP] code 403, message Host not allowed").size(), 14u);
}

TEST_F(ServerLimitsTest, MethodsAndLongLinesGetThePeerSuitesAnswers) {
  const RunningServer server(site, quick_settings(log));
  const auto request_line_of = [](std::size_t bytes) {
    // "GET /aaa... HTTP/1.1\r\n" of exactly `bytes` bytes.
    return "GET /" + std::string(bytes - 16, 'a') + " HTTP/1.1\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"unknown method", "FOO /index.html HTTP/1.1\r\n\r\n", 501},
      {"bogus method", "XYZBOGUS /index.html HTTP/1.1\r\n\r\n", 501},
      {"lower-case get", "get /index.html HTTP/1.1\r\n\r\n", 501},
      {"request line of 65,536 bytes", request_line_of(65536) + "\r\n", 404},
      {"request line of 65,537 bytes", request_line_of(65537) + "\r\n", 414},
      {"request line of 200,000 bytes", request_line_of(200000) + "\r\n", 414},
      {"header line of 60,000 bytes",
       "GET /index.html HTTP/1.1\r\nCookie: " + std::string(60000 - 10, 'c') + "\r\n\r\n", 200},
      {"header lines beyond 64 KiB",
       "GET /index.html HTTP/1.1\r\nA: " + std::string(40000, 'a') +
           "\r\nB: " + std::string(40000, 'b') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const auto res = raw_exchange(server.port(), c.request);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "home");
    }
    if (c.status >= 400) {
      EXPECT_EQ(log.starting_with("[HTTP] code " + std::to_string(c.status)).size(), 1u);
    }
  }
  EXPECT_EQ(raw_get(server.port(), "/index.html").body, "home");
}

// A body whose length could be read two ways must never pass for a request of its own.
TEST_F(ServerLimitsTest, AmbiguousBodyLengthsGet400AndTheConnectionCloses) {
  const RunningServer server(site, quick_settings(log));
  const std::string smuggled = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::pair<const char*, std::string> framings[] = {
      {"differing lengths",
       "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
      {"a list of differing lengths",
       "Content-Length: 0, " + std::to_string(smuggled.size()) + "\r\n"},
      {"length and chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const auto& [name, framing] : framings) {
    SCOPED_TRACE(name);
    log.clear();
    const auto res = raw_exchange(server.port(), "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                     framing + "\r\n" + smuggled);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.header("Connection"), "close");
    // One answer only: the body was not read as a second request.
    EXPECT_EQ(res.raw.find("HTTP/1.1", 1), std::string::npos) << res.raw;
    EXPECT_EQ(log.starting_with("[HTTP] code 400").size(), 1u);
  }
}

TEST_F(ServerLimitsTest, ARequestHeadTricklingPastItsDeadlineIsCut) {
  auto settings = quick_settings(log);
  settings.head_timeout = 300ms;
  const RunningServer server(site, settings);

  Client slow(server.port());
  ASSERT_TRUE(slow.send("GET /index.html HTTP/1.1\r\n"));
  bool cut = false;
  // Each header byte comes well within the read time-out; only the head's deadline can end it.
  for (int i = 0; i < 200 && !cut; ++i) {
    cut = !slow.send("X") || slow.closed_by_server(50ms);
    if (i % 5 == 0) {
      EXPECT_EQ(raw_get(server.port(), "/index.html").body, "home");
    }
  }
  EXPECT_TRUE(cut);

  // A kept-alive connection gets a new deadline for each request.
  Client kept(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send(kGetIndex));
    ASSERT_TRUE(kept.read_response(4)) << "request " << i;
  }
}

// Lowers the soft limit of open files of this process while it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ServerLimitsTest, AtTheCapIdleConnectionsMakeRoomFirstThenWaitingHeads) {
  // 80 open files allow 10 connections at once.
  const FileLimit limit(80);
  constexpr int kCap = 10;
  auto settings = quick_settings(log);
  settings.keep_alive_timeout = 60s;
  const auto connect_all = [](int port, int count, std::string_view first_bytes) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      if (!first_bytes.empty()) {
        EXPECT_TRUE(clients.back()->send(first_bytes));
      }
    }
    return clients;
  };
  const std::string get_and_close =
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  {
    const RunningServer server(site, settings);
    const auto waiting = connect_all(server.port(), kCap / 2, "GET /ind");
    // One after the other, so that they turn idle in this order.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kCap / 2; ++i) {
      idle.push_back(std::make_unique<Client>(server.port()));
      ASSERT_TRUE(idle.back()->send(kGetIndex));
      ASSERT_TRUE(idle.back()->read_response(4));
    }

    // Each newcomer is answered; the idle connections go, oldest first, though the waiting
    // heads are older.
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < kCap / 2; ++i) {
      SCOPED_TRACE(i);
      newcomers.push_back(std::make_unique<Client>(server.port()));
      ASSERT_TRUE(newcomers.back()->send(kGetIndex));
      ASSERT_TRUE(newcomers.back()->read_response(4));
      EXPECT_TRUE(idle[i]->closed_by_server(10s));
      if (i + 1 < kCap / 2) {
        EXPECT_FALSE(idle[i + 1]->closed_by_server(0ms));
      }
    }
    for (const auto& client : waiting) EXPECT_FALSE(client->closed_by_server(0ms));
  }
  {
    // With nothing idle, the head that has waited longest goes.
    const RunningServer server(site, settings);
    const auto waiting = connect_all(server.port(), kCap, "GET /ind");
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send(get_and_close));
    ASSERT_TRUE(newcomer.read_response(4));
    EXPECT_TRUE(waiting[0]->closed_by_server(10s));
    for (int i = 1; i < kCap; ++i) EXPECT_FALSE(waiting[i]->closed_by_server(0ms)) << i;
  }
  {
    // Far more connections than the cap, none sending anything: the browser is still answered.
    const RunningServer server(site, settings);
    const auto silent = connect_all(server.port(), 4 * kCap, "");
    EXPECT_EQ(raw_get(server.port(), "/index.html").body, "home");
  }
}

// Readers of a large file that take a trickle of it, each reconnecting when it is cut off, as
// many as the cap and more, on a thread of their own.
class TricklingReaders {
 public:
  TricklingReaders(int port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(open_reader());
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingReaders() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  int cut_off() const { return cut_off_; }

  // Waits (up to a generous guard time) until `count` readers are taking their file.
  bool wait_reading(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reading_ < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return reading_ >= count;
  }

  // Waits (up to a generous guard time) until one was cut off.
  bool wait_cut_off() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (cut_off_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return cut_off_ > 0;
  }

 private:
  int open_reader() const {
    // A small window, so that the bytes under way stay few.
    const int fd = connect_loopback(port_, 4096).release();
    if (fd >= 0) {
      const std::string request = "GET /film.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    return fd;
  }

  // About 10 KB a second each: 1 KB every 100 ms.
  void run() {
    char buffer[1024];
    std::vector<bool> started(fds_.size(), false);
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 && !started[i]) {
          started[i] = true;
          ++reading_;
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++cut_off_;
          if (started[i]) --reading_;
          started[i] = false;
          ::close(fds_[i]);
          fds_[i] = open_reader();
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cut_off_{0};
  std::atomic<int> reading_{0};
  std::thread thread_;
};

// Every place at the cap held by readers that take a trickle of a large file: they are closed
// for newcomers, by their rate or by the answer's deadline, and the browser is served. The
// write time-out is raised so that it cannot be what ends them.
TEST_F(ServerLimitsTest, AtTheCapSlowReadersMakeRoomForTheBrowser) {
  tmp.write("site/film.bin", "");
  ASSERT_EQ(::truncate((tmp.path() / "site" / "film.bin").c_str(), 256L * 1024 * 1024), 0);
  // 80 open files allow 10 connections at once.
  const FileLimit limit(80);
  constexpr int kCap = 10;
  struct Case {
    const char* name;
    std::size_t min_send_rate;
    std::chrono::milliseconds answer_deadline;
    const char* reason;
  };
  const Case cases[] = {
      {"slower than the floor rate", 1024 * 1024, 0ms, "the client read too slowly"},
      {"past the answer's deadline", 0, 2s, "the answer took too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto settings = quick_settings(log);
    settings.write_timeout = 120s;
    settings.min_send_rate = c.min_send_rate;
    settings.send_rate_window = 1s;
    settings.answer_deadline = c.answer_deadline;
    const RunningServer server(site, settings);
    const TricklingReaders readers(server.port(), kCap + 4);
    // Every place is taken by a reader before the browser comes.
    ASSERT_TRUE(readers.wait_reading(kCap));
    for (int i = 0; i < 8; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto res = raw_get(server.port(), "/index.html");
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(res.status, 200) << "request " << i;
      EXPECT_EQ(res.body, "home") << "request " << i;
      std::cout << "  normal request " << i << ": "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
    EXPECT_TRUE(readers.wait_cut_off());
    // Only readers under way were closed, each with the reason.
    const auto cut = log.starting_with("✗ Error in do_GET for /film.bin: closed to make room: " +
                                       std::string(c.reason));
    EXPECT_FALSE(cut.empty()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(cut.size(), log.starting_with("✗ ").size());
  }
}

}  // namespace
}  // namespace korimbel::testing
