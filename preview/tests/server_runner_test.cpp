// Port choice, the server's start report and the readiness wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_and_show/server_runner.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using host_and_show::find_free_port;
using host_and_show::run_server;
using host_and_show::start_server_thread;
using host_and_show::wait_for_server;

TEST(FindFreePortTest, SkipsTakenPortsAndFallsBackToTheFirst) {
  LineLog log;
  const auto settings = quick_settings(log, 0, 3);
  const int first = settings.first_port;
  EXPECT_EQ(find_free_port(settings), first);
  {
    // Bound without listening counts as taken, like a listening server.
    const HeldPort bound(first, false);
    const HeldPort listening(first + 1, true);
    EXPECT_EQ(find_free_port(settings), first + 2);
    const HeldPort last(first + 2, true);
    EXPECT_EQ(find_free_port(settings), first);
  }
  EXPECT_TRUE(log.lines().empty());
}

// A server that closed its connections first leaves them in TIME_WAIT on its port for a
// minute. A live preview probes as its listener binds and gets the port again, so its open pages
// reconnect; otherwise the port counts as taken. A listener still there is never passed over.
TEST(FindFreePortTest, LivePreviewGetsItsPortBackAfterARestart) {
  TempDir tmp;
  tmp.write("site/index.html", "<p>home</p>");
  LineLog log;
  auto settings = quick_settings(log, 0, 3);
  const int first = settings.first_port;
  {
    const RunningServer server((tmp.path() / "site").string(), settings, nullptr, first);
    // With "Connection: close" the server closes first.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(raw_get(first, "/index.html").status, 200);
  }
  EXPECT_EQ(find_free_port(settings), first + 1);
  settings.live_reload = true;
  EXPECT_EQ(find_free_port(settings), first);
  const RunningServer listening((tmp.path() / "site").string(), settings, nullptr, first);
  EXPECT_EQ(find_free_port(settings), first + 1);
}

// The server thread's report ends with the ready line once it serves.
std::vector<std::string> start_report(const LineLog& log) {
  EXPECT_TRUE(log.wait_for("✓ Server is ready to accept connections"));
  return log.lines();
}

TEST(RunServerTest, ReportsItsStartAndTheFirstEntriesOfTheFolder) {
  TempDir tmp;
  tmp.write("site/index.html", "home");
  tmp.write("site/css/site.css", "body{}");
  const std::string site = (tmp.path() / "site").string();
  LineLog log;
  const auto settings = quick_settings(log);
  const int port = find_free_port(settings);
  start_server_thread(site, port, settings);

  const auto lines = start_report(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "✓ Server started successfully");
  EXPECT_EQ(lines[1], "✓ Serving " + site + " on http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(lines[2] == "✓ Directory contains: ['index.html', 'css']" ||
              lines[2] == "✓ Directory contains: ['css', 'index.html']")
      << lines[2];
  EXPECT_EQ(raw_get(port, "/").body, "home");
}

TEST(RunServerTest, ReportsEmptyAndUnlistableFoldersAndServesAnyway) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "empty");
  struct Case {
    std::string folder;
    std::string listing_line;
  };
  const std::string missing = (tmp.path() / "missing").string();
  const Case cases[] = {
      {(tmp.path() / "empty").string(), "✓ Directory contains: []"},
      {missing,
       "⚠ Could not list directory: cannot list '" + missing + "': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    LineLog log;
    const auto settings = quick_settings(log);
    const int port = find_free_port(settings);
    start_server_thread(c.folder, port, settings);
    const auto lines = start_report(log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], c.listing_line);
    EXPECT_EQ(raw_get(port, "/index.html").status, 404);
  }
}

TEST(RunServerTest, PortTakenMeanwhileEndsTheThreadWithAStartError) {
  LineLog log;
  const auto settings = quick_settings(log);
  const HeldPort taken(settings.first_port, true);
  run_server("/tmp", settings.first_port, settings);  // returns: it could not start
  EXPECT_EQ(log.lines(), std::vector<std::string>{"✗ Server start error: cannot bind 127.0.0.1:" +
                                                  std::to_string(settings.first_port) +
                                                  ": Address already in use"});
  ASSERT_EQ(log.traces().size(), 1u);
  EXPECT_NE(log.traces()[0].find("Address already in use"), std::string::npos);
}

TEST(WaitForServerTest, StopsAtTheFirstAnsweredCheck) {
  LineLog log;
  const auto settings = quick_settings(log);
  const HeldPort listening(settings.first_port, true);
  wait_for_server(settings.first_port, settings);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"✓ Server is responsive after 1 check(s)"});
}

TEST(WaitForServerTest, GivesUpAfterAllAttemptsWithOneWarning) {
  LineLog log;
  auto settings = quick_settings(log);
  wait_for_server(settings.first_port, settings);  // nothing listens: refused at once
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"⚠ Server may not be fully ready after 15 attempts"});

  // Errors of an attempt are reported one by one and count as failed attempts.
  log.clear();
  settings.host = "not-an-address";
  settings.readiness_attempts = 2;
  wait_for_server(settings.first_port, settings);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Connection check 1 failed: not an IPv4 address: not-an-address",
                             "Connection check 2 failed: not an IPv4 address: not-an-address",
                             "⚠ Server may not be fully ready after 2 attempts"}));
}

}  // namespace
}  // namespace korimbel::testing
