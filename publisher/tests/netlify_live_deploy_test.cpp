// A Netlify site whose live deploy is locked keeps serving it: publishes to it stop, unlock on
// request, or check afterwards that the new deploy went live; drafts and alias deploys pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/c_api.h"
#include "site_publisher/netlify_alias.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeNetlify;
using testing::has_line;
using testing::lines_of;
using testing::TempDir;

// The tests compare this text in full, as the result's message and, behind "[ERROR] ", as the
// log's last line, so a change of wording in the publisher has to be made here too. The id live-0
// is the one the tests hand to set_live_deploy.
const std::string kLockedLine =
    "The site's live deploy live-0 is locked, so a new deploy would not be published: unlock it "
    "in Netlify, then publish again";

// gtest builds a new fixture for each test, so no calls or lock state pass from one test to the
// next. Rounds of a loop inside a test do share the fake, so a loop that compares calls has to
// reset them itself.
class LiveDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<h1>Proofs</h1>");
    settings.netlify_api_base_url = fake.base_url();
    settings.network.proxy = NetworkSettings::Proxy::none;  // whatever the developer's shell says
    settings.netlify_request_timeout = std::chrono::milliseconds(5000);
    settings.netlify_upload_timeout = std::chrono::milliseconds(10000);
    // Delays of 1 to 4 ms keep the digest flow's wait for a ready deploy from slowing the tests
    // down.
    settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
  }

  // Builds a new publisher from the settings as they stand at the call, so a test can change them
  // first. The id site-1 given here is the one in the request paths the tests expect.
  DeployResult publish(const DeployOptions& options, MaybeText site_name = std::nullopt) {
    return SitePublisher(site.path().string(), nullptr, settings)
        .deploy("netlify", "tok-123", site_name, false, "site-1", options);
  }

  // Flattens the recorded requests to "METHOD path" in the order they came, so that a whole run
  // can be compared with a list. Bodies and headers are dropped; tests that need those ask the
  // fake.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls()) out.push_back(c.method + " " + c.path);
    return out;
  }

  // Default options select the package flow and incremental ones the digest flow; several tests
  // run both, because each has to respect the lock.
  static DeployOptions package() { return {}; }
  static DeployOptions digest() {
    DeployOptions options;
    options.incremental = true;
    return options;
  }

  TempDir site;
  FakeNetlify fake;
  PublisherSettings settings;
};

TEST_F(LiveDeploy, LockedSiteStopsBothFlowsBeforeAnyChange) {
  for (const DeployOptions& options : {package(), digest()}) {
    SCOPED_TRACE(options.incremental ? "digest" : "package");
    fake.reset_calls();
    fake.set_live_deploy("live-0", true);
    // With a name, too: the rename waits until the lock is known to be off.
    const DeployResult result = publish(options, "new-name");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, kLockedLine);
    EXPECT_EQ(lines_of(result.log).back(), "[ERROR] " + kLockedLine);
    // The whole list is compared: one read and nothing after it means that no rename, unlock or
    // deploy creation was sent.
    EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/sites/site-1"});
    EXPECT_EQ(fake.live_deploy(), "live-0");
  }
}

TEST_F(LiveDeploy, UnlockIsSentFirstAndTheNewDeployGoesLive) {
  struct Case {
    DeployOptions options;
    std::string deploy_id;
  };
  // The ids are those the fake gives out. The digest deploy is still deploy-1 although it runs
  // second, as the package deploy takes no number.
  const Case cases[] = {{package(), "zip-deploy"}, {digest(), "deploy-1"}};
  // Taken by copy, since the array is const and the loop turns on unlock in its own options.
  for (auto c : cases) {
    SCOPED_TRACE(c.deploy_id);
    fake.reset_calls();
    fake.set_live_deploy("live-0", true);
    c.options.unlock = true;
    const DeployResult result = publish(c.options);
    ASSERT_TRUE(result.success) << result.log;
    const auto sent = calls();
    // An assertion rather than an expectation, because the next lines index the first three
    // entries. Later calls are left open.
    ASSERT_GE(sent.size(), 3u);
    // The order matters: the read supplies the id to unlock, and the unlock has to come before the
    // creation, or the new deploy would meet the lock and not be published.
    EXPECT_EQ(sent[0], "GET /api/v1/sites/site-1");
    EXPECT_EQ(sent[1], "POST /api/v1/deploys/live-0/unlock");
    EXPECT_EQ(sent[2], "POST /api/v1/sites/site-1/deploys");
    EXPECT_TRUE(has_line(result,
                         "[SUCCESS] Unlocked the live deploy live-0; the new deploy will "
                         "replace it"))
        << result.log;
    EXPECT_EQ(fake.live_deploy(), c.deploy_id);
    EXPECT_FALSE(fake.live_locked());
  }
  // Unlocking is only ever asked for a locked deploy.
  fake.reset_calls();
  // The last round left the site unlocked, so this run asks for an unlock that has nothing to act
  // on.
  DeployOptions options = digest();
  options.unlock = true;
  ASSERT_TRUE(publish(options).success);
  for (const auto& call : calls()) EXPECT_EQ(call.find("/unlock"), std::string::npos) << call;
}

// Only a lock read for sure, or a refusal the deploy would meet too, ends the run before it.
TEST_F(LiveDeploy, ALockThatCannotBeReadIsOneWarningAndTheDeployGoesOn) {
  settings.netlify_request_timeout = std::chrono::milliseconds(300);
  std::atomic<bool> slow{false};
  // A read held for 900 ms outlasts the 300 ms request timeout. The exchange clears the flag, so
  // just the first read after it is set is slow and later ones are answered at once.
  fake.on_site_read = [&] {
    if (slow.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(900));
  };
  // With both texts empty, as for "not JSON" and "time-out", exactly one warning is still
  // expected, but the reason in its parentheses is not compared.
  struct Case {
    const char* what;
    FakeNetlify::Answer answer;  // status 0: the read times out
    std::string warned;          // empty: the run ends with `ends`
    std::string ends;
  };
  const Case cases[] = {
      {"503", {503, "{}"}, "HTTP 503", ""},
      {"429", {429, "{}", {{"Retry-After", "30"}}}, "HTTP 429", ""},
      {"not JSON", {200, "<html>"}, "", ""},
      {"time-out", {0}, "", ""},
      {"401", {401, "{}"}, "", "Netlify authentication failed - invalid token"},
      {"404", {404, "{}"}, "", "Site not found on Netlify (ID: site-1)"},
  };
  for (const auto& c : cases)
    for (const DeployOptions& options : {package(), digest()}) {
      SCOPED_TRACE(std::string(c.what) + (options.incremental ? ", digest" : ", package"));
      fake.reset_calls();
      // The site really is unlocked, so a run that goes on without knowing the lock can succeed.
      fake.set_live_deploy("live-0", false);
      if (c.answer.status) {
        fake.script_site_reads({c.answer});
      } else {
        slow = true;
      }
      const DeployResult result = publish(options);
      std::size_t warnings = 0;
      // Matches up to the opening parenthesis, so a warning counts whatever reason it gives.
      for (const auto& line : lines_of(result.log))
        warnings +=
            line.starts_with("[WARNING] Could not read whether the site's live deploy is locked (");
      const auto posts = fake.calls_of("POST");
      // A 401 or 404 ends the run at the read: no warning, and no POST that could create a deploy.
      // The checks below are for runs that go on.
      if (!c.ends.empty()) {
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.ends);
        EXPECT_EQ(warnings, 0u);
        EXPECT_TRUE(posts.empty());
        continue;
      }
      EXPECT_TRUE(result.success) << result.log;
      EXPECT_EQ(warnings, 1u) << result.log;
      if (!c.warned.empty()) {
        EXPECT_TRUE(has_line(result,
                             "[WARNING] Could not read whether the site's live deploy is "
                             "locked (" +
                                 c.warned + "); going on with the deploy"))
            << result.log;
      }
      // Exactly one POST, the creation: the failed lock read must not lead to an unlock, nor to a
      // second deploy.
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].path, "/api/v1/sites/site-1/deploys");
    }
  // A GET carries no body, so no Content-Type either.
  for (const auto& call : fake.calls_of("GET")) EXPECT_EQ(call.content_type, "") << call.path;
}

// The unlock succeeds and the build then fails. The lock is not put back, so both the message and
// the log's last line have to tell the user that the site's state has changed.
TEST_F(LiveDeploy, ARunThatUnlockedAndThenFailedSaysTheSiteIsNowUnlocked) {
  fake.set_live_deploy("live-0", true);
  fake.fail_with = "Build failed";
  DeployOptions options = digest();
  options.unlock = true;
  const DeployResult result = publish(options);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Netlify deploy failed: Build failed; the site is now unlocked");
  EXPECT_EQ(lines_of(result.log).back(),
            "[WARNING] This run unlocked the site's live deploy live-0 and then failed: the site "
            "is now unlocked, and the next deploy to it goes live");
  EXPECT_FALSE(fake.live_locked());
}

// The lock is set when the deploy is created, after the run has read the site as unlocked, so the
// check at the start cannot catch it.
TEST_F(LiveDeploy, LockSetDuringTheRunIsCaughtWhereTheFlowCanSeeIt) {
  fake.set_live_deploy("live-0", false);
  fake.lock_on_deploy_creation = true;
  // The digest deploy waits until ready, then finds the old deploy still live.
  const DeployResult digested = publish(digest());
  const std::string line =
      "Deploy deploy-1 is ready at https://deploy-1--happy-cat.netlify.app but was not "
      "published: the live site is still deploy live-0 (locked)";
  EXPECT_FALSE(digested.success);
  EXPECT_EQ(digested.message, line);
  EXPECT_EQ(lines_of(digested.log).back(), "[ERROR] " + line);
  // The result carries no address, since the live site still shows the old deploy; the new
  // deploy's own address stands in the message.
  EXPECT_FALSE(digested.url.has_value());

  // The package deploy does not wait: it keeps its outcome and passes on what the answer says.
  fake.set_live_deploy("live-0", false);
  // The digest run left the site locked, hence the reset before this one. The fake still locks on
  // creation, so this run meets the same change.
  const DeployResult packaged = publish(package());
  EXPECT_TRUE(packaged.success) << packaged.log;
  EXPECT_TRUE(has_line(packaged,
                       "[WARNING] Netlify reports the site's live deploy as locked: deploy "
                       "zip-deploy will not be published until it is unlocked in Netlify"))
      << packaged.log;
}

TEST_F(LiveDeploy, DraftsAndAliasesPassALockedSiteAndAnAliasKeepsItsAddress) {
  fake.set_live_deploy("live-0", true);
  DeployOptions draft;
  draft.draft = true;
  const DeployResult drafted = publish(draft);
  ASSERT_TRUE(drafted.success) << drafted.log;
  // The url is an optional around a MaybeText, so the expected text is wrapped to match both
  // levels.
  EXPECT_EQ(drafted.url, std::optional<MaybeText>("https://deploy-1--happy-cat.netlify.app"));

  DeployOptions alias;
  alias.alias = "proof-1";
  // Numbering goes on from the draft's deploy-1. Publishing the same alias twice shows that its
  // address stays while the deploy behind it changes.
  for (const std::string expected_deploy : {"deploy-2", "deploy-3"}) {
    site.write("index.html", "<h1>Proofs, revision " + expected_deploy + "</h1>");
    const DeployResult result = publish(alias);
    ASSERT_TRUE(result.success) << result.log;
    EXPECT_EQ(result.message, "Successfully deployed alias 'proof-1' to Netlify (UPDATE)");
    EXPECT_EQ(result.url, std::optional<MaybeText>("https://proof-1--happy-cat.netlify.app"));
    EXPECT_TRUE(has_line(result, "[SUCCESS] Alias URL: https://proof-1--happy-cat.netlify.app"));
    const auto body = nlohmann::json::parse(fake.last_create_body());
    // The alias travels as the branch of a draft deploy, which is how it gets an address of its
    // own and leaves the live deploy alone.
    EXPECT_EQ(body.at("branch"), "proof-1");
    EXPECT_EQ(body.at("draft"), true);
    EXPECT_EQ(fake.alias_deploy("proof-1"), expected_deploy);
  }
  EXPECT_EQ(fake.live_deploy(), "live-0");
  EXPECT_TRUE(fake.live_locked());
  // The calls are not reset in this test, so the list covers the draft and both alias runs: none
  // of them even reads the lock.
  for (const auto& call : calls()) {
    EXPECT_NE(call, "GET /api/v1/sites/site-1");
    EXPECT_EQ(call.find("/unlock"), std::string::npos) << call;
  }
}

// The alias address becomes a host name that is printed and opened: the site name in it must be
// one Netlify could have given.
TEST_F(LiveDeploy, AnAliasAddressIsBuiltOnlyFromAValidSiteName) {
  DeployOptions alias;
  alias.alias = "proof-1";
  struct Case {
    std::string name;
    bool shown;
  };
  // A DNS label holds at most 63 characters. The prefix "proof-1--" takes 9, so a name of 54 just
  // fits. The other refused names have a dot, which would start a new label, capitals, a leading
  // hyphen, or an escape sequence a terminal would act on.
  const Case cases[] = {
      {"happy-cat", true},
      {std::string(54, 'a'), true},
      {std::string(55, 'a'), false},  // "proof-1--" and it make 64 characters
      {"evil.example", false},
      {"Happy-Cat", false},
      {"-cat", false},
      {"cat\x1b[2J", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.deploy_site_name = c.name;
    site.write("index.html", "<h1>Proofs for " + c.name + "</h1>");
    const DeployResult result = publish(alias);
    // A bad site name costs the run its address, not its success: the deploy itself has been made.
    ASSERT_TRUE(result.success) << result.log;
    // Either level of the optional may be empty; both cases become "" here.
    const std::string url = result.url && *result.url ? **result.url : "";
    EXPECT_EQ(url, c.shown ? "https://proof-1--" + c.name + ".netlify.app" : "");
    // Comparing with !c.shown checks both ways: the line has to appear for a bad name and be
    // absent for a good one.
    EXPECT_EQ(has_line(result, "[SUCCESS] Alias URL: (none)"), !c.shown) << result.log;
    EXPECT_EQ(has_line(result,
                       "[WARNING] Netlify gave no site name that makes a valid host "
                       "name; the alias address is not shown"),
              !c.shown);
  }
}

// The capital letter breaks the alias rule. The check is made locally, so not even the site read
// is sent.
TEST_F(LiveDeploy, BadAliasIsRefusedBeforeAnyRequest) {
  DeployOptions options;
  options.alias = "Proof";
  const DeployResult result = publish(options);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, std::string("Invalid alias 'Proof': ") + kNetlifyAliasRule);
  EXPECT_TRUE(fake.calls().empty());
}

// The C interface carries both choices; a name refused by the flow shows the alias got there.
TEST(LiveDeployCApi, UnlockAndAliasReachTheFlow) {
  // The returned text belongs to the caller and goes back through korimbel_free_result; the
  // unique_ptr does that even when parsing throws.
  auto call = [](const char* request) {
    std::unique_ptr<char, decltype(&korimbel_free_result)> text(korimbel_publish("/tmp", request),
                                                                &korimbel_free_result);
    return nlohmann::json::parse(text.get()).at("message").get<std::string>();
  };
  // Wrong types are refused rather than converted: "yes" does not count as true, nor 7 as text.
  EXPECT_EQ(call(R"({"provider":"netlify","token":"t","unlock":"yes"})"),
            "Invalid request: \"unlock\" must be true or false");
  EXPECT_EQ(call(R"({"provider":"netlify","token":"t","alias":7})"),
            "Invalid request: \"alias\" must be text");
  EXPECT_EQ(call(R"({"provider":"netlify","token":"t","unlock":true,"alias":"-x"})"),
            std::string("Invalid alias '-x': ") + kNetlifyAliasRule);
}

}  // namespace
}  // namespace korimbel
