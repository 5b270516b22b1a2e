// Revalidation, preconditions and byte ranges of file answers, over real sockets on 127.0.0.1,
// and the plain answers without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the server with conditional and range requests turned on, and sends each request on a
// connection of its own. Contents are chosen so that a body shows which bytes of which file were
// sent. Tests take the tag and date from a first answer and send them back in later requests, so
// they do not depend on how a tag is built.
class RevalidationTest : public ::testing::Test {
 protected:
  RevalidationTest() {
    tmp.write("site/page.html", "<p>first</p>");
    // The byte at offset i is the digit i % 10, so a range that starts at the wrong place shows at
    // once: bytes 3 to 5 are "345".
    for (int i = 0; i < 40000; ++i) digits += static_cast<char>('0' + i % 10);
    // One file read into memory, one sent from the file.
    tmp.write("site/small.txt", digits.substr(0, 1000));
    tmp.write("site/big.bin", digits);
    tmp.write("site/huge.bin", digits + digits + digits);
    site = (tmp.path() / "site").string();
  }

  // Each line in headers must bring its own "\r\n", since "Connection: close" follows directly and
  // would otherwise become part of the last value.
  RawResponse get(std::string_view target, std::string_view headers = "",
                  std::string_view method = "GET") {
    return raw_exchange(server->port(), std::string(method) + " " + std::string(target) +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                            std::string(headers) + "Connection: close\r\n\r\n");
  }

  TempDir tmp;
  std::string digits;
  std::string site;
  LineLog log;
  // Default member initializers run before the constructor body, so the server starts while site
  // is still empty and before the files exist. That is why the path is built from tmp here. As the
  // last member it is created after tmp and log and destroyed before them.
  std::unique_ptr<RunningServer> server =
      std::make_unique<RunningServer>((tmp.path() / "site").string(), with_extras(log));

  // Static because it needs nothing but the log it is given. With on = false it yields the same
  // settings without the feature, for the test of plain answers.
  static host_and_show::PreviewSettings with_extras(const LineLog& log, bool on = true) {
    auto settings = quick_settings(log);
    settings.conditional_and_range_requests = on;
    return settings;
  }
};

// If-None-Match compares weakly, so the tag with W/ in front still matches, and one match in a
// list is enough. A date in the future also counts as not modified. Everything else must bring the
// whole file.
TEST_F(RevalidationTest, BothValidatorsGive304UntilTheFileChanges) {
  const auto first = get("/page.html");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  const std::string modified = first.header("Last-Modified");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  ASSERT_TRUE(tag.starts_with("\"") && tag.ends_with("\"")) << tag;
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.header("Accept-Ranges"), "bytes");

  const std::string conditions[] = {
      "If-None-Match: " + tag + "\r\n",
      "If-None-Match: \"other\", W/" + tag + "\r\n",
      "If-None-Match: *\r\n",
      "If-Modified-Since: " + modified + "\r\n",
      "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n",
  };
  for (const auto& condition : conditions) {
    SCOPED_TRACE(condition);
    for (const char* method : {"GET", "HEAD"}) {
      const auto res = get("/page.html", condition, method);
      EXPECT_EQ(res.status, 304) << method;
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.header("ETag"), tag);
    }
  }
  // A tag that does not match wins over a date that would.
  EXPECT_EQ(get("/page.html", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n")
                .status,
            200);
  // A date that cannot be read is ignored, and the request is answered as if the header were
  // absent.
  EXPECT_EQ(get("/page.html", "If-Modified-Since: not a date\r\n").status, 200);

  // The same size and a modification time a second earlier: only a complete tag sees it.
  tmp.write("site/page.html", "<p>again</p>");
  const auto path = tmp.path() / "site" / "page.html";
  // Both texts are 12 bytes long, so the size gives nothing away, and with an older time a check
  // for "modified since" would call the file unchanged.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - 1s);
  const auto changed = get("/page.html", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "<p>again</p>");
  EXPECT_NE(changed.header("ETag"), tag);

  // A file replaced by another of the same size and time has a new tag.
  const auto again = get("/page.html").header("ETag");
  const auto replacement = tmp.path() / "site" / "page.new";
  tmp.write("site/page.new", "<p>again</p>");
  // Copies the time before the rename, which leaves it as it is. Old and new file then agree in
  // size, time and even content, so a tag made from size and time alone would wrongly give 304.
  std::filesystem::last_write_time(replacement, std::filesystem::last_write_time(path));
  std::filesystem::rename(replacement, path);
  EXPECT_EQ(get("/page.html", "If-None-Match: " + again + "\r\n").status, 200);
  // Neither the 304 answers nor the full ones leave a line in the log.
  EXPECT_TRUE(log.lines().empty());
}

// RFC 9110 section 13: If-Match before If-Unmodified-Since before If-None-Match before
// If-Modified-Since, for GET, HEAD and ranges, with dates in all three forms.
TEST_F(RevalidationTest, PreconditionsInTheirOrder) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const timespec times[2] = {{784111777, 0}, {784111777, 0}};
  // Sets a whole second without a fraction. HTTP dates carry only seconds, so the dates below can
  // equal the file's time exactly. The tag is fetched afterwards because it changes with the time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "site" / "small.txt").c_str(), times, 0), 0);
  const std::string tag = get("/small.txt").header("ETag");
  // The same moment in three notations. The second has a two-digit year, which must be read as
  // 1994, and the third pads the day with a blank.
  const std::string at[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                            "Sun Nov  6 08:49:37 1994"};
  // One second earlier than the file's time, the smallest step these dates can express.
  const std::string before[] = {"Sun, 06 Nov 1994 08:49:36 GMT", "Sunday, 06-Nov-94 08:49:36 GMT",
                                "Sun Nov  6 08:49:36 1994"};
  struct Case {
    std::string headers;
    int status;
  };
  // The combined cases fix the order. A failing If-Match gives 412 although If-None-Match would
  // give 304; a matching one makes If-Unmodified-Since irrelevant, so an earlier date still gives
  // 200. Range comes last: 206 is possible only when no precondition has failed.
  std::vector<Case> cases = {
      {"If-Match: " + tag, 200},
      {"If-Match: \"other\"", 412},
      {"If-Match: \"other\", " + tag, 200},
      {"If-Match: *", 200},
      {"If-Match: W/" + tag, 412},  // compared strongly
      {"If-Match: \"other\"\r\nIf-None-Match: " + tag, 412},
      {"If-Match: " + tag + "\r\nIf-None-Match: " + tag, 304},
      {"If-Match: " + tag + "\r\nIf-Unmodified-Since: " + before[0], 200},
      {"If-Unmodified-Since: not a date", 200},
      {"If-Match: \"other\"\r\nRange: bytes=0-9", 412},
      {"If-Match: " + tag + "\r\nRange: bytes=0-9", 206},
      {"If-Unmodified-Since: " + before[1] + "\r\nRange: bytes=0-9", 412},
  };
  // Equality is the edge: a file changed exactly at the given date counts as unmodified, so
  // If-Unmodified-Since passes and If-Modified-Since gives 304. If-Range needs that very date, and
  // the earlier one falls back to the whole file.
  for (int form = 0; form < 3; ++form) {
    cases.push_back({"If-Unmodified-Since: " + at[form], 200});
    cases.push_back({"If-Unmodified-Since: " + before[form], 412});
    cases.push_back({"If-Modified-Since: " + at[form], 304});
    cases.push_back({"If-Modified-Since: " + before[form], 200});
    cases.push_back({"Range: bytes=0-9\r\nIf-Range: " + at[form], 206});
    cases.push_back({"Range: bytes=0-9\r\nIf-Range: " + before[form], 200});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    for (const char* method : {"GET", "HEAD"}) {
      const auto res = get("/small.txt", c.headers + "\r\n", method);
      EXPECT_EQ(res.status, c.status) << method;
      // HEAD must give the same status as GET in every case, 206 included, but never a body. For a
      // 412 to GET the body is not checked.
      if (std::string_view(method) == "HEAD" || c.status == 304) {
        EXPECT_EQ(res.body, "") << method;
      } else if (c.status == 200) {
        EXPECT_EQ(res.body, digits.substr(0, 1000));
      } else if (c.status == 206) {
        EXPECT_EQ(res.body, digits.substr(0, 10));
      }
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(res.header("Accept-Ranges"), "bytes") << method;
      }
    }
  }
}

// Off, which is the library's default, a file is answered with 200, its type and length and the
// whole file, whatever the request asks.
TEST_F(RevalidationTest, WithoutThemEveryFileAnswerIsPlain) {
  // Destroys the running server first; assigning alone would build the second while the first is
  // still alive.
  server.reset();
  server = std::make_unique<RunningServer>(site, with_extras(log, false));
  const auto first = get("/small.txt");
  ASSERT_EQ(first.status, 200);
  for (const char* name : {"ETag", "Last-Modified", "Cache-Control", "Accept-Ranges"}) {
    EXPECT_FALSE(first.has_header(name)) << name;
  }
  // With the feature on, each of these would change the answer to a 304, 412 or 206.
  for (const std::string headers :
       {"If-None-Match: *", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT",
        "If-Match: \"other\"", "Range: bytes=0-9",
        "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(headers);
    const auto res = get("/small.txt", headers + "\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, digits.substr(0, 1000));
    EXPECT_EQ(res.header("Content-Length"), "1000");
  }
  EXPECT_EQ(get("/huge.bin").body, digits + digits + digits);
}

TEST_F(RevalidationTest, SingleRangesGet206FromMemoryAndFromTheFile) {
  struct Case {
    const char* range;
    // Offsets count from 0 and both ends belong to the range, so its length is last - first + 1:
    // 10 to 19 are ten bytes.
    std::size_t first;
    std::size_t last;  // inclusive
  };
  // Three sizes, 1000, 40000 and 120000 bytes, so that every range is tried on each way of sending
  // a file.
  for (const std::string file : {"small.txt", "big.bin", "huge.bin"}) {
    const std::string content = file == "small.txt" ? digits.substr(0, 1000)
                                : file == "big.bin" ? digits
                                                    : digits + digits + digits;
    const std::size_t size = content.size();
    // For the file of 1000 bytes, "bytes=-7" means its last seven, 993 to 999. An end past the
    // file is cut to the last byte, and a suffix longer than the file covers all of it, still as
    // 206. The unit name is matched without regard to case.
    const Case cases[] = {
        {"bytes=0-0", 0, 0},
        {"bytes=10-19", 10, 19},
        {"bytes=500-", 500, size - 1},
        {"bytes=-7", size - 7, size - 1},
        {"bytes=-999999999", 0, size - 1},
        {"bytes=900-99999999", 900, size - 1},
        {"Bytes=3-5", 3, 5},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(file + " " + c.range);
      const auto res = get("/" + file, std::string("Range: ") + c.range + "\r\n");
      EXPECT_EQ(res.status, 206);
      EXPECT_EQ(res.body, content.substr(c.first, c.last - c.first + 1));
      EXPECT_EQ(res.header("Content-Length"), std::to_string(c.last - c.first + 1));
      // Names the range really sent, not the one asked for: "bytes=900-99999999" on 1000 bytes is
      // answered with "bytes 900-999/1000".
      EXPECT_EQ(res.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                 std::to_string(c.last) + "/" +
                                                 std::to_string(size));
      EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(res.header("Content-type"), "application/octet-stream");
    }
  }
}

TEST_F(RevalidationTest, UnsatisfiableSeveralOrMalformedRanges) {
  const std::string size = std::to_string(digits.size());
  // The last offset is 39999, so 40000 is the first start that lies outside, and "-0" asks for the
  // last zero bytes. Content-Range then gives only the size, which lets the client ask again
  // correctly.
  for (const char* range : {"bytes=40000-", "bytes=99999-100000", "bytes=-0"}) {
    SCOPED_TRACE(range);
    const auto res = get("/big.bin", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(res.status, 416);
    EXPECT_EQ(res.header("Content-Range"), "bytes */" + size);
  }
  // Counted before the empty file is requested, since that answer has no byte to offer either, not
  // even at offset 0.
  EXPECT_EQ(log.starting_with("[HTTP] code 416").size(), 3u);
  tmp.write("site/empty.txt", "");
  EXPECT_EQ(get("/empty.txt", "Range: bytes=0-\r\n").header("Content-Range"), "bytes */0");

  // Answered with the whole file.
  for (const char* range : {"bytes=0-1,5-6", "bytes=0-1, -3", "bytes=5-2", "bytes=x-3", "lines=1-2",
                            "bytes=", "bytes=--3"}) {
    SCOPED_TRACE(range);
    const auto res = get("/big.bin", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, digits);
    // The header must be absent here: the client would otherwise take the full body for a part.
    EXPECT_FALSE(res.has_header("Content-Range"));
  }
}

// A client that holds part of a file may add bytes only to the same version of it. If the tag or
// date fits, it gets the ten bytes asked for; otherwise it gets the whole file with 200, so it can
// start over without a second request.
TEST_F(RevalidationTest, IfRangeServesTheRangeOnlyOfTheCopyTheClientHolds) {
  const auto whole = get("/big.bin");
  const std::string tag = whole.header("ETag");
  const std::string modified = whole.header("Last-Modified");
  const std::pair<std::string, int> cases[] = {
      {tag, 206},
      {modified, 206},
      {"\"not-the-tag\"", 200},
      {"W/" + tag, 200},  // a weak tag never matches
      {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
  };
  for (const auto& [if_range, status] : cases) {
    SCOPED_TRACE(if_range);
    const auto res = get("/big.bin", "Range: bytes=0-9\r\nIf-Range: " + if_range + "\r\n");
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, status == 206 ? digits.substr(0, 10) : digits);
  }
}

}  // namespace
}  // namespace korimbel::testing
