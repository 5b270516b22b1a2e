// The request-head parser on its own, without a socket: what it reads from whole heads, where
// it stops, what it refuses, and that it reads the same however the bytes are cut.
#include "server/request_head_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace host_and_show::detail {
namespace {

using Outcome = RequestHeadParser::Outcome;

// One input and what the parser must say about it. A status of 0 is itself checked, since heads
// and unfinished input must carry no error status; an empty message means that the text is not
// compared.
struct Case {
  const char* name;
  std::string input;
  Outcome outcome;
  int status = 0;            // for an error
  std::string message = {};  // for an error, when it matters
};

// Feeds `input` in pieces of `piece` bytes until the parser has a head or an error.
RequestHeadParser::Step feed_in_pieces(RequestHeadParser& parser, std::string_view input,
                                       std::size_t piece, std::size_t& taken) {
  // Counts what the parser consumed, not what was offered. When a head ends inside a piece the two
  // differ, and the remaining bytes belong to the next request.
  taken = 0;
  RequestHeadParser::Step step;
  // The loop relies on need_more consuming at least one byte; otherwise the same piece would be
  // offered forever. Empty input never enters it and returns a default Step.
  while (taken < input.size()) {
    // substr shortens the last piece by itself: 30 bytes in pieces of 7 are fed as 7, 7, 7, 7 and
    // 2.
    const auto bytes = input.substr(taken, piece);
    step = parser.feed(bytes);
    taken += step.consumed;
    if (step.outcome != Outcome::need_more) break;
  }
  return step;
}

// The framing cases turn on whether all lengths agree: "4, 4" and two equal lines count as one
// length, while 4 and 5 are refused. 18446744073709551616 is 2 to the 64th, one more than an
// unsigned 64-bit number holds, so it must be refused and not wrap to 0.
TEST(RequestHeadParserTest, HeadsAndRefusals) {
  const Case cases[] = {
      {"a browser's GET", "GET /a.png?v=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", Outcome::head},
      {"bare line ends", "GET / HTTP/1.0\nHost: x\n\n", Outcome::head},
      {"empty lines before the request line", "\r\n\nGET / HTTP/1.1\r\n\r\n", Outcome::head},
      {"values trimmed, names as sent", "GET / HTTP/1.1\r\nX-Odd:  a b \t\r\n\r\n", Outcome::head},
      {"unfinished request line", "GET /ind", Outcome::need_more},
      {"unfinished head", "GET / HTTP/1.1\r\nHost: x\r\n", Outcome::need_more},
      {"two words", "GET /\r\n\r\n", Outcome::error, 400, "Bad request syntax ('GET /')"},
      {"four words", "GET / x HTTP/1.1\r\n\r\n", Outcome::error, 400},
      {"another protocol", "GET / SPDY/9\r\n\r\n", Outcome::error, 400,
       "Bad request version ('SPDY/9')"},
      {"version without minor", "GET / HTTP/1\r\n\r\n", Outcome::error, 400},
      {"version two", "GET / HTTP/2.0\r\n\r\n", Outcome::error, 505, "Invalid HTTP version (2.0)"},
      {"header without colon", "GET / HTTP/1.1\r\nno colon\r\n\r\n", Outcome::error, 400,
       "Bad request syntax"},
      {"blank in a header name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Outcome::error, 400},
      {"empty header name", "GET / HTTP/1.1\r\n: x\r\n\r\n", Outcome::error, 400},
      // Framing: a body whose length two readers could see differently is refused.
      {"one Content-Length", "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", Outcome::head},
      {"the same Content-Length twice",
       "GET / HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\n", Outcome::head},
      {"a list of one length", "GET / HTTP/1.1\r\nContent-Length: 4, 4\r\n\r\n", Outcome::head},
      {"differing Content-Lengths",
       "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 39\r\n\r\n", Outcome::error, 400,
       "Differing Content-Length values"},
      {"a list of differing lengths", "GET / HTTP/1.1\r\nContent-Length: 4, 5\r\n\r\n",
       Outcome::error, 400},
      {"Content-Length with Transfer-Encoding",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", Outcome::error,
       400, "Content-Length with Transfer-Encoding"},
      {"a negative length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Outcome::error, 400},
      {"a length past 64 bits", "GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       Outcome::error, 400},
      {"an empty length", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", Outcome::error, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, one byte at a time, and in pieces of seven: the same outcome.
    for (const std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      // A fresh parser for each piece size, so nothing from one run can influence the next.
      RequestHeadParser parser;
      std::size_t taken = 0;
      const auto step = feed_in_pieces(parser, c.input, piece, taken);
      EXPECT_EQ(step.outcome, c.outcome);
      EXPECT_EQ(step.status, c.status);
      if (!c.message.empty()) {
        EXPECT_EQ(step.message, c.message);
      }
      // How much is consumed up to an error is left open. A head or unfinished input must have
      // taken everything, as none of these inputs has bytes after its head.
      if (c.outcome != Outcome::error) {
        EXPECT_EQ(taken, c.input.size());
      }
    }
  }
}

// The target stays as sent, neither decoded nor cut at the query. Header values lose the blanks
// and tabs around them, but "4, 4" is kept as text while content_length() reduces it to 4.
TEST(RequestHeadParserTest, FieldsOfAHeadAndItsBodyLength) {
  RequestHeadParser parser;
  auto step = parser.feed(
      "\r\nGET /a%20b.html?v=2 HTTP/1.1\r\nHost:127.0.0.1\r\nX-Odd:  a b \t\r\n"
      "Content-Length: 4, 4\r\n\r\n");
  ASSERT_EQ(step.outcome, Outcome::head);
  const RequestHead& request = parser.request();
  EXPECT_EQ(request.command, "GET");
  EXPECT_EQ(request.target, "/a%20b.html?v=2");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.requestline, "GET /a%20b.html?v=2 HTTP/1.1");
  const HeaderList expected{{"Host", "127.0.0.1"}, {"X-Odd", "a b"}, {"Content-Length", "4, 4"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(parser.content_length(), 4u);

  // No length header means a body of 0 bytes, leading zeros are read as decimal, and a chunked
  // body has no length known beforehand, which nullopt tells apart from 0.
  const std::pair<std::string, std::optional<std::uint64_t>> lengths[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nContent-Length: 007\r\n\r\n", 7},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
  };
  for (const auto& [head, length] : lengths) {
    SCOPED_TRACE(head);
    // The same parser is fed again without any reset: after a finished head, the next feed starts
    // a new one.
    step = parser.feed(head);
    ASSERT_EQ(step.outcome, Outcome::head);
    EXPECT_EQ(parser.content_length(), length);
  }

  // A request line that stood whole is kept with an error that follows it, for the log.
  step = parser.feed("GET /x HTTP/1.1\r\nA: 1\r\nbroken\r\n\r\n");
  ASSERT_EQ(step.outcome, Outcome::error);
  EXPECT_EQ(parser.request().requestline, "GET /x HTTP/1.1");
  // The header read before the broken line survives, and nothing is left of the Transfer-Encoding
  // header from the head before.
  EXPECT_EQ(parser.request().headers, (HeaderList{{"A", "1"}}));
}

// Models a connection on which requests follow each other without a pause. The caller must move on
// by step.consumed after each head; the parser does not look beyond it.
TEST(RequestHeadParserTest, StopsAtTheEndOfAHeadAndReadsTheNextOnNextFeed) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  const std::string stream = first + second + "GET /c HT";
  RequestHeadParser parser;

  auto step = parser.feed(stream);
  ASSERT_EQ(step.outcome, Outcome::head);
  // The first head is 28 bytes long and the second 19, although the whole stream is offered each
  // time.
  EXPECT_EQ(step.consumed, first.size());
  EXPECT_EQ(parser.request().target, "/a");

  // A view into stream, so stream must stay alive and unchanged while rest is used.
  std::string_view rest = std::string_view(stream).substr(step.consumed);
  step = parser.feed(rest);
  ASSERT_EQ(step.outcome, Outcome::head);
  EXPECT_EQ(step.consumed, second.size());
  EXPECT_EQ(parser.request().target, "/b");

  rest.remove_prefix(step.consumed);
  step = parser.feed(rest);
  EXPECT_EQ(step.outcome, Outcome::need_more);
  // The unfinished nine bytes "GET /c HT" are all consumed, so the parser keeps them itself. The
  // caller then feeds only the new bytes, and the line comes out joined as "GET /c HTTP/1.1".
  EXPECT_EQ(step.consumed, rest.size());
  step = parser.feed("TP/1.1\r\n\r\n");
  ASSERT_EQ(step.outcome, Outcome::head);
  EXPECT_EQ(parser.request().requestline, "GET /c HTTP/1.1");
}

TEST(RequestHeadParserTest, LimitsOfTheRequestLineAndTheHeaderLines) {
  // "GET /aaa... HTTP/1.1\r\n" of exactly `bytes` bytes.
  const auto request_line_of = [](std::size_t bytes) {
    // "GET /" takes 5 bytes and " HTTP/1.1\r\n" takes 11, hence 16. A smaller argument would wrap
    // around in the unsigned subtraction.
    return "GET /" + std::string(bytes - 16, 'a') + " HTTP/1.1\r\n";
  };
  const auto header_of = [](std::size_t bytes) {  // "X: ccc...\r\n"
    // The fixed part is "X: " and the line end, 5 bytes together, so 5 is the smallest size that
    // can be asked for.
    return "X: " + std::string(bytes - 5, 'c') + "\r\n";
  };
  struct Limit {
    const char* name;
    HeadLimits limits;
    std::string input;
    Outcome outcome;
    int status = 0;
  };
  // Line ends count towards the limits. At 65535 bytes without a line end one more byte could
  // still complete a legal line, so the parser waits; at 65536 none can, so it refuses. With a
  // limit of 64, 30 empty lines and a line of 34 just fit, and 35 does not. Header lines of 32 and
  // 32 fit too, so the blank line that closes the head is not counted.
  const Limit cases[] = {
      {"request line at the default limit", {}, request_line_of(65536) + "\r\n", Outcome::head},
      {"one byte past it", {}, request_line_of(65537) + "\r\n", Outcome::error, 414},
      {"past it before its end came",
       {},
       request_line_of(70000).substr(0, 65536),
       Outcome::error,
       414},
      {"its limit reached but not passed yet",
       {},
       request_line_of(70000).substr(0, 65535),
       Outcome::need_more},
      {"empty lines count towards it",
       {64, 64},
       std::string(30, '\n') + request_line_of(34),
       Outcome::need_more},
      {"empty lines past it",
       {64, 64},
       std::string(30, '\n') + request_line_of(35),
       Outcome::error,
       414},
      {"only empty lines, up to the limit", {64, 64}, std::string(64, '\n'), Outcome::error, 414},
      {"header lines at their limit",
       {64, 64},
       "GET / HTTP/1.1\r\n" + header_of(32) + header_of(32) + "\r\n",
       Outcome::head},
      {"a byte past it",
       {64, 64},
       "GET / HTTP/1.1\r\n" + header_of(32) + header_of(33) + "\r\n",
       Outcome::error,
       431},
      {"one long header line",
       {64, 64},
       "GET / HTTP/1.1\r\n" + header_of(200) + "\r\n",
       Outcome::error,
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1000 bytes at a time the long lines reach the limit in the middle of a piece, which
    // neither the whole input nor single bytes would try.
    for (const std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      RequestHeadParser parser(c.limits);
      std::size_t taken = 0;
      const auto step = feed_in_pieces(parser, c.input, piece, taken);
      EXPECT_EQ(step.outcome, c.outcome);
      EXPECT_EQ(step.status, c.status);
      // Nothing of an over-long line is kept for the log.
      if (c.status == 414) {
        EXPECT_TRUE(parser.request().requestline.empty());
      }
    }
  }
}

}  // namespace
}  // namespace host_and_show::detail
