// Live reload over real sockets and real files: the event stream, the page script and the
// folder watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kEventPath = "/%00korimbel-live";

struct Event {
  std::string name;
  std::string data;
  Clock::time_point arrived;
};

// A page's side of the event stream: connects, asks for the stream and records every event as
// it arrives, on a thread of its own.
class EventStreamClient {
 public:
  explicit EventStreamClient(int port) : fd_(connect_loopback(port).release()) {
    if (fd_ < 0) throw std::runtime_error("connect failed");
    const std::string request = std::string("GET ") + kEventPath +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] { read_all(); });
  }
  ~EventStreamClient() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  // The response head, once it came (empty when none came in the guard time).
  std::string head() const {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      {
        const std::lock_guard lock(mutex_);
        if (const auto end = received_.find("\r\n\r\n"); end != std::string::npos) {
          return received_.substr(0, end + 4);
        }
        if (closed_) return "";
      }
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  // Waits (up to a generous guard time) until `count` events came; returns all that came.
  std::vector<Event> wait_for(std::size_t count) const {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && events().size() < count) std::this_thread::sleep_for(5ms);
    return events();
  }

  std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

  bool closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void read_all() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      const std::lock_guard lock(mutex_);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
      parse();
    }
  }

  // Events are blocks of "field: value" lines ended by an empty line.
  void parse() {
    const auto head_end = received_.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    for (;;) {
      const auto block_end = received_.find("\n\n", parsed_ ? parsed_ : head_end + 4);
      if (block_end == std::string::npos) return;
      const std::size_t start = parsed_ ? parsed_ : head_end + 4;
      std::istringstream block(received_.substr(start, block_end - start));
      Event event{"", "", Clock::now()};
      for (std::string line; std::getline(block, line);) {
        if (line.starts_with("event: ")) event.name = line.substr(7);
        if (line.starts_with("data: ")) event.data = line.substr(6);
      }
      if (!event.name.empty()) events_.push_back(event);
      parsed_ = block_end + 2;
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::size_t parsed_ = 0;
  std::vector<Event> events_;
  bool closed_ = false;
  std::thread reader_;
};

class LiveReloadTest : public ::testing::Test {
 protected:
  LiveReloadTest() {
    tmp.write("site/index.html", "<html><body><h1>home</h1></body></html>");
    tmp.write("site/css/site.css", "h1 { color: red }");
    site = (tmp.path() / "site").string();
  }

  std::unique_ptr<RunningServer> serve(bool live = true,
                                       std::chrono::milliseconds longest_settle = 60s) {
    auto settings = quick_settings(log);
    settings.live_reload = live;
    settings.conditional_and_range_requests = true;  // as the command serves
    // Long enough that a busy machine never splits one burst in two.
    settings.live_quiet_period = quiet;
    settings.live_longest_settle = longest_settle;
    return std::make_unique<RunningServer>(site, settings);
  }

  // No further event comes within a few quiet periods.
  static void expect_no_more(const EventStreamClient& stream, std::size_t count) {
    std::this_thread::sleep_for(3 * quiet);
    EXPECT_EQ(stream.events().size(), count);
  }

  static constexpr std::chrono::milliseconds quiet{500};
  TempDir tmp;
  std::string site;
  LineLog log;
};

TEST_F(LiveReloadTest, BurstOfWritesReachesAnOpenStreamOnceAfterItSettles) {
  const auto server = serve();
  const EventStreamClient stream(server->port());
  const std::string head = stream.head();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;

  for (int i = 0; i < 300; ++i) {
    std::ofstream(std::filesystem::path(site) / "index.html") << "<p>version " << i << "</p>";
  }
  const auto last_write = Clock::now();

  const auto events = stream.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "reload");
  EXPECT_GE(events[0].arrived, last_write);
  expect_no_more(stream, 1);
  EXPECT_TRUE(log.wait_for("✓ Live reload: site changed, pages reloaded (1 open page)"));
}

// A file appended to more often than the quiet period (a log, say) never lets the folder go
// quiet: the reload of an edited page goes out anyway, while the writes go on.
TEST_F(LiveReloadTest, SteadyStreamOfWritesStillLetsTheReloadOut) {
  const auto server = serve(true, host_and_show::PreviewSettings{}.live_longest_settle);
  const EventStreamClient stream(server->port());
  ASSERT_FALSE(stream.head().empty());

  tmp.write("site/index.html", "<p>edited</p>");
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    std::ofstream log_file(std::filesystem::path(site) / "build.log", std::ios::app);
    // Well past the guard time of wait_for: only the event can end the writes in time.
    const auto guard = Clock::now() + 60s;
    for (int line = 0; !stop && Clock::now() < guard; ++line) {
      log_file << "line " << line << std::endl;
      std::this_thread::sleep_for(quiet / 10);
    }
    finished = true;
  });
  const auto events = stream.wait_for(1);
  const bool still_writing = !finished;
  stop = true;
  writer.join();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].name, "reload");
  EXPECT_TRUE(still_writing);
}

TEST_F(LiveReloadTest, StylesheetOnlyChangesAreAnnouncedForSwapping) {
  const auto server = serve();
  const EventStreamClient stream(server->port());
  ASSERT_FALSE(stream.head().empty());
  const auto dir = std::filesystem::path(site);

  struct Case {
    const char* what;
    std::vector<std::string> written;
    const char* event;
    const char* data;
  };
  const Case cases[] = {
      {"one stylesheet", {"css/site.css"}, "css", R"(["/css/site.css"])"},
      {"two stylesheets, one in a new folder",
       {"css/site.css", "theme/dark.css"},
       "reload",  // a new folder may bring anything
       "{}"},
      {"two stylesheets",
       {"theme/dark.css", "site.css"},
       "css",
       R"(["/site.css","/theme/dark.css"])"},
      {"a stylesheet and a page", {"css/site.css", "about.html"}, "reload", "{}"},
      {"an image", {"img.png"}, "reload", "{}"},
      {"an editor's swap and backup files only", {".index.html.swp", "index.html~"}, "", ""},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& file : c.written) tmp.write("site/" + file, c.what);
    if (*c.event == '\0') {
      expect_no_more(stream, expected);
      continue;
    }
    const auto events = stream.wait_for(++expected);
    ASSERT_EQ(events.size(), expected);
    EXPECT_EQ(events.back().name, c.event);
    EXPECT_EQ(events.back().data, c.data);
  }
}

TEST_F(LiveReloadTest, PagesGetTheScriptCountedInContentLengthAndNothingElseIsTouched) {
  tmp.write("site/upper.html", "<HTML><BODY>x</BODY></HTML>\n");
  tmp.write("site/bare.html", "<p>no body element</p>");
  tmp.write("site/empty.html", "");
  tmp.write("site/two.html", "<body><script>var s = '</body>';</script></body>\n");
  tmp.write("site/app.js", "document.write('</body>')");
  tmp.write("site/data.json", "{\"a\": \"</body>\"}");
  tmp.write("site/Page.HTML", "<body>not html by its name</body>");
  // Large pages are sent from the file itself, the script between two parts of it; their tail
  // is searched backwards in steps of 64 KiB.
  const std::string rows(200 * 1024, 'r');
  tmp.write("site/large.html", "<body>" + rows + "</body>");
  tmp.write("site/large_bare.html", rows + "<p>no body end</p>");
  // "</body" begins 3 bytes before the last step and ends within it.
  const std::string tail = "</body>" + std::string(65536 - 4, '<');
  tmp.write("site/large_across.html", "<body>" + rows + tail);
  tmp.write("site/large_early.html", "<BODY>x</BODY>" + rows + "</bod");
  const auto server = serve();
  const int port = server->port();

  // Where the script goes, shown as [S].
  const std::pair<const char*, std::string> cases[] = {
      {"/index.html", "<html><body><h1>home</h1>[S]</body></html>"},
      {"/", "<html><body><h1>home</h1>[S]</body></html>"},
      {"/upper.html", "<HTML><BODY>x[S]</BODY></HTML>\n"},
      {"/bare.html", "<p>no body element</p>[S]"},
      {"/empty.html", "[S]"},
      {"/two.html", "<body><script>var s = '</body>';</script>[S]</body>\n"},
      {"/app.js", "document.write('</body>')"},
      {"/data.json", "{\"a\": \"</body>\"}"},
      {"/Page.HTML", "<body>not html by its name</body>"},
      {"/css/site.css", "h1 { color: red }"},
      {"/large.html", "<body>" + rows + "[S]</body>"},
      {"/large_bare.html", rows + "<p>no body end</p>[S]"},
      {"/large_across.html", "<body>" + rows + "[S]" + tail},
      {"/large_early.html", "<BODY>x[S]</BODY>" + rows + "</bod"},
  };
  const std::string script =
      raw_get(port, "/bare.html").body.substr(std::string_view("<p>no body element</p>").size());
  ASSERT_TRUE(script.starts_with("<script>") && script.ends_with("</script>")) << script;
  EXPECT_NE(script.find(std::string("var stream = \"") + kEventPath + "\""), std::string::npos);
  for (const auto& [target, shape] : cases) {
    SCOPED_TRACE(target);
    std::string expected = shape;
    if (const auto at = expected.find("[S]"); at != std::string::npos) {
      expected.replace(at, 3, script);
    }
    const auto get = raw_get(port, target);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, expected);
    EXPECT_EQ(get.header("Content-Length"), std::to_string(expected.size()));
    const auto head = raw_get(port, target, "HEAD");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(head.body.empty());
  }

  // An error page is a page too: one left open while the folder is rebuilt comes back by itself.
  const auto missing = raw_get(port, "/missing.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find(script), std::string::npos);
  EXPECT_EQ(missing.header("Content-Length"), std::to_string(missing.body.size()));
}

// Where the script goes is remembered by ETag, which a page rewritten in place at the same size
// keeps when its modification time comes out the same (within one tick of a coarse clock, or
// set back by a tool): the page's own bytes decide.
TEST_F(LiveReloadTest, PageRewrittenUnderTheSameTagGetsTheScriptInItsNewPlace) {
  const auto server = serve();
  const int port = server->port();
  const auto file = tmp.write("site/same.html", "<body>one two</body>!");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto first = raw_get(port, "/same.html");
  ASSERT_TRUE(first.body.starts_with("<body>one two<script>")) << first.body;
  ASSERT_TRUE(first.body.ends_with("</script></body>!")) << first.body;
  const std::string script = first.body.substr(13, first.body.size() - 21);
  EXPECT_EQ(raw_get(port, "/same.html").body, first.body);

  tmp.write("site/same.html", "<body>one</body>two!!");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  for (int round = 0; round < 2; ++round) {
    const auto second = raw_get(port, "/same.html");
    EXPECT_EQ(second.header("ETag"), first.header("ETag"));
    EXPECT_EQ(second.body, "<body>one" + script + "</body>two!!");
    EXPECT_EQ(second.header("Content-Length"), std::to_string(second.body.size()));
  }
}

TEST_F(LiveReloadTest, WithoutLiveNothingChangesAndTheStreamIsNotAnswered) {
  const auto server = serve(false);
  const auto page = raw_get(server->port(), "/index.html");
  EXPECT_EQ(page.body, "<html><body><h1>home</h1></body></html>");
  const auto stream = raw_get(server->port(), kEventPath);
  EXPECT_NE(stream.status, 200);
  EXPECT_EQ(stream.body.find("event-stream"), std::string::npos);
  EXPECT_TRUE(log.starting_with("✓ Live reload").empty());
}

// The live paths answer only for the loopback names, as files do; HEAD of the stream answers its
// head without a body, and the shared worker's script is served to GET and HEAD.
TEST_F(LiveReloadTest, LivePathsKeepTheHostGuardAndAnswerHead) {
  const auto server = serve();
  const std::string worker = std::string(kEventPath) + "-worker";
  struct Case {
    std::string method, target, host;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"GET", kEventPath, "evil.example", 403, nullptr},
      {"GET", kEventPath, "127.0.0.1.evil.example:80", 403, nullptr},
      {"HEAD", kEventPath, "evil.example", 403, nullptr},
      {"GET", worker, "evil.example", 403, nullptr},
      {"HEAD", kEventPath, "127.0.0.1", 200, "text/event-stream"},
      {"HEAD", worker, "localhost", 200, "text/javascript"},
      {"GET", worker, "127.0.0.1", 200, "text/javascript"},
      {"POST", kEventPath, "127.0.0.1", 501, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    const auto res =
        raw_exchange(server->port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                         "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, c.status);
    if (c.type) {
      EXPECT_EQ(res.header("Content-Type"), c.type);
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(res.body, "");
    }
    if (c.status == 200 && c.method == "GET") {
      EXPECT_NE(res.body.find("new EventSource"), std::string::npos);
      EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
    }
    EXPECT_EQ(res.body.find("retry: "), std::string::npos) << "a stream was answered";
  }
  EXPECT_TRUE(log.starting_with("✗").empty()) << ::testing::PrintToString(log.lines());
}

TEST_F(LiveReloadTest, ReplacedFolderIsWatchedAgain) {
  const auto server = serve();
  const EventStreamClient stream(server->port());
  ASSERT_FALSE(stream.head().empty());
  const auto dir = std::filesystem::path(site);
  const auto aside = tmp.path() / "aside";

  using Step = std::function<void()>;
  const std::pair<const char*, Step> steps[] = {
      {"folder removed", [&] { std::filesystem::remove_all(dir); }},
      {"folder made again", [&] { tmp.write("site/index.html", "<p>back</p>"); }},
      {"file in a new subfolder", [&] { tmp.write("site/new/deep/page.html", "deep"); }},
      {"folder moved away", [&] { std::filesystem::rename(dir, aside); }},
      {"change in the moved-away folder", [&] { tmp.write("aside/index.html", "gone"); }},
      {"another folder moved into place",
       [&] {
         tmp.write("next/index.html", "<p>next</p>");
         std::filesystem::rename(tmp.path() / "next", dir);
       }},
      {"file in the new folder", [&] { tmp.write("site/new.html", "new"); }},
  };
  std::size_t expected = 0;
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    if (std::string_view(what) == "change in the moved-away folder") {
      expect_no_more(stream, expected);
      continue;
    }
    const auto events = stream.wait_for(++expected);
    ASSERT_EQ(events.size(), expected);
    EXPECT_EQ(events.back().name, "reload");
  }
  EXPECT_TRUE(raw_get(server->port(), "/new.html").body.starts_with("new<script>"));
}

TEST_F(LiveReloadTest, StreamsLeaveTheConnectionThreadsAndAreCapped) {
  auto settings = quick_settings(log);
  settings.live_reload = true;
  settings.max_event_streams = 20;
  const RunningServer server(site, settings);
  const int threads = thread_count();

  std::vector<std::unique_ptr<EventStreamClient>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<EventStreamClient>(server.port()));
    ASSERT_TRUE(streams.back()->head().starts_with("HTTP/1.1 200 ")) << i;
  }
  const EventStreamClient one_too_many(server.port());
  EXPECT_TRUE(one_too_many.head().starts_with("HTTP/1.1 503 ")) << one_too_many.head();

  // Every stream is held by the one stream thread: the connection threads are gone, and pages
  // are served as before.
  const auto deadline = Clock::now() + 20s;
  while (thread_count() > threads + 20 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(thread_count(), threads + 20);  // the readers of this test's open streams
  EXPECT_TRUE(one_too_many.closed());
  EXPECT_EQ(raw_get(server.port(), "/css/site.css").body, "h1 { color: red }");

  // A page that goes frees its place.
  streams.pop_back();
  std::unique_ptr<EventStreamClient> again;
  for (int attempt = 0; attempt < 200; ++attempt) {
    again = std::make_unique<EventStreamClient>(server.port());
    if (again->head().starts_with("HTTP/1.1 200 ")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again->head().starts_with("HTTP/1.1 200 "));
}

TEST_F(LiveReloadTest, FolderThatCannotBeWatchedLeavesLiveReloadOffWithAWarning) {
  site = (tmp.path() / "no" / "such" / "site").string();
  const auto server = serve();
  const auto warnings = log.starting_with("⚠ Live reload is off: ");
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(warnings[0].find((tmp.path() / "no" / "such").string()), std::string::npos);
  EXPECT_NE(raw_get(server->port(), kEventPath).status, 200);
}

}  // namespace
}  // namespace korimbel::testing
