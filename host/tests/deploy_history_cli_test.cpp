// `publish --message`, `deploys` and `rollback` run as child processes against the fake Netlify,
// whose deploy history records every deploy made through it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_netlify.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeNetlify;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

class DeployHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>hello</p>");
    fake.only_site = "site-1";
  }

  korimbel::testing::ProcessResult run(const std::string& command,
                                       std::vector<std::string> extra) const {
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, command,         "netlify",
                                  site.path().string(), "--netlify-api", fake.base_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, "tok");
  }
  nlohmann::json listed() const {
    const auto list = run("deploys", {"--site-id", "site-1", "--json"});
    EXPECT_EQ(list.exit_status, 0) << list.out << list.err;
    return nlohmann::json::parse(list.out);
  }

  FakeNetlify fake;
  TempDir site;
};

TEST_F(DeployHistory, MessageBecomesTheTitleInBothDeploysAndTheListShowsIt) {
  ASSERT_EQ(run("publish", {"--site-id", "site-1", "--full", "--message", "First: spring & more"})
                .exit_status,
            0);
  ASSERT_EQ(
      run("publish", {"--site-id", "site-1", "--incremental", "--message", "Second"}).exit_status,
      0);
  ASSERT_EQ(run("publish", {"--site-id", "site-1"}).exit_status, 0);
  const auto history = fake.history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].title, "First: spring & more");  // the archive deploy's query
  // The digest deploy carries this run's marker, beside the message when there is one, by which
  // a creation without a clear answer is found again.
  EXPECT_EQ(history[1].title.rfind("Second (Korimbel publish ", 0), 0u) << history[1].title;
  EXPECT_EQ(history[2].title.rfind("Korimbel publish ", 0), 0u) << history[2].title;

  const auto list = listed();
  ASSERT_EQ(list["deploys"].size(), 3u);
  EXPECT_EQ(list["live_deploy_id"], history[2].id);
  EXPECT_TRUE(list["deploys"][0]["live"].get<bool>());
  EXPECT_EQ(list["deploys"][1]["title"], history[1].title);
  EXPECT_FALSE(list["deploys"][1]["live"].get<bool>());
  EXPECT_EQ(list["deploys"][2]["state"], "ready");

  const auto people = run("deploys", {"--site-id", "site-1", "--count", "2"});
  EXPECT_EQ(people.exit_status, 0);
  EXPECT_EQ(people.out.find("* " + history[2].id + "  " + history[2].created_at + "  ready  " +
                            history[2].title + "\n"),
            people.out.find('\n') + 1)
      << people.out;
  EXPECT_NE(people.out.find("  " + history[1].id + "  "), std::string::npos);
  EXPECT_EQ(people.out.find(" " + history[0].id + "  "), std::string::npos);  // past --count

  // Without --site-id: the site this folder was published to.
  const auto remembered = run("deploys", {"--json"});
  EXPECT_EQ(remembered.exit_status, 0) << remembered.err;
  EXPECT_EQ(nlohmann::json::parse(remembered.out)["live_deploy_id"], history[2].id);
}

TEST_F(DeployHistory, RollbackRestoresTheReadyProductionDeployBeforeTheLiveOne) {
  fake.add_history({"old", "ready", "Old"});
  fake.add_history({"broken", "error", "Broken"});
  fake.add_history({"draft", "ready", "Draft", true});
  fake.add_history({"live", "ready", "Live"}, true);

  const auto back = run("rollback", {"--site-id", "site-1", "--json"});
  ASSERT_EQ(back.exit_status, 0) << back.out << back.err;
  const auto result = nlohmann::json::parse(back.out);
  EXPECT_EQ(result["message"], "Rolled back to deploy old");
  EXPECT_EQ(result["url"], "https://happy-cat.netlify.app");
  EXPECT_EQ(fake.live_deploy(), "old");
  // The restore was checked by reading the site back after it.
  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].path, "/api/v1/sites/site-1/deploys/old/restore");
  EXPECT_EQ(calls.back().path, "/api/v1/sites/site-1");
  EXPECT_EQ(listed()["live_deploy_id"], "old");

  // A deploy named on the command line, then one the service will not restore.
  EXPECT_EQ(run("rollback", {"--site-id", "site-1", "live"}).exit_status, 0);
  EXPECT_EQ(fake.live_deploy(), "live");
  const auto refused = run("rollback", {"--site-id", "site-1", "broken", "--json"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(nlohmann::json::parse(refused.out)["message"].get<std::string>().find("HTTP 422"),
            std::string::npos);
  EXPECT_EQ(fake.live_deploy(), "live");
}

// After an unclear answer to the creation, last week's deploy of the same title is not taken
// for this run's: nothing is claimed published and the command points to the list of deploys.
// (The site the run created is remembered all the same, so that a retry goes to it.)
TEST_F(DeployHistory, AnUnclearCreationNeverPassesAnOlderDeployForThisRuns) {
  fake.add_history({"last-week", "ready", "Spring"}, true);
  fake.add_history({"last-week-draft", "ready", "Spring", true});
  for (const std::vector<std::string> extra :
       {std::vector<std::string>{"--message", "Spring"}, {"--message", "Spring", "--draft"}}) {
    SCOPED_TRACE(extra.size());
    fake.script_create({{502, "{}"}});
    const auto run = this->run("publish", extra);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("the outcome is unknown"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("no deploy was made"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Published"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("last-week"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("See what Netlify made with: korimbel-site deploys netlify " +
                           site.path().string() + " --site-id site-1\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(fake.live_deploy(), "last-week");
  }
}

// A restore answered 502 may have been done all the same: the site read back decides.
TEST_F(DeployHistory, ARestoreWithoutAClearAnswerIsJudgedByTheSiteReadBack) {
  fake.add_history({"old", "ready", "Old"});
  fake.add_history({"live", "ready", "Live"}, true);
  struct Case {
    bool restored;
    int exit_status;
    std::string message;
  };
  const Case cases[] = {
      {false, 1,
       "The restore of deploy old failed (HTTP 502): the site's published deploy is "
       "still live"},
      {true, 0, "Rolled back to deploy old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script_restore({{502, "{}", {}, c.restored}});
    const auto back = run("rollback", {"--site-id", "site-1", "old", "--json"});
    EXPECT_EQ(back.exit_status, c.exit_status) << back.out << back.err;
    const auto result = nlohmann::json::parse(back.out);
    EXPECT_EQ(result["message"], c.message);
    EXPECT_NE(result["log"].get<std::string>().find(
                  "[WARNING] The restore got no clear answer (HTTP 502); reading the site to see "
                  "whether it took effect"),
              std::string::npos);
    EXPECT_EQ(fake.calls().back().path, "/api/v1/sites/site-1");
  }
}

TEST_F(DeployHistory, RollbackFailsWhenTheSiteDoesNotShowTheRestoredDeploy) {
  fake.add_history({"old", "ready", ""});
  fake.add_history({"live", "ready", ""}, true);
  fake.restore_ignored = true;
  const auto back = run("rollback", {"--site-id", "site-1", "--json"});
  EXPECT_EQ(back.exit_status, 1);
  EXPECT_EQ(nlohmann::json::parse(back.out)["message"],
            "Netlify accepted the restore of deploy old, but the site's published deploy is live");

  // Nothing before the live deploy to go back to.
  TempDir other;
  FakeNetlify lone;
  lone.add_history({"only", "ready", ""}, true);
  const auto none = run_process({KORIMBEL_SITE_BINARY, "rollback", "netlify", other.path().string(),
                                 "--netlify-api", lone.base_url(), "--site-id", "site-1"},
                                "tok");
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_NE(none.out.find("No ready deploy older than the live one (only)"), std::string::npos)
      << none.out;
}

TEST_F(DeployHistory, BunnyNetKeepsNoHistoryAndMisuseIsAUsageError) {
  for (const char* command : {"deploys", "rollback"}) {
    const auto bunny =
        run_process({KORIMBEL_SITE_BINARY, command, "BunnyNet", site.path().string()});
    EXPECT_EQ(bunny.exit_status, 1) << command;
    EXPECT_NE(bunny.err.find("Bunny.net keeps no deploy history"), std::string::npos);
    EXPECT_EQ(run_process({KORIMBEL_SITE_BINARY, command, "ftp", site.path().string()}, "tok")
                  .exit_status,
              2);
  }
  const auto unknown = run("deploys", {"--site-id", "no-such-site"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("Netlify does not know site no-such-site (HTTP 404)"),
            std::string::npos)
      << unknown.err;
  EXPECT_TRUE(fake.calls_of("POST").empty());
}

}  // namespace
