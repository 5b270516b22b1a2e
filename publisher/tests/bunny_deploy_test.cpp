// The Bunny.net publish from end to end against the fake Bunny.net, with real files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "fake_bunny.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::FakeBunny;
using testing::has_line;
using testing::lines_of;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Keeps the order of the log, which the progress test and the comparison with the last failed line
// rely on.
Lines lines_starting(const DeployResult& result, const std::string& prefix) {
  Lines out;
  for (auto& line : lines_of(result.log))
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// The list is fetched once, so that both iterators belong to the same container.
std::size_t count_method(const testing::FakeServer& server, const std::string& method) {
  const auto requests = server.requests();
  return std::count_if(requests.begin(), requests.end(),
                       [&](const auto& r) { return r.method == method; });
}

// GoogleTest builds a new fixture for each test, so each starts with its own fake server, settings
// and site folder. Deploys within one test share them: what one run stored is still in the zone
// when the next begins.
class BunnyDeploy : public ::testing::Test {
 protected:
  // Makes a new publisher on each call, so a test can change settings or work_dir between two
  // deploys and the next one picks the change up.
  DeployResult deploy(const nlohmann::json& token = FakeBunny::credentials()) const {
    return create_site_publisher(work_dir.empty() ? site.path().string() : work_dir, nullptr,
                                 settings)
        .deploy_bunnynet(token);
  }
  // The number is padded to three digits so that names sort as numbers do: p009.html comes before
  // p012.html, which lets a test pick pages by comparing text.
  void add_pages(int count) const {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%03d.html", i);
      site.write(name, "<p>" + std::to_string(i) + "</p>");
    }
  }

  // Declared before settings, whose initializer calls it; members are initialized in order of
  // declaration.
  FakeBunny bunny;
  PublisherSettings settings = bunny.settings();
  TempDir site;
  std::string work_dir;  // the site folder unless set
};

TEST_F(BunnyDeploy, PublishesCleanlyAndReportsEveryStep) {
  // 4.5 * 1048576 = 4718592, so the log's MB is 1024 * 1024 bytes; the 8 bytes of the stylesheet
  // do not change the second decimal.
  const std::string page(4718592, 'x');  // 4.50 MB, large enough for the big-file buffers
  // The length is given because the text holds a zero byte, at which a plain literal would end: 6
  // characters, the zero and 0xff make 8. The stored copy must match byte for byte.
  const std::string style("body{}\0\xff", 8);
  site.write("index.html", page);
  site.write("css/site.css", style);
  // Gives the cleanup one item to remove, hence the 1/1 in the log; the comparison of stored files
  // further down shows that it is gone.
  bunny.add_file("old.html", "stale");

  const DeployResult result = deploy();
  // The whole log is compared, so a line added, dropped or moved in the publisher fails here. Two
  // files give a single progress line, the final one.
  EXPECT_EQ(lines_of(result.log),
            (Lines{
                "[INFO] Parsing Bunny.net credentials...",
                "[SUCCESS] Credentials loaded (Zone: my-zone)",
                "[INFO] Collecting files for deployment...",
                "[SUCCESS] Found 2 files (4.50 MB)",
                "[INFO] Cleaning storage zone for fresh deploy...",
                "[INFO] Removing 1 existing items from storage zone...",
                "[SUCCESS] Cleanup complete (1/1 items removed)",
                "[INFO] Uploading 2 files to Bunny.net Storage Zone: my-zone",
                "[INFO] Progress: 2/2 files (100%)",
                "[SUCCESS] Uploaded 2/2 files (4.50 MB)",
                "[INFO] Looking up Storage Zone ID...",
                "[SUCCESS] Storage Zone ID: 4242",
                "[INFO] Checking for existing Pull Zone...",
                "[INFO] No Pull Zone found. Creating one...",
                "[SUCCESS] Pull Zone created! URL: https://my-zone.cdn.test",
                "[INFO] Purging CDN cache...",
                "[SUCCESS] CDN cache purged - updated site will be served immediately",
                "[SUCCESS] Site URL: https://my-zone.cdn.test",
            }));
  const auto json = result.to_json();
  // Comparing the dumped text of an ordered object checks the order of the keys as well as their
  // values.
  EXPECT_EQ(json.dump(),
            nlohmann::ordered_json({{"success", true},
                                    {"message", "Successfully deployed to Bunny.net (2 files)"},
                                    {"url", "https://my-zone.cdn.test"},
                                    {"log", result.log}})
                .dump());
  EXPECT_EQ(bunny.files(),
            (std::map<std::string, std::string>{{"index.html", page}, {"css/site.css", style}}));
  const auto account = bunny.account().requests();
  ASSERT_FALSE(account.empty());
  // The purge has to be the last account request: it can only name the Pull Zone once that has
  // been found or created.
  EXPECT_EQ(account.back().path, "/pullzone/700/purgeCache");
  EXPECT_EQ(result.log.find(FakeBunny::kPassword), std::string::npos);
  EXPECT_EQ(result.log.find(FakeBunny::kAccountKey), std::string::npos);
}

// The clean deploy's uploads carry the body's SHA-256 only when the host asks for it.
TEST_F(BunnyDeploy, UploadsCarryAChecksumOnlyWhenAskedFor) {
  site.write("index.html", "<p>home</p>");
  site.write("img/a.jpg", std::string(3000, '\xd8'));
  for (const bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "asked for" : "by default");
    settings.bunny_clean_upload_checksum = checksum;
    // Forgets the requests of the previous round, so that the two uploads counted below belong to
    // this deploy alone.
    bunny.storage().clear_requests();
    ASSERT_TRUE(deploy().success);
    std::size_t puts = 0;
    for (const auto& r : bunny.storage().requests()) {
      if (r.method != "PUT") continue;
      ++puts;
      // Cuts the zone name off the request path, leaving the relative path under which the fake
      // keeps the file: /my-zone/img/a.jpg becomes img/a.jpg.
      const std::string path = r.path.substr(std::string("/my-zone/").size());
      EXPECT_EQ(r.has_header("Checksum"), checksum) << path;
      // The expected sum is worked out from the bytes the fake stored, which ties the header to
      // the body that arrived.
      if (checksum)
        EXPECT_EQ(r.header("Checksum"), testing::storage_checksum(bunny.files().at(path)));
    }
    // Without this count the checks in the loop would also pass for a deploy that uploaded
    // nothing.
    EXPECT_EQ(puts, 2u);
  }
}

// Sorts credentials into four outcomes: accepted, text that is not JSON, JSON of the wrong type,
// and a needed value that is absent or blank. Each failure has its own message and log.
TEST_F(BunnyDeploy, CredentialShapes) {
  site.write("index.html", "hi");
  const std::string format = "Invalid Bunny.net credentials format";
  const std::string missing = "Invalid Bunny.net credentials - missing storageZone or apiKey";
  const std::string catch_all = "Bunny.net deployment error: ";
  struct Case {
    std::string name;
    nlohmann::json token;
    std::string message;  // ending in ": " when only its start is fixed
  };
  const std::string ok = "Successfully deployed to Bunny.net (1 files)";
  // A literal in the token column becomes a JSON string and is not parsed here; only "decoded" and
  // its two companions pass a value that is already JSON. The \t and \n inside the raw literals
  // are JSON escapes, so they turn into a tab and a line break when the publisher parses the text,
  // and have to be trimmed there.
  const Case cases[] = {
      {"text", FakeBunny::credentials(), ok},
      {"decoded", nlohmann::json::parse(FakeBunny::credentials()), ok},
      {"blanks", R"({"storageZone": "  my-zone\t", "apiKey": " zone-password-0123 ",
                     "accountKey": "account-key-4567\n", "other": 5})",
       ok},
      {"empty", "", format},
      {"not json", "storageZone=my-zone apiKey=s3cr3t", format},
      {"cut short", R"({"storageZone": "my-zone", "apiKey": "s3cr3t)", format},
      {"json array text", R"(["my-zone", "s3cr3t"])", catch_all},
      {"decoded number", 42, catch_all},
      {"decoded null", nullptr, catch_all},
      {"number value", R"({"storageZone": 5, "apiKey": "s3cr3t"})", catch_all},
      {"null value", R"({"storageZone": "my-zone", "apiKey": "s3cr3t", "accountKey": null})",
       catch_all},
      {"no apiKey", R"({"storageZone": "my-zone"})", missing},
      {"blank zone", R"({"storageZone": "   ", "apiKey": "s3cr3t"})", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bunny.storage().clear_requests();
    const DeployResult result = deploy(c.token);
    EXPECT_EQ(result.success, c.message == ok);
    // A parser's error text can quote its input, so the password planted in the bad tokens must
    // not turn up in the log, not even from text that was cut short.
    EXPECT_EQ(result.log.find("s3cr3t"), std::string::npos) << result.log;
    if (c.message == ok) {
      EXPECT_EQ(result.message, ok) << result.log;
      EXPECT_TRUE(has_line(result, "[SUCCESS] Credentials loaded (Zone: my-zone)"));
      continue;
    }
    EXPECT_FALSE(result.url);
    // Bad credentials are turned down before storage is contacted; the clearing at the top of the
    // loop makes this count the case's own.
    EXPECT_EQ(bunny.storage().request_count(), 0u);
    if (c.message == catch_all) {
      ASSERT_TRUE(result.message.starts_with(catch_all)) << result.message;
      // For a wrong type the log is this one line, without the parsing line that the other
      // failures begin with, and it repeats the message after its fixed start.
      EXPECT_EQ(result.log, "[ERROR] " + result.message.substr(catch_all.size()));
      continue;
    }
    EXPECT_EQ(result.message, c.message);
    const Lines lines = lines_of(result.log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[INFO] Parsing Bunny.net credentials...");
    if (c.message == format)
      EXPECT_TRUE(lines[1].starts_with("[ERROR] Failed to parse credentials: ")) << lines[1];
    else
      EXPECT_EQ(lines[1], "[ERROR] Missing storageZone or apiKey in credentials");
  }
}

// A missing account key is no failure: the files go up, the URL is derived from the zone name, and
// the account API is left alone.
TEST_F(BunnyDeploy, WithoutAccountKeyTheUrlIsAssumed) {
  site.write("index.html", "hi");
  const DeployResult result = deploy(FakeBunny::credentials(false));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.url, MaybeText("https://my-zone.cdn.test"));
  const Lines lines = lines_of(result.log);
  EXPECT_EQ(lines[1],
            "[WARNING] No Account API Key provided - Pull Zone auto-creation will be skipped");
  // The last five lines, compared in order: the lookup, creation and purge steps of a full deploy
  // are replaced by advice and the assumed URL.
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{"[WARNING] No Account API Key provided - cannot auto-create Pull Zone",
                   "[INFO] Please create a Pull Zone manually in your Bunny.net dashboard",
                   "[INFO] Assumed URL: https://my-zone.cdn.test",
                   "[INFO] If this doesn't work, create a Pull Zone in Bunny.net dashboard",
                   "[SUCCESS] Site URL: https://my-zone.cdn.test"}));
  EXPECT_EQ(bunny.account().request_count(), 0u);
}

// Each file holds its own path as content, so the stored bytes tell which file they were read
// from. The excluded names count at any depth and by exact case: sub/projekt.json stays out while
// sub/Projekt.json goes up. A leading dot alone excludes nothing, as .hidden shows.
TEST_F(BunnyDeploy, WalkLeavesOutExcludedNamesAndWhatIsNotAPlainFile) {
  for (const char* path :
       {"index.html", "projekt.json", "sub/projekt.json", "sub/Projekt.json", ".git/config",
        "a/b/.git/HEAD", "__pycache__", "a/__pycache__/x.pyc", ".vscode/settings.json",
        "smal/img.jpg", "clip.mp4", "a/b/c.txt", ".hidden"})
    site.write(path, path);
  site.write("empty.txt", "");
  // A linked folder is not entered, so a/b/c.txt is stored once and not again under linked-dir. A
  // link to a file is followed, and one that leads nowhere is left out.
  fs::create_directory_symlink(site.path() / "a", site.path() / "linked-dir");
  fs::create_symlink(site.path() / "index.html", site.path() / "linked.html");
  fs::create_symlink(site.path() / "missing", site.path() / "dead.html");
  // Opening a pipe for reading blocks until a writer comes, so a walk that took it for a file
  // could hang the deploy.
  ASSERT_EQ(::mkfifo((site.path() / "pipe").c_str(), 0600), 0);

  const DeployResult result = deploy();
  EXPECT_TRUE(result.success) << result.log;
  std::set<std::string> stored;
  for (const auto& [path, content] : bunny.files()) stored.insert(path);
  EXPECT_EQ(stored,
            (std::set<std::string>{"index.html", "sub/Projekt.json", "smal/img.jpg", "clip.mp4",
                                   "a/b/c.txt", ".hidden", "linked.html", "empty.txt"}));
  // The content is that of the link's target, index.html, stored under the link's own name.
  EXPECT_EQ(bunny.files()["linked.html"], "index.html");
  EXPECT_EQ(bunny.files()["empty.txt"], "");
  EXPECT_TRUE(has_line(result, "[SUCCESS] Found 8 files (0.00 MB)"));
}

TEST_F(BunnyDeploy, NothingToPublish) {
  site.write("projekt.json", "{}");
  site.write(".git/HEAD", "ref");
  // A folder holding nothing but excluded names and a folder that does not exist end in the same
  // way.
  for (const std::string& dir : {site.path().string(), (site.path() / "absent").string()}) {
    work_dir = dir;
    const DeployResult result = deploy();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "No files found in project directory");
    EXPECT_EQ(lines_of(result.log).back(), "[ERROR] No files found to deploy");
  }
  // Covers both rounds: files are collected before the zone is cleaned, so an empty or mistyped
  // folder cannot wipe the live site.
  EXPECT_EQ(bunny.storage().request_count(), 0u);
}

TEST_F(BunnyDeploy, PoolHasOneWorkerPerFileUpToEight) {
  // The expected number is the smaller of the file count and 8: 3 files give 3 workers, 20 files
  // give 8.
  for (const auto& [files, workers] : {std::pair{3, 3}, std::pair{20, 8}}) {
    TempDir folder;
    for (int i = 0; i < files; ++i) folder.write("f" + std::to_string(i), "x");
    work_dir = folder.path().string();
    FakeBunny fresh;  // its own in-flight high-water mark
    fresh.set_upload_gate(workers);
    fresh.set_upload_hold(std::chrono::milliseconds(100));  // room for a ninth, were there one
    // Points the deploy at this round's fake; the fixture's settings still name the fixture's own
    // server.
    settings = fresh.settings();
    const auto result = deploy();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(fresh.max_uploads_in_flight(), workers) << files << " files\n" << result.log;
  }
}

// A line comes at each 50 finished files and at the last one. Percentages are cut, not rounded: 50
// of 120 is 41.67 and shows as 41%. A single file gives only the closing line.
TEST_F(BunnyDeploy, ProgressLines) {
  struct Case {
    int files;
    Lines progress;
  };
  const Case cases[] = {
      {120,
       {"[INFO] Progress: 50/120 files (41%)", "[INFO] Progress: 100/120 files (83%)",
        "[INFO] Progress: 120/120 files (100%)"}},
      {1, {"[INFO] Progress: 1/1 files (100%)"}},
  };
  for (const auto& c : cases) {
    TempDir folder;
    for (int i = 0; i < c.files; ++i) folder.write("f" + std::to_string(i), "x");
    work_dir = folder.path().string();
    EXPECT_EQ(lines_starting(deploy(), "[INFO] Progress: "), c.progress);
  }
}

// Part of the uploads failing still counts as success, with the message giving the number that
// arrived: p000 to p011 are refused, 12 of 30, which leaves 18.
TEST_F(BunnyDeploy, SomeFailedUploadsStillPublish) {
  add_pages(30);
  bunny.set_upload_status([](const std::string& path) { return path < "p012" ? 500 : 0; });
  const DeployResult result = deploy();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Successfully deployed to Bunny.net (18 files)");
  const Lines lines = lines_of(result.log);
  // The progress count includes failed uploads, so it reaches 30/30; the report of failures starts
  // on the next line.
  auto at = std::find(lines.begin(), lines.end(), "[INFO] Progress: 30/30 files (100%)");
  ASSERT_NE(at, lines.end());
  std::set<std::string> named;
  // Only ten failures are named. Uploads run side by side, so the test accepts any ten of the
  // twelve, and the set shows that none is named twice.
  for (int i = 1; i <= 10; ++i) {
    const std::string& line = *(at + i);
    ASSERT_TRUE(line.starts_with("[ERROR] Failed: p0") && line.ends_with(".html (HTTP 500)"))
        << line;
    named.insert(line);
  }
  EXPECT_EQ(named.size(), 10u);
  EXPECT_EQ(Lines(at + 11, at + 14),
            (Lines{"[ERROR] ... and 2 more failures", "[SUCCESS] Uploaded 18/30 files (0.00 MB)",
                   "[WARNING] 12 files failed to upload"}));
  EXPECT_EQ(bunny.files().size(), 18u);
}

// When nothing arrives the deploy fails, and the status decides the message: 401 points to the
// password, 503 gets the general count.
TEST_F(BunnyDeploy, EveryUploadFailing) {
  add_pages(3);
  struct Case {
    int status;
    std::string message;
    Lines tail;
  };
  const Case cases[] = {
      {401,
       "Bunny.net authentication failed - invalid API key",
       {"[ERROR] Authentication failed - invalid API key",
        "[INFO] Double-check your FTP Password (API Key) in Bunny.net"}},
      {503, "All 3 file uploads failed", {}},
  };
  for (const auto& c : cases) {
    // The function keeps a reference to c, so it must be replaced before another deploy runs after
    // this round.
    bunny.set_upload_status([&c](const std::string&) { return c.status; });
    const DeployResult result = deploy();
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.url);
    EXPECT_EQ(result.message, c.message);
    const Lines lines = lines_of(result.log);
    // The 503 case has an empty tail, which makes both sides empty lists and leaves its last lines
    // open.
    EXPECT_EQ(Lines(lines.end() - c.tail.size(), lines.end()), c.tail);
    EXPECT_EQ(lines_starting(result, "[ERROR] Failed: ").size(), 3u);
    EXPECT_TRUE(
        has_line(result, "[ERROR] Failed: p001.html (HTTP " + std::to_string(c.status) + ")"));
  }
  // With no file stored there is neither a Pull Zone lookup nor a purge, in both cases.
  EXPECT_EQ(bunny.account().request_count(), 0u);
}

// A cleanup that cannot reach the server only warns and the uploads are still tried, unlike a
// refused password, which ends the deploy at the cleanup.
TEST_F(BunnyDeploy, NoAnswerFromStorageFailsEveryUploadWithStatusZero) {
  add_pages(3);
  // Nothing listens on this port, so requests get no HTTP answer, and the log shows that as status
  // 0.
  settings.storage_api_base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  const DeployResult result = deploy();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "All 3 file uploads failed");
  EXPECT_EQ(lines_starting(result, "[WARNING] Cleanup error: ").size(), 1u);
  const Lines failed = lines_starting(result, "[ERROR] Failed: ");
  EXPECT_EQ(failed.size(), 3u);
  for (const auto& line : failed) EXPECT_TRUE(line.ends_with(" (HTTP 0)")) << line;
  // The log ends with the last failed file: status 0 brings none of the password advice that 401
  // does.
  EXPECT_EQ(lines_of(result.log).back(), failed.back());
}

TEST_F(BunnyDeploy, RefusedPasswordStopsBeforeAnyUpload) {
  add_pages(3);
  const DeployResult result = deploy(R"({"storageZone": "my-zone", "apiKey": "wrong"})");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to clean storage zone - check credentials");
  EXPECT_EQ(lines_of(result.log).back(), "[ERROR] Authentication failed during cleanup");
  EXPECT_TRUE(lines_starting(result, "[INFO] Uploading ").empty());
  // Counts uploads rather than all requests, because the cleanup itself has to ask the server
  // before it can be refused.
  EXPECT_EQ(count_method(bunny.storage(), "PUT"), 0u);
}

}  // namespace
}  // namespace korimbel
