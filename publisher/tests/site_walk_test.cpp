// The walk over a working directory and what the flows make of it: unreadable folders and
// files (read by a child without capabilities, as an ordinary user reads), linked folders,
// loops and dangling links; the digest and sync flows against the fakes, the package and clean
// flows keeping their own ways.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "archive/site_files.h"
#include "archive/walk_findings.h"
#include "fake_bunny.h"
#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "without_capabilities.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::FakeBunny;
using testing::FakeNetlify;
using testing::has_line;
using testing::TempDir;

std::vector<std::string> paths_of(const std::vector<SiteFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel_path);
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + ";";
  return out;
}

// A site with a folder and a file nobody may read.
struct UnreadableSite {
  UnreadableSite() {
    site.write("index.html", "home");
    site.write("gallery/p0.jpg", "p0");
    site.write("secret.html", "s");
    fs::permissions(site.path() / "gallery", fs::perms::none);
    fs::permissions(site.path() / "secret.html", fs::perms::none);
  }
  ~UnreadableSite() { fs::permissions(site.path() / "gallery", fs::perms::owner_all); }
  TempDir site;
};

// Runs `body` as an ordinary user; false (and the test skipped) when that is not possible.
std::optional<std::string> unprivileged(const std::function<std::string()>& body) {
  return testing::run_without_capabilities(body);
}

TEST(SiteWalk, NamesUnreadableFoldersAndFilesInEitherWay) {
  UnreadableSite s;
  const std::string dir = s.site.path().string();
  const auto seen = unprivileged([&] {
    WalkFindings plain;
    const auto plain_files = walk_site(dir, base_excluded_names(), {}, plain);
    WalkFindings following;
    WalkOptions follow;
    follow.follow_linked_folders = true;
    const auto followed_files = walk_site(dir, base_excluded_names(), follow, following);
    return joined(paths_of(plain_files)) + "|" + joined(plain.unreadable) + "|" +
           joined(paths_of(followed_files)) + "|" + joined(following.unreadable);
  });
  if (!seen) GTEST_SKIP() << "cannot run a child without capabilities here";
  // The plain walk lists the unreadable file for its caller to fail on; the following walk
  // leaves it to the finding. Both name the folder.
  // Files come before folders in walk order.
  EXPECT_EQ(*seen,
            "index.html;secret.html;|secret.html;gallery/;|index.html;|secret.html;gallery/;");
}

TEST(SiteWalk, FollowsLinkedFoldersOnceOnAChainAndNamesTheOutsideOnes) {
  TempDir outside;
  outside.write("p0.jpg", "p0");
  TempDir site;
  site.write("index.html", "home");
  site.write("inner/a.css", "a");
  fs::create_directory_symlink(outside.path(), site.path() / "img");
  fs::create_directory_symlink("../inner", site.path() / "inner" / "again");  // a loop
  fs::create_directory_symlink("inner", site.path() / "styles");              // inside the site
  fs::create_symlink("nowhere.html", site.path() / ".#index.html");           // dangling

  WalkFindings plain;
  const auto plain_files = walk_site(site.path().string(), base_excluded_names(), {}, plain);
  EXPECT_EQ(paths_of(plain_files),
            (std::vector<std::string>{".#index.html", "index.html", "inner/a.css"}));
  std::sort(plain.linked_folders.begin(), plain.linked_folders.end());
  EXPECT_EQ(plain.linked_folders, (std::vector<std::string>{"img/", "inner/again/", "styles/"}));

  WalkFindings found;
  WalkOptions follow;
  follow.follow_linked_folders = true;
  const auto files = walk_site(site.path().string(), base_excluded_names(), follow, found);
  EXPECT_EQ(paths_of(files),
            (std::vector<std::string>{"img/p0.jpg", "index.html", "inner/a.css", "styles/a.css"}));
  EXPECT_EQ(found.outside_links,
            (std::vector<std::string>{"img/ -> " + fs::canonical(outside.path()).string()}));
  std::sort(found.loops.begin(), found.loops.end());
  // inner/again leads back to inner; styles/again to styles, the same folder.
  EXPECT_EQ(found.loops, (std::vector<std::string>{"inner/again/", "styles/again/"}));
  EXPECT_EQ(found.dangling, (std::vector<std::string>{".#index.html"}));
  EXPECT_TRUE(found.unreadable.empty());
}

TEST(SiteWalk, StopsAtTheFolderCap) {
  TempDir site;
  // Two links to the parent in each folder would fan out without end; the chain guard stops a
  // folder from holding itself, the cap stops the fan.
  site.write("a/x.html", "x");
  fs::create_directory_symlink(site.path() / "a", site.path() / "b");
  fs::create_directory_symlink(site.path() / "a", site.path() / "c");
  WalkFindings found;
  WalkOptions follow;
  follow.follow_linked_folders = true;
  follow.max_folders = 2;
  walk_site(site.path().string(), {}, follow, found);
  EXPECT_TRUE(found.too_many_folders);
}

// The flows over the same sites.
class WalkFlows : public ::testing::Test {
 protected:
  WalkFlows() {
    bunny_settings.retry_first_delay = std::chrono::milliseconds(5);
    netlify_settings.netlify_api_base_url = netlify.base_url();
    netlify_settings.network.proxy = NetworkSettings::Proxy::none;
    netlify_settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    netlify_settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
  }
  DeployResult sync(const std::string& dir, bool incremental = true) {
    DeployOptions options;
    options.incremental = incremental;
    return create_site_publisher(dir, nullptr, bunny_settings)
        .deploy_bunnynet(FakeBunny::credentials(), options);
  }
  DeployResult digest(const std::string& dir, bool incremental = true) {
    DeployOptions options;
    options.incremental = incremental;
    return create_site_publisher(dir, nullptr, netlify_settings)
        .deploy("netlify", "tok", std::nullopt, false, "site-1", options);
  }
  std::size_t storage_changes() const {
    std::size_t n = 0;
    for (const auto& r : bunny.storage().requests()) n += r.method != "GET";
    return n;
  }

  FakeBunny bunny;
  PublisherSettings bunny_settings = bunny.settings();
  FakeNetlify netlify;
  PublisherSettings netlify_settings;
};

TEST_F(WalkFlows, AnUnreadableFolderFailsTheSyncAndTheDigestDeployBeforeAnyChange) {
  bunny.add_file("gallery/p0.jpg", "p0");
  bunny.add_file("gallery/p1.jpg", "p1");
  UnreadableSite s;
  const std::string dir = s.site.path().string();
  const auto seen = unprivileged([&] {
    const DeployResult synced = sync(dir);
    const DeployResult digested = digest(dir);
    return std::string(synced.success ? "1" : "0") + "|" + synced.message + "|" + synced.log +
           "\n|" + (digested.success ? "1" : "0") + "|" + digested.message + "|" + digested.log;
  });
  if (!seen) GTEST_SKIP() << "cannot run a child without capabilities here";
  const std::string failed = "0|Cannot read secret.html and 1 more; nothing was changed";
  EXPECT_TRUE(seen->starts_with(failed)) << *seen;
  EXPECT_TRUE(has_line(*seen, "[ERROR] Cannot read gallery/")) << *seen;
  EXPECT_TRUE(has_line(*seen, "[ERROR] Cannot read secret.html")) << *seen;
  EXPECT_EQ(storage_changes(), 0u);
  EXPECT_EQ(bunny.files().size(), 2u);
  EXPECT_NE(seen->find("\n|" + failed), std::string::npos) << *seen;
  EXPECT_TRUE(netlify.calls_of("POST").empty());
}

TEST_F(WalkFlows, SyncAndDigestPublishALinkedFolderAndSkipADanglingLink) {
  TempDir shared;
  shared.write("p0.jpg", "p0");
  TempDir site;
  site.write("index.html", "home");
  fs::create_directory_symlink(shared.path(), site.path() / "img");
  fs::create_symlink("user@host.1234", site.path() / ".#index.html");
  bunny.add_file("img/p0.jpg", "old");

  const DeployResult synced = sync(site.path().string());
  ASSERT_TRUE(synced.success) << synced.log;
  EXPECT_EQ(bunny.files(),
            (std::map<std::string, std::string>{{"img/p0.jpg", "p0"}, {"index.html", "home"}}));
  const std::string outside =
      "[INFO] Following a linked folder that points outside the site "
      "folder: img/ -> " +
      fs::canonical(shared.path()).string();
  EXPECT_TRUE(has_line(synced, outside)) << synced.log;
  EXPECT_TRUE(has_line(synced, "[WARNING] Skipping .#index.html: a link to nothing"));

  const DeployResult digested = digest(site.path().string());
  ASSERT_TRUE(digested.success) << digested.log;
  const auto files = nlohmann::json::parse(netlify.last_create_body()).at("files");
  EXPECT_TRUE(files.contains("/img/p0.jpg"));
  EXPECT_FALSE(files.contains("/.#index.html"));
  EXPECT_TRUE(has_line(digested, outside));
  EXPECT_TRUE(has_line(digested, "[WARNING] Skipping .#index.html: a link to nothing"));
}

TEST_F(WalkFlows, PackageAndCleanFlowsKeepTheirWaysWithLinks) {
  TempDir shared;
  shared.write("p0.jpg", "p0");
  TempDir site;
  site.write("index.html", "home");
  fs::create_directory_symlink(shared.path(), site.path() / "img");
  fs::create_symlink("user@host.1234", site.path() / ".#index.html");

  // The package fails on the dangling link, as it fails on any file it cannot read.
  const DeployResult packaged = digest(site.path().string(), false);
  EXPECT_FALSE(packaged.success);
  EXPECT_NE(packaged.log.find("[ERROR] Failed to create package: "), std::string::npos);
  // The clean deploy passes over both without a word.
  const DeployResult cleaned = sync(site.path().string(), false);
  ASSERT_TRUE(cleaned.success) << cleaned.log;
  EXPECT_EQ(bunny.files(), (std::map<std::string, std::string>{{"index.html", "home"}}));
  EXPECT_EQ(cleaned.log.find(".#index.html"), std::string::npos);
  // What the command names before such a publish.
  WalkFindings found;
  walk_site(site.path().string(), base_excluded_names(), {}, found);
  EXPECT_EQ(describe_left_out(found),
            (std::vector<std::string>{"linked folder img/ is not entered"}));
}

}  // namespace
}  // namespace korimbel
