// `korimbel-site publish` run as a child process against a fake Netlify API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "fake_netlify.h"
#include "fake_server.h"
#include "korimbel/base/process.h"
#include "korimbel/base/unique_fd.h"
#include "netlify_routes.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeNetlify;
using korimbel::testing::FakeServer;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// argv run through env(1) with NETLIFY_AUTH_TOKEN removed, or set to `token` when given.
std::vector<std::string> with_environment_token(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& token) {
  // The variable is removed in either case, so a token in the environment of whoever runs the
  // tests cannot leak in; an assignment after it sets it again. An empty token is not the same as
  // none: it gives NETLIFY_AUTH_TOKEN= with nothing behind it, set but empty.
  std::vector<std::string> wrapped{"env", "-u", "NETLIFY_AUTH_TOKEN"};
  if (token) wrapped.push_back("NETLIFY_AUTH_TOKEN=" + *token);
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// A child whose controlling terminal is a pseudo-terminal holding all three standard streams.
// The test keeps the terminal's far end open, so its modes can be read after the child ended.
class TerminalChild {
 public:
  explicit TerminalChild(const std::vector<std::string>& argv) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    // Owned from here on, so both ends are closed if a later step throws.
    master_.reset(master);
    slave_.reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    korimbel::base::Command command;
    command.argv = argv;
    // The child opens the terminal by its name. The two descriptors above are marked
    // close-on-exec, so it does not also inherit the test's copies.
    command.terminal = ::ttyname(slave);
    auto spawned = korimbel::base::spawn(command);
    if (!spawned.child) throw std::runtime_error(spawned.failure.error);
    child_ = std::move(spawned.child);
  }

  // Reads what the terminal shows until it holds `text`; false when the guard time ran out.
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The whole text so far is searched, so a match split over two reads is found, and so is one
    // that came in earlier.
    while (shown_.find(text) == std::string::npos) {
      // A quiet 100 ms still counts as success in read_some(), so the loop goes on to the
      // deadline; false from it means the terminal can no longer be read.
      if (std::chrono::steady_clock::now() >= deadline || !read_some(100)) return false;
    }
    return true;
  }
  void type(const std::string& keys) const {
    // What is written to this end arrives as if typed, so the terminal itself handles echo and
    // Ctrl-C. ASSERT leaves only this method: the calling test goes on after a failure.
    ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits for the end and takes in what is left to show; returns the raw wait status.
  int wait() {
    const int end = child_->wait();
    // With a wait of 0, read_some() returns false once nothing is pending, which ends the loop.
    while (read_some(0)) {
    }
    // A negative result stands for a signal: -2 becomes W_EXITCODE(0, 2), which WIFSIGNALED and
    // WTERMSIG read as SIGINT, while 1 becomes a plain exit with status 1.
    return end < 0 ? W_EXITCODE(0, -end) : W_EXITCODE(end, 0);
  }
  const std::string& shown() const { return shown_; }
  bool echoes() const {
    // The modes belong to the terminal and not to the child, so they can still be read after it
    // has ended. Starting from zero, a failed read counts as no echo.
    termios modes{};
    ::tcgetattr(slave_.get(), &modes);
    return (modes.c_lflag & ECHO) != 0;
  }

 private:
  bool read_some(int wait_ms) {
    pollfd p{master_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0) return false;
    // A timeout is no error for a caller that was ready to wait, and true keeps it trying. With a
    // wait of 0 it means that nothing is left.
    if (!p.revents) return wait_ms > 0;
    char chunk[4096];
    const ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
    // The child's exit need not show up here, because the test still holds the other end open;
    // wait() relies on the empty poll instead.
    if (n <= 0) return false;
    shown_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Declared before the child, so that the terminal closes after it is gone.
  korimbel::base::UniqueFd master_;
  korimbel::base::UniqueFd slave_;
  std::optional<korimbel::base::Child> child_;
  // Nothing is ever removed from it, so a check that a token is absent covers all that was read
  // from the terminal.
  std::string shown_;
};

class PublishCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>hi</p>");
    // The routes are in place before the server starts, so no request can come in ahead of them.
    korimbel::testing::add_fresh_site_routes(fake);
    fake.start();
  }

  std::vector<std::string> command(std::vector<std::string> extra) const {
    // The desktop application's package flow, which these fakes answer.
    std::vector<std::string> argv{
        KORIMBEL_SITE_BINARY, "publish",       "netlify", site.path().string(),
        "--netlify-api",      fake.base_url(), "--full"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  TempDir site;
  FakeServer fake;
};

TEST_F(PublishCommand, JsonOutputIsTheResultAloneAndTheTokenComesFromStandardInput) {
  const auto run = run_process(command({"--json", "--force-new"}), "secret-token\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The whole output has to parse, so a single log line around the result would make this throw.
  const auto result = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["url"], "https://fresh.netlify.app");
  EXPECT_EQ(result["site_id"], "s-1");
  EXPECT_EQ(result["message"], "Successfully deployed to Netlify (CREATE)");
  const auto requests = fake.requests();
  // Guards the index below as well. The header there also shows that the newline after the token
  // was taken off.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(run.out.find("secret-token"), std::string::npos);
}

TEST_F(PublishCommand, PeopleSeeTheLogAndTheUrlOnItsOwnLine) {
  TempDir secrets;
  const auto token_file = secrets.write("token", "file-token");
  const auto run = run_process(command({"--token-file", token_file.string()}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("[INFO] Creating deployment package...\n"), std::string::npos);
  // The newline on either side shows that the address has a line to itself, which makes it easy to
  // pick out.
  EXPECT_NE(run.out.find("\nhttps://fresh.netlify.app\n"), std::string::npos) << run.out;
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer file-token");
}

TEST_F(PublishCommand, ExitStatusTellsFailureFromMisuse) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const std::string bin = KORIMBEL_SITE_BINARY;
  // The first case is a correct command whose service cannot be reached, because nothing listens
  // on that port: status 1. The others are wrong before any publish begins: status 2.
  const Case cases[] = {
      {{bin, "publish", "netlify", site.path().string(), "--full", "--force-new", "--netlify-api",
        "http://127.0.0.1:" + std::to_string(korimbel::testing::closed_port())},
       1},
      {{bin}, 2},
      {{bin, "publish", "netlify"}, 2},
      {{bin, "publish", "netlify", site.path().string(), "--bogus"}, 2},
      {{bin, "publish", "netlify", site.path().string(), "--site-name"}, 2},
      {{bin, "publish", "netlify", site.path().string(), "--token-file", "/no/such/file"}, 2},
      {{bin, "frobnicate"}, 2},
      {{bin, "publish", "BunnyNet", site.path().string(), "--draft"}, 2},
  };
  for (const auto& c : cases) {
    const auto run = run_process(c.argv, "tok");
    // The last argument names the failing case in the message, except for the bare program, where
    // it is the path of the binary.
    EXPECT_EQ(run.exit_status, c.status) << c.argv.back() << "\n" << run.out << run.err;
    if (c.status == 2) {
      EXPECT_FALSE(run.err.empty());
    }
  }
}

TEST_F(PublishCommand, TokenComesFromTheFileElseTheEnvironmentElseStandardInput) {
  TempDir secrets;
  // Made private on the next line, or the warning about readable token files would break the check
  // that standard error is empty.
  const auto token_file = secrets.write("token", "file-token\n").string();
  ::chmod(token_file.c_str(), 0600);
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> environment;
    std::string expected;
  };
  // Each row takes away the source that won before it, while standard input offers a token every
  // time. The second row also shows that blanks and newlines around the token are dropped.
  const Case cases[] = {
      {token_file, "env-token", "file-token"},
      {std::nullopt, " env-token\n", "env-token"},
      {std::nullopt, "", "stdin-token"},  // set but empty counts as unset
      {std::nullopt, std::nullopt, "stdin-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Makes requests()[0] below the first request of this case and not of an earlier one.
    fake.clear_requests();
    std::vector<std::string> extra{"--json"};
    if (c.file) extra.insert(extra.end(), {"--token-file", *c.file});
    const auto run =
        run_process(with_environment_token(command(extra), c.environment), "stdin-token\n");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(fake.requests().empty());
    EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer " + c.expected);
  }
}

TEST_F(PublishCommand, TokenFileOthersCanReadIsUsedWithAWarning) {
  TempDir secrets;
  const auto token_file = secrets.write("token", "file-token").string();
  // The first two modes let only the owner read the file; 0640 adds the group and 0604 everyone
  // else.
  for (const mode_t mode : {0600, 0400, 0640, 0604}) {
    SCOPED_TRACE(mode);
    ::chmod(token_file.c_str(), mode);
    const auto run = run_process(command({"--json", "--token-file", token_file}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode));
    const std::string warning = "korimbel-site publish: warning: the token file " + token_file +
                                " can be read by other users (mode " + mode_text +
                                "); 'chmod 600 " + token_file + "' keeps it private\n";
    // 044 holds the read bits of group and others: 0640 & 044 is 040 and brings the warning, while
    // 0600 & 044 is 0 and leaves standard error empty.
    EXPECT_EQ(run.err, (mode & 044) ? warning : "");
  }
}

TEST_F(PublishCommand, AtATerminalTheTokenIsPromptedForWithoutEcho) {
  TerminalChild child(with_environment_token(command({"--json"}), std::nullopt));
  // Typing has to wait for the prompt: keys sent while echo is still on would be shown and fail
  // the check below.
  ASSERT_TRUE(child.read_until("Netlify token: ")) << child.shown();
  child.type("typed-token\n");
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.shown();
  EXPECT_EQ(child.shown().find("typed-token"), std::string::npos) << child.shown();
  // Searched as text, because the terminal shows the prompt and the result in one stream, which
  // does not parse as JSON.
  EXPECT_NE(child.shown().find("\"success\":true"), std::string::npos) << child.shown();
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer typed-token");
  // Echo is on again after the command has ended.
  EXPECT_TRUE(child.echoes());
}

TEST_F(PublishCommand, CtrlCAtThePromptGivesTheTerminalItsEchoBack) {
  TerminalChild child(with_environment_token(command({"--json"}), std::nullopt));
  ASSERT_TRUE(child.read_until("Netlify token: ")) << child.shown();
  EXPECT_FALSE(child.echoes());
  // \x03 is the Ctrl-C character, which the terminal turns into SIGINT for the program in the
  // foreground.
  child.type("half-typed\x03");
  const int status = child.wait();
  // At the prompt the child dies from the signal itself, so the test looks for a signal and not
  // for an exit status such as 130.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.shown();
  EXPECT_TRUE(child.echoes());
  EXPECT_EQ(child.shown().find("half-typed"), std::string::npos) << child.shown();
  EXPECT_TRUE(fake.requests().empty());
}

// The digest deploy through the command line: a draft answers with its own address and leaves
// the live one alone; a later incremental publish sends only the file that changed.
TEST(PublishDigestDeploy, DraftThenIncrementalSendOnlyWhatTheServiceLacks) {
  TempDir site;
  site.write("index.html", "<h1>Gallery</h1>");
  site.write("img/a.jpg", std::string(5000, 'a'));
  FakeNetlify fake;
  auto command = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, "publish",       "netlify",
                                  site.path().string(), "--site-id",     "site-1",
                                  "--netlify-api",      fake.base_url(), "--json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return with_environment_token(argv, "env-token");
  };

  const auto draft = run_process(command({"--draft"}));
  ASSERT_EQ(draft.exit_status, 0) << draft.err << draft.out;
  const auto drafted = nlohmann::json::parse(draft.out);
  EXPECT_EQ(drafted["success"], true);
  EXPECT_EQ(drafted["message"], "Successfully deployed a draft to Netlify (UPDATE)");
  EXPECT_EQ(drafted["url"], "https://deploy-1--happy-cat.netlify.app");
  EXPECT_EQ(drafted["site_id"], "site-1");
  EXPECT_EQ(nlohmann::json::parse(fake.last_create_body()).at("draft"), true);
  // The site has two files and the service holds neither yet, so both are sent.
  EXPECT_EQ(fake.calls_of("PUT").size(), 2u);
  EXPECT_EQ(draft.out.find("env-token"), std::string::npos);

  // Drops the two uploads of the draft, so that the count below is that of the second run.
  fake.reset_calls();
  site.write("index.html", "<h1>Gallery, new</h1>");
  const auto live = run_process(command({"--incremental"}));
  ASSERT_EQ(live.exit_status, 0) << live.err << live.out;
  const auto published = nlohmann::json::parse(live.out);
  EXPECT_EQ(published["message"], "Successfully deployed to Netlify (UPDATE)");
  EXPECT_EQ(published["url"], "https://happy-cat.netlify.app");
  EXPECT_EQ(nlohmann::json::parse(fake.last_create_body()).at("draft"), false);
  const auto puts = fake.calls_of("PUT");
  ASSERT_EQ(puts.size(), 1u);
  // The draft was deploy-1, so this is deploy-2. img/a.jpg is unchanged and already with the
  // service, which leaves the page as the only upload.
  EXPECT_EQ(puts[0].path, "/api/v1/deploys/deploy-2/files/index.html");
  // The package flow would send a zip; here the files go one by one.
  for (const auto& call : fake.calls()) EXPECT_NE(call.content_type, "application/zip");
}

}  // namespace
