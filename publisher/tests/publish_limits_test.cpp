// Bounds of a sync run against services that misbehave: folders it must not delete, a listing
// that fans out without end, a service that answers 429 to everything, and credentials that
// would add lines to a request's head.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_bunny.h"
#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using testing::FakeBunny;
using testing::FakeServer;
using testing::has_line;
using testing::TempDir;

// Lists the requests other than GET as "METHOD path" in the order they were recorded. Listings are
// left out, so an empty result means that the run asked for no upload and no deletion.
std::vector<std::string> changes(const FakeServer& storage) {
  std::vector<std::string> out;
  for (const auto& r : storage.requests())
    if (r.method != "GET") out.push_back(r.method + " " + r.path);
  return out;
}

class SyncLimits : public ::testing::Test {
 protected:
  // Short retry delays keep the tests quick where the fake answers with errors. Every test starts
  // with one local file, index.html, which counts in the totals below.
  SyncLimits() {
    settings.retry_first_delay = std::chrono::milliseconds(5);
    settings.retry_max_delay = std::chrono::milliseconds(20);
    site.write("index.html", "home");
  }
  // Runs the incremental flow with the settings as they stand at the call, so a test changes them
  // first. The credentials can be replaced to try bad ones.
  DeployResult sync(const std::string& credentials = FakeBunny::credentials()) {
    DeployOptions options;
    options.incremental = true;
    return create_site_publisher(site.path().string(), nullptr, settings)
        .deploy_bunnynet(credentials, options);
  }

  // The order of the members matters: settings is initialised from bunny, so bunny has to be
  // declared before it.
  FakeBunny bunny;
  PublisherSettings settings = bunny.settings();
  TempDir site;
};

// Deleting a folder in the storage zone takes its contents along, so the sync may do it only when
// nothing it skipped or failed to delete is left inside.
TEST_F(SyncLimits, AFolderHoldingWhatTheSyncLeavesAloneIsNotDeleted) {
  bunny.add_file("index.html", "home");
  bunny.add_file("keep/x.html", "stale");  // listed with two entries the sync cannot name
  // This scripted answer stands in for the listing of keep/. The names ".." and "a/b" are no plain
  // file names, so those entries stay and hold the folder, while x.html is deleted as stale.
  bunny.answer("GET", "/my-zone/keep/", {200, R"([{"ObjectName":"..","IsDirectory":false},
                         {"ObjectName":"a/b","IsDirectory":false},
                         {"ObjectName":"x.html","IsDirectory":false,"Length":5}])"});
  bunny.add_file("old/a.html", "stale");  // its deletion fails
  bunny.add_file("old/sub/b.html", "stale");
  bunny.answer("DELETE", "/my-zone/old/a.html", {500, ""});
  bunny.add_file("gone/c.html", "stale");  // an ordinary stale folder still goes

  const DeployResult result = sync();
  // The failed deletion of old/a.html does not fail the run; it only keeps old/ in place.
  ASSERT_TRUE(result.success) << result.log;
  const auto sent = changes(bunny.storage());
  // A set, so the checks do not depend on the order in which the deletions were sent.
  const std::set<std::string> made(sent.begin(), sent.end());
  EXPECT_TRUE(made.count("DELETE /my-zone/keep/x.html"));
  EXPECT_FALSE(made.count("DELETE /my-zone/keep/")) << result.log;
  EXPECT_FALSE(made.count("DELETE /my-zone/old/")) << result.log;
  // The subfolder is judged by itself: old/sub/ was emptied and goes, although its parent stays.
  EXPECT_TRUE(made.count("DELETE /my-zone/old/sub/"));
  EXPECT_TRUE(made.count("DELETE /my-zone/gone/"));
  EXPECT_TRUE(has_line(result,
                       "[INFO] Keeping directory keep/: it holds objects this sync "
                       "leaves alone"));
  EXPECT_TRUE(has_line(result,
                       "[INFO] Keeping directory old/: it holds objects this sync "
                       "leaves alone"));
}

TEST_F(SyncLimits, AListingThatFansOutStopsAtTheCap) {
  FakeServer storage;
  // Every folder answers with the same two subfolders, so the tree doubles at each level and never
  // ends. Its first six levels alone hold 1+2+4+8+16+32 = 63 folders, more than the cap of 50.
  storage.Get(R"(/my-zone/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"([{"ObjectName":"a","IsDirectory":true},{"ObjectName":"b","IsDirectory":true}])",
        "application/json");
  });
  storage.start();
  settings.storage_api_base_url = storage.base_url();
  settings.bunny_max_listings = 50;
  const DeployResult result = sync();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message,
            "Failed to list storage zone: the storage zone holds more than 50 folders; listing "
            "stopped");
  EXPECT_LE(storage.request_count(), 50u);
  // With the listing cut short, the run cannot know what the zone holds, so it changes nothing:
  // even index.html is not uploaded.
  EXPECT_TRUE(changes(storage).empty());
}

TEST_F(SyncLimits, RepeatedRateLimitsStopTheRunWithAMessage) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i) + ".html";
    site.write(name, "page");
    bunny.answer("PUT", "/my-zone/" + name, {429, "", {}, {{"Retry-After", "2"}}});
  }
  bunny.add_file("stale.html", "still served");
  settings.retry_after_limit = std::chrono::milliseconds(60'000);  // the service's 2 s honoured
  // The run gives up at eight 429 answers in a row, far fewer than the files waiting to be sent.
  settings.retry_rate_limit_stop = 8;
  const DeployResult result = sync();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Bunny.net is limiting the rate of requests; try again later");
  EXPECT_TRUE(has_line(result,
                       "[ERROR] Bunny.net is limiting the rate of requests (HTTP 429 8 "
                       "times in a row); stopped sending - try again later"))
      << result.log;
  std::size_t puts = 0;
  // Each comparison adds 0 or 1. The bound's 41 is the 40 pages and the fixture's index.html.
  for (const auto& r : bunny.storage().requests()) puts += r.method == "PUT";
  EXPECT_LT(puts, 41u + 8u) << result.log;  // each file at most once, but those already waiting
  // The stop comes before the deletions, so a file missing from the local folder is still served.
  EXPECT_EQ(bunny.files().count("stale.html"), 1u);
}

TEST_F(SyncLimits, CredentialsWithControlCharactersAreRefusedBeforeAnyRequest) {
  // CR LF ends a header line, so what follows it would be sent as a header of its own.
  const std::string injected = "KEY\r\nX-Injected: yes";
  for (const char* field : {"apiKey", "accountKey", "storageZone"}) {
    // Parsed afresh for each field, so that just one is bad and the message has to name that one.
    nlohmann::json credentials = nlohmann::json::parse(FakeBunny::credentials());
    credentials[field] = injected;
    const DeployResult result = sync(credentials.dump());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, std::string("Invalid Bunny.net credentials - ") + field +
                                  " contains control characters");
    // The message names the field, and the log must not repeat any of its value.
    EXPECT_EQ(result.log.find("X-Injected"), std::string::npos);
  }
  // Counted over all three runs and both servers: the check comes before the first listing or
  // account call.
  EXPECT_EQ(bunny.storage().request_count() + bunny.account().request_count(), 0u);

  testing::FakeNetlify netlify;
  PublisherSettings netlify_settings;
  netlify_settings.netlify_api_base_url = netlify.base_url();
  netlify_settings.network.proxy = NetworkSettings::Proxy::none;
  // Both flows, package and digest, have to check the token.
  for (bool incremental : {false, true}) {
    DeployOptions options;
    options.incremental = incremental;
    const DeployResult result =
        create_site_publisher(site.path().string(), nullptr, netlify_settings)
            .deploy("netlify", "tok\r\nX-Injected: yes", std::nullopt, false, "site-1", options);
    EXPECT_EQ(result.message, "Invalid Netlify token - it contains control characters");
  }
  EXPECT_TRUE(netlify.calls().empty());

  // The client itself never sends such a header.
  http::Request request;
  // Calls the client directly, past the publisher's own checks. The count of 0 afterwards shows
  // that it threw before anything reached the server.
  request.url = bunny.storage().base_url() + "/";
  request.headers = {{"AccessKey", injected}};
  request.network.proxy = NetworkSettings::Proxy::none;
  EXPECT_THROW(http::send(request), std::runtime_error);
  EXPECT_EQ(bunny.storage().request_count(), 0u);
}

}  // namespace
}  // namespace korimbel
