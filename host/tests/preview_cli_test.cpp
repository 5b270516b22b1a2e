// `korimbel-site preview` as a child process: it loads the preview library, prints the URL,
// serves the page and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

// Only the test's own folder on PATH: no window tool, no browser.
std::vector<std::string> environment_with_path(const std::string& path_variable) {
  std::vector<std::string> environment{"PATH=" + path_variable};
  if (const char* home = std::getenv("HOME")) environment.push_back(std::string("HOME=") + home);
  return environment;
}

// Reads the child's lines into `lines` up to the URL it prints; empty when none came.
std::string read_until_url(RunningChild& child, std::vector<std::string>& lines) {
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    lines.push_back(line);
    if (line.starts_with("http://")) return line;
  }
  return "";
}

TEST(PreviewCliTest, PrintsTheUrlServesThePageAndStopsOnSigterm) {
  TempDir tmp;
  tmp.write("site/index.html", "<h1>preview</h1>");
  tmp.write("site/about/index.html", "about");
  std::filesystem::create_directory(tmp.path() / "bin");  // no window tool, no browser

  RunningChild child({KORIMBEL_SITE_BINARY, "preview", (tmp.path() / "site").string()},
                     environment_with_path((tmp.path() / "bin").string()));
  std::vector<std::string> lines;
  const std::string url = read_until_url(child, lines);
  ASSERT_FALSE(url.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "Could not close old windows: cannot run wmctrl: command not found");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opening browser at " + url), lines.end());
  ASSERT_TRUE(url.ends_with("/index.html")) << url;

  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<h1>preview</h1>");
  const auto sub = client.Get("/about");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->body, "about");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(PreviewCliTest, WrongArgumentsAreAUsageError) {
  RunningChild child({KORIMBEL_SITE_BINARY, "preview"}, environment_with_path("/nonexistent"));
  EXPECT_EQ(child.wait_exit(), 2);
}

TEST(PreviewCliTest, LiveServesPagesWithTheReloadScriptAndItsEventStream) {
  TempDir tmp;
  tmp.write("site/index.html", "<body>live</body>");
  std::filesystem::create_directory(tmp.path() / "bin");

  RunningChild child({KORIMBEL_SITE_BINARY, "preview", (tmp.path() / "site").string(), "--live"},
                     environment_with_path((tmp.path() / "bin").string()));
  std::vector<std::string> lines;
  const std::string url = read_until_url(child, lines);
  ASSERT_FALSE(url.empty()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::find_if(
                lines.begin(), lines.end(),
                [](const std::string& line) { return line.starts_with("✓ Live reload is on: "); }),
            lines.end())
      << ::testing::PrintToString(lines);

  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->body.starts_with("<body>live<script>")) << page->body;
  EXPECT_EQ(page->get_header_value("Content-Length"), std::to_string(page->body.size()));
  // The stream's head is all there is to read at once: the stream stays open.
  httplib::Client stream("127.0.0.1", port);
  stream.set_read_timeout(1, 0);
  std::string content_type;
  stream.Get(
      "/%00korimbel-live",
      [&](const httplib::Response& response) {
        content_type = response.get_header_value("Content-Type");
        return false;
      },
      [](const char*, std::size_t) { return false; });
  EXPECT_EQ(content_type, "text/event-stream");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace korimbel::testing
