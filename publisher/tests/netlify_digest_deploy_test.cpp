// The Netlify digest deploy (incremental and draft) against a fake Netlify on 127.0.0.1, through
// the real HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "archive/digest.h"
#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeNetlify;
using testing::has_line;
using testing::lines_of;
using testing::TempDir;

// The rfind call with position 0 can match at the very start and nowhere else, so a line that
// merely contains the prefix further on is not counted.
std::size_t lines_starting(const DeployResult& result, const std::string& prefix) {
  const auto lines = lines_of(result.log);
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Hashes the raw bytes of the text and returns the digest as hex, so a test can work out the
// manifest entry for a file from the content it wrote.
std::string sha1(const std::string& text) {
  return digest::hex(digest::Algorithm::sha1,
                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// GoogleTest builds a new fixture for each test, so the site folder and the fake start empty
// there. Within one test the fake lives on across publishes: it remembers uploaded content and
// keeps numbering deploys, which is why expected IDs such as deploy-3 depend on how many publishes
// came before.
class DigestDeploy : public ::testing::Test {
 protected:
  // The delays between polls and retries shrink to 1 to 4 ms so that tests with many polls or
  // retries finish quickly. A test that needs other limits overwrites the settings before it calls
  // publish().
  void SetUp() override {
    settings.netlify_api_base_url = fake.base_url();
    settings.network.proxy = NetworkSettings::Proxy::none;  // whatever the developer's shell says
    settings.netlify_request_timeout = std::chrono::milliseconds(2000);
    settings.netlify_upload_timeout = std::chrono::milliseconds(5000);
    settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
    settings.retry_first_delay = std::chrono::milliseconds(1);
    settings.retry_max_delay = std::chrono::milliseconds(4);
    options.incremental = true;
  }

  // Builds a new publisher on each call from the current settings and options, so a test can
  // change either one, or the site's files, between two publishes and the next run picks it up.
  DeployResult publish(MaybeText site_id = "site-1") {
    return SitePublisher(site.path().string(), nullptr, settings)
        .deploy("netlify", "tok-123", std::nullopt, false, site_id, options);
  }

  // Upload paths, decoded, in any order.
  std::multiset<std::string> uploaded() const {
    // A multiset keeps duplicates, so a file sent twice shows up twice and makes a comparison or a
    // size check fail, where a set would hide it.
    std::multiset<std::string> out;
    // The 7 is the length of "/files/": a path ending in deploy-1/files/img/a.jpg becomes
    // img/a.jpg, the same relative name that was given to site.write().
    for (const auto& c : fake.calls_of("PUT"))
      out.insert(c.path.substr(c.path.find("/files/") + 7));
    return out;
  }

  TempDir site;
  FakeNetlify fake;
  PublisherSettings settings;
  DeployOptions options;
};

TEST_F(DigestDeploy, UploadsEachMissingDigestOnceAndLaterOnlyWhatChanged) {
  site.write("index.html", "<h1>Gallery</h1>");
  site.write("img/a.jpg", std::string(3000, 'a'));
  // Same bytes as img/a.jpg, so the two paths share one digest. Four published files therefore
  // need three uploads.
  site.write("img/copy.jpg", std::string(3000, 'a'));
  site.write("css/site.css", "body {}");
  // Must stay out of the deploy: five files are written here, but the manifest and the log below
  // count four.
  site.write("projekt.json", "{}");

  const DeployResult first = publish();
  ASSERT_TRUE(first.success) << first.log;
  EXPECT_EQ(first.message, "Successfully deployed to Netlify (UPDATE)");
  EXPECT_EQ(first.url, std::optional<MaybeText>("https://happy-cat.netlify.app"));
  EXPECT_EQ(first.site_id, std::optional<MaybeText>("site-1"));
  EXPECT_EQ(uploaded().size(), 3u);
  // Either of the two equal files may be the one that carries the content, so the sum is checked
  // rather than a particular path.
  EXPECT_EQ(uploaded().count("img/a.jpg") + uploaded().count("img/copy.jpg"), 1u);
  const auto request = nlohmann::json::parse(fake.last_create_body());
  // Compares the whole body, so a stray key or an extra file fails the test as surely as a wrong
  // digest. Manifest paths start with a slash, unlike the names passed to site.write().
  EXPECT_EQ(request, (nlohmann::json{{"files",
                                      {{"/index.html", sha1("<h1>Gallery</h1>")},
                                       {"/img/a.jpg", sha1(std::string(3000, 'a'))},
                                       {"/img/copy.jpg", sha1(std::string(3000, 'a'))},
                                       {"/css/site.css", sha1("body {}")}}},
                                     {"async", true},
                                     {"draft", false}}));
  for (const auto& put : fake.calls_of("PUT"))
    EXPECT_EQ(put.content_type, "application/octet-stream");
  const std::string base = fake.base_url();
  for (const char* line :
       {"[INFO] Hashing site files...", "[INFO] Hashed 4 files (0.0 MB)",
        "[INFO] Using provided Site ID: site-1",
        "[INFO] 4 of 4 files changed: uploading 3 (0.0 MB)", "[INFO] Progress: 3/3 files (100%)",
        "[SUCCESS] Deploy ready! Deploy ID: deploy-1",
        "[SUCCESS] Live URL: https://happy-cat.netlify.app",
        "[INFO] Deployment completed successfully!"})
    EXPECT_TRUE(has_line(first, line)) << line << "\n" << first.log;
  EXPECT_TRUE(has_line(first, "[INFO] POST " + base + "/api/v1/sites/site-1/deploys"));
  // The access token passed by publish() must not leak into the log that the user sees.
  EXPECT_EQ(first.log.find("tok-123"), std::string::npos);

  // Clears the recorded requests but not the content the fake already holds; the second run
  // depends on that to skip index.html and the two images.
  fake.reset_calls();
  site.write("css/site.css", "body { margin: 0 }");
  site.write("new.html", "new page");
  const DeployResult second = publish();
  ASSERT_TRUE(second.success) << second.log;
  EXPECT_EQ(uploaded(), (std::multiset<std::string>{"css/site.css", "new.html"}));
  EXPECT_TRUE(has_line(second, "[INFO] 2 of 5 files changed: uploading 2 (0.0 MB)")) << second.log;

  fake.reset_calls();
  // With nothing changed, a deploy is still created and finished, hence deploy-3, but no file is
  // sent.
  const DeployResult third = publish();
  ASSERT_TRUE(third.success) << third.log;
  EXPECT_TRUE(uploaded().empty());
  EXPECT_TRUE(has_line(third, "[INFO] 0 of 5 files changed: uploading 0 (0.0 MB)"));
  EXPECT_TRUE(has_line(third, "[SUCCESS] Deploy ready! Deploy ID: deploy-3"));
}

TEST_F(DigestDeploy, DraftLeavesTheLiveSiteAndAnswersWithTheDeployAddress) {
  site.write("index.html", "draft");
  // A draft must behave the same whether or not the incremental option is set, so both settings
  // run through the same checks.
  for (const bool incremental : {true, false}) {
    options.incremental = incremental;
    options.draft = true;
    const DeployResult result = publish();
    ASSERT_TRUE(result.success) << result.log;
    EXPECT_EQ(nlohmann::json::parse(fake.last_create_body()).at("draft"), true);
    EXPECT_EQ(result.message, "Successfully deployed a draft to Netlify (UPDATE)");
    // The deploy ID is read from the third line from the end, "[SUCCESS] Deploy ready! Deploy ID:
    // deploy-1", whose text before the ID is 35 characters long. Adding a log line after it, or
    // rewording it, breaks this lookup.
    const std::string id = lines_of(result.log).end()[-3].substr(35);
    EXPECT_EQ(result.url, std::optional<MaybeText>("https://" + id + "--happy-cat.netlify.app"));
    EXPECT_TRUE(has_line(result, "[SUCCESS] Draft URL: https://" + id + "--happy-cat.netlify.app"))
        << result.log;
  }
  // The calls are not reset between the two passes, so this covers both: even with incremental
  // off, a draft is not sent as a zip archive.
  for (const auto& call : fake.calls()) EXPECT_NE(call.content_type, "application/zip");
}

TEST_F(DigestDeploy, WaitsWhilePreparingAndProcessing) {
  // "enqueued": waiting in the account's queue before processing.
  for (const std::string state : {"processing", "enqueued"}) {
    SCOPED_TRACE(state);
    fake.reset_calls();
    // The state is part of the content so that the second pass has a new digest and again one file
    // to upload.
    site.write("index.html", "page while " + state);
    fake.preparing_polls = 3;
    fake.processing_polls = 2;
    fake.processing_state = state;
    const DeployResult result = publish();
    ASSERT_TRUE(result.success) << result.log;
    EXPECT_EQ(uploaded(), std::multiset<std::string>{"index.html"});
    // The site read before the deploy; three polls while preparing, one that finds it prepared,
    // two while processing, one that finds it ready; the site read that finds it live.
    EXPECT_EQ(fake.calls_of("GET").size(), 9u);
  }
}

TEST_F(DigestDeploy, PollsSoonAfterTheUploadsThenBacksOff) {
  site.write("index.html", "page");
  fake.processing_polls = 4;
  // The production schedule, within a bound it meets several times over (its five pauses add up
  // to about 1.5 s) and that a schedule starting at half a second would overrun (12.5 s).
  const PublisherSettings production;
  // Replaces the fixture's millisecond delays with the defaults of PublisherSettings, since the
  // real schedule is what this test measures.
  settings.netlify_poll_first_delay = production.netlify_poll_first_delay;
  settings.netlify_poll_max_delay = production.netlify_poll_max_delay;
  // This limit also bounds the wait for processing. At 7 s it lies between the 1.5 s the schedule
  // needs and the 12.5 s of a slow one, so a slow schedule fails by timing out.
  settings.netlify_upload_timeout = std::chrono::milliseconds(7000);
  const DeployResult result = publish();
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_TRUE(has_line(result, "[SUCCESS] Deploy ready! Deploy ID: deploy-1")) << result.log;
  // After the upload: four polls that find the deploy processing, one that finds it ready,
  // then the site read that finds it live.
  std::vector<std::string> after_upload;
  // Each PUT empties the list, so what remains at the end is the requests that followed the last
  // upload.
  for (const auto& call : fake.calls()) {
    if (call.method == "PUT")
      after_upload.clear();
    else
      after_upload.push_back(call.method + " " + call.path);
  }
  const std::string poll = "GET /api/v1/deploys/deploy-1";
  EXPECT_EQ(after_upload,
            (std::vector<std::string>{poll, poll, poll, poll, poll, "GET /api/v1/sites/site-1"}));
}

// All cases publish to the same fake, so the second case creates deploy-2, the third deploy-3 and
// the fourth deploy-4. Reordering or inserting cases means changing the IDs in the expected texts.
TEST_F(DigestDeploy, FailuresOfTheDeployEndTheRun) {
  site.write("index.html", "page");
  struct Case {
    std::string fail_with;
    // Number of polls answered with the preparing state. At 1000000, with pauses of at least 1 ms,
    // the limit is sure to run out first.
    int preparing;
    int processing;
    bool draft;
    // Goes into netlify_upload_timeout. Limits of 50 and 400 ms are below one second, which is why
    // the messages say "0 s".
    std::chrono::milliseconds limit;
    std::string message;
    std::string line;
  };
  // Once every file is sent, Netlify finishes the deploy without us: the message says so.
  const Case cases[] = {
      {"Build exploded", 0, 0, false, std::chrono::milliseconds(5000),
       "Netlify deploy failed: Build exploded", "[ERROR] Deploy failed: Build exploded"},
      {"", 1000000, 0, false, std::chrono::milliseconds(50),
       "Netlify did not finish processing the deploy within 0 s",
       "[ERROR] Deploy deploy-2 still 'preparing' after 0 s; giving up"},
      {"", 0, 1000000, false, std::chrono::milliseconds(400),
       "Netlify did not finish processing the deploy within 0 s; it may still go live on its "
       "own (deploy deploy-3)",
       "[ERROR] Deploy deploy-3 still 'processing' after 0 s; giving up"},
      {"", 0, 1000000, true, std::chrono::milliseconds(400),
       "Netlify did not finish processing the deploy within 0 s; it may still become ready",
       "[ERROR] Deploy deploy-4 still 'processing' after 0 s; giving up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    site.write("index.html", "page " + c.line);  // a file to send each time
    // Every case sets all of these knobs, so nothing from the previous case carries over.
    fake.fail_with = c.fail_with;
    fake.preparing_polls = c.preparing;
    fake.processing_polls = c.processing;
    options.draft = c.draft;
    settings.netlify_upload_timeout = c.limit;
    const DeployResult result = publish();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    // The error has to be the last line of the log; nothing may be written after the run has
    // failed.
    EXPECT_EQ(lines_of(result.log).back(), c.line) << result.log;
  }
}

// Stopped once every file is sent: Netlify makes a production deploy live on its own, but
// never a draft or an alias deploy.
TEST_F(DigestDeploy, AStopAfterTheLastUploadSaysWhetherTheDeployStillGoesLive) {
  struct Case {
    const char* what;
    bool draft;
    MaybeText alias;
    std::string state;
  };
  // The production case names deploy-1, so it has to stay first in the list.
  const Case cases[] = {
      {"production", false, std::nullopt,
       "every file was sent; Netlify puts deploy deploy-1 live on its own"},
      {"draft", true, std::nullopt, "the live site is unchanged"},
      {"alias", false, "proof", "the live site is unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New content for each case guarantees that there is an upload whose completion can trigger
    // the stop.
    site.write("index.html", std::string("page for ") + c.what);
    std::atomic<bool> stop{false};
    options.cancel = &stop;
    options.draft = c.draft;
    options.alias = c.alias;
    options.on_progress = [&](const DeployProgress& p) {
      // The test for a nonzero total matters: a report of 0 of 0 files would otherwise count as
      // complete and set the stop before anything was sent.
      if (p.files_total && p.files_done == p.files_total) stop = true;
    };
    // Keeps the deploy in processing, so it cannot become ready before the publisher notices the
    // stop.
    fake.processing_polls = 1000000;
    const DeployResult result = publish();
    // Both the pointer and the callback refer to the local stop flag, which dies at the end of
    // this pass, so they are cleared while it still exists.
    options.cancel = nullptr;
    options.on_progress = nullptr;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Publish cancelled: " + c.state) << result.log;
  }
}

TEST_F(DigestDeploy, PassingFailuresAreRetriedOthersAreNot) {
  site.write("img/a.jpg", "photo");
  using Answer = FakeNetlify::Answer;
  struct Case {
    const char* what;
    std::vector<Answer> uploads;
    std::vector<Answer> creates;
    bool success;
    // Uploads attempted, counting retries. One 429 and then success makes 2; five 503 answers use
    // up all 5 attempts; a 422 is final after 1.
    std::size_t puts;
    // A warning announces a coming retry, so five failed attempts give 4 of them, the last having
    // no retry after it. The 429 case gives 2 because of the additional rate warning.
    std::size_t warnings;
    std::string warning;
    std::string message;
  };
  const std::string put = "[WARNING] PUT " + fake.base_url() + "/api/v1/deploys/";
  // A 429 also halves the uploads in flight, which has a warning of its own.
  const Case cases[] = {
      {"429 with Retry-After",
       {{429, "{}", {{"Retry-After", "1"}}}},
       {},
       true,
       2,
       2,
       "/files/img/a.jpg (HTTP 429) in 1.0 s, attempt 2 of 5",
       ""},
      {"five 503",
       {{503, "{}"}, {503, "{}"}, {503, "{}"}, {503, "{}"}, {503, "{}"}},
       {},
       false,
       5,
       4,
       "",
       "Upload to Netlify failed (HTTP 503); files not uploaded: img/a.jpg"},
      {"422",
       {{422, R"({"message":"no"})"}},
       {},
       false,
       1,
       0,
       "",
       "Upload to Netlify failed (HTTP 422); files not uploaded: img/a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;  // new content each time, so the service lacks it
    fresh.write("img/a.jpg", std::string("photo ") + c.what);
    fake.reset_calls();
    // The scripted answers are used up in order; once they run out, the fake accepts uploads as
    // usual, which is how the 429 case succeeds on its second PUT.
    fake.script_uploads(c.uploads);
    fake.script_create(c.creates);
    const DeployResult result =
        SitePublisher(fresh.path().string(), nullptr, settings)
            .deploy("netlify", "tok-123", std::nullopt, false, "site-1", options);
    EXPECT_EQ(result.success, c.success) << result.log;
    EXPECT_EQ(fake.calls_of("PUT").size(), c.puts);
    EXPECT_EQ(lines_starting(result, "[WARNING] "), c.warnings) << result.log;
    if (!c.warning.empty()) {
      EXPECT_NE(result.log.find(c.warning), std::string::npos) << result.log;
      EXPECT_TRUE(has_line(result,
                           "[WARNING] Netlify is limiting the rate of requests: 4 uploads at a "
                           "time, waiting 1.0 s"))
          << result.log;
    }
    if (!c.success) {
      EXPECT_EQ(result.message, c.message);
      // Cuts the status out of the expected message: in "Upload to Netlify failed (HTTP 503)" the
      // text after the bracket starts at index 26, and "HTTP 503" is 8 characters long.
      EXPECT_TRUE(has_line(result, "[ERROR] Failed: img/a.jpg (" + c.message.substr(26, 8) + ")"))
          << result.log;
    }
  }
}

TEST_F(DigestDeploy, UploadPathsArePercentEncodedPerSegment) {
  // The names cover a space, the characters that would end a URL path (# and ?), the percent sign
  // itself, and UTF-8 bytes in both a folder and a file name. The \xc3\xa9 pair is one letter but
  // two bytes, so it becomes %C3%A9, while the slash between segments stays as it is.
  const std::vector<std::string> names = {"with blank.html", "hash#tag.html", "what?.html",
                                          "caf\xc3\xa9/\xc3\xa9t\xc3\xa9.jpg", "100%.txt"};
  for (const auto& name : names) site.write(name, "content of " + name);
  const DeployResult result = publish();
  ASSERT_TRUE(result.success) << result.log;
  std::set<std::string> targets;
  // Uses the target as sent, still encoded, whereas uploaded() works on the decoded path and could
  // not show an encoding mistake.
  for (const auto& c : fake.calls_of("PUT"))
    targets.insert(c.target.substr(c.target.find("/files/")));
  EXPECT_EQ(targets,
            (std::set<std::string>{"/files/with%20blank.html", "/files/hash%23tag.html",
                                   "/files/what%3F.html", "/files/caf%C3%A9/%C3%A9t%C3%A9.jpg",
                                   "/files/100%25.txt"}));
  EXPECT_EQ(fake.held().size(), names.size());  // each accepted under its own path
}

TEST_F(DigestDeploy, ProgressCountsTheUploadsToTheLastByte) {
  std::uint64_t total = 0;
  for (int i = 0; i < 120; ++i) {
    // Lengths run from 1000 to 1119, so no two files share a digest and all 120 must be uploaded.
    // The total is 120000 + 7140 = 127140 bytes.
    const std::string content(1000 + i, static_cast<char>('a' + i % 26));
    site.write("f/" + std::to_string(i) + ".txt", content);
    total += content.size();
  }
  std::vector<DeployProgress> seen;
  options.on_progress = [&](const DeployProgress& p) { seen.push_back(p); };
  const DeployResult result = publish();
  ASSERT_TRUE(result.success) << result.log;
  // Ends the test if no progress was reported, because calling back() on an empty vector is
  // undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().files_done, 120u);
  EXPECT_EQ(seen.back().files_total, 120u);
  EXPECT_EQ(seen.back().bytes_sent, total);
  EXPECT_EQ(seen.back().bytes_total, total);
  // The log is much sparser than the callback: 120 uploads give three lines, among them 50/120 and
  // the final one. Percentages are cut, not rounded, so 41.67 shows as 41.
  EXPECT_EQ(lines_starting(result, "[INFO] Progress: "), 3u);
  EXPECT_TRUE(has_line(result, "[INFO] Progress: 50/120 files (41%)"));
  EXPECT_TRUE(has_line(result, "[INFO] Progress: 120/120 files (100%)"));
}

TEST_F(DigestDeploy, MissingWorkingDirectoryStopsBeforeAnyRequest) {
  // Does not use publish(), which would pass the fixture's existing folder.
  const auto result = SitePublisher("/no/such/dir", nullptr, settings)
                          .deploy("netlify", "t", std::nullopt, false, "site-1", options);
  EXPECT_EQ(result.message, "Failed to hash site files: Working directory not found: /no/such/dir");
  EXPECT_EQ(lines_of(result.log).back(),
            "[ERROR] Failed to hash files: Working directory not found: /no/such/dir");
  // Hashing comes before any network traffic, so even the site lookup must not have happened.
  EXPECT_TRUE(fake.calls().empty());
}

// An error no step expects ends the digest deploy with its line added to the log, which keeps
// what came before; the host's live lines end with it too.
TEST_F(DigestDeploy, AnUnexpectedErrorIsAddedToTheLog) {
  site.write("index.html", "page");
  // The status reports success but the body has no ID, so the failure arises while the answer is
  // read, not from an HTTP error.
  fake.script_create({{201, R"({"state":"new"})"}});
  std::vector<std::string> live;
  options.on_log = [&](const std::string& line) { live.push_back(line); };
  const DeployResult result = publish();
  const std::string error = "Netlify created a deploy but its answer carries no deploy ID";
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Netlify deployment error: " + error);
  const auto lines = lines_of(result.log);
  EXPECT_EQ(lines.front(), "[INFO] Hashing site files...");
  EXPECT_EQ(lines.back(), "[ERROR] " + error);
  // The host must receive the same lines in the same order as the final log, including the closing
  // error line.
  EXPECT_EQ(live, lines);
}

}  // namespace
}  // namespace korimbel
