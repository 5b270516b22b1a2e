// What a sync sends and removes, computed from a zone listing without a server.
#include "bunny/bunny_sync_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korimbel::bunny {
namespace {

UploadItem item(const std::string& rel_path, std::uintmax_t size) {
  return {"/site/" + rel_path, rel_path, size};
}

std::vector<std::string> paths_of(const std::vector<UploadItem>& items) {
  std::vector<std::string> out;
  for (const UploadItem& i : items) out.push_back(i.rel_path);
  return out;
}

TEST(SyncPlan, ComparesTheSiteWithTheZone) {
  const std::vector<UploadItem> site = {item("index.html", 10), item("img/a.jpg", 20),
                                        item("img/b.jpg", 30), item("css/s.css", 5),
                                        item("new/deep/n.txt", 7)};
  ZoneListing zone;
  zone.files = {{"index.html", {10, "aa"}},  // same size and digest: unchanged
                {"img/a.jpg", {21, "bb"}},   // other size: sent without hashing
                {"img/b.jpg", {30, ""}},     // no checksum listed: sent
                {"css/s.css", {5, "cc"}},    // same size, other digest: sent
                {"old.html", {1, "dd"}},     // gone from the site
                {"gone/x.png", {2, "ee"}}};
  zone.directories = {"img", "css", "gone", "new"};

  // Only the files the zone holds at their size with a checksum are worth hashing.
  std::vector<std::string> candidates;
  for (const UploadItem* c : hash_candidates(site, zone)) candidates.push_back(c->rel_path);
  EXPECT_EQ(candidates, (std::vector<std::string>{"index.html", "css/s.css"}));

  const std::map<std::string, std::string> sha256 = {{"index.html", "aa"}, {"css/s.css", "c0"}};
  struct Case {
    bool incremental;
    std::vector<std::string> to_upload;
    std::uintmax_t upload_bytes;
    std::size_t unchanged;
  };
  for (const Case& c :
       {Case{true, {"img/a.jpg", "img/b.jpg", "css/s.css", "new/deep/n.txt"}, 62, 1},
        Case{false,
             {"index.html", "img/a.jpg", "img/b.jpg", "css/s.css", "new/deep/n.txt"},
             72,
             0}}) {
    SCOPED_TRACE(c.incremental);
    const SyncPlan plan = plan_sync(site, zone, sha256, c.incremental);
    EXPECT_EQ(paths_of(plan.to_upload), c.to_upload);
    EXPECT_EQ(plan.upload_bytes, c.upload_bytes);
    EXPECT_EQ(plan.unchanged.size(), c.unchanged);
    // Stale entries do not depend on what is sent.
    EXPECT_EQ(plan.stale_files, (std::vector<std::string>{"gone/x.png", "old.html"}));
    EXPECT_EQ(plan.stale_directories, (std::vector<std::string>{"gone"}));
  }
}

TEST(SyncPlan, AFileWithoutADigestOrOneThatCouldNotBeReadIsSent) {
  const std::vector<UploadItem> site = {item("a.txt", 3), item("b.txt", 3)};
  ZoneListing zone;
  zone.files = {{"a.txt", {3, "11"}}, {"b.txt", {3, "22"}}};
  // a.txt was not hashed at all; b.txt could not be read (empty digest).
  const SyncPlan plan = plan_sync(site, zone, {{"b.txt", ""}}, true);
  EXPECT_EQ(paths_of(plan.to_upload), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(plan.unchanged.empty());
  EXPECT_TRUE(plan.stale_files.empty());
}

TEST(SyncPlan, AnEmptyZoneTakesEveryFileAndAnEmptySiteRemovesEverything) {
  const std::vector<UploadItem> site = {item("a/b/c.txt", 1)};
  EXPECT_EQ(paths_of(plan_sync(site, {}, {}, true).to_upload),
            (std::vector<std::string>{"a/b/c.txt"}));

  ZoneListing zone;
  zone.files = {{"a/b/c.txt", {1, "ff"}}};
  zone.directories = {"a", "a/b"};
  const SyncPlan empty_site = plan_sync({}, zone, {}, true);
  EXPECT_TRUE(empty_site.to_upload.empty());
  EXPECT_EQ(empty_site.stale_files, (std::vector<std::string>{"a/b/c.txt"}));
  EXPECT_EQ(empty_site.stale_directories, (std::vector<std::string>{"a", "a/b"}));
  // The site's own folders stay, at every depth.
  EXPECT_TRUE(plan_sync(site, zone, {}, true).stale_directories.empty());
}

}  // namespace
}  // namespace korimbel::bunny
