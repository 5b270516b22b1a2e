// The Bunny.net sync deploy, the Checksum header and the storage regions, against the fake
// Bunny.net with real files on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "bunny/bunny_flow.h"
#include "fake_bunny.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using testing::FakeBunny;
using testing::has_line;
using testing::lines_of;
using testing::TempDir;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// Runs whole deploys of a site folder on disk into a fake Bunny.net, mostly syncs, and checks the
// log, the requests in their order of arrival and the files left in the zone. A sync lists the
// zone, compares it with the site, uploads the difference, removes what is stale only after the
// uploads succeeded, and then looks up the pull zone and purges its cache. The tests fail one of
// these steps, or run a sync again over the result of the last, to show what the zone holds
// afterwards.
Lines lines_starting(const DeployResult& result, const std::string& prefix) {
  Lines out;
  for (auto& line : lines_of(result.log))
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// "METHOD decoded-path" of every storage request but the listings, in arrival order.
Lines changes(const testing::FakeServer& storage) {
  // Decoding lets the tests write names as they are on disk: "/my-zone/100%25.txt" on the wire
  // reads "/my-zone/100%.txt" here. The false keeps a plus sign a plus sign instead of a blank.
  Lines out;
  for (const auto& r : storage.requests())
    if (r.method != "GET")
      out.push_back(r.method + " " + httplib::detail::decode_url(r.path, false));
  return out;
}

// The fake zone and the site folder live as long as one test, so a second sync meets what the
// first one left.
class BunnySync : public ::testing::Test {
 protected:
  // Keeps the retries short, with waits of 5 to 20 ms. A server's Retry-After is followed for 300
  // ms at most, which is the "0.3 s" that the retry test expects.
  BunnySync() {
    settings.retry_first_delay = std::chrono::milliseconds(5);
    settings.retry_max_delay = std::chrono::milliseconds(20);
    settings.retry_after_limit = std::chrono::milliseconds(300);
  }
  // Forgets the requests of earlier runs but not the zone's files, so changes() and purged() speak
  // of the latest sync alone. Tests that need other options build their own publisher.
  DeployResult sync(const nlohmann::json& token = FakeBunny::credentials()) {
    bunny.storage().clear_requests();
    bunny.account().clear_requests();
    DeployOptions options;
    options.incremental = true;
    return create_site_publisher(site.path().string(), nullptr, settings)
        .deploy_bunnynet(token, options);
  }
  // The site's files as the zone should hold them.
  Files site_files(std::initializer_list<std::pair<const char*, std::string>> files) {
    Files out;
    for (const auto& [path, content] : files) {
      site.write(path, content);
      out[path] = content;
    }
    return out;
  }
  // The fixture's settings, sent to `other` instead.
  PublisherSettings with_endpoints_of(const FakeBunny& other) const {
    // Copies the fixture's settings first, so the short retry delays hold for the other fake too;
    // only the two addresses are replaced.
    PublisherSettings out = settings;
    out.storage_api_base_url = other.settings().storage_api_base_url;
    out.account_api_base_url = other.settings().account_api_base_url;
    return out;
  }
  // True only when the purge is the very last account request. The check for an empty list comes
  // first because back() needs at least one element.
  bool purged() const {
    const auto account = bunny.account().requests();
    return !account.empty() && account.back().path.ends_with("/purgeCache");
  }

  // settings is initialized from bunny, so bunny must stay declared before it.
  FakeBunny bunny;
  PublisherSettings settings = bunny.settings();
  TempDir site;
};

TEST_F(BunnySync, FirstSyncIntoAnEmptyZoneUploadsEverythingWithChecksums) {
  // The three files have 13, 5000 and 0 bytes, which the log rounds to 0.00 MB. The empty file is
  // uploaded with a checksum like the others.
  const Files expected = site_files({{"index.html", "<h1>Home</h1>"},
                                     {"img/a.jpg", std::string(5000, '\xd8')},
                                     {"css/s.css", ""}});
  const DeployResult result = sync();
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_EQ(result.message, "Successfully deployed to Bunny.net (3 files)");
  EXPECT_EQ(result.url, MaybeText("https://my-zone.cdn.test"));
  const Lines lines = lines_of(result.log);
  const Lines expected_start = {
      "[INFO] Parsing Bunny.net credentials...",
      "[SUCCESS] Credentials loaded (Zone: my-zone)",
      "[INFO] Collecting files for deployment...",
      "[SUCCESS] Found 3 files (0.00 MB)",
      "[INFO] Listing storage zone...",
      "[INFO] Storage zone holds 0 files",
      "[INFO] 3 to upload (0.00 MB), 0 unchanged, 0 to remove",
      "[INFO] Uploading 3 files to Bunny.net Storage Zone: my-zone",
      "[INFO] Progress: 3/3 files (100%)",
      "[SUCCESS] Uploaded 3/3 files (0.00 MB)",
      "[INFO] Looking up Storage Zone ID...",
  };
  ASSERT_GE(lines.size(), expected_start.size());
  // Only the start is compared line by line, up to the first line of the pull zone lookup. The
  // size check above must come first, or the range could run past the end of the log.
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + expected_start.size()), expected_start);
  EXPECT_EQ(lines.back(), "[SUCCESS] Site URL: https://my-zone.cdn.test");
  EXPECT_EQ(bunny.files(), expected);
  for (const auto& r : bunny.storage().requests()) {
    if (r.method != "PUT") continue;
    // Drops "/my-zone/", which is 9 characters long, to get the key used in expected. at() throws
    // for a path that the site does not have, so a stray upload fails the test.
    const std::string path = httplib::detail::decode_url(r.path.substr(9), false);
    EXPECT_EQ(r.header("Checksum"), testing::storage_checksum(expected.at(path))) << path;
  }
  EXPECT_TRUE(purged());
}

TEST_F(BunnySync, ResyncSendsOnlyTheDifferenceAndRemovesStaleFilesAfterTheUploads) {
  site_files({{"index.html", "<h1>Home</h1>"}, {"about.html", "about"}, {"old.html", "old"}});
  // Five photos and the three files above make the 8 files that the second sync finds.
  for (int i = 0; i < 5; ++i) site.write("img/p" + std::to_string(i) + ".jpg", "photo");
  ASSERT_TRUE(sync().success);

  site.write("index.html", "<h1>Hmoe</h1>");  // same size, other bytes: only the sum tells
  site.write("new.html", "new");
  std::filesystem::remove(site.path() / "old.html");
  const DeployResult second = sync();
  ASSERT_TRUE(second.success) << second.log;
  EXPECT_TRUE(has_line(second, "[INFO] Storage zone holds 8 files"));
  // To upload are index.html and new.html; unchanged are about.html and the five photos; to remove
  // is old.html. The site has 8 files again, one having gone and one having come.
  EXPECT_TRUE(has_line(second, "[INFO] 2 to upload (0.00 MB), 6 unchanged, 1 to remove"));
  EXPECT_TRUE(has_line(second, "[SUCCESS] Removed 1 stale file"));
  EXPECT_EQ(second.message, "Successfully deployed to Bunny.net (8 files)");
  const Lines sent = changes(bunny.storage());
  ASSERT_EQ(sent.size(), 3u);
  // The two uploads may arrive in either order, so they are compared as a set. The deletion has to
  // be the third request, after both of them.
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.begin() + 2),
            (std::set<std::string>{"PUT /my-zone/index.html", "PUT /my-zone/new.html"}));
  EXPECT_EQ(sent[2], "DELETE /my-zone/old.html");
  EXPECT_EQ(bunny.files().count("old.html"), 0u);
  EXPECT_EQ(bunny.files().at("index.html"), "<h1>Hmoe</h1>");

  // A sync without any difference sends no PUT or DELETE and leaves out the upload line, but it
  // still purges the cache.
  const DeployResult third = sync();  // nothing changed
  ASSERT_TRUE(third.success) << third.log;
  EXPECT_TRUE(has_line(third, "[INFO] 0 to upload (0.00 MB), 8 unchanged, 0 to remove"));
  EXPECT_TRUE(lines_starting(third, "[INFO] Uploading ").empty());
  EXPECT_TRUE(changes(bunny.storage()).empty());
  EXPECT_TRUE(purged());
}

TEST_F(BunnySync, StaleDirectoriesGoDeepestFirstAfterTheirFiles) {
  site_files({{"keep/x.html", "x"}});
  // Every stored file holds "stale", 5 bytes against the single byte of the site's keep/x.html, so
  // that one is sent again. The other three are not on the site, which leaves old and old/sub
  // without a file.
  for (const char* path : {"keep/x.html", "keep/gone.html", "old/a.html", "old/sub/b.html"})
    bunny.add_file(path, "stale");
  const DeployResult result = sync();
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_TRUE(has_line(result, "[INFO] Storage zone holds 4 files"));
  EXPECT_TRUE(has_line(result, "[INFO] 1 to upload (0.00 MB), 0 unchanged, 3 to remove"));
  EXPECT_TRUE(has_line(result, "[SUCCESS] Removed 3 stale files"));
  EXPECT_TRUE(has_line(result, "[SUCCESS] Removed 2 empty directories"));
  const Lines sent = changes(bunny.storage());
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], "PUT /my-zone/keep/x.html");
  // The three files may go in any order, but each before the first directory.
  EXPECT_EQ(std::set<std::string>(sent.begin() + 1, sent.begin() + 4),
            (std::set<std::string>{"DELETE /my-zone/keep/gone.html", "DELETE /my-zone/old/a.html",
                                   "DELETE /my-zone/old/sub/b.html"}));
  // Here the order counts: old/sub goes before old, so a directory has lost its children by the
  // time its own turn comes.
  EXPECT_EQ(Lines(sent.begin() + 4, sent.end()),
            (Lines{"DELETE /my-zone/old/sub/", "DELETE /my-zone/old/"}));
  EXPECT_EQ(bunny.files(), (Files{{"keep/x.html", "x"}}));
  EXPECT_EQ(bunny.directories(), (std::set<std::string>{"keep"}));
}

TEST_F(BunnySync, AFailedUploadRemovesNothingAndFailsTheRun) {
  site_files({{"index.html", "new home"}, {"new.html", "new"}});
  bunny.add_file("index.html", "old home");
  bunny.add_file("stale.html", "still served");
  // Returning 0 leaves the answer to the fake, which stores the file as usual; any other value is
  // sent as the status.
  bunny.set_upload_status([](const std::string& path) { return path == "new.html" ? 500 : 0; });
  const DeployResult result = sync();
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.url);
  EXPECT_EQ(result.message, "1 of 2 file uploads failed");
  const Lines lines = lines_of(result.log);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"[ERROR] Failed: new.html (HTTP 500)",
                   "[INFO] Nothing was removed: the storage zone keeps every file it had"}));
  // Four retry lines mean five attempts in all, the first one included.
  EXPECT_EQ(lines_starting(result, "[WARNING] Retrying upload of new.html (HTTP 500)").size(), 4u);
  // index.html was replaced before the run failed and stays replaced: a failed sync does not take
  // back the uploads that worked. stale.html is kept, since removals wait for every upload to
  // succeed.
  EXPECT_EQ(bunny.files(), (Files{{"index.html", "new home"}, {"stale.html", "still served"}}));
  for (const auto& change : changes(bunny.storage())) EXPECT_TRUE(change.starts_with("PUT "));
  // No pull zone lookup and no purge either, as the run ends before it turns to the account API.
  EXPECT_EQ(bunny.account().request_count(), 0u);
}

TEST_F(BunnySync, PassingFailuresAreRetriedAndRefusalsAreNot) {
  using Answer = FakeBunny::Answer;
  // A 400 is normally final. This body marks one that passes, and it is retried; the last case
  // below has another message and is not.
  const std::string busy = R"({"HttpCode":400,"Message":"Unable to process request"})";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    // Given once each, in order, before the fake answers normally. A retried request is therefore
    // seen once more than there are entries: the listing gets 503 and 502 and succeeds on the
    // third try.
    std::vector<Answer> first;
    bool success;
    std::size_t requests;  // to that path
    std::string warning;   // start of the retry line, empty when none
  };
  // The Retry-After of 1 second is cut to the fixture's limit of 300 ms, so that line can be
  // compared with its delay. The other warnings stop at "in " and leave the delay open.
  const Case cases[] = {
      {"429 with Retry-After",
       "PUT",
       "/my-zone/a.html",
       {{429, "", {}, {{"Retry-After", "1"}}}},
       true,
       2,
       "[WARNING] Retrying upload of a.html (HTTP 429) in 0.3 s, attempt 2 of 5"},
      {"busy 400",
       "PUT",
       "/my-zone/a.html",
       {{400, busy}},
       true,
       2,
       "[WARNING] Retrying upload of a.html (HTTP 400) in "},
      {"listing 503",
       "GET",
       "/my-zone/",
       {{503, ""}, {502, ""}},
       true,
       3,
       "[WARNING] Retrying listing of / (HTTP 503) in "},
      {"deletion 504",
       "DELETE",
       "/my-zone/stale.html",
       {{504, ""}},
       true,
       2,
       "[WARNING] Retrying deletion of stale.html (HTTP 504) in "},
      {"401 upload", "PUT", "/my-zone/a.html", {{401, ""}}, false, 1, ""},
      {"other 400", "PUT", "/my-zone/a.html", {{400, R"({"Message":"Bad path"})"}}, false, 1, ""},
  };
  site_files({{"a.html", "a"}, {"b.html", "b"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both files back for each case: "old a" differs in size from the site's "a", so a.html
    // has to be sent, and stale.html has to be deleted.
    bunny.add_file("a.html", "old a");
    bunny.add_file("stale.html", "stale");
    bunny.answer_first(c.method, c.path, c.first);
    const DeployResult result = sync();
    EXPECT_EQ(result.success, c.success) << result.log;
    std::size_t requests = 0;
    for (const auto& r : bunny.storage().requests())
      requests += r.method == c.method && r.path == c.path;
    EXPECT_EQ(requests, c.requests);
    const Lines retries = lines_starting(result, "[WARNING] Retrying ");
    if (c.warning.empty()) {
      EXPECT_TRUE(retries.empty()) << result.log;
      EXPECT_TRUE(has_line(
          result, "[ERROR] Failed: a.html (HTTP " + std::to_string(c.first[0].status) + ")"));
      // The refused upload ends the run before the removals, so the stale file is still there.
      EXPECT_EQ(bunny.files().count("stale.html"), 1u);
    } else {
      ASSERT_FALSE(retries.empty()) << result.log;
      EXPECT_TRUE(retries[0].starts_with(c.warning)) << retries[0];
      EXPECT_EQ(bunny.files(), (Files{{"a.html", "a"}, {"b.html", "b"}}));
    }
  }
}

// The clean deploy, when the host asks for its Checksum header; the sync always.
TEST_F(BunnySync, ADamagedBodyIsRefusedAndReportedInBothFlows) {
  site_files({{"a.html", "a"}, {"b.html", "b"}});
  // The fake treats the body of a.html as damaged in transit. The bytes then no longer match the
  // declared checksum, which it answers with a 400.
  bunny.set_upload_damage([](const std::string& path) { return path == "a.html"; });
  // The clean deploy needs this to send the header at all; without it the fake would have no
  // checksum to compare the body with.
  settings.bunny_clean_upload_checksum = true;
  for (bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "sync" : "clean");
    bunny.storage().clear_requests();
    DeployOptions options;
    options.incremental = incremental;
    const DeployResult result = create_site_publisher(site.path().string(), nullptr, settings)
                                    .deploy_bunnynet(FakeBunny::credentials(), options);
    // One failed file of two fails the sync but not the clean deploy. Both name the file in the
    // log.
    EXPECT_EQ(result.success, !incremental) << result.log;
    EXPECT_TRUE(has_line(result, "[ERROR] Failed: a.html (HTTP 400)")) << result.log;
    EXPECT_EQ(bunny.files().count("a.html"), 0u);
    // The clean run comes first and sends both files into an empty zone, which makes 2 requests.
    // The sync finds b.html unchanged and sends a.html alone. Neither run repeats the refused
    // upload.
    EXPECT_EQ(changes(bunny.storage()).size(), incremental ? 1u : 2u);  // sync: b.html is there
  }
}

// Files of 1 MiB and more are streamed and checked against the fingerprint of their first read; a
// retry that finds the file edited (same size, new bytes) hashes it and sends it once more.
TEST_F(BunnySync, ALargeFileEditedBetweenItsHashAndARetryIsHashedAndSentAgain) {
  const std::string before(3 << 20, 'a');
  std::string after = before;
  // One byte changes at offset 1572864 of 3145728 and the size stays the same, so a look at the
  // size would not notice the edit.
  after[(3 << 20) / 2] = 'b';  // the middle chunk only
  const auto big = site.write("img/big.jpg", before);
  site.write("a.html", "a");
  // Atomic because the callback runs while the fake serves uploads, which may come in at the same
  // time.
  std::atomic<bool> edited{false};
  bunny.set_upload_status([&](const std::string& path) {
    // The path is checked first, so that a.html does not use up the flag. exchange returns the old
    // value: false on the first request for the large file, which goes on to the edit, and true on
    // later ones, which are stored normally.
    if (path != "img/big.jpg" || edited.exchange(true)) return 0;
    // The temporary stream closes at the end of this statement, so the new bytes are in the file
    // before the 503 makes the client read it again.
    std::ofstream(big, std::ios::binary) << after;
    return 503;  // passing: the client sends the same request again
  });
  const DeployResult result = sync();
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_TRUE(has_line(result, "[WARNING] img/big.jpg changed while it was sent; sending it again"))
      << result.log;
  EXPECT_EQ(bunny.files(), (Files{{"a.html", "a"}, {"img/big.jpg", after}}));
  Lines checksums;
  for (const auto& r : bunny.storage().requests())
    if (r.method == "PUT" && r.path.ends_with("big.jpg")) checksums.push_back(r.header("Checksum"));
  // The first request and its retry declare the old digest (the retry is cut off before its
  // last byte); the new attempt declares the new one.
  ASSERT_GE(checksums.size(), 2u);
  EXPECT_EQ(checksums.front(), testing::storage_checksum(before));
  EXPECT_EQ(checksums.back(), testing::storage_checksum(after));
}

TEST_F(BunnySync, NamesThatNeedEncodingRoundTrip) {
  const Files expected = site_files({{"a b/#1?.html", "blank hash query"},
                                     {"caf\xC3\xA9/\xC3\xBC.jpg", "umlaut"},
                                     {"100%.txt", "percent"}});
  ASSERT_TRUE(sync().success);
  EXPECT_EQ(bunny.files(), expected);
  // The two files that stay must be found unchanged. That works only if the names read from the
  // listing equal the names on disk, including "#", "?" and the UTF-8 bytes; otherwise they would
  // be uploaded again and their old copies removed.
  std::filesystem::remove(site.path() / "100%.txt");
  const DeployResult again = sync();
  ASSERT_TRUE(again.success) << again.log;
  EXPECT_TRUE(has_line(again, "[INFO] 0 to upload (0.00 MB), 2 unchanged, 1 to remove"));
  EXPECT_EQ(changes(bunny.storage()), (Lines{"DELETE /my-zone/100%.txt"}));
  EXPECT_EQ(bunny.files().size(), 2u);
}

TEST_F(BunnySync, ListedNamesThatAreNotPathSegmentsAreNeverDeleted) {
  site_files({{"index.html", "home"}});
  bunny.add_file("sub/old.html", "old");
  // Replaces only the root's listing. "sub" is listed as the fake really holds it, so old.html is
  // found there. The root does not list index.html, which is why it gets uploaded.
  bunny.answer("GET", "/my-zone/",
               {200, nlohmann::json::array(
                         {
                             {{"ObjectName", ""}, {"IsDirectory", false}, {"Length", 1}},
                             {{"ObjectName", "."}, {"IsDirectory", true}},
                             {{"ObjectName", ".."}, {"IsDirectory", false}, {"Length", 1}},
                             {{"ObjectName", "x/y"}, {"IsDirectory", false}, {"Length", 1}},
                             // The service may take a backslash for "/": "sub\\old.html" could
                             // name a file of sub, and "sub\\" sub itself.
                             {{"ObjectName", "sub\\old.html"}, {"IsDirectory", false}},
                             {{"ObjectName", "sub\\"}, {"IsDirectory", true}},
                             {{"ObjectName", "bell\a"}, {"IsDirectory", false}},
                             {{"IsDirectory", false}},
                             {{"ObjectName", "sub"}, {"IsDirectory", true}},
                         })
                         .dump()});
  const DeployResult result = sync();
  ASSERT_TRUE(result.success) << result.log;
  const Lines warnings = lines_starting(result, "[WARNING] Leaving alone ");
  EXPECT_EQ(
      warnings,
      (Lines{
          "[WARNING] Leaving alone a storage object whose name is not a usable path: \"\" in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: \".\" in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: \"..\" in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: \"x/y\" in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: "
          "\"sub\\\\old.html\" in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: \"sub\\\\\" "
          "in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: "
          "\"bell\\u0007\" in /",
          "[WARNING] Leaving alone a storage object whose name is not a usable path: (none) in "
          "/"}));
  // Only the usable "sub" leads to deletions: first its file, then the folder itself.
  EXPECT_EQ(
      changes(bunny.storage()),
      (Lines{"PUT /my-zone/index.html", "DELETE /my-zone/sub/old.html", "DELETE /my-zone/sub/"}));
}

// A stale folder whose listing comes back empty (cut short, or lagging behind) may hold files:
// it is listed again before the plan, so that they count in the deletion guard, and once more
// before it is deleted, so that it goes only when it is empty.
TEST_F(BunnySync, AStaleFolderListedEmptyGoesOnlyWhenListedAgainAndFoundEmpty) {
  struct Case {
    const char* name;
    int empty_listings;  // answers "[]" before the fake lists the folder as it is
    bool guard;
    bool success;
    std::size_t old_files_left;
    const char* line;
  };
  // With one empty answer, the second listing shows the 40 files in time for the plan: the guard
  // refuses to remove 40 of 40, or, when it is off, they are deleted along with the folder. With
  // two empty answers the plan takes the folder for empty, and the third listing, made just before
  // the deletion, finds the files and keeps it.
  const Case cases[] = {
      {"counted by the guard", 1, true, false, 40,
       "[ERROR] This publish would remove 40 of the zone's 40 files:"},
      {"kept when found holding files", 2, false, true, 40,
       "[WARNING] Keeping directory old/: listed again, it is not empty"},
      {"deleted when the second listing shows its files", 1, false, true, 0,
       "[WARNING] Listed again, folders that first came back empty hold 40 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBunny zone;  // each case from the same start
    site_files({{"index.html", "home"}});
    for (int i = 0; i < 40; ++i) zone.add_file("old/" + std::to_string(i) + ".jpg", "x");
    // Repeats the empty list empty_listings times; after that the fake shows the 40 files.
    zone.answer_first("GET", "/my-zone/old/",
                      std::vector<FakeBunny::Answer>(c.empty_listings, {200, "[]"}));
    DeployOptions options;
    options.incremental = true;
    options.guard_deletions = c.guard;
    const DeployResult result =
        create_site_publisher(site.path().string(), nullptr, with_endpoints_of(zone))
            .deploy_bunnynet(FakeBunny::credentials(), options);
    EXPECT_EQ(result.success, c.success) << result.log;
    EXPECT_TRUE(has_line(result, c.line)) << result.log;
    std::size_t left = 0;
    for (const auto& [path, content] : zone.files()) left += path.starts_with("old/");
    EXPECT_EQ(left, c.old_files_left);
    // The folder has to share the fate of its files: gone when they are gone, kept when they are
    // kept.
    EXPECT_EQ(zone.directories().count("old"), c.old_files_left > 0 ? 1u : 0u);
  }
}

// A stop request while the zone is listed starts no further listing, and the run ends as
// stopped, not as the deletion guard's refusal of a plan made from half a listing.
TEST_F(BunnySync, AStopDuringTheListingEndsItAsStopped) {
  site_files({{"index.html", "home"}});
  nlohmann::json root = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    const std::string dir = "d" + std::to_string(i);
    // Two levels of folders, d0/e to d9/e, so a run that did not stop would have many more
    // listings to ask for.
    for (int k = 0; k < 3; ++k) bunny.add_file(dir + "/e/" + std::to_string(k), "x");
    root.push_back({{"ObjectName", dir}, {"IsDirectory", true}});
  }
  // The root's answer is held back for 300 ms, which gives the stopper time to set the flag while
  // this listing is still under way.
  bunny.answer_first("GET", "/my-zone/", {{200, root.dump(), std::chrono::milliseconds(300)}});
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    // Sets the flag as soon as the fake has recorded a request. The limit of 10 seconds ends the
    // wait even if the sync never sends one, so join() cannot hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bunny.storage().requests().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel = true;
  });
  DeployOptions options;
  options.incremental = true;
  // With the guard on, a plan made from half a listing could be refused for its deletions, so the
  // expected message shows that the stop is handled before that.
  options.guard_deletions = true;
  options.cancel = &cancel;
  const DeployResult result = create_site_publisher(site.path().string(), nullptr, settings)
                                  .deploy_bunnynet(FakeBunny::credentials(), options);
  // Has to come before the end of the test: the thread uses cancel and bunny by reference, and
  // destroying a thread that was not joined ends the program.
  stopper.join();
  EXPECT_EQ(result.message, "Publish cancelled: the live site is unchanged") << result.log;
  // Just the root was listed. None of the ten folders was asked for, and all 10 x 3 files are
  // still in place.
  EXPECT_EQ(bunny.storage().requests().size(), 1u);
  EXPECT_EQ(bunny.files().size(), 30u);
}

TEST_F(BunnySync, ListingFailuresStopTheRunBeforeAnyChange) {
  site_files({{"index.html", "home"}});
  // Gives the zone a folder, so that the third case has a second listing to fail after the root's
  // succeeded.
  bunny.add_file("img/a.jpg", "a");
  struct Case {
    std::string path;
    FakeBunny::Answer answer;
    std::string message;
  };
  const Case cases[] = {
      {"/my-zone/", {401, ""}, "Failed to list storage zone - check credentials"},
      {"/my-zone/", {200, "not json"}, "Failed to list storage zone: Response is not valid JSON"},
      {"/my-zone/img/", {403, ""}, "Failed to list storage zone: HTTP 403 (/img/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Used up by one request, so the next case starts with normal answers again. None of the three
    // is retried, or the run would succeed on its second try.
    bunny.answer_first("GET", c.path, {c.answer});
    const DeployResult result = sync();
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
    EXPECT_TRUE(changes(bunny.storage()).empty());
  }
}

TEST_F(BunnySync, ProgressIsReportedOnTheCallingThreadInBothFlows) {
  // File i has 100 + i bytes. All twelve make 1200 + 66 = 1266 bytes, and the first six 600 + 15 =
  // 615.
  for (int i = 0; i < 12; ++i) site.write("f" + std::to_string(i), std::string(100 + i, 'x'));
  struct Case {
    bool incremental;
    std::uint64_t files;
    std::uint64_t bytes;
  };
  // The clean deploy sends all twelve; the sync then only the six the zone holds other bytes of.
  for (const Case c : {Case{false, 12, 1266}, Case{true, 6, 615}}) {
    SCOPED_TRACE(c.incremental ? "sync" : "clean");
    // The 7 bytes of "changed" differ in size from the 100 and more of the site's files, so the
    // sync has to send f0 to f5 again and finds the other six unchanged.
    for (int i = 0; i < 6; ++i) bunny.add_file("f" + std::to_string(i), "changed");
    std::vector<DeployProgress> seen;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    DeployOptions options;
    options.incremental = c.incremental;
    options.on_progress = [&](const DeployProgress& p) {
      other_thread = other_thread || std::this_thread::get_id() != caller;
      seen.push_back(p);
    };
    ASSERT_TRUE(create_site_publisher(site.path().string(), nullptr, settings)
                    .deploy_bunnynet(FakeBunny::credentials(), options)
                    .success);
    // One report before the first file is done and one after each file: 13 for the clean deploy
    // and 7 for the sync. The report at index i therefore has i files done.
    ASSERT_EQ(seen.size(), c.files + 1);
    EXPECT_FALSE(other_thread);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].files_done, i);
      EXPECT_EQ(seen[i].files_total, c.files);
      EXPECT_EQ(seen[i].bytes_total, c.bytes);
      if (i > 0) {
        // Strictly more each time, which holds because no file here is empty.
        EXPECT_GT(seen[i].bytes_sent, seen[i - 1].bytes_sent);
      }
    }
    EXPECT_EQ(seen.front().bytes_sent, 0u);
    EXPECT_EQ(seen.back().bytes_sent, c.bytes);
  }
}

// An error no step expects ends the sync with its line added to the log, which keeps what came
// before; the host's live lines end with it too, and nothing reaches the zone.
TEST_F(BunnySync, AnUnexpectedErrorIsAddedToTheLog) {
  site.write("index.html", "page");
  DeployOptions options;
  options.incremental = true;
  Lines live;
  options.on_log = [&](const std::string& line) {
    live.push_back(line);
    // Thrown after the line was stored, so live keeps it. This line comes before the first upload,
    // which is why the zone must still be empty at the end.
    if (line == "[INFO] Storage zone holds 0 files") throw std::runtime_error("the host gave up");
  };
  const DeployResult result = create_site_publisher(site.path().string(), nullptr, settings)
                                  .deploy_bunnynet(FakeBunny::credentials(), options);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Bunny.net deployment error: the host gave up");
  const Lines lines = lines_of(result.log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[INFO] Parsing Bunny.net credentials...");
  EXPECT_EQ(lines[lines.size() - 2], "[INFO] Storage zone holds 0 files");
  EXPECT_EQ(lines.back(), "[ERROR] the host gave up");
  // The callback is called once more after it threw, for the line with the error; without that
  // call live would lack the last line of the log.
  EXPECT_EQ(live, lines);
  EXPECT_TRUE(bunny.files().empty());
}

TEST(BunnyRegions, EndpointByRegionUnlessSetExplicitly) {
  PublisherSettings settings;
  const std::pair<const char*, const char*> table[] = {
      {"", "https://storage.bunnycdn.com"},      {"de", "https://storage.bunnycdn.com"},
      {"uk", "https://uk.storage.bunnycdn.com"}, {"ny", "https://ny.storage.bunnycdn.com"},
      {"la", "https://la.storage.bunnycdn.com"}, {"sg", "https://sg.storage.bunnycdn.com"},
      {"se", "https://se.storage.bunnycdn.com"}, {"br", "https://br.storage.bunnycdn.com"},
      {"jh", "https://jh.storage.bunnycdn.com"}, {"syd", "https://syd.storage.bunnycdn.com"},
  };
  for (const auto& [region, url] : table) {
    EXPECT_EQ(bunny::region_endpoint(region), MaybeText(url)) << region;
    EXPECT_EQ(bunny::storage_base_url(settings, region), url) << region;
  }
  // The lookup takes the exact lower-case code, so "DE " with its capitals and blank is unknown
  // here. Trimming and lower-casing are done when the credentials are read, as " NY " becoming
  // "ny" shows below.
  for (const char* unknown : {"fr", "DE ", "storage", "ny.storage"})
    EXPECT_FALSE(bunny::region_endpoint(unknown)) << unknown;
  // An address set by the host wins over any region, which is also how the sync tests stay on the
  // fake server.
  settings.storage_api_base_url = "http://127.0.0.1:9";
  EXPECT_EQ(bunny::storage_base_url(settings, "syd"), "http://127.0.0.1:9");
  EXPECT_EQ(bunny::read_credentials(R"({"storageZone":"z","apiKey":"k","storageRegion":" NY "})")
                .storage_region,
            "ny");
}

TEST_F(BunnySync, ARegionIsCheckedAndTheExplicitEndpointWins) {
  site_files({{"index.html", "home"}});
  for (const char* region : {"ny", "Syd"}) {
    // The credentials are JSON text, parsed here to add a field. The deploy takes the resulting
    // object as well as the text itself.
    nlohmann::json token = nlohmann::json::parse(FakeBunny::credentials());
    token["storageRegion"] = region;
    const DeployResult result = sync(token);
    EXPECT_TRUE(result.success) << region << "\n" << result.log;
  }
  nlohmann::json token = nlohmann::json::parse(FakeBunny::credentials());
  // The value is not one of the known codes, so the run is refused. The error lists those codes
  // and does not repeat what was entered, which could be a secret.
  token["storageRegion"] = "account-key-4567";  // a key in the wrong field
  const DeployResult result = sync(token);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message,
            "Invalid Bunny.net credentials - storageRegion must be one of de, uk, ny, la, sg, se, "
            "br, jh, syd");
  EXPECT_EQ(lines_of(result.log).back(),
            "[ERROR] Unknown storageRegion in credentials - known regions: de, uk, ny, la, sg, se, "
            "br, jh, syd");
  // The result as the host receives it, log included, must hold neither of the two keys.
  for (const std::string secret_text : {FakeBunny::kPassword, FakeBunny::kAccountKey})
    EXPECT_EQ(result.to_json_text().find(secret_text), std::string::npos);
  // sync() cleared the requests of the two good runs, so this zero is for the refused one: the
  // region is checked before anything is sent.
  EXPECT_EQ(bunny.storage().request_count(), 0u);
}

}  // namespace
}  // namespace korimbel
