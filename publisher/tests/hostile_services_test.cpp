// Services that misbehave: answers nested without bound, answers without end, answers that
// trickle, and answers that echo the credentials back. Our real HTTP client against fakes on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_bunny.h"
#include "fake_server.h"
#include "json_input.h"
#include "site_publisher/c_api.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using testing::FakeBunny;
using testing::FakeServer;
using testing::TempDir;
using Handler = FakeServer::Handler;

// Valid, compact JSON of 2 * depth characters: nested(2) is "[[]]". A parsed value therefore dumps
// back to the very same text.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}
const std::string kDeep = nested(100'000);
const std::string kTooDeep = "is not usable JSON (nested deeper than 256 levels)";
const std::string kTooLarge = "Answer larger than 64 MiB; request stopped";

// The added newlines make the match cover whole lines, the first and last included: "b" is found
// in "a\nb" but not in "a\nbc".
bool has_line(const std::string& log, const std::string& line) {
  return ("\n" + log + "\n").find("\n" + line + "\n") != std::string::npos;
}

// No eight characters in a row of `secret` appear in `text`.
void expect_no_part_of(const std::string& text, const std::string& secret) {
  // Slides an eight-character window over the secret, so a 16-character token gives nine searches.
  // Leftovers of seven characters or fewer pass, and a secret shorter than eight is not checked at
  // all; tests that care about short remains must also compare the exact line. Adding to i, rather
  // than subtracting from size(), keeps the unsigned arithmetic from wrapping on short secrets.
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
    EXPECT_EQ(text.find(secret.substr(i, 8)), std::string::npos)
        << "\"" << secret.substr(i, 8) << "\" of a key in: " << text;
}

// Answers sent in pieces as the client reads them. Every loop is bounded, and ends early once
// the client has hung up.
Handler endless_body(std::shared_ptr<std::atomic<int>> chunks_sent) {
  // The counter is shared because the handler runs on a server thread while the test keeps its own
  // handle to read afterwards. Both lambdas capture the pointer by value, so the counter lives as
  // long as either side needs it.
  return [chunks_sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [chunks_sent](std::size_t, httplib::DataSink& sink) {
          static const std::string chunk(1 << 20, ' ');
          // The fake gives up after 256 chunks of 1 MiB, four times the client's 64 MiB cap, so a
          // client that failed to stop would show in the count without the test running forever. A
          // chunk is counted only once its write has succeeded.
          if (*chunks_sent >= 256 || !sink.write(chunk.data(), chunk.size())) return false;
          ++*chunks_sent;
          return true;
        });
  };
}

// Unlike the chunked answers, this one announces its length up front, so the client can know the
// size before it reads the body. The last piece is trimmed to what is left, so no more than the
// announced length is sent.
Handler claimed_body(std::size_t length) {
  return [length](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(length, "application/json",
                             [](std::size_t, std::size_t left, httplib::DataSink& sink) {
                               static const std::string chunk(1 << 20, ' ');
                               return sink.write(chunk.data(), std::min(left, chunk.size()));
                             });
  };
}

Handler trickle(std::string body, std::chrono::milliseconds gap) {
  return [body, gap](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [body, gap](std::size_t offset, httplib::DataSink& sink) {
                                       // The pause comes before every byte and once more before
                                       // the end is signalled, so a body of n bytes takes about n
                                       // + 1 gaps: 7 bytes at 150 ms take 8 * 150 ms = 1.2 s.
                                       std::this_thread::sleep_for(gap);
                                       if (offset >= body.size()) {
                                         // done() sends the closing chunk; without it the client
                                         // could not tell that the chunked body is complete.
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(body.data() + offset, 1);
                                     });
  };
}

TEST(JsonInput, NestingIsRefusedPastTheLimitBeforeTheValueIsBuilt) {
  using Kind = JsonInputError::Kind;
  struct Case {
    std::string text;
    std::optional<Kind> refused;
    std::string reason;
  };
  // Builds 257 objects, each the value of the one before, to show that objects count towards the
  // same limit as arrays. The innermost value is the number 1, which adds no level.
  std::string objects;
  for (int i = 0; i < 257; ++i) objects += R"({"a":)";
  objects += "1" + std::string(257, '}');
  // The limit is inclusive: 256 levels parse and 257 do not. The number case is well-formed JSON
  // whose value does not fit a double, so it has its own kind. The cut-off text has three
  // characters, and its error is reported at byte 4, one past the end.
  const Case cases[] = {
      {nested(256), std::nullopt, ""},
      {nested(257), Kind::too_deep, "nested deeper than 256 levels"},
      {objects, Kind::too_deep, "nested deeper than 256 levels"},
      // Refused where the depth is passed, not where the text turns out to be cut short.
      {std::string(100'000, '['), Kind::too_deep, "nested deeper than 256 levels"},
      {"[1e99999]", Kind::number_range, "number out of range"},
      {"[1,", Kind::syntax, "error at byte 4"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, or a failure would print up to 100,000
    // brackets.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      // An accepted text must also survive a round trip. Only JsonInputError is caught below, so
      // an exception of nlohmann's own that got past parse_json_input would fail the test.
      const nlohmann::json value = parse_json_input(c.text);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(value.dump(), c.text);
    } catch (const JsonInputError& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.kind(), *c.refused);
      EXPECT_EQ(e.what(), c.reason);
    }
  }
}

TEST(AnswerSize, AnswersPastTheCapFailAndTheClientHangsUp) {
  auto endless_sent = std::make_shared<std::atomic<int>>(0);
  auto open_sent = std::make_shared<std::atomic<int>>(0);
  FakeServer fake;
  fake.Get("/endless", endless_body(endless_sent));
  // 1 GiB, sixteen times the cap. The two announced lengths below test the boundary itself:
  // exactly the cap is read whole, and one byte more is refused.
  fake.Get("/claimed", claimed_body(std::size_t{1} << 30));
  fake.Get("/announced-at-cap", claimed_body(http::kMaxAnswerBytes));
  fake.Get("/announced-past-cap", claimed_body(http::kMaxAnswerBytes + 1));
  fake.Get("/open-at-cap", [open_sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [open_sent](std::size_t offset, httplib::DataSink& sink) {
                                       static const std::string chunk(1 << 20, ' ');
                                       // The equality is reached because the cap is a whole number
                                       // of chunks: 64 writes of 1 MiB end exactly on it. With a
                                       // chunk size that does not divide the cap, offset would
                                       // step over it and the answer would never be ended here.
                                       if (offset == http::kMaxAnswerBytes) {
                                         sink.done();
                                         return true;
                                       }
                                       ++*open_sent;
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  fake.start();
  struct Case {
    std::string path;
    bool refused;
  };
  const Case cases[] = {{"/endless", true},
                        {"/claimed", true},
                        {"/announced-past-cap", true},
                        {"/announced-at-cap", false},
                        {"/open-at-cap", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request request;
    request.url = fake.base_url() + c.path;
    // Generous, so that a refusal comes from the size and not from a slow transfer of 64 MiB.
    request.timeout = std::chrono::seconds(30);
    request.network.proxy = NetworkSettings::Proxy::none;
    try {
      const http::Response response = http::send(request);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(response.body.size(), http::kMaxAnswerBytes);
    } catch (const http::AnswerTooLargeError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.what(), kTooLarge);
    }
  }
  // The fake can write chunks that the client never reads, so the count may pass 64. The bound of
  // 128 allows for that while staying at half of the fake's own limit.
  fake.stop();
  // The endless answer was cut off near the cap, not read to the fake's own limit.
  EXPECT_LT(*endless_sent, 128);
}

TEST(Deadline, ATricklingAnswerEndsAtTheWholeOrTheAnswerDeadline) {
  FakeServer fake;
  fake.Get("/slow", trickle("[1,2,3]", std::chrono::milliseconds(150)));  // about 1.2 s
  fake.start();
  struct Case {
    const char* name;
    http::Deadline deadline;
    std::chrono::milliseconds answer_timeout;
    std::string refused;  // the time-out's text; empty: the answer is read
  };
  // The trickle needs about 1.2 s and the time-out is 0.6 s, while each gap is only 0.15 s. A zero
  // answer_timeout counts as not given, so the second case falls back to 0.6 s; the third gives 5
  // s and reads the whole body.
  const Case cases[] = {
      {"whole exchange", http::Deadline::whole_exchange, {}, "Request timed out after 0.6 s"},
      // The idle gap alone never ends a trickle: the answer has a deadline of its own, the
      // time-out unless it is given.
      {"idle gap",
       http::Deadline::idle_gap,
       {},
       "Request timed out: no whole answer within 0.6 s of sending it"},
      {"idle gap, answer in time", http::Deadline::idle_gap, std::chrono::seconds(5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.url = fake.base_url() + "/slow";
    request.timeout = std::chrono::milliseconds(600);
    request.deadline = c.deadline;
    request.answer_timeout = c.answer_timeout;
    request.network.proxy = NetworkSettings::Proxy::none;
    try {
      EXPECT_EQ(http::send(request).body, "[1,2,3]");
      EXPECT_TRUE(c.refused.empty());
    } catch (const http::TimeoutError& e) {
      EXPECT_EQ(e.what(), c.refused);
    }
  }
}

// An upload whose answer comes a byte every so often: the sync ends at the answer deadline, or
// at the stop request's grace, never when the service is done trickling (a minute here).
class TricklingUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>hello</p>");
    // 600 bytes at 100 ms each. The status is a success, so what fails the upload is the wait for
    // the rest of the answer.
    bunny.answer(
        "PUT", std::string("/") + FakeBunny::kZone + "/index.html",
        {.status = 201, .body = std::string(600, ' '), .trickle = std::chrono::milliseconds(100)});
    settings = bunny.settings();
    settings.bunny_upload_timeout = std::chrono::seconds(30);  // the idle gap: never reached
    // A single attempt, so that the first time-out is final and no retry adds another wait.
    settings.retry_max_attempts = 1;
  }
  DeployResult sync(const DeployOptions& given = {}) {
    // The copy keeps the caller's cancel pointer, not the flag behind it, so that flag must
    // outlive the call.
    DeployOptions options = given;
    options.incremental = true;
    return create_site_publisher(site.path().string(), nullptr, settings)
        .deploy_bunnynet(FakeBunny::credentials(), options);
  }

  TempDir site;
  FakeBunny bunny;
  PublisherSettings settings;
};

TEST_F(TricklingUpload, EndsAtTheAnswerDeadline) {
  // Bytes arrive every 0.1 s, so the 30 s idle gap cannot fire and only this deadline can end the
  // upload.
  settings.answer_timeout = std::chrono::milliseconds(800);
  DeployOptions options;
  options.report_failed_files = true;
  const DeployResult result = sync(options);
  EXPECT_FALSE(result.success);
  // Asserted, not expected, because the following lines dereference the optional and take the
  // list's first entry.
  ASSERT_TRUE(result.failed_files) << result.log;
  ASSERT_EQ(result.failed_files->size(), 1u) << result.log;
  EXPECT_EQ(result.failed_files->front().path, "index.html");
  EXPECT_NE(result.failed_files->front().reason.find(
                "Request timed out: no whole answer within 0.8 s of sending it"),
            std::string::npos)
      << result.failed_files->front().reason;
}

TEST_F(TricklingUpload, AStopCutsItOffAfterTheGraceAndSaysSo) {
  settings.answer_timeout = std::chrono::seconds(60);
  settings.stop_grace = std::chrono::milliseconds(300);
  // Declared before the thread that sets it, so it is destroyed only after the jthread's
  // destructor has joined that thread.
  std::atomic<bool> cancel{false};
  DeployOptions options;
  options.cancel = &cancel;
  // Pressed once the upload is under way.
  std::jthread host([&](std::stop_token done) {
    const auto uploading = [&] {
      for (const auto& request : bunny.storage().requests())
        if (request.method == "PUT") return true;
      return false;
    };
    // Waiting for the PUT ensures the stop hits a request under way and not the steps before it.
    // If the sync returns without ever sending one, the jthread's destructor requests a stop, and
    // this second condition ends the loop instead of leaving the join waiting forever.
    while (!uploading() && !done.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  const DeployResult result = sync(options);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.message.starts_with("Publish cancelled: ")) << result.message;
  EXPECT_NE(result.log.find("[WARNING] Stopped PUT " + bunny.storage().base_url() + "/" +
                            FakeBunny::kZone +
                            "/index.html under way, 0.3 s after the stop request; the service "
                            "may have received it"),
            std::string::npos)
      << result.log;
}

class HostileNetlify : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "QzX9vK2mLp7RtY4w";

  void SetUp() override {
    site.write("index.html", "<p>hello</p>");
    settings.netlify_request_timeout = std::chrono::milliseconds(1000);
    settings.netlify_upload_timeout = std::chrono::milliseconds(5000);
    settings.network.proxy = NetworkSettings::Proxy::none;
  }
  // Handlers are fixed before the fake starts, so that no server thread reads them while the
  // test changes them.
  DeployResult publish(Handler create, Handler deploy, MaybeText site_id = std::nullopt) {
    FakeServer fake;
    // The site is reported as having no published deploy. The pattern accepts any site id, so
    // "abc" and "new-id" both work.
    fake.Get(R"(/api/v1/sites/([^/]+))", answer(200, R"({"published_deploy":null})"));
    fake.Post("/api/v1/sites", std::move(create));
    fake.Post(R"(/api/v1/sites/([^/]+)/deploys)", std::move(deploy));
    fake.start();
    // Set on every call, because each publish runs its own fake, and before the publisher is built
    // from these settings.
    settings.netlify_api_base_url = fake.base_url();
    return SitePublisher(site.path().string(), nlohmann::json::object(), settings)
        .deploy_netlify(kToken, std::nullopt, false, site_id);
  }
  // The body is captured by value, since the handler runs long after the argument is gone. Being
  // static, it can be used in the member initialisers below as well as in the case tables.
  static Handler answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }

  TempDir site;
  PublisherSettings settings;
  const Handler created = answer(201, R"({"id":"new-id","name":"happy-cat"})");
  const Handler deployed = answer(200, R"({"id":"d-1","url":"https://happy-cat.netlify.app"})");
};

TEST_F(HostileNetlify, HostileAnswersToSiteCreationAreClearFailures) {
  struct Case {
    Handler create;
    std::string message;
    std::string last_line;
    // Only the trickle needs the short deadline; the endless body must reach the cap first even
    // in a slow (sanitizer) build.
    std::chrono::milliseconds timeout{30000};
  };
  // The first two cases share the general deployment error wording, while a time-out has its own.
  // The trickled body has 15 characters, so it needs about 16 * 0.3 s = 4.8 s, well past its 1 s
  // limit, though no single gap comes near that limit.
  const Case cases[] = {
      {answer(201, R"({"id":)" + kDeep + R"(,"name":"x"})"),
       "Netlify deployment error: Response " + kTooDeep, "[ERROR] Response " + kTooDeep},
      {endless_body(std::make_shared<std::atomic<int>>(0)),
       "Netlify deployment error: " + kTooLarge, "[ERROR] " + kTooLarge},
      {trickle(R"({"id":"new-id"})", std::chrono::milliseconds(300)),
       "Timeout creating site on Netlify", "[ERROR] Request timeout while creating site",
       std::chrono::milliseconds(1000)},
  };
  for (const auto& c : cases) {
    settings.netlify_request_timeout = c.timeout;
    const DeployResult result = publish(c.create, deployed);
    SCOPED_TRACE(result.log.substr(0, 2000));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.log.ends_with(c.last_line));
  }
}

TEST_F(HostileNetlify, DeeplyNestedDeployIdIsAClearFailure) {
  // Site creation gets a normal answer here, so the unusable JSON can only come from the deploy
  // request. It must read the same as a bad answer to creation.
  const DeployResult result = publish(created, answer(200, R"({"id":)" + kDeep + "}"), "abc");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Netlify deployment error: Response " + kTooDeep);
}

TEST_F(HostileNetlify, EchoedTokenIsHiddenBeforeAnyCut) {
  const std::string token = kToken;
  // The log keeps 500 characters of an answer. Hiding first gives 497 + "[hidden]", cut to 497 +
  // "[hi". Cutting first would leave "QzX", which no longer matches the token and would stay in
  // the log. Those three characters are too few for expect_no_part_of, so the exact line is what
  // proves the order.
  const std::string before_cut(497, 'b');  // the token starts 3 characters before the cut
  struct Case {
    Handler create;
    Handler deploy;
    MaybeText site_id;
    std::string line;
  };
  const Case cases[] = {
      {answer(403, before_cut + token + "tail"), deployed, std::nullopt,
       "[DEBUG] Response: " + before_cut + "[hi"},
      {created, answer(500, before_cut + token), "abc", "[DEBUG] Response: " + before_cut + "[hi"},
      {answer(422, R"({"message":"token )" + token + R"( is not allowed"})"), deployed,
       std::nullopt, "[ERROR] token [hidden] is not allowed"},
      {answer(201, R"({"id":"new-id","name":")" + token + R"("})"),
       answer(200, R"({"url":"https://)" + token + R"(.example"})"), std::nullopt,
       "[SUCCESS] Live URL: https://[hidden].example"},
  };
  for (const auto& c : cases) {
    const DeployResult result = publish(c.create, c.deploy, c.site_id);
    SCOPED_TRACE(result.log);
    EXPECT_TRUE(has_line(result.log, c.line));
    // Searches the whole JSON form, so the token must also be gone from the message, the URL and
    // the site name, not just from the log.
    expect_no_part_of(result.to_json_text(), token);
  }
}

TEST(HostileBunny, DeeplyNestedStorageZoneIdOnlyLosesThePullZone) {
  FakeBunny bunny;
  TempDir site;
  site.write("index.html", "<p>hello</p>");
  // Only the Id is nested too deeply; the zone's name is intact. The files are uploaded without
  // this answer, so the publish still succeeds, keeps its URL and reports the trouble as a
  // warning.
  bunny.answer("GET", "/storagezone", {200, R"([{"Name":"my-zone","Id":)" + kDeep + "}]"});
  const DeployResult result = create_site_publisher(site.path().string(), nullptr, bunny.settings())
                                  .deploy_bunnynet(FakeBunny::credentials());
  SCOPED_TRACE(result.log);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(has_line(result.log, "[WARNING] Pull Zone error: Response " + kTooDeep));
  EXPECT_EQ(result.url, MaybeText("https://my-zone.cdn.test"));
}

TEST(HostileBunny, KeysEchoedByARefusedPullZoneAreHiddenBeforeTheCut) {
  const std::string account = FakeBunny::kAccountKey;
  const std::string password = FakeBunny::kPassword;
  const std::string prefix = "[WARNING] Could not create Pull Zone: ";
  struct Case {
    std::string body;
    std::string line;
  };
  // The cut counts characters after hiding: 195 + "[hidd" makes 200, and 190 + "[hidden]" + "bb"
  // is 200 too, so the second key's mark falls away entirely. A refusal in JSON shows only its
  // Message text.
  const Case cases[] = {
      {R"({"Message":"Keys )" + account + " and " + password + R"( refused"})",
       prefix + "Keys [hidden] and [hidden] refused"},
      // Not JSON: the text is cut to 200 characters, both keys straddling the cut.
      {std::string(195, 'a') + account, prefix + std::string(195, 'a') + "[hidd"},
      {std::string(190, 'a') + password + "bb" + account,
       prefix + std::string(190, 'a') + "[hidden]bb"},
  };
  for (const auto& c : cases) {
    // A new fake and site for each case, so that no canned answer or uploaded file carries over to
    // the next.
    FakeBunny bunny;
    TempDir site;
    site.write("index.html", "<p>hello</p>");
    bunny.answer("POST", "/pullzone", {400, c.body});
    const DeployResult result =
        create_site_publisher(site.path().string(), nullptr, bunny.settings())
            .deploy_bunnynet(FakeBunny::credentials());
    SCOPED_TRACE(result.log);
    EXPECT_TRUE(has_line(result.log, c.line));
    expect_no_part_of(result.to_json_text(), account);
    expect_no_part_of(result.to_json_text(), password);
  }
}

TEST(HostileRequest, DeepJsonThroughTheCInterfaceIsAFailedResult) {
  struct Case {
    std::string request;
    std::string message;
    std::string log;
  };
  // In the first case the request itself is too deep. In the second the brackets sit inside a
  // string, so the request is one level deep and parses; the limit is met only when that string is
  // parsed as credentials. Both fail before the missing site directory matters.
  const Case cases[] = {
      {R"({"provider":"netlify","token":)" + kDeep + "}", "Invalid request: request " + kTooDeep,
       "[ERROR] request " + kTooDeep},
      // Credentials given as text are parsed by the publish itself.
      {R"({"provider":"bunnynet","token":")" + kDeep + R"("})",
       "Invalid Bunny.net credentials format",
       "[INFO] Parsing Bunny.net credentials...\n"
       "[ERROR] Failed to parse credentials: unusable JSON: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    // The text belongs to the library and must go back through its own free function. The
    // unique_ptr does that even when an assertion leaves the test early.
    std::unique_ptr<char, decltype(&korimbel_free_result)> text(
        korimbel_publish("/nonexistent", c.request.c_str()), &korimbel_free_result);
    ASSERT_NE(text, nullptr);
    const auto result = nlohmann::json::parse(text.get());
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(result["log"], c.log);
  }
}

}  // namespace
}  // namespace korimbel
