// Creating a digest deploy is not idempotent: an answer that leaves its fate unknown is never
// followed by a second creation; the run takes back only a deploy that is provably its own, or
// fails saying the outcome is unknown. A 429 made nothing, so it is waited out and sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeNetlify;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kUnknown = "the outcome is unknown";

class DeployCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>home</p>");
    settings.netlify_api_base_url = fake.base_url();
    settings.network.proxy = NetworkSettings::Proxy::none;
    settings.netlify_poll_first_delay = 1ms;
    settings.retry_first_delay = 1ms;
  }

  DeployResult publish(const DeployOptions& options) const {
    return create_site_publisher(site.path().string(), nullptr, settings)
        .deploy("netlify", "tok", std::nullopt, false, "site-1", options);
  }

  std::size_t listings() const {
    std::size_t n = 0;
    for (const auto& call : fake.calls_of("GET")) n += call.path.ends_with("/deploys");
    return n;
  }

  TempDir site;
  FakeNetlify fake;
  PublisherSettings settings;
};

TEST_F(DeployCreation, AnUnclearAnswerIsNeverFollowedByASecondCreation) {
  struct Case {
    const char* what;
    FakeNetlify::Answer answer;
    bool success;
    std::string message;
  };
  const Case cases[] = {
      {"502 after creating",
       {502, "{}", {}, true},
       true,
       "Successfully deployed to Netlify (UPDATE)"},
      {"504 without creating",
       {504, "{}"},
       false,
       "Netlify deploy creation got no clear answer (HTTP 504); the outcome is unknown: a deploy "
       "may have been made all the same and may still go live on its own. Check the site's "
       "deploys before publishing again"},
      {"422: refused, nothing made", {422, R"({"message":"no"})"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reset_calls();
    site.write("index.html", std::string("home ") + c.what);
    fake.script_create({c.answer});
    DeployOptions options;
    options.incremental = true;
    const DeployResult result = publish(options);
    EXPECT_EQ(result.success, c.success) << result.log;
    if (!c.message.empty()) {
      EXPECT_EQ(result.message, c.message);
    }
    const auto creations = fake.calls_of("POST");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_NE(creations[0].target.find("?title=Korimbel%20publish%20"), std::string::npos);
    EXPECT_EQ(listings(), c.answer.status >= 500 ? 1u : 0u);
  }
}

// Last week's deploy with the user's title, and even one with this run's own title made before
// the run began, are never taken for this run's.
TEST_F(DeployCreation, OnlyADeployProvablyOfThisRunIsTakenBack) {
  fake.add_history({"last-week", "ready", "Spring"}, true);
  fake.add_history({"last-week-draft", "ready", "Spring", true});
  struct Case {
    const char* what;
    bool draft;
    bool time_out;          // the creation is answered after the client gave up, and listed later
    bool same_title_older;  // a deploy carrying the title just sent, dated before the run
  };
  // Time-outs last: their creations finish after the run, and must not take a later row's 502.
  // Static, as is the row: the last time-out's creation may end after this test has returned.
  static const Case cases[] = {
      {"502, production", false, false, false},
      {"502, draft", true, false, false},
      {"502, this run's title on an older deploy", false, false, true},
      {"time-out, production", false, true, false},
      {"time-out, draft", true, true, false},
  };
  static std::atomic<const Case*> row{nullptr};
  fake.on_create = [this] {
    const Case* c = row.load();
    if (c->time_out) std::this_thread::sleep_for(1000ms);
    if (c->same_title_older)
      fake.add_history(
          {"older", "ready", fake.last_create_title(), false, "2020-01-01T00:00:00.000Z"});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    row = &c;
    fake.reset_calls();
    settings.netlify_request_timeout = c.time_out ? 250ms : 5000ms;
    if (!c.time_out) fake.script_create({{502, "{}"}});
    DeployOptions options;
    options.incremental = true;
    options.draft = c.draft;
    options.title = "Spring";
    const DeployResult result = publish(options);
    EXPECT_FALSE(result.success) << result.log;
    EXPECT_NE(result.message.find(kUnknown), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find("may still go live") != std::string::npos, !c.draft)
        << result.message;
    EXPECT_FALSE(result.url.has_value());
    EXPECT_EQ(fake.live_deploy(), "last-week");
    EXPECT_EQ(fake.calls_of("POST").size(), 1u);
    EXPECT_EQ(listings(), 1u);
    // The user's title, with the run's marker beside it.
    EXPECT_EQ(fake.last_create_title().rfind("Spring (Korimbel publish ", 0), 0u)
        << fake.last_create_title();
    EXPECT_EQ(testing::has_line(result,
                                "[WARNING] Deploy older carries this run's title but was "
                                "not created during this run; not taken"),
              c.same_title_older)
        << result.log;
  }
}

TEST_F(DeployCreation, ARateLimitedCreationIsWaitedOutWithinTheBudgetAndSentAgain) {
  settings.retry_after_limit = 20ms;  // the service's wait, cut short for the test
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + 1s)
                         .count();
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds budget_wait;
    bool success;
  };
  const Case cases[] = {
      {"Retry-After", {{"Retry-After", "1"}}, 600s, true},
      {"rate headers",
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(reset)}},
       600s,
       true},
      {"wait past the run's budget", {{"Retry-After", "1"}}, 5ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reset_calls();
    site.write("index.html", std::string("home ") + c.what);
    settings.retry_budget_wait = c.budget_wait;
    fake.script_create({{429, R"({"message":"rate limited"})", c.headers}});
    DeployOptions options;
    options.incremental = true;
    options.title = "Spring";
    const DeployResult result = publish(options);
    EXPECT_EQ(result.success, c.success) << result.log;
    const auto creations = fake.calls_of("POST");
    ASSERT_EQ(creations.size(), c.success ? 2u : 1u);
    EXPECT_EQ(listings(), 0u);  // a 429 leaves nothing unknown
    if (c.success) {
      EXPECT_EQ(creations[0].target, creations[1].target);  // the same marker both times
      EXPECT_NE(result.log.find("[WARNING] Retrying POST " + fake.base_url() +
                                "/api/v1/sites/site-1/deploys (HTTP 429) in "),
                std::string::npos)
          << result.log;
    } else {
      EXPECT_EQ(result.message, "Netlify API error: 429");
    }
  }
}

}  // namespace
}  // namespace korimbel
