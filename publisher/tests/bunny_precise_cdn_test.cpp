// The Bunny.net sync's care for the CDN, against the fake Bunny.net: pages uploaded after what
// they show, and only the URLs of changed or removed files purged, at the account API's pace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fake_bunny.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeBunny;
using testing::TempDir;
using Urls = std::vector<std::string>;

constexpr const char* kZoneUrl = "https://my-zone.cdn.test";

class PreciseCdn : public ::testing::Test {
 protected:
  PreciseCdn() {
    settings.retry_first_delay = std::chrono::milliseconds(5);
    settings.retry_max_delay = std::chrono::milliseconds(20);
  }
  static DeployOptions sync_options(bool incremental = true) {
    DeployOptions options;
    options.incremental = incremental;
    options.pages_last = true;
    options.purge_changed_urls = true;
    return options;
  }
  DeployResult sync(bool incremental = true) { return sync(sync_options(incremental)); }
  DeployResult sync(const DeployOptions& options) {
    bunny.storage().clear_requests();
    bunny.account().clear_requests();
    return create_site_publisher(site.path().string(), nullptr, settings)
        .deploy_bunnynet(FakeBunny::credentials(), options);
  }
  // URLs purged one by one since the fake started, in order.
  Urls purged_urls() const {
    Urls out;
    for (const auto& purge : bunny.url_purges()) out.push_back(purge.url);
    return out;
  }
  std::size_t zone_purges() const {
    std::size_t n = 0;
    for (const auto& r : bunny.account().requests()) n += r.path.ends_with("/purgeCache");
    return n;
  }

  FakeBunny bunny;
  PublisherSettings settings = bunny.settings();
  TempDir site;
};

TEST_F(PreciseCdn, PagesGoUpAfterEverythingTheyShow) {
  site.write("index.html", "<img src=img/0.jpg>");
  site.write("about/index.html", "about");
  site.write("gallery.HTM", "g");
  for (int i = 0; i < 20; ++i) site.write("img/" + std::to_string(i) + ".jpg", "jpeg");
  site.write("css/site.css", "css");
  bunny.set_upload_gate(4);  // several uploads in flight at once, so order is not by accident
  const DeployResult result = sync();
  ASSERT_TRUE(result.success) << result.log;

  std::vector<std::string> order;
  for (const auto& r : bunny.storage().requests())
    if (r.method == "PUT") order.push_back(r.path);
  ASSERT_EQ(order.size(), 24u);
  const auto first_page = std::find_if(order.begin(), order.end(), [](const std::string& p) {
    return p.ends_with(".html") || p.ends_with(".HTM");
  });
  EXPECT_EQ(first_page - order.begin(), 21) << result.log;
  EXPECT_TRUE(testing::has_line(result.log, "[INFO] Uploading 3 pages last"));
  // One count over both steps, never a step's own "21/21" then "3/3".
  std::vector<std::string> progress;
  for (const auto& line : testing::lines_of(result.log))
    if (line.starts_with("[INFO] Progress: ")) progress.push_back(line);
  EXPECT_EQ(progress, (std::vector<std::string>{"[INFO] Progress: 24/24 files (100%)"}));
}

TEST_F(PreciseCdn, PagesStayUnsentWhenWhatTheyShowFailed) {
  site.write("index.html", "new page");
  site.write("img/a.jpg", "new image");
  bunny.set_upload_status([](const std::string& path) { return path == "img/a.jpg" ? 403 : 0; });
  const DeployResult result = sync();
  EXPECT_FALSE(result.success);
  for (const auto& r : bunny.storage().requests())
    EXPECT_FALSE(r.method == "PUT" && r.path.ends_with("index.html"));
  EXPECT_TRUE(testing::has_line(result.log, "[ERROR] Failed: index.html (HTTP 0)")) << result.log;
  EXPECT_TRUE(bunny.url_purges().empty());
}

TEST_F(PreciseCdn, OnlyChangedAndRemovedUrlsArePurgedWithTheirFolderForms) {
  site.write("index.html", "home");
  site.write("about/index.html", "about");
  site.write("img/a b.jpg", "a");
  site.write("img/keep.jpg", "k");
  ASSERT_TRUE(sync().success);
  EXPECT_EQ(
      purged_urls(),
      (Urls{std::string(kZoneUrl) + "/", std::string(kZoneUrl) + "/about/",
            std::string(kZoneUrl) + "/about/index.html", std::string(kZoneUrl) + "/img/a%20b.jpg",
            std::string(kZoneUrl) + "/img/keep.jpg", std::string(kZoneUrl) + "/index.html"}));
  EXPECT_EQ(zone_purges(), 0u);

  // One image changed, one page gone: those, and the page's folder.
  site.write("img/a b.jpg", "changed");
  std::filesystem::remove(site.path() / "about/index.html");
  const std::size_t before = bunny.url_purges().size();
  const DeployResult second = sync();
  ASSERT_TRUE(second.success) << second.log;
  const Urls all = purged_urls();
  EXPECT_EQ(Urls(all.begin() + static_cast<long>(before), all.end()),
            (Urls{std::string(kZoneUrl) + "/about/", std::string(kZoneUrl) + "/about/index.html",
                  std::string(kZoneUrl) + "/img/a%20b.jpg"}));
  EXPECT_TRUE(testing::has_line(
      second.log, "[SUCCESS] Purged 3 changed URLs - the rest of the cache stays warm"));

  // Nothing changed: no purge at all.
  const DeployResult third = sync();
  ASSERT_TRUE(third.success);
  EXPECT_EQ(bunny.url_purges().size(), all.size());
  EXPECT_EQ(zone_purges(), 0u);
  EXPECT_TRUE(
      testing::has_line(third.log, "[INFO] Nothing changed: the CDN cache is kept as it is"));
  // Each purge is of its own URL alone: "/" and "/about/" as prefixes would empty the zone.
  for (const auto& purge : bunny.url_purges()) EXPECT_TRUE(purge.exact) << purge.url;

  // The clean deploy keeps its purge of the whole zone.
  ASSERT_TRUE(sync(false).success);
  EXPECT_EQ(zone_purges(), 1u);
  EXPECT_EQ(bunny.url_purges().size(), all.size());
}

TEST_F(PreciseCdn, ManyChangesOrAFailedPurgeEmptyTheWholeZone) {
  settings.bunny_url_purge_limit = 3;
  for (int i = 0; i < 4; ++i) site.write(std::to_string(i) + ".jpg", "x");
  const DeployResult many = sync();
  ASSERT_TRUE(many.success);
  EXPECT_TRUE(bunny.url_purges().empty());
  EXPECT_EQ(zone_purges(), 1u);
  EXPECT_TRUE(
      testing::has_line(many.log, "[INFO] 4 URLs changed, more than 3: the whole cache is purged"));

  site.write("0.jpg", "changed");
  bunny.answer("POST", "/purge", {403, R"({"Message":"no"})"});
  const DeployResult refused = sync();
  ASSERT_TRUE(refused.success);
  EXPECT_EQ(zone_purges(), 1u);
  EXPECT_TRUE(
      testing::has_line(refused.log,
                        "[WARNING] Purge of https://my-zone.cdn.test/0.jpg failed (HTTP 403): the "
                        "whole cache is purged instead"))
      << refused.log;
}

TEST_F(PreciseCdn, PurgesKeepToTheBurstAndThenTheRate) {
  settings.bunny_purge_burst = 3;
  settings.bunny_purge_per_second = 20;  // one each 50 ms after the burst
  for (int i = 0; i < 9; ++i) site.write(std::to_string(i) + ".jpg", "x");
  ASSERT_TRUE(sync().success);
  const auto purges = bunny.url_purges();
  ASSERT_EQ(purges.size(), 9u);
  // Purges go one after another: the k+1 sends from the one after the first arrival to the
  // k-th cannot fit in less time than the burst and the rate allow, however slow the machine.
  for (std::size_t k = 4; k < purges.size(); ++k) {
    const auto since_first = purges[k].at - purges[0].at;
    EXPECT_GE(since_first, std::chrono::milliseconds(50 * static_cast<int>(k - 3) - 5)) << k;
  }
}

// A sync that fails or stops after changing the zone purges what it changed before it ends;
// what it cannot purge it hands back, and the next run purges that with its own.
TEST_F(PreciseCdn, AnEndedSyncPurgesWhatItChangedAndHandsOnWhatItCouldNot) {
  site.write("index.html", "home");
  site.write("css/site.css", "v1");
  site.write("img/a.jpg", "v1");
  ASSERT_TRUE(sync().success);
  const std::string style = std::string(kZoneUrl) + "/css/site.css";

  // The stylesheet arrives, the image does not: the pages wait, the stylesheet is purged.
  site.write("css/site.css", "v2");
  site.write("img/a.jpg", "v2");
  site.write("index.html", "home v2");
  bunny.set_upload_status([](const std::string& path) { return path == "img/a.jpg" ? 403 : 0; });
  DeployOptions options = sync_options();
  options.report_unpurged_urls = true;
  const std::size_t before = bunny.url_purges().size();
  const DeployResult failed = sync(options);
  ASSERT_FALSE(failed.success);
  EXPECT_EQ(bunny.files().at("css/site.css"), "v2");
  const Urls all = purged_urls();
  EXPECT_EQ(Urls(all.begin() + static_cast<long>(before), all.end()), Urls{style}) << failed.log;
  EXPECT_EQ(failed.unpurged_urls, std::optional<Urls>(Urls{}));

  // Neither a URL nor the whole zone can be purged: the stylesheet's URL is handed back...
  site.write("css/site.css", "v3");
  bunny.answer("POST", "/purge", {500, ""});
  bunny.answer("POST", "/pullzone/700/purgeCache", {500, ""});
  const DeployResult unpurged = sync(options);
  ASSERT_FALSE(unpurged.success);
  EXPECT_EQ(unpurged.unpurged_urls, std::optional<Urls>(Urls{style})) << unpurged.log;

  // ...and purged by the next run, although that one changes nothing.
  bunny.set_upload_status({});
  site.write("img/a.jpg", "v1");  // as the zone holds it
  site.write("index.html", "home");
  site.write("css/site.css", "v3");
  bunny.answer("POST", "/purge", {200, ""});
  options.pending_purge_urls = *unpurged.unpurged_urls;
  const DeployResult next = sync(options);
  ASSERT_TRUE(next.success) << next.log;
  EXPECT_EQ(next.unpurged_urls, std::optional<Urls>(Urls{}));
  Urls asked;
  for (const auto& r : bunny.account().requests())
    if (r.path == "/purge") asked.push_back(r.query);
  EXPECT_EQ(asked.size(), 1u);
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked[0].find("css%2Fsite.css"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find("exactPath=true"), std::string::npos) << asked[0];

  // Without asking, the result keeps its usual keys.
  EXPECT_FALSE(sync().unpurged_urls);
}

// A stop request during the purges ends them after a short grace: the run ends as stopped,
// saying so, with the URLs left, and no purge is sent after it.
TEST_F(PreciseCdn, AStopDuringThePurgesEndsThemAndTheRunAsStopped) {
  settings.bunny_purge_burst = 1;
  settings.bunny_purge_per_second = 10;  // one each 100 ms
  settings.bunny_end_purge_grace = std::chrono::milliseconds(0);
  for (int i = 0; i < 6; ++i) site.write(std::to_string(i) + ".jpg", "x");
  std::atomic<bool> cancel{false};
  DeployOptions options = sync_options();
  options.cancel = &cancel;
  options.report_unpurged_urls = true;
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bunny.url_purges().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel = true;
  });
  const DeployResult result = sync(options);
  stopper.join();
  EXPECT_FALSE(result.success);
  const std::size_t purged = bunny.url_purges().size();
  EXPECT_LT(purged, 6u);
  ASSERT_TRUE(result.unpurged_urls);
  EXPECT_EQ(result.unpurged_urls->size() + purged, 6u);
  EXPECT_EQ(result.message, "Publish cancelled: the live site has every new file; " +
                                std::to_string(6 - purged) +
                                " changed URLs not purged from the CDN cache")
      << result.log;
  EXPECT_EQ(bunny.files().size(), 6u);
}

}  // namespace
}  // namespace korimbel
