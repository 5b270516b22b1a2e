// Outcomes a host can trust: no empty deploy, no failed deploy reported as published, the files
// that did not arrive named with their reasons, the log seen live, and a stop that says what the
// live site holds. Against the fake services, through the real HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "fake_bunny.h"
#include "fake_netlify.h"
#include "fake_server.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeBunny;
using testing::FakeNetlify;
using testing::FakeServer;
using testing::has_line;
using testing::lines_of;
using testing::TempDir;

// Settings for a publisher that talks to a fake over the loopback. With poll delays of 1 to 4 ms a
// digest deploy hardly waits between polls, while the 5 s and 10 s timeouts leave a slow machine
// room.
PublisherSettings netlify_settings(const std::string& base_url) {
  PublisherSettings settings;
  settings.netlify_api_base_url = base_url;
  settings.network.proxy = NetworkSettings::Proxy::none;
  settings.netlify_request_timeout = std::chrono::milliseconds(5000);
  settings.netlify_upload_timeout = std::chrono::milliseconds(10000);
  settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
  settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
  return settings;
}

// Writes p0.html up to p(count-1).html. Each holds its own number, so no two have equal content
// and a deploy that goes by content digest still has count separate uploads to make.
void add_pages(const TempDir& site, int count) {
  for (int i = 0; i < count; ++i)
    site.write("p" + std::to_string(i) + ".html", "<p>" + std::to_string(i));
}

TEST(NoEmptyDeploy, NetlifyRefusesAFileOrAnEmptyFolderBeforeAnyRequest) {
  FakeNetlify fake;
  TempDir root;
  const auto file = root.write("gallery/index.html", "<p>hi</p>");
  // This folder has files on disk, but only ones a publish leaves out, so it must be refused just
  // like the truly empty one.
  root.write("bare/projekt.json", "{}");
  root.write("bare/.git/HEAD", "ref");
  std::filesystem::create_directories(root.path() / "empty");
  // Three directories, each deployed both ways, make six refusals that must share one message and
  // one last log line.
  for (const auto& dir : {file, root.path() / "bare", root.path() / "empty"}) {
    for (const bool incremental : {false, true}) {
      SCOPED_TRACE(dir.string() + (incremental ? " digest" : " package"));
      DeployOptions options;
      options.incremental = incremental;
      const auto result = SitePublisher(dir.string(), nullptr, netlify_settings(fake.base_url()))
                              .deploy("netlify", "tok", std::nullopt, false, "site-1", options);
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.message, "No files found in project directory");
      EXPECT_EQ(lines_of(result.log).back(), "[ERROR] No files found to deploy");
    }
  }
  // Checked once after all six deploys: an empty call list shows that the refusal came before a
  // deploy was created on the service.
  EXPECT_TRUE(fake.calls().empty());

  // A missing folder keeps its own failure.
  const auto missing = (root.path() / "gone").string();
  const auto result = SitePublisher(missing, nullptr, netlify_settings(fake.base_url()))
                          .deploy("netlify", "tok", std::nullopt, false, "site-1");
  EXPECT_EQ(result.message,
            "Failed to create deployment package: Working directory not found: " + missing);

  // Bunny.net already refused both.
  FakeBunny bunny;
  const auto bunny_result = SitePublisher(file.string(), nullptr, bunny.settings())
                                .deploy_bunnynet(FakeBunny::credentials());
  EXPECT_EQ(bunny_result.message, "No files found in project directory");
  // The message alone would not show when the refusal came; a request count of zero shows the zone
  // was neither listed nor written to.
  EXPECT_EQ(bunny.storage().request_count(), 0u);
}

TEST(PackageDeploy, AnAnswerInStateErrorIsAFailureWithTheServiceReason) {
  TempDir site;
  site.write("index.html", "<p>hi</p>");
  FakeServer fake;
  std::string state = "error";
  // The handler captures state by reference, so the assignment further down changes the answer to
  // the second deploy without a new route.
  fake.Post(
      R"(/api/v1/sites/([^/]+)/deploys)", [&](const httplib::Request&, httplib::Response& res) {
        // The HTTP status says success and only the state field in the body says otherwise, so the
        // verdict has to come from the body.
        res.status = 200;
        res.set_content(nlohmann::json{{"id", "d-1"},
                                       {"url", "https://cat.netlify.app"},
                                       {"state", state},
                                       {"error_message", "Deploy directory 'dist' does not exist"}}
                            .dump(),
                        "application/json");
      });
  fake.start();
  const SitePublisher publisher(site.path().string(), nullptr, netlify_settings(fake.base_url()));
  auto result = publisher.deploy("netlify", "tok", std::nullopt, false, "site-1");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Netlify deploy failed: Deploy directory 'dist' does not exist");
  // The answer does carry a url; passing it on would make a failed deploy look published.
  EXPECT_FALSE(result.url.has_value());
  EXPECT_TRUE(has_line(result, "[ERROR] Deploy failed: Deploy directory 'dist' does not exist"));

  // Any other state is the usual success: the flow does not wait.
  state = "uploaded";
  // The body still has its error_message, yet the deploy succeeds: the state decides, not the
  // presence of an error text.
  result = publisher.deploy("netlify", "tok", std::nullopt, false, "site-1");
  EXPECT_TRUE(result.success) << result.log;
}

// Each deploy() builds a new publisher from the options as they are at that moment, so a test can
// change options between deploys, while the fake zone keeps its files for the length of the test.
class BunnyOutcomes : public ::testing::Test {
 protected:
  DeployResult deploy() const {
    return SitePublisher(site.path().string(), nullptr, bunny.settings())
        .deploy_bunnynet(FakeBunny::credentials(), options);
  }
  FakeBunny bunny;
  TempDir site;
  DeployOptions options;
};

TEST_F(BunnyOutcomes, FailedFilesAreListedWithReasonsOnlyWhenAskedFor) {
  add_pages(site, 6);
  // Returning 0 leaves the fake's normal answer in place, so p2.html is the one upload of the six
  // that fails.
  bunny.set_upload_status([](const std::string& path) { return path == "p2.html" ? 503 : 0; });

  auto result = deploy();
  EXPECT_TRUE(result.success);  // the clean deploy keeps its verdict
  // Without report_failed_files the list is unset rather than empty, and the JSON has no such key
  // at all.
  EXPECT_FALSE(result.failed_files);
  EXPECT_FALSE(result.to_json().contains("failed_files"));

  options.report_failed_files = true;
  result = deploy();
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(has_line(result, "[ERROR] Failed: p2.html (HTTP 503)"));
  ASSERT_TRUE(result.failed_files);
  ASSERT_EQ(result.failed_files->size(), 1u);
  EXPECT_EQ(result.failed_files->at(0).path, "p2.html");
  EXPECT_EQ(result.failed_files->at(0).reason, "HTTP 503 Service Unavailable");
  const auto json = nlohmann::json::parse(result.to_json_text());
  EXPECT_EQ(
      json["failed_files"],
      nlohmann::json::parse(R"([{"path":"p2.html","reason":"HTTP 503 Service Unavailable"}])"));

  // No answer at all: the connection's own error, never "HTTP 0".
  PublisherSettings settings = bunny.settings();
  // Nothing listens on this port, so uploads end without an HTTP status to report.
  settings.storage_api_base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // A single attempt keeps the refused uploads from going through retries and their delays.
  settings.retry_max_attempts = 1;
  options.incremental = false;
  result = SitePublisher(site.path().string(), nullptr, settings)
               .deploy_bunnynet(FakeBunny::credentials(), options);
  ASSERT_TRUE(result.failed_files);
  ASSERT_EQ(result.failed_files->size(), 6u);
  for (const auto& failed : *result.failed_files) {
    EXPECT_EQ(failed.reason.find("HTTP"), std::string::npos) << failed.reason;
    // Leaving out the first letter matches both "Connection" and "connect".
    EXPECT_NE(failed.reason.find("onnect"), std::string::npos) << failed.reason;
  }
}

TEST_F(BunnyOutcomes, EveryLogLineReachesTheCallbackAsItIsAddedWithoutCredentials) {
  add_pages(site, 3);
  std::vector<std::string> seen;
  std::size_t seen_before_upload = 0;
  // Neither callback takes a lock, so the test counts on the publisher not running them at the
  // same time.
  options.on_log = [&](const std::string& line) { seen.push_back(line); };
  options.on_progress = [&](const DeployProgress& p) {
    // Reports with no finished file come before the first upload ends; the last of them fixes how
    // many lines had arrived by then.
    if (p.files_done == 0) seen_before_upload = seen.size();
  };
  const auto result = deploy();
  // Comparing the whole sequence also catches a line that is lost, doubled or out of order.
  EXPECT_EQ(seen, lines_of(result.log));
  EXPECT_GT(seen_before_upload, 3u);  // live, not handed over at the end
  for (const auto& line : seen) {
    EXPECT_EQ(line.find(FakeBunny::kPassword), std::string::npos);
    EXPECT_EQ(line.find(FakeBunny::kAccountKey), std::string::npos);
  }
}

// Stops after the third finished upload; the uploads in flight then still end.
struct StopAfter {
  // Atomic, so that a progress report can set it while another thread reads it.
  std::atomic<bool> flag{false};
  // The options keep a pointer to flag and a callback holding this, so the object must stay in
  // place and outlive the deploy.
  void arm(DeployOptions& options, std::uint64_t files) {
    options.cancel = &flag;
    options.on_progress = [this, files](const DeployProgress& p) {
      // With >= a report that jumps past the exact count still stops the deploy; setting the flag
      // again changes nothing.
      if (p.files_done >= files) flag = true;
    };
  }
};

TEST_F(BunnyOutcomes, AStoppedCleanDeploySaysHowManyFilesTheZoneHolds) {
  add_pages(site, 40);
  // Holding each upload for 20 ms keeps most of the 40 unfinished when the third is reported.
  // Without it the stop could come too late to cut anything short.
  bunny.set_upload_hold(std::chrono::milliseconds(20));
  StopAfter stop;
  stop.arm(options, 3);
  options.report_failed_files = true;
  const auto result = deploy();
  EXPECT_FALSE(result.success);
  // Uploads in flight at the stop still finish, so the number varies between runs and is read from
  // the fake. If it holds 7, the message says 7 of 40 and failed_files names the other 33.
  const auto held = bunny.files().size();
  EXPECT_LT(held, 40u);
  EXPECT_EQ(result.message, "Publish cancelled: the zone holds " + std::to_string(held) +
                                " of 40 files; publish again");
  ASSERT_TRUE(result.failed_files);
  EXPECT_EQ(result.failed_files->size(), 40 - held);
  EXPECT_EQ(bunny.account().request_count(), 0u);  // no pull zone step after the stop
}

TEST_F(BunnyOutcomes, AStoppedSyncRemovesNothingAndCountsTheNewFiles) {
  add_pages(site, 40);
  // The local site lacks these five, so a sync that ran to its end would remove them.
  for (int i = 0; i < 5; ++i) bunny.add_file("old" + std::to_string(i) + ".html", "old");
  bunny.set_upload_hold(std::chrono::milliseconds(20));
  StopAfter stop;
  stop.arm(options, 3);
  options.incremental = true;
  const auto result = deploy();
  EXPECT_FALSE(result.success);
  const auto files = bunny.files();
  // The old names never clash with the new p*.html ones, so what exceeds five is new: 12 files in
  // the zone mean 7 of 40 arrived.
  const auto arrived = files.size() - 5;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(files.count("old" + std::to_string(i) + ".html"));
  EXPECT_EQ(result.message,
            "Publish cancelled: nothing was removed; the live site has the old "
            "files and " +
                std::to_string(arrived) + " of 40 new ones");
  // Looking at the files alone would miss one that was deleted and put back; the request log would
  // not.
  for (const auto& r : bunny.storage().requests()) EXPECT_NE(r.method, "DELETE");
}

TEST(DigestStop, AStoppedDigestDeployLeavesTheLiveSiteUnchanged) {
  TempDir site;
  add_pages(site, 40);
  FakeNetlify fake;
  // Slows the fake's answers, so that uploads are still outstanding when the stop arrives.
  fake.delay = std::chrono::milliseconds(10);
  DeployOptions options;
  options.incremental = true;
  StopAfter stop;
  stop.arm(options, 3);
  const auto result =
      SitePublisher(site.path().string(), nullptr, netlify_settings(fake.base_url()))
          .deploy("netlify", "tok", std::nullopt, false, "site-1", options);
  EXPECT_FALSE(result.success);
  // No count here, unlike the Bunny messages: Netlify puts a digest deploy live only once its
  // required files are uploaded, so a partial upload changes nothing for visitors.
  EXPECT_EQ(result.message, "Publish cancelled: the live site is unchanged");
  // Fewer than 40 uploads show that the stop cut the work short and was not just noticed after the
  // last file.
  EXPECT_LT(fake.calls_of("PUT").size(), 40u);
  EXPECT_TRUE(has_line(result, "[ERROR] Publish cancelled: the live site is unchanged"));
}

}  // namespace
}  // namespace korimbel
