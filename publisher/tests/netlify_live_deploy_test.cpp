// A Netlify site whose live deploy is locked keeps serving it: publishes to it stop, unlock on
// request, or check afterwards that the new deploy went live; drafts and alias deploys pass.
#include <gtest/gtest.h>

#include <memory>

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

const std::string kLockedLine =
    "The site's live deploy live-0 is locked, so a new deploy would not be published: unlock it "
    "in Netlify, or publish with --unlock, or use --draft";

class LiveDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<h1>Proofs</h1>");
    settings.netlify_api_base_url = fake.base_url();
    settings.network.proxy = NetworkSettings::Proxy::none;  // whatever the developer's shell says
    settings.netlify_request_timeout = std::chrono::milliseconds(5000);
    settings.netlify_upload_timeout = std::chrono::milliseconds(10000);
    settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
  }

  DeployResult publish(const DeployOptions& options, MaybeText site_name = std::nullopt) {
    return SitePublisher(site.path().string(), nullptr, settings)
        .deploy("netlify", "tok-123", site_name, false, "site-1", options);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls()) out.push_back(c.method + " " + c.path);
    return out;
  }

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
    EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/sites/site-1"});
    EXPECT_EQ(fake.live_deploy(), "live-0");
  }
}

TEST_F(LiveDeploy, UnlockIsSentFirstAndTheNewDeployGoesLive) {
  struct Case {
    DeployOptions options;
    std::string deploy_id;
  };
  const Case cases[] = {{package(), "zip-deploy"}, {digest(), "deploy-1"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.deploy_id);
    fake.reset_calls();
    fake.set_live_deploy("live-0", true);
    c.options.unlock = true;
    const DeployResult result = publish(c.options);
    ASSERT_TRUE(result.success) << result.log;
    const auto sent = calls();
    ASSERT_GE(sent.size(), 3u);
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
  DeployOptions options = digest();
  options.unlock = true;
  ASSERT_TRUE(publish(options).success);
  for (const auto& call : calls()) EXPECT_EQ(call.find("/unlock"), std::string::npos) << call;
}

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
  EXPECT_FALSE(digested.url.has_value());

  // The package deploy does not wait: it keeps its outcome and passes on what the answer says.
  fake.set_live_deploy("live-0", false);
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
  EXPECT_EQ(drafted.url, std::optional<MaybeText>("https://deploy-1--happy-cat.netlify.app"));

  DeployOptions alias;
  alias.alias = "proof-1";
  for (const std::string expected_deploy : {"deploy-2", "deploy-3"}) {
    site.write("index.html", "<h1>Proofs, revision " + expected_deploy + "</h1>");
    const DeployResult result = publish(alias);
    ASSERT_TRUE(result.success) << result.log;
    EXPECT_EQ(result.message, "Successfully deployed alias 'proof-1' to Netlify (UPDATE)");
    EXPECT_EQ(result.url, std::optional<MaybeText>("https://proof-1--happy-cat.netlify.app"));
    EXPECT_TRUE(has_line(result, "[SUCCESS] Alias URL: https://proof-1--happy-cat.netlify.app"));
    const auto body = nlohmann::json::parse(fake.last_create_body());
    EXPECT_EQ(body.at("branch"), "proof-1");
    EXPECT_EQ(body.at("draft"), true);
    EXPECT_EQ(fake.alias_deploy("proof-1"), expected_deploy);
  }
  EXPECT_EQ(fake.live_deploy(), "live-0");
  EXPECT_TRUE(fake.live_locked());
  for (const auto& call : calls()) {
    EXPECT_NE(call, "GET /api/v1/sites/site-1");
    EXPECT_EQ(call.find("/unlock"), std::string::npos) << call;
  }
}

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
  auto call = [](const char* request) {
    std::unique_ptr<char, decltype(&korimbel_free_result)> text(korimbel_publish("/tmp", request),
                                                                &korimbel_free_result);
    return nlohmann::json::parse(text.get()).at("message").get<std::string>();
  };
  EXPECT_EQ(call(R"({"provider":"netlify","token":"t","unlock":"yes"})"),
            "Invalid request: \"unlock\" must be true or false");
  EXPECT_EQ(call(R"({"provider":"netlify","token":"t","alias":7})"),
            "Invalid request: \"alias\" must be text");
  EXPECT_EQ(call(R"({"provider":"netlify","token":"t","unlock":true,"alias":"-x"})"),
            std::string("Invalid alias '-x': ") + kNetlifyAliasRule);
}

}  // namespace
}  // namespace korimbel
