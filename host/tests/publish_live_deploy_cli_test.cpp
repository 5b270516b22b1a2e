// `korimbel-site publish netlify` against a site whose live deploy is locked, with --unlock,
// --alias and --open, run as a child process against the fake Netlify.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_netlify.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeNetlify;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// Runs the command against a fake Netlify whose live deploy can be locked, and checks what it
// prints, how it exits and which requests it sends. The fixture's publish() feeds the token on
// standard input, and calls() turns the fake's record into lines of method and path that tests
// compare in order. A test first sets the lock or a hook on the fake, then publishes, then reads
// the record, clearing it where earlier runs would be counted. A small script stands in for the
// browser and writes down the address it gets.
const std::string kLockedLine =
    "The site's live deploy live-0 is locked, so a new deploy would not be published: unlock it "
    "in Netlify, then publish again";
// What the command adds to the library's line.
const std::string kLockedAdvice =
    "Or publish with --unlock to unlock it from here, or with --draft for a draft that leaves "
    "the live site as it is";

class LiveDeployCommand : public ::testing::Test {
 protected:
  void SetUp() override { site.write("index.html", "<h1>Proofs</h1>"); }

  korimbel::testing::ProcessResult publish(std::vector<std::string> extra,
                                           const std::string& provider = "netlify") const {
    // The address of the fake Netlify is passed whatever the provider, so the bunnynet usage cases
    // carry it as well.
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, "publish",       provider,
                                  site.path().string(), "--netlify-api", fake.base_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, "tok\n");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls()) out.push_back(c.method + " " + c.path);
    return out;
  }

  TempDir site;
  FakeNetlify fake;
};

TEST_F(LiveDeployCommand, LockedSiteStopsBeforeAnyUploadInEitherFlow) {
  // The empty list stands for the digest flow, which is the default; --full selects the package
  // flow.
  for (const auto& flow : {std::vector<std::string>{"--full"}, {}}) {
    SCOPED_TRACE(flow.empty() ? "digest" : "package");
    // Without this the second pass would also find the request of the first.
    fake.reset_calls();
    fake.set_live_deploy("live-0", true);
    std::vector<std::string> extra{"--site-id", "site-1"};
    extra.insert(extra.end(), flow.begin(), flow.end());
    const auto run = publish(extra);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Failed: " + kLockedLine + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(kLockedAdvice + "\n"), std::string::npos) << run.out;
    // The site is read once and nothing follows: no deploy is created and no file is sent.
    EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/sites/site-1"});
  }
}

// Ctrl-C while the site is read before the deploy: neither the rename nor the deploy is sent.
TEST_F(LiveDeployCommand, CtrlCDuringTheLockReadSendsNothingThatChanges) {
  // Zero means not known yet. The hook runs on a thread of the fake and can be reached before the
  // test has stored the child's number, so it waits for it: kill() with 0 would signal the test's
  // own process group.
  std::atomic<pid_t> child_pid{0};
  fake.on_site_read = [&] {
    while (child_pid == 0) std::this_thread::yield();
    ::kill(child_pid, SIGINT);
    // Answered once the signal has been taken: the command sees the stop before the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  TempDir secrets;
  const std::string token = secrets.write("token", "tok\n").string();
  for (const auto& flow : {std::vector<std::string>{"--full"}, {}}) {
    SCOPED_TRACE(flow.empty() ? "digest" : "package");
    // Back to zero, or the hook would signal the child of the previous pass, which has already
    // ended.
    child_pid = 0;
    fake.reset_calls();  // after the hook is set: the fake's threads see it
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, "publish",      "netlify",
                                  site.path().string(), "--site-id",    "site-1",
                                  "--site-name",        "renamed",      "--netlify-api",
                                  fake.base_url(),      "--token-file", token};
    argv.insert(argv.end(), flow.begin(), flow.end());
    korimbel::testing::RunningChild child(argv);
    child_pid = child.pid();
    std::string out;
    for (std::string line; !(line = child.read_line()).empty();) out += line + "\n";
    // 130 is 128 plus 2, the number of SIGINT, as a shell reports it.
    EXPECT_EQ(child.wait_exit(), 130) << out;
    EXPECT_NE(out.find("Publish cancelled: the live site is unchanged"), std::string::npos) << out;
    // The new name given with --site-name would need a request of its own, and none is there.
    EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/sites/site-1"});
  }
}

// A remembered site deleted in Netlify since: the command points to a new one.
TEST_F(LiveDeployCommand, AGoneRememberedSiteSuggestsForceNew) {
  // This run makes the folder remember site-1. The second run names no site, so the ID in its
  // error can only come from that memory.
  ASSERT_EQ(publish({"--site-id", "site-1"}).exit_status, 0);
  fake.only_site = "another-site";
  const auto run = publish({});
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Failed: Site not found on Netlify (ID: site-1)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("The site this folder went to before is gone from Netlify; --force-new "
                         "makes a new site\n"),
            std::string::npos)
      << run.out;
}

TEST_F(LiveDeployCommand, UnlockLiftsTheLockAndTheNewDeployGoesLive) {
  fake.set_live_deploy("live-0", true);
  const auto run = publish({"--site-id", "site-1", "--unlock"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[SUCCESS] Unlocked the live deploy live-0"), std::string::npos);
  const auto sent = calls();
  // Guards the two indexes below; sent[0] is the request made before the unlock.
  ASSERT_GE(sent.size(), 3u);
  // The order matters: a deploy created before the unlock would meet the lock that is still set.
  EXPECT_EQ(sent[1], "POST /api/v1/deploys/live-0/unlock");
  EXPECT_EQ(sent[2], "POST /api/v1/sites/site-1/deploys");
  EXPECT_EQ(fake.live_deploy(), "deploy-1");
}

TEST_F(LiveDeployCommand, LockSetDuringTheRunFailsAfterReadyNamingTheDeploy) {
  fake.set_live_deploy("live-0", false);
  // The site is unlocked when the command first looks and locked once the deploy is created, so
  // the check before the upload passes and only the one at the end can notice.
  fake.lock_on_deploy_creation = true;
  const auto run = publish({"--site-id", "site-1", "--json"});
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["message"],
            "Deploy deploy-1 is ready at https://deploy-1--happy-cat.netlify.app but was not "
            "published: the live site is still deploy live-0 (locked)");
  // The deploy's own address stands in the message alone, so a script that reads url does not take
  // the publish for a live one.
  EXPECT_FALSE(result.contains("url"));
}

TEST_F(LiveDeployCommand, DraftAndAliasPassALockedSiteAndTheAliasAddressStays) {
  // The lock stays on for all three runs below, none of which replaces the live deploy.
  fake.set_live_deploy("live-0", true);
  const auto draft = publish({"--site-id", "site-1", "--draft", "--json"});
  ASSERT_EQ(draft.exit_status, 0) << draft.out << draft.err;
  EXPECT_EQ(nlohmann::json::parse(draft.out)["url"], "https://deploy-1--happy-cat.netlify.app");

  // The draft was deploy-1, so the two alias runs make deploy-2 and deploy-3. Both print the same
  // address, which then leads to the newer deploy.
  for (const std::string deploy : {"deploy-2", "deploy-3"}) {
    site.write("index.html", "<h1>Proofs for " + deploy + "</h1>");
    const auto run = publish({"--site-id", "site-1", "--alias", "anna-proofs"});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nhttps://anna-proofs--happy-cat.netlify.app\n"), std::string::npos)
        << run.out;
    // The alias travels to Netlify in the field named branch.
    EXPECT_EQ(nlohmann::json::parse(fake.last_create_body()).at("branch"), "anna-proofs");
    EXPECT_EQ(fake.alias_deploy("anna-proofs"), deploy);
  }
  EXPECT_EQ(fake.live_deploy(), "live-0");
  for (const auto& call : calls()) EXPECT_EQ(call.find("unlock"), std::string::npos) << call;
}

TEST_F(LiveDeployCommand, AliasNamesAreCheckedBeforeAnyRequest) {
  // The longest name allowed; the invalid list holds the same name with one more letter, 38 in
  // all.
  const std::string longest(37, 'a');
  const std::vector<std::string> valid = {"a", "proof-2", "2024-anna", longest};
  // The last name ends in é as two UTF-8 bytes, neither of which is a lowercase ASCII letter.
  const std::vector<std::string> invalid = {
      "", "-proof", "proof-", "Proof", "anna_proofs", "anna.proofs", longest + "a", "caf\xc3\xa9"};
  for (const auto& name : valid) {
    SCOPED_TRACE(name);
    const auto run = publish({"--site-id", "site-1", "--alias", name, "--json"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["url"], "https://" + name + "--happy-cat.netlify.app");
  }
  // The valid names did send requests; clearing them lets the final check speak for the invalid
  // ones alone.
  fake.reset_calls();
  for (const auto& name : invalid) {
    SCOPED_TRACE(name);
    const auto run = publish({"--site-id", "site-1", "--alias", name});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find("korimbel-site publish: --alias '" + name +
                           "': an alias is 1 to 37 lowercase letters, digits and hyphens, "
                           "neither starting nor ending with a hyphen\n"),
              std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(LiveDeployCommand, OptionsThatContradictEachOtherAreUsageErrors) {
  struct Case {
    std::string provider;
    std::vector<std::string> extra;
    std::string says;
  };
  // The first three pair options that exclude each other; the last two give a Netlify option to
  // another provider.
  const Case cases[] = {
      {"netlify", {"--alias", "proof", "--unlock"}, "--alias and --unlock do not go together"},
      {"netlify", {"--draft", "--unlock"}, "--draft and --unlock do not go together"},
      {"netlify", {"--alias", "proof", "--full"}, "--alias and --full do not go together"},
      {"bunnynet", {"--alias", "proof"}, "--alias is for netlify only"},
      {"bunnynet", {"--unlock"}, "--unlock is for netlify only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto run = publish(c.extra, c.provider);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Checked once after the loop, so it holds for each of the cases.
  EXPECT_TRUE(fake.calls().empty());
}

// A stand-in browser that appends the address it is given to a file beside itself.
class StandInBrowser {
 public:
  StandInBrowser() {
    program_ = folder_.write("browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"${0%/*}/opened\"\n")
                   .string();
    ::chmod(program_.c_str(), 0755);
  }
  const std::string& program() const { return program_; }
  // What it was given, once it has written it (it may outlive the command that started it).
  std::string opened() const {
    // Bounds the wait: if nothing is written within 30 seconds the result is an empty string, and
    // the comparison in the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    while (text.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(folder_.path() / "opened");
      // The file is read afresh on each pass; one that does not exist yet gives empty text, just
      // like an empty one.
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

 private:
  TempDir folder_;
  std::string program_;
};

TEST_F(LiveDeployCommand, OpenHandsThePrintedAddressToTheBrowser) {
  struct Case {
    std::vector<std::string> extra;
    std::string address;
  };
  const Case cases[] = {
      {{}, "https://happy-cat.netlify.app"},
      {{"--alias", "proof", "--json"}, "https://proof--happy-cat.netlify.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A new one for each case, since the script appends: a shared file would still hold the
    // address of the case before.
    StandInBrowser browser;
    std::vector<std::string> extra{"--site-id", "site-1", "--open", "--browser", browser.program()};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto run = publish(extra);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    // The newline is added by the script, not by the command.
    EXPECT_EQ(browser.opened(), c.address + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(LiveDeployCommand, NoBrowserStillExitsZeroAndShowsTheAddress) {
  const auto run =
      publish({"--site-id", "site-1", "--json", "--open", "--browser", "/no/such/browser"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  // The notice goes to standard error, which leaves standard output as pure JSON for the parse
  // below.
  EXPECT_EQ(run.err,
            "korimbel-site publish: could not open a browser (/no/such/browser: program not "
            "found); open the address yourself:\nhttps://happy-cat.netlify.app\n");
  EXPECT_EQ(nlohmann::json::parse(run.out)["success"], true);
}

}  // namespace
