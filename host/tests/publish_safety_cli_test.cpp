// `korimbel-site publish` keeps a person safe by default: misuse stops before any prompt or
// request, nothing empty or partial passes for published, the folder's site is remembered, a dry
// run changes nothing, a sync that would remove most of the zone asks for --yes, and Ctrl-C says
// what the live site holds. The real command against the fake services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "fake_bunny.h"
#include "fake_netlify.h"
#include "fake_server.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korimbel::testing::FakeBunny;
using korimbel::testing::FakeNetlify;
using korimbel::testing::FakeServer;
using korimbel::testing::run_process;
using korimbel::testing::RunningChild;
using korimbel::testing::TempDir;
using Argv = std::vector<std::string>;

// Takes `a` by value, so the caller's list stays as it was and a temporary can be passed straight
// in. `b` always follows `a`, which is what lets a prefix such as `env` or `setpriv` be put in
// front of a whole command.
Argv joined(Argv a, const Argv& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Makes one shell line of an argv, for `script -c` and `bash -c`, which take a string. Within
// single quotes the shell expands nothing, so paths and options arrive unchanged, and an empty
// word survives as ''. The line ends in a space, so a caller can append a pipe directly.
std::string shell_quoted(const Argv& argv) {
  std::string line;
  for (const auto& word : argv) {
    line += "'";
    // A single quote cannot stand inside single quotes: the word is closed, an escaped quote added
    // and the word opened again, so it's becomes 'it'\''s'.
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' ";
  }
  return line;
}

// Writes p0.html, p1.html and so on, each holding its own name, as in "<p>p0". No two pages share
// their content, and a test can put the same bytes into a fake to make a page count as unchanged.
void add_pages(const TempDir& site, int count, const std::string& prefix = "p") {
  for (int i = 0; i < count; ++i)
    site.write(prefix + std::to_string(i) + ".html", "<p>" + prefix + std::to_string(i));
}

// The credentials are not part of the command: a caller hands them to `run_process` as its second
// argument or adds --token-file. `extra` comes last, so options can be varied without touching the
// rest.
Argv bunny_command(const FakeBunny& bunny, const fs::path& site, const Argv& extra = {}) {
  const auto settings = bunny.settings();
  return joined({KORIMBEL_SITE_BINARY, "publish", "bunnynet", site.string(), "--storage-api",
                 settings.storage_api_base_url, "--account-api", settings.account_api_base_url,
                 "--cdn-suffix", FakeBunny::kCdnSuffix},
                extra);
}

// The token travels in the environment, set by `env`. As the command itself starts with `env`, a
// test can put another `env XDG_STATE_HOME=...` before it and both settings reach the program.
Argv netlify_command(const FakeNetlify& fake, const fs::path& site, const Argv& extra = {}) {
  return joined({"env", "NETLIFY_AUTH_TOKEN=net-token", KORIMBEL_SITE_BINARY, "publish", "netlify",
                 site.string(), "--netlify-api", fake.base_url()},
                extra);
}

// Each comparison adds 0 or 1. The method is compared exactly, so it has to be given in capitals,
// as in "PUT".
std::size_t count_of(const FakeServer& server, const std::string& method) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.method == method;
  return n;
}

// The cases share one fake that is never reset, so the single check after the loop covers all of
// them.
TEST(PublishUsage, MisuseIsOneLineAndExitTwoBeforeAnyPromptOrRequest) {
  TempDir site;
  site.write("index.html", "<p>hi</p>");
  const auto file = site.write("notes.txt", "x");
  TempDir secrets;
  // Blanks and a newline alone must count as no token, so the file has to be trimmed before it is
  // judged.
  const auto empty_token = secrets.write("empty", "  \n");
  FakeNetlify fake;
  const std::string dir = site.path().string();
  struct Case {
    Argv args;
    std::string says;
  };
  // The mixed-case "BunnyNet" is expected to fail on its option and not as an unknown provider, so
  // provider names must be matched without regard to case.
  const Case cases[] = {
      {{"netlfy", dir}, "unknown provider 'netlfy'; use netlify or bunnynet"},
      {{"netlify", "/no/such/folder"}, "cannot use the folder /no/such/folder: No such file"},
      {{"netlify", file.string()}, file.string() + " is not a folder"},
      {{"bunnynet", dir, "--site-name", "anna"}, "--site-name is for netlify only"},
      {{"BunnyNet", dir, "--force-new"}, "--force-new is for netlify only"},
      {{"netlify", dir, "--site-id", "s", "--force-new"}, "--site-id and --force-new contradict"},
      {{"netlify", dir, "--full", "--draft"}, "--full and --draft contradict"},
      {{"netlify", dir, "--token-file", empty_token.string()}, "the token is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // At a terminal, so that a prompt would show.
    const Argv argv = joined({KORIMBEL_SITE_BINARY, "publish"},
                             joined(c.args, {"--netlify-api", fake.base_url()}));
    // `script` gives the command a pseudo-terminal, -e passes on its exit status and /dev/null
    // takes the transcript. Without -e the expected status 2 would be lost. Both output streams
    // meet in the terminal, so `run.out` holds the error line too.
    const auto run = run_process({"script", "-qec", shell_quoted(argv), "/dev/null"});
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_NE(run.out.find("korimbel-site publish: " + c.says), std::string::npos) << run.out;
    // These are the two prompts, for a token and for JSON credentials; either one in the output
    // would mean that the arguments were checked too late.
    EXPECT_EQ(run.out.find("token:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("credentials (JSON):"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(fake.calls().empty());
}

// The folder is not bare: it holds projekt.json, which must not count as a file to publish. Were
// it counted, the run would send something and the expected message would not come.
TEST(PublishRefusesNothing, AnEmptyFolderIsAFailureForEveryFlowAndSendsNothing) {
  TempDir site;
  site.write("projekt.json", "{}");
  FakeNetlify netlify;
  FakeBunny bunny;
  for (const Argv& argv :
       {netlify_command(netlify, site.path()),
        netlify_command(netlify, site.path(), {"--full", "--force-new"}),
        bunny_command(bunny, site.path()), bunny_command(bunny, site.path(), {"--full"})}) {
    SCOPED_TRACE(argv[3] + " " + argv.back());
    const auto run = run_process(argv, FakeBunny::credentials());
    // Status 1 marks a run that failed, as against 2 for a command that was given wrongly.
    EXPECT_EQ(run.exit_status, 1) << run.err << run.out;
    EXPECT_NE(run.out.find("Failed: No files found in project directory"), std::string::npos)
        << run.out;
  }
  EXPECT_TRUE(netlify.calls().empty());
  EXPECT_EQ(bunny.storage().request_count() + bunny.account().request_count(), 0u);
}

// Two files fail for different reasons: the service refuses p3.html and the command cannot read
// secret.jpg. Of the 6 pages and the image, 7 files in all, 5 arrive and 2 are reported missing.
TEST(PublishPartial, MissingFilesAreListedWithReasonsAndExitOne) {
  TempDir site;
  add_pages(site, 6);
  const auto secret = site.write("secret.jpg", "jpeg");
  FakeBunny bunny;
  // A result of 0 leaves the upload to the fake's normal handling; only p3.html is answered with
  // an error.
  bunny.set_upload_status([](const std::string& path) { return path == "p3.html" ? 500 : 0; });
  // Root reads every file: the command runs as nobody, for whom secret.jpg is unreadable.
  for (const auto& entry : fs::recursive_directory_iterator(site.path()))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  ::chmod(site.path().c_str(), 0755);
  ::chmod(secret.c_str(), 0600);
  const Argv as_nobody{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  const auto probe = run_process(joined(as_nobody, {"cat", secret.string()}));
  // Both probes are needed. If `cat` succeeds, the file mode does not hold nobody back; if `true`
  // fails, `setpriv` itself could not switch user, and the failed `cat` says nothing about the
  // file.
  if (probe.exit_status == 0 || run_process(joined(as_nobody, {"true"})).exit_status != 0)
    GTEST_SKIP() << "cannot run a child as nobody that is refused a file";

  const auto run = run_process(joined(as_nobody, bunny_command(bunny, site.path(), {"--full"})),
                               FakeBunny::credentials());
  EXPECT_EQ(run.exit_status, 1) << run.err << run.out;
  EXPECT_NE(run.out.find("Published with 2 of 7 files missing\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  p3.html: HTTP 500 Internal Server Error\n"), std::string::npos);
  // Only the name and the system's reason are fixed. The wording between them may vary, but [^\n]*
  // keeps the match on one line.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("  secret\\.jpg: [^\n]*Permission denied\n")))
      << run.out;
  // The clean deploy's own lines keep their form.
  EXPECT_NE(run.out.find("[ERROR] Failed: secret.jpg (HTTP 0)"), std::string::npos);
  EXPECT_EQ(bunny.files().size(), 5u);

  // With --full the same zone is uploaded again, so the same two files fail a second time and the
  // JSON form can be checked against the same situation.
  const auto json =
      run_process(joined(as_nobody, bunny_command(bunny, site.path(), {"--full", "--json"})),
                  FakeBunny::credentials());
  EXPECT_EQ(json.exit_status, 1);
  const auto result = nlohmann::json::parse(json.out);
  // A partial publish still reports success in the JSON. What is missing shows only in
  // `failed_files` and in the exit status of 1, so a script has to look at one of these.
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["failed_files"].size(), 2u);
}

// Three runs share one state folder: the first creates a site, the second finds it again through
// the link, and the third is told to create another.
TEST(PublishRemembers, TheFolderGoesToItsSiteAgainUnlessANewOneIsAsked) {
  TempDir site;
  site.write("index.html", "<p>v1</p>");
  TempDir state;
  FakeNetlify fake;
  // Points the record at a temporary folder, so the test neither reads nor changes the one of the
  // person running it.
  const Argv env{"env", "XDG_STATE_HOME=" + state.path().string()};
  // Through a link to the folder: the record is kept under its real path.
  const auto link = state.path() / "link";
  // The link lies in the state folder and not in the site, where it would be part of what is
  // published.
  fs::create_directory_symlink(site.path(), link);

  const auto first = run_process(joined(env, netlify_command(fake, site.path())));
  ASSERT_EQ(first.exit_status, 0) << first.err << first.out;
  EXPECT_EQ(fake.calls_of("POST").front().path, "/api/v1/sites");
  EXPECT_NE(first.out.find("This folder is now linked to happy-cat (--site-id site-1)"),
            std::string::npos)
      << first.out;
  const auto record = state.path() / "korimbel" / "sites.json";
  struct stat info {};
  ASSERT_EQ(::stat(record.c_str(), &info), 0);
  // The mask drops the file type bits of `st_mode` and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(record);
  // The raw text is kept before it is parsed, so the search for the token covers the whole record
  // and not just the known fields.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("net-token"), std::string::npos);
  const auto sites = nlohmann::json::parse(text)["sites"];
  ASSERT_EQ(sites.size(), 1u);
  // The canonical path is compared because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(sites[0]["folder"], fs::canonical(site.path()).string());
  EXPECT_EQ(sites[0]["site_id"], "site-1");

  // Forgets the first run's calls; its site creation would otherwise fail the check after the
  // second run.
  fake.reset_calls();
  site.write("index.html", "<p>v2</p>");
  const auto second = run_process(joined(env, netlify_command(fake, link)));
  ASSERT_EQ(second.exit_status, 0) << second.err << second.out;
  EXPECT_NE(second.out.find("Publishing to the site this folder went to before: happy-cat "
                            "(--site-id site-1); --force-new makes a new site"),
            std::string::npos)
      << second.out;
  // Only the exact path creates a site. Calls below it, such as those to /api/v1/sites/site-1, are
  // how the known site is updated and are allowed.
  for (const auto& call : fake.calls()) EXPECT_NE(call.path, "/api/v1/sites");

  fake.reset_calls();
  const auto third = run_process(joined(env, netlify_command(fake, site.path(), {"--force-new"})));
  ASSERT_EQ(third.exit_status, 0) << third.err << third.out;
  EXPECT_EQ(fake.calls_of("POST").front().path, "/api/v1/sites");
}

TEST(PublishRemembers, ANameTakenNamesSiteIdAndTheRememberedSite) {
  TempDir site;
  site.write("index.html", "<p>hi</p>");
  TempDir state;
  // The record is written by hand, as an earlier run would have left it. Its folder has to be the
  // canonical path, since that is what a publish looks up.
  state.write("korimbel/sites.json",
              nlohmann::json{{"sites",
                              {{{"folder", fs::canonical(site.path()).string()},
                                {"provider", "netlify"},
                                {"site_id", "s-9"},
                                {"site_name", "anna-wedding"},
                                {"url", "https://anna-wedding.netlify.app"}}}}}
                  .dump());
  FakeServer fake;
  // The service refuses every new site with 422, as it does for a name in use, so the run has to
  // end in the advice checked below.
  fake.Post("/api/v1/sites", [](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_content(R"({"message":"subdomain must be unique"})", "application/json");
  });
  fake.start();
  const auto run =
      run_process({"env", "XDG_STATE_HOME=" + state.path().string(), "NETLIFY_AUTH_TOKEN=t",
                   KORIMBEL_SITE_BINARY, "publish", "netlify", site.path().string(), "--site-name",
                   "anna-wedding", "--netlify-api", fake.base_url()});
  EXPECT_EQ(run.exit_status, 1) << run.err << run.out;
  EXPECT_NE(run.out.find("  2. Uncheck 'Deploy as new site' to update your existing site"),
            std::string::npos)
      << run.out;
  // The ID in this line can only come from the record, as the command gives just a name and the
  // service's answer holds no ID.
  EXPECT_NE(run.out.find("To update a site you already have, publish with --site-id ID; this "
                         "folder's site is anna-wedding, --site-id s-9\n"),
            std::string::npos)
      << run.out;
}

// A first publish that creates its site and then fails remembers that site: the retry updates
// it rather than creating a second one.
TEST(PublishRemembers, ASiteCreatedByAFailedRunIsUpdatedByTheRetry) {
  TempDir site;
  site.write("index.html", "<p>hi</p>");
  TempDir state;
  FakeServer fake;
  fake.Post("/api/v1/sites", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"id":"new-7","name":"calm-fox"})", "application/json");
  });
  // The pattern accepts any site ID and refuses each deploy, so both runs fail after the point
  // where the site is known.
  fake.Post(R"(/api/v1/sites/([^/]+)/deploys)",
            [](const httplib::Request&, httplib::Response& res) {
              res.status = 422;
              res.set_content(R"({"message":"no"})", "application/json");
            });
  fake.start();
  // Both runs use exactly this command. It names no site, so only the record in the state folder
  // can lead the second run to new-7.
  const Argv command{"env",
                     "XDG_STATE_HOME=" + state.path().string(),
                     "NETLIFY_AUTH_TOKEN=t",
                     KORIMBEL_SITE_BINARY,
                     "publish",
                     "netlify",
                     site.path().string(),
                     "--netlify-api",
                     fake.base_url()};
  const auto first = run_process(command);
  EXPECT_EQ(first.exit_status, 1) << first.err << first.out;
  // The exit status is not checked here, because the deploy is still refused; what counts is which
  // site the retry went to.
  const auto retried = run_process(command);
  EXPECT_NE(retried.out.find("Publishing to the site this folder went to before: calm-fox "
                             "(--site-id new-7)"),
            std::string::npos)
      << retried.out;
  std::size_t creations = 0;
  // The requests of both runs are still there, and the exact comparison leaves out the deploy
  // calls, so the sum is the number of sites asked for over both runs.
  for (const auto& request : fake.requests()) creations += request.path == "/api/v1/sites";
  EXPECT_EQ(creations, 1u);
}

// A real publish first puts p0 to p3 on the fake. Then p0 changes, new.html is added and p3 goes,
// which gives 2 uploads, 1 removal and 2 unchanged, p1 and p2.
TEST(PublishDryRun, PrintsThePlanAndChangesNothing) {
  TempDir site;
  add_pages(site, 4);
  FakeNetlify netlify;
  ASSERT_EQ(run_process(netlify_command(netlify, site.path(), {"--site-id", "site-1"})).exit_status,
            0);
  site.write("p0.html", "<p>changed");
  site.write("new.html", "<p>new");
  fs::remove(site.path() / "p3.html");
  // The real publish made its own POST and PUT calls; they must go before the check that the dry
  // run sends only GET.
  netlify.reset_calls();
  const auto planned =
      run_process(netlify_command(netlify, site.path(), {"--site-id", "site-1", "-n"}));
  EXPECT_EQ(planned.exit_status, 0) << planned.err << planned.out;
  EXPECT_NE(planned.out.find("Dry run: 2 files to upload (0.00 MB), 1 files to remove, "
                             "2 unchanged"),
            std::string::npos)
      << planned.out;
  EXPECT_NE(planned.out.find("[INFO] Remove: p3.html"), std::string::npos);
  for (const auto& call : netlify.calls()) EXPECT_EQ(call.method, "GET");

  FakeBunny bunny;
  // These are the very bytes `add_pages` wrote to p1.html, so that page is unchanged. Still to
  // upload are p0, p2 and new.html, 3 files, and gone.html is the 1 to remove.
  bunny.add_file("p1.html", "<p>p1");
  bunny.add_file("gone.html", "old");
  const auto zone = bunny.files();
  const auto bunny_plan =
      run_process(bunny_command(bunny, site.path(), {"--dry-run"}), FakeBunny::credentials());
  EXPECT_EQ(bunny_plan.exit_status, 0) << bunny_plan.err << bunny_plan.out;
  EXPECT_NE(bunny_plan.out.find("Dry run: 3 files to upload (0.00 MB), 1 files to remove, "
                                "1 unchanged"),
            std::string::npos)
      << bunny_plan.out;
  EXPECT_EQ(bunny.files(), zone);
  for (const auto& r : bunny.storage().requests()) EXPECT_EQ(r.method, "GET");
  // A dry run may list the storage zone, but it must not reach the account service at all.
  EXPECT_EQ(bunny.account().request_count(), 0u);
}

// No old name matches a new one, so a sync would remove all 12 old files and leave only the 3
// pages.
TEST(PublishDeleteGuard, ASyncRemovingMostOfTheZoneStopsUntilConfirmed) {
  TempDir site;
  add_pages(site, 3);
  FakeBunny bunny;
  for (int i = 0; i < 12; ++i) bunny.add_file("old" + std::to_string(i) + ".html", "old");
  const auto zone = bunny.files();
  const auto stopped = run_process(bunny_command(bunny, site.path()), FakeBunny::credentials());
  EXPECT_EQ(stopped.exit_status, 1);
  EXPECT_NE(stopped.out.find("Stopped before any change: the publish would remove 12 of the "
                             "zone's 12 files"),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("--yes confirms it"), std::string::npos);
  EXPECT_EQ(bunny.files(), zone);
  // Uploads are counted as well as deletions: the guard has to stop the run before the first PUT
  // and not merely before the removals.
  EXPECT_EQ(count_of(bunny.storage(), "PUT") + count_of(bunny.storage(), "DELETE"), 0u);

  const auto confirmed =
      run_process(bunny_command(bunny, site.path(), {"--yes"}), FakeBunny::credentials());
  EXPECT_EQ(confirmed.exit_status, 0) << confirmed.out;
  EXPECT_EQ(bunny.files().size(), 3u);
}

// Reads the child's output until a line holds `text`; every line read goes to `seen`.
bool read_until(RunningChild& child, const std::string& text, std::string& seen) {
  // An empty result from `read_line` is taken as the end of the output. The loop returns at the
  // first match and leaves the later lines unread, so a second call carries on where this one
  // stopped.
  for (std::string line; !(line = child.read_line()).empty();) {
    seen += line + "\n";
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits, up to a generous guard time, until `holds` is true.
template <class Condition>
bool await(Condition holds) {
  // A steady clock is used, so a change of the system time can neither shorten nor stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The pause is short beside the 100 ms that the fakes hold an upload, so a signal sent after
    // the wait still lands in the middle of the uploads.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Ctrl-C while files go up: the log arrives live through the pipe, and the one line at the end
// says what the fake holds.
TEST(PublishStop, CtrlCSaysWhatTheLiveSiteHoldsForEachFlow) {
  TempDir secrets;
  // `RunningChild` is given only an argv here, so the credentials have to come from a file.
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  struct Case {
    std::string name;
    bool netlify;
    Argv extra;
  };
  // Each case gets its own site and fakes, since the counts below hold only for a zone that starts
  // with old.html alone.
  for (const Case& c : {Case{"sync", false, {}}, Case{"full", false, {"--full"}},
                        Case{"digest", true, {"--site-id", "site-1"}}}) {
    SCOPED_TRACE(c.name);
    TempDir site;
    add_pages(site, 60);
    FakeBunny bunny;
    bunny.add_file("old.html", "old");
    // The delay makes 60 uploads last long enough to be interrupted; without it the run could end
    // before the signal.
    bunny.set_upload_hold(std::chrono::milliseconds(100));
    FakeNetlify netlify;
    netlify.delay = std::chrono::milliseconds(100);
    const Argv argv = c.netlify
                          ? netlify_command(netlify, site.path(), c.extra)
                          : bunny_command(bunny, site.path(),
                                          joined(c.extra, {"--token-file", credentials.string()}));
    RunningChild child(argv);
    std::string seen;
    // Still running when the upload's first line came: the log is not held back to the end.
    ASSERT_TRUE(
        read_until(child, c.netlify ? "[INFO] 60 of 60 files changed" : "[INFO] Uploading", seen))
        << seen;
    // Mid-upload: a few files in, most still to go.
    ASSERT_TRUE(await(
        [&] { return (c.netlify ? netlify.calls_of("PUT").size() : bunny.files().size()) >= 4; }));
    child.signal(SIGINT);
    ASSERT_TRUE(read_until(child, "Publish cancelled: ", seen)) << seen;
    // `read_until` stopped at the matching line, so this is that line with its newline and nothing
    // after it. The exact comparison in the digest case depends on that.
    const std::string said = seen.substr(seen.rfind("Publish cancelled: "));
    EXPECT_EQ(child.wait_exit(), 130) << seen;
    std::smatch m;
    if (c.name == "sync") {
      ASSERT_TRUE(std::regex_search(said, m,
                                    std::regex("nothing was removed; the live site has "
                                               "the old files and (\\d+) of 60 new ones")))
          << said;
      // The extra file is old.html, which a sync removes only after its uploads. If the line says
      // 7 of 60, the fake must hold 8. Uploads under way when the signal came must therefore be in
      // the count.
      EXPECT_EQ(bunny.files().size(), std::stoul(m[1]) + 1);
      EXPECT_TRUE(bunny.files().count("old.html"));
    } else if (c.name == "full") {
      ASSERT_TRUE(std::regex_search(said, m,
                                    std::regex("the zone holds (\\d+) of 60 files; "
                                               "publish again")))
          << said;
      // There is no extra file here: a full publish has already removed old.html before it
      // uploads, so the number in the line is all that the zone holds.
      EXPECT_EQ(bunny.files().size(), std::stoul(m[1]));
      EXPECT_LT(bunny.files().size(), 60u);
    } else {
      EXPECT_EQ(said, "Publish cancelled: the live site is unchanged\n");
      // Files were sent, yet none is live: a deploy by digest takes effect only once it is
      // complete, so stopping halfway leaves the site as it was.
      EXPECT_TRUE(netlify.live_files().empty());
      EXPECT_LT(netlify.calls_of("PUT").size(), 60u);
    }
  }
}

// Ctrl-C while a large zone is listed: no listing after it, and the command ends as stopped
// (130), not as the deletion guard's refusal of a plan made from half a listing.
TEST(PublishStop, CtrlCDuringTheListingListsNoMoreAndExits130) {
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  TempDir site;
  site.write("index.html", "<p>home</p>");
  FakeBunny bunny;
  // A root listing that names ten folders and no files, so a run that went on would have at least
  // ten more listings to ask for.
  nlohmann::json root = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    const std::string dir = "d" + std::to_string(i);
    for (int k = 0; k < 3; ++k) bunny.add_file(dir + "/e/" + std::to_string(k), "x");
    root.push_back({{"ObjectName", dir}, {"IsDirectory", true}});
  }
  // The answer is held for half a second, which leaves time for the signal to arrive while the
  // first listing is still awaited.
  bunny.answer_first("GET", "/my-zone/", {{200, root.dump(), std::chrono::milliseconds(500)}});
  RunningChild child(bunny_command(bunny, site.path(), {"--token-file", credentials.string()}));
  ASSERT_TRUE(await([&] { return !bunny.storage().requests().empty(); }));
  child.signal(SIGINT);
  std::string seen;
  ASSERT_TRUE(read_until(child, "Publish cancelled: the live site is unchanged", seen)) << seen;
  EXPECT_EQ(child.wait_exit(), 130) << seen;
  // The one request is the root listing; none of the ten folders was asked for after the signal.
  EXPECT_EQ(bunny.storage().requests().size(), 1u);
  EXPECT_EQ(bunny.files().size(), 30u);
}

// Ctrl-C after some files went up: what could not be purged from the CDN cache is remembered
// with the folder, and the next publish purges it, although it sends those files no more.
TEST(PublishStop, ChangedUrlsLeftInTheCacheArePurgedByTheNextPublish) {
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  TempDir state;
  const Argv env{"env", "XDG_STATE_HOME=" + state.path().string()};
  TempDir site;
  add_pages(site, 40);
  FakeBunny bunny;
  bunny.set_upload_hold(std::chrono::milliseconds(100));
  // The pull zone exists; its purges fail while the first run ends.
  nlohmann::json pull_zone = {{"Id", 700}, {"StorageZoneId", FakeBunny::kZoneId}};
  // The array is spelled out because nlohmann::json reads a braced list of name and value pairs as
  // an object, while the service gives a list of host names.
  pull_zone["Hostnames"] = nlohmann::json::array({nlohmann::json{{"Value", "cdn.test"}}});
  bunny.set_pull_zones(nlohmann::json::array({pull_zone}));
  // Both ways to purge are made to fail, by single URL and for the whole pull zone, so neither can
  // stand in for the other and every changed URL is left over.
  bunny.answer("POST", "/purge", {500, ""});
  bunny.answer("POST", "/pullzone/700/purgeCache", {500, ""});
  const Argv argv = joined(
      env, bunny_command(bunny, site.path(), {"--token-file", credentials.string(), "--json"}));
  RunningChild child(argv);
  ASSERT_TRUE(await([&] { return bunny.files().size() >= 4; }));
  child.signal(SIGINT);
  std::string seen;
  // Reads to the end of the output before waiting for the exit, so the child cannot block on a
  // full pipe.
  for (std::string line; !(line = child.read_line()).empty();) seen += line + "\n";
  ASSERT_EQ(child.wait_exit(), 130) << seen;
  // Log lines may come before the JSON, so parsing starts at the first brace. It runs to the end
  // of the text, so nothing else may follow the object.
  const auto stopped = nlohmann::json::parse(seen.substr(seen.find('{')));
  const std::size_t sent = bunny.files().size();
  ASSERT_EQ(stopped["unpurged_urls"].size(), sent) << seen;
  std::ifstream in(state.path() / "korimbel" / "sites.json");
  const auto sites = nlohmann::json::parse(in)["sites"];
  ASSERT_EQ(sites.size(), 1u);
  // JSON arrays are equal only with the same order, so the record must hold the very list that was
  // reported.
  EXPECT_EQ(sites[0]["pending_purges"], stopped["unpurged_urls"]);

  // Only the purge by URL works now. The purge of the whole zone still fails, so the next run
  // cannot clear the backlog by that route.
  bunny.answer("POST", "/purge", {200, ""});
  bunny.account().clear_requests();
  const auto next = run_process(argv);
  ASSERT_EQ(next.exit_status, 0) << next.err << next.out;
  // A set counts a URL once even if it is purged twice. If the first run sent 6 files, the second
  // sends 34 and also purges the 6 left over, which makes 40.
  std::set<std::string> purged;
  for (const auto& r : bunny.account().requests())
    if (r.path == "/purge") purged.insert(r.query);
  EXPECT_EQ(purged.size(), 40u);  // the files sent now and those the first run left
  std::ifstream again(state.path() / "korimbel" / "sites.json");
  // Once purged, the list must leave the record, or each later publish would purge the same URLs
  // again.
  EXPECT_FALSE(nlohmann::json::parse(again)["sites"][0].contains("pending_purges"));
}

// A closed terminal (SIGHUP) stops the run as Ctrl-C does: it says what the zone holds and
// exits 130, rather than dying mid-change.
TEST(PublishStop, HangupStopsTheRunAsCtrlCDoes) {
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  TempDir site;
  add_pages(site, 40);
  FakeBunny bunny;
  bunny.set_upload_hold(std::chrono::milliseconds(100));
  RunningChild child(bunny_command(bunny, site.path(), {"--token-file", credentials.string()}));
  std::string seen;
  ASSERT_TRUE(read_until(child, "[INFO] Uploading", seen)) << seen;
  ASSERT_TRUE(await([&] { return bunny.files().size() >= 4; }));
  child.signal(SIGHUP);
  ASSERT_TRUE(read_until(child, "Publish cancelled: ", seen)) << seen;
  EXPECT_EQ(child.wait_exit(), 130) << seen;
  // Fewer than 40 files shows that the signal cut the uploads short and did not arrive after the
  // last one.
  EXPECT_LT(bunny.files().size(), 40u);
}

// Ctrl-C while a large file is hashed ends the run within moments, as stopped (130), not once
// the hashing is done. The file is sparse: tens of gigabytes to read, no disk taken.
TEST(PublishStop, CtrlCWhileHashingIsSeenAtOnce) {
  TempDir site;
  site.write("index.html", "<p>hi</p>");
  // 64 shifted by 30 is 64 GiB. The wide type is needed because the value does not fit in a 32-bit
  // int.
  fs::resize_file(site.write("big.bin"), std::uintmax_t{64} << 30);
  FakeNetlify netlify;
  // The site is named, so the run has no need to create one and any POST seen at the end would be
  // a deploy that was opened.
  RunningChild child(netlify_command(netlify, site.path(), {"--site-id", "site-1"}));
  std::string seen;
  ASSERT_TRUE(read_until(child, "[INFO] Hashing site files...", seen)) << seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well into the big file
  child.signal(SIGINT);
  ASSERT_TRUE(read_until(child, "Publish cancelled: the live site is unchanged", seen)) << seen;
  EXPECT_EQ(child.wait_exit(), 130) << seen;
  EXPECT_TRUE(netlify.calls_of("POST").empty());
}

// A reader that goes away early (`| head -n 1`) ends the output, not the run: every file still
// arrives and the run ends as it would have.
TEST(PublishStop, AClosedOutputPipeDoesNotEndTheRun) {
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  TempDir site;
  add_pages(site, 20);
  FakeBunny bunny;
  // The delay keeps the run going after `head` has left, so that it does write to the closed pipe.
  bunny.set_upload_hold(std::chrono::milliseconds(20));
  // Bash is needed for PIPESTATUS, whose first entry is the publish command's status; $? would
  // give that of `head`. A run killed by SIGPIPE would show as 141.
  const auto run = run_process(
      {"bash", "-c",
       shell_quoted(bunny_command(bunny, site.path(), {"--token-file", credentials.string()})) +
           "| head -n 1; echo \"exit ${PIPESTATUS[0]}\""});
  // The first line is the one `head` let through, so the text after its newline is what `echo`
  // printed.
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), "exit 0\n") << run.out << run.err;
  EXPECT_EQ(bunny.files().size(), 20u);
}

TEST(PublishProgress, TheLineFitsAFortyColumnTerminalAndNeverWraps) {
  TempDir site;
  add_pages(site, 30);
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  FakeBunny bunny;
  bunny.set_upload_hold(std::chrono::milliseconds(30));
  // `stty` sets the size of the pseudo-terminal before the command starts in it, so the program
  // finds 40 columns from its first line on.
  const auto run = run_process(
      {"script", "-qec",
       "stty cols 40 rows 24; " +
           shell_quoted(bunny_command(bunny, site.path(), {"--token-file", credentials.string()})),
       "/dev/null"});
  ASSERT_EQ(run.exit_status, 0) << run.out;
  std::size_t drawn = 0;
  // Each draw begins with a carriage return and the sequence that erases to the end of the line, 4
  // bytes together, hence the + 4 for the start of the text.
  for (auto at = run.out.find("\r\033[K"); at != std::string::npos;
       at = run.out.find("\r\033[K", at + 1)) {
    const auto text_start = at + 4;
    const auto end = run.out.find_first_of("\r\n", text_start);
    // A drawn line is drawn over or cleared; a log line printed after a clear ends its line.
    if (end == std::string::npos || run.out.compare(end, 4, "\r\033[K") != 0) continue;
    const std::string text = run.out.substr(text_start, end - text_start);
    // Nothing between two such sequences means that the line was only cleared.
    if (text.empty()) continue;
    ++drawn;
    // One column stays free, since a character in the last one can make a terminal wrap, and the
    // carriage return would then go back to the wrong row.
    EXPECT_LE(text.size(), 39u) << text;
    EXPECT_TRUE(text.starts_with("Uploading ")) << text;
  }
  // Without this the test would also pass if no progress line had been drawn at all.
  EXPECT_GT(drawn, 0u) << run.out;
}

}  // namespace
