// The preview server's request handling, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host_and_show/handlers.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using host_and_show::QuietHTTPHandler;
using host_and_show::RobustHTTPHandler;

// Each test starts a server on the temporary site folder, sends requests over a real socket, and
// checks both the answer and the exact lines that reached the log. The site holds files whose body
// names their own path, so a body tells which file was read. Servers are locals of the tests and
// so are destroyed before the fixture's log and folder, which they use.
class RequestHandlerTest : public ::testing::Test {
 protected:
  RequestHandlerTest() {
    // Lies beside the served folder, not in it. The site gets its own secret.txt with another
    // body, so a request that climbs out shows OUTSIDE while one held inside shows "content of
    // secret.txt".
    tmp.write("secret.txt", "OUTSIDE");
    for (const char* name : {"index.html", "page.html", "app.js", "style.css", "data.json", "a.png",
                             "b.jpg", "c.jpeg", "d.svg", "Photo.JPG", "notes.txt", "barcode.png",
                             "Errors.html", "secret.txt", "img/a.png"}) {
      tmp.write(std::string("site/") + name, std::string("content of ") + name);
    }
    tmp.write("site/empty.html", "");
    tmp.write("site/sub/index.html", "sub index");
    tmp.write("site/nodir/listed-if-listing.txt", "x");
    site = (tmp.path() / "site").string();
  }

  // With quiet false the factory stays empty and the server falls back to its own handler, whose
  // behaviour the tests label robust. The lambda captures the folder and the log output by value,
  // so it does not refer to this function's locals when it is called later.
  std::unique_ptr<RunningServer> serve(bool quiet = false) {
    auto settings = quick_settings(log);
    host_and_show::HandlerFactory factory;
    if (quiet) {
      factory = [dir = site, output = log.output()] {
        return std::make_unique<QuietHTTPHandler>(dir, output);
      };
    }
    return std::make_unique<RunningServer>(site, settings, factory);
  }

  TempDir tmp;
  std::string site;
  LineLog log;
};

// Photo.JPG is the case that shows the table is case-sensitive: it gets the fallback type although
// .jpg is listed. The quiet handler answers the same file with image/jpeg, as a later test checks.
TEST_F(RequestHandlerTest, ContentTypeFollowsCaseSensitiveEndingTable) {
  const auto server = serve();
  httplib::Client client("127.0.0.1", server->port());
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "application/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/a.png", "image/png"},
      {"/b.jpg", "image/jpeg"},
      {"/c.jpeg", "image/jpeg"},
      {"/d.svg", "image/svg+xml"},
      {"/Photo.JPG", "application/octet-stream"},
      {"/notes.txt", "application/octet-stream"},
  };
  for (const auto& [target, type] : cases) {
    SCOPED_TRACE(target);
    const auto res = client.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), type);
    // The pointer moves past the leading slash: "/app.js" must give the body "content of app.js",
    // as the fixture wrote it.
    EXPECT_EQ(res->body, std::string("content of ") + (target + 1));
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
  }
  // This holds only because no target above contains a word the robust filter looks for;
  // "/barcode.png" would leave an access line although it succeeds.
  EXPECT_TRUE(log.lines().empty()) << "successful requests print nothing";
}

// A folder named without its final slash is answered directly with 200, unlike the quiet handler,
// which sends 301 for it. Query and fragment must be cut off before the file is looked up:
// "/sub/?x=1#top" becomes "/sub/" and then its index.
TEST_F(RequestHandlerTest, FolderTargetsServeTheirIndexWithoutRedirect) {
  const auto server = serve();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "content of index.html"}, {"/sub", "sub index"},
      {"/sub/", "sub index"},         {"/page.html?v=2", "content of page.html"},
      {"/sub/?x=1#top", "sub index"}, {"/page.html#part", "content of page.html"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    const auto res = raw_get(server->port(), target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_FALSE(res.has_header("Location"));
  }
  EXPECT_EQ(raw_get(server->port(), "/").header("Content-type"), "text/html");
}

// Without an index the handler tries to read the folder itself, and that failure ends as a 500.
// The name of the file inside must not show up in the body, which is how a listing would betray
// itself.
TEST_F(RequestHandlerTest, FolderWithoutIndexIsAnErrorNeverAListing) {
  const auto server = serve();
  const auto res = raw_get(server->port(), "/nodir/");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_EQ(res.body.find("listed-if-listing"), std::string::npos);

  const auto lines = log.lines();
  // Two lines in a fixed order: first the handler's own report with the target and the cause, then
  // the line of the error answer. The same cause also ends the reason phrase sent to the client.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("✗ Error in do_GET for /nodir/: ")) << lines[0];
  EXPECT_NE(lines[0].find("Is a directory"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[HTTP] code 500, message ")) << lines[1];
  EXPECT_TRUE(res.reason.ends_with("Is a directory")) << res.reason;
}

// Climbing stops at the served folder: "/sub/../../secret.txt" enters sub, leaves it, stays at the
// top for the second "..", and finds the site's own secret.txt, hence 200. A backslash is no
// separator, and decoding happens once, so "%252e" becomes the literal text "%2e"; both name files
// that do not exist. An absolute path is looked up below the site and gives 404 too.
TEST_F(RequestHandlerTest, TargetsNeverLeaveTheServedFolder) {
  const auto server = serve();
  const std::string outside = (tmp.path() / "secret.txt").string();
  const std::pair<std::string, int> cases[] = {
      {"/../secret.txt", 200},           {"/%2e%2e/secret.txt", 200},
      {"/..%2fsecret.txt", 200},         {"/sub/..%2F..%2F..%2Fsecret.txt", 200},
      {"/sub/../../secret.txt", 200},    {"//..//secret.txt", 200},
      {"/..\\secret.txt", 404},          {"/%2e%2e%5csecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},   {outside, 404},
      {"/%2F" + outside.substr(1), 404}, {"../secret.txt", 200},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    const auto res = raw_get(server->port(), target);
    EXPECT_EQ(res.status, status);
    // Checked for the 404 answers as well, so an error page may not carry the outside content
    // either.
    EXPECT_EQ(res.body.find("OUTSIDE"), std::string::npos);
    if (status == 200) {
      EXPECT_EQ(res.body, "content of secret.txt");
    }
  }
}

TEST_F(RequestHandlerTest, MissingFileIs404WithOneErrorLineAndNoAccessLine) {
  const auto server = serve();
  const auto res = raw_get(server->port(), "/missing.png");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.reason, "File not found");
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
  EXPECT_NE(res.body.find("404"), std::string::npos);
  // Compares the whole log, so an additional access line for the failed request would break the
  // test, not just a missing error line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[HTTP] code 404, message File not found"});
}

TEST_F(RequestHandlerTest, ZeroByteFileHasZeroLength) {
  const auto server = serve();
  const auto res = raw_get(server->port(), "/empty.html");
  EXPECT_EQ(res.status, 200);
  // The explicit zero matters on a connection that stays open: without a length the client could
  // not tell that the answer has ended.
  EXPECT_EQ(res.header("Content-Length"), "0");
  EXPECT_EQ(res.body, "");
}

// Three requests arrive in one write. Only the last asks to close, so the server must keep the
// connection after the first two and go on with the bytes it has already received.
TEST_F(RequestHandlerTest, RequestsOfOneConnectionAreAnsweredInTurn) {
  const auto server = serve();
  const auto raw =
      raw_exchange(server->port(),
                   "GET /a.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                   "GET /sub/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                   "GET /data.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
          .raw;
  const auto first = raw.find("content of a.png");
  const auto second = raw.find("sub index");
  const auto third = raw.find("content of data.json");
  // The third position must be checked by itself: find gives npos, the largest value, for a
  // missing text, so "second < third" would pass without the third body. A missing first or second
  // body already fails the comparisons below.
  ASSERT_NE(third, std::string::npos) << raw;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(RequestHandlerTest, ClientLeavingDuringALargeBodyIsReportedAndServingGoesOn) {
  // At 32 MiB the body is far larger than socket buffers usually hold, so the server is still
  // sending when the client goes away.
  tmp.write("site/big.bin", std::string(32 * 1024 * 1024, 'b'));
  const auto server = serve();
  {
    // Takes the descriptor out of its owner, because the test has to close it itself at a chosen
    // moment.
    const int fd = connect_loopback(server->port()).release();
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char some[1024];
    // Waits for the first bytes of the answer, so the reset hits a transfer under way and not a
    // request still unread.
    ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
    // Leave with a reset, as a closed browser tab does.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd);
  }
  // The server notices the broken connection in its own time, so the test waits for the line
  // instead of reading the log at once.
  ASSERT_TRUE(log.wait_for("✗ Error in do_GET for /big.bin: "));
  EXPECT_EQ(raw_get(server->port(), "/a.png").status, 200);
}

TEST_F(RequestHandlerTest, HeadAnswersHeadersOfGetWithoutBody) {
  const auto server = serve();
  httplib::Client client("127.0.0.1", server->port());
  const auto head = client.Head("/style.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/css");
  // The length GET would send: "content of " has 11 characters and "style.css" has 9.
  EXPECT_EQ(head->get_header_value("Content-Length"), "20");
  EXPECT_EQ(head->body, "");
  // The fixture does not turn on range support, so the answer must not offer it.
  EXPECT_FALSE(head->has_header("Accept-Ranges"));

  const auto missing = raw_get(server->port(), "/missing.css", "HEAD");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

// The connection closes after the 501, so the five body bytes "hello" cannot be taken for the
// start of another request.
TEST_F(RequestHandlerTest, OtherMethodsAreNotImplemented) {
  const auto server = serve();
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const auto res = raw_exchange(server->port(), std::string(method) +
                                                      " /index.html HTTP/1.1\r\nHost: x\r\n"
                                                      "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(res.status, 501);
    EXPECT_EQ(res.header("Connection"), "close");
  }
  EXPECT_EQ(log.starting_with("[HTTP] code 501, message Unsupported method ('POST')").size(), 1u);
  EXPECT_EQ(raw_get(server->port(), "/index.html").status, 200);
}

// An access line is normally dropped, yet robust prints it when the filled-in text contains "code"
// or "Error", which "barcode" and "Errors" do by accident. Quiet looks at the template, so words
// in the target have no effect there. A real 404 is printed by quiet because its template itself
// contains "code".
TEST_F(RequestHandlerTest, RequestLineWordsReachTheTwoFiltersDifferently) {
  struct Case {
    bool quiet;
    const char* target;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, "/barcode.png", {"[HTTP] \"GET /barcode.png HTTP/1.1\" 200 -"}},
      {false, "/Errors.html", {"[HTTP] \"GET /Errors.html HTTP/1.1\" 200 -"}},
      {false, "/img/a.png", {}},
      {true, "/barcode.png", {}},
      {true, "/Errors.html", {}},
      {true, "/missing-code.png", {"[HTTP] code 404, message File not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quiet ? "quiet " : "robust ") + c.target);
    // The log belongs to the fixture and outlives the server of each round, so it is emptied
    // before the next exact comparison.
    log.clear();
    const auto server = serve(c.quiet);
    raw_get(server->port(), c.target);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// Differences from the robust handler: a folder without index is 404, not 500; a folder without
// final slash is redirected with its query kept; and the ending is matched without regard to case.
// Climbing out of the folder is stopped here too.
TEST_F(RequestHandlerTest, QuietHandlerServesTheBaseWayWithoutListings) {
  const auto server = serve(true);
  const auto listing = raw_get(server->port(), "/nodir/");
  EXPECT_EQ(listing.status, 404);
  EXPECT_EQ(listing.body.find("listed-if-listing"), std::string::npos);
  const auto folder = raw_get(server->port(), "/sub?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "/sub/?x=1");
  const auto photo = raw_get(server->port(), "/Photo.JPG");
  EXPECT_EQ(photo.header("Content-type"), "image/jpeg");
  EXPECT_EQ(raw_get(server->port(), "/../secret.txt").body, "content of secret.txt");
}

TEST(LogFilterTest, TemplateAndFilledMessageAreTestedAsEachFilterSays) {
  LineLog log;
  // No server is needed: log_message only filters and formats, so the folder may be one that does
  // not exist.
  RobustHTTPHandler robust("/nowhere", log.output());
  QuietHTTPHandler quiet("/nowhere", log.output());

  // Only the filled-in text mentions an error: Robust prints it, Quiet does not.
  robust.log_message("%s", {std::string("Error in value")});
  quiet.log_message("%s", {std::string("Error in value")});
  // Only the template mentions an exception: Quiet prints it, Robust does not.
  robust.log_message("Exception while %s", {std::string("reading")});
  quiet.log_message("Exception while %s", {std::string("reading")});
  // Placeholders that do not fit their values are dropped silently.
  robust.log_message("code %d", {std::string("not a number")});
  // Two placeholders but one value. The template contains "code", which would pass the filter, so
  // only the mismatch keeps this line out.
  quiet.log_message("code %d %s", {std::int64_t{1}});
  // Control characters from a request never reach the output raw.
  robust.log_message("code %s", {std::string("a\x1b[2Jb\nc")});

  // Of the seven calls three leave a line. In the last one the escape byte and the line feed come
  // out as the visible text \x1b and \x0a, so one message stays one line.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[HTTP] Error in value", "[HTTP] Exception while reading",
                                      "[HTTP] code a\\x1b[2Jb\\x0ac"}));
}

}  // namespace
}  // namespace korimbel::testing
