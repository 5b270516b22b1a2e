// `korimbel-site preview` as a child process: it loads the preview library, prints the URL,
// serves the page and ends cleanly on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // HOME is handed on if the test has one; no other variable of the test's environment enters the
  // list.
  std::vector<std::string> environment{"PATH=" + path_variable};
  if (const char* home = std::getenv("HOME")) environment.push_back(std::string("HOME=") + home);
  return environment;
}

// Reads the child's lines into `lines` up to the URL it prints; empty when none came.
std::string read_until_url(RunningChild& child, std::vector<std::string>& lines) {
  // An empty string ends the loop, so the preview must not print a blank line before its URL. The
  // URL itself is the last entry of `lines`.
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
  // The missing window tool gives a message, not a failure: the preview still goes on to serve.
  EXPECT_EQ(lines.front(), "Could not close old windows: cannot run wmctrl: command not found");
  // `lines` stops at the URL, so this message has to be printed before it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opening browser at " + url), lines.end());
  ASSERT_TRUE(url.ends_with("/index.html")) << url;

  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<h1>preview</h1>");
  // The command serves with validators, preconditions and ranges.
  EXPECT_EQ(page->get_header_value("Accept-Ranges"), "bytes");
  // Sending the page's own ETag back must give 304; the foreign tag in `If-Match` below must give
  // 412.
  const auto again = client.Get("/index.html", {{"If-None-Match", page->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(client.Get("/index.html", {{"If-Match", "\"other\""}})->status, 412);
  // The client does not follow redirects by default, so the folder's index page has to be the
  // direct answer to /about.
  const auto sub = client.Get("/about");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->body, "about");

  child.signal(SIGTERM);
  // 0 means that the command handled SIGTERM and ended by itself instead of being killed by it.
  EXPECT_EQ(child.wait_exit(), 0);
}

// A folder that cannot be served ends the command with 1 before anything is served.
TEST(PreviewCliTest, MissingOrUnusableFolderExitsOneBeforeServing) {
  TempDir tmp;
  tmp.write("file.html", "not a folder");
  for (const std::string& folder :
       {(tmp.path() / "missing").string(), (tmp.path() / "file.html").string()}) {
    SCOPED_TRACE(folder);
    // run_process returns when the child has ended, so this also shows that the command does not
    // stay and serve.
    const auto result = run_process({KORIMBEL_SITE_BINARY, "preview", folder});
    EXPECT_EQ(result.exit_status, 1);
    // Position 0 means that standard error begins with this text. The reason after the last colon
    // is left open, as the two folders fail for different reasons.
    EXPECT_EQ(result.err.find("korimbel-site preview: cannot serve " + folder + ": "), 0u)
        << result.err;
    EXPECT_EQ(result.out.find("Serving"), std::string::npos) << result.out;
  }
}

// A free port of the loopback address, as the system hands them out.
int some_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The empty braces leave the port at 0, which makes bind() pick a free one. getsockname() then
  // reads it back, and the socket is closed so that the preview can bind the port itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// --port serves there, and a second preview asking for it is told what holds it; --no-browser
// runs neither the window tool nor a browser.
TEST(PreviewCliTest, PortAndNoBrowser) {
  TempDir tmp;
  tmp.write("site/index.html", "<h1>preview</h1>");
  const auto bin = tmp.path() / "bin";
  std::filesystem::create_directory(bin);
  for (const char* tool : {"wmctrl", "xdg-open"}) {
    tmp.write(std::string("bin/") + tool,
              "#!/bin/sh\necho called >> " + (bin / "calls").string() + "\n");
    // Gives the execute bit; without it the tools could not be started and the check would pass
    // for the wrong reason.
    std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
  }
  const int port = some_free_port();
  // Kept in a variable because the second preview below must ask for the very same port.
  const std::vector<std::string> argv{KORIMBEL_SITE_BINARY,           "preview",
                                      (tmp.path() / "site").string(), "--port",
                                      std::to_string(port),           "--no-browser"};
  RunningChild child(argv, environment_with_path(bin.string()));
  std::vector<std::string> lines;
  const std::string url = read_until_url(child, lines);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/index.html")
      << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("Could not close") || line.starts_with("Opening")) << line;
  }
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<h1>preview</h1>");
  EXPECT_FALSE(std::filesystem::exists(bin / "calls"));

  // Runs while the first preview still holds the port. The message must name that process, so
  // child.pid() has to be the preview itself and not a wrapper around it.
  const auto second = run_process(argv);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_NE(second.err.find("port " + std::to_string(port) +
                            " on 127.0.0.1 is taken by korimbel-site (process " +
                            std::to_string(child.pid()) + ")"),
            std::string::npos)
      << second.err;

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(PreviewCliTest, WrongArgumentsAreAUsageError) {
  RunningChild child({KORIMBEL_SITE_BINARY, "preview"}, environment_with_path("/nonexistent"));
  // A missing folder argument gives 2, unlike a folder that is named but cannot be served, which
  // gives 1.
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
  // The file ends in "live</body>", so the script has been put where the closing tag stood.
  EXPECT_TRUE(page->body.starts_with("<body>live<script>")) << page->body;
  // The length must count the script too. Left at the file's own 17 bytes, it would cut the body
  // short of the 18 characters checked above.
  EXPECT_EQ(page->get_header_value("Content-Length"), std::to_string(page->body.size()));
  // The stream's head is all there is to read at once: the stream stays open.
  httplib::Client stream("127.0.0.1", port);
  // Bounds the wait for a server that sends nothing, so the test fails instead of hanging.
  stream.set_read_timeout(1, 0);
  std::string content_type;
  // The first handler notes the type and returns false, which breaks off the request once the head
  // is in. Get() then reports a cancelled request, so its result is ignored and `content_type` is
  // the evidence; it stays empty if no head came. No file name can contain the %00 byte, so the
  // path cannot clash with a page of the site.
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
