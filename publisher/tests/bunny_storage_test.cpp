// The Bunny.net storage client against the fake storage API, through the real HTTP client.
#include <gtest/gtest.h>

#include "archive/digest.h"
#include "fake_bunny.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using testing::FakeBunny;

// Drives the storage client's upload and cleanup calls over HTTP against a fake storage API, then
// checks the result, the log and what the fake recorded or still holds. Uploads are judged by
// status and by the exact path on the wire. Cleanup reads one listing of the zone's root and
// deletes its entries one after the other, and the tests replace that listing or single replies to
// reach the failure paths. A publisher is built for each call, so changes to the settings apply
// from the next call on.
class BunnyStorage : public ::testing::Test {
 protected:
  SitePublisher publisher() const {
    return create_site_publisher("/nonexistent", nlohmann::json::object(), settings);
  }
  // Keeps the order of arrival, which lets a test compare the deletions with the order of the
  // listing.
  std::vector<testing::RecordedRequest> deletes() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : bunny.storage().requests())
      if (r.method == "DELETE") out.push_back(r);
    return out;
  }
  // Replaces the listing of the zone's root only. The files stored in the fake stay as they are,
  // so a listing can name entries that do not exist there.
  void list_as(int status, std::string body) {
    bunny.answer("GET", "/my-zone/", {status, std::move(body)});
  }

  FakeBunny bunny;
  PublisherSettings settings = bunny.settings();
  LogLines log;
};

TEST_F(BunnyStorage, UploadSendsTheBytesToTheEncodedPathOfTheFile) {
  struct Case {
    std::string rel_path;
    std::string target;
  };
  // Slashes separate segments and stay, while other reserved characters and each UTF-8 byte are
  // percent-encoded: "#1?x=2.html" becomes "%231%3Fx%3D2.html". A backslash is part of a name
  // here, not a separator.
  const Case cases[] = {
      {"css/site.css", "/my-zone/css/site.css"},
      {"a b/#1?x=2.html", "/my-zone/a%20b/%231%3Fx%3D2.html"},
      {"100%.txt", "/my-zone/100%25.txt"},
      {"caf\xC3\xA9/\xC3\xBC.jpg", "/my-zone/caf%C3%A9/%C3%BC.jpg"},
      {"back\\slash.txt", "/my-zone/back%5Cslash.txt"},
  };
  // Nine bytes with a NUL in front. The explicit length of 2 is needed, as the string would
  // otherwise end at that NUL. The last byte, 0xff, is never valid in UTF-8, so text handling
  // along the way would show.
  const std::string content = std::string("\x00\x01", 2) + "binary\xff";
  const auto bytes = http::as_bytes(content);
  for (const auto& c : cases) {
    bunny.storage().clear_requests();
    const UploadResult result =
        publisher()._bunny_upload_file("my-zone", FakeBunny::kPassword, c.rel_path, bytes);
    EXPECT_TRUE(result.success) << c.rel_path;
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.rel_path, c.rel_path);
    const auto requests = bunny.storage().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, c.target);
    // An unencoded "?" in a file name would move the rest of the name here.
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].header("AccessKey"), FakeBunny::kPassword);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    // The key and the type only: no other header unless the host asks for the Checksum.
    EXPECT_FALSE(requests[0].has_header("Checksum"));
    EXPECT_EQ(bunny.files()[c.rel_path], content) << c.rel_path;
  }
}

TEST_F(BunnyStorage, UploadSucceedsOnlyWith201) {
  // Even 200 and 204 count as failures, because only 201 says that the file was stored. The status
  // is passed on unchanged either way.
  for (int status : {200, 204, 401, 500}) {
    bunny.set_upload_status([status](const std::string&) { return status; });
    const UploadResult result =
        publisher()._bunny_upload_file("my-zone", FakeBunny::kPassword, "a.html", {});
    EXPECT_FALSE(result.success) << status;
    EXPECT_EQ(result.status, status);
  }
}

// Status 0 stands for "no answer at all". The path is still filled in, so the caller can name the
// file that failed.
TEST_F(BunnyStorage, UploadWithoutAnswerHasStatusZero) {
  settings.storage_api_base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  const UploadResult result = publisher()._bunny_upload_file("my-zone", "k", "x/y.html", {});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.rel_path, "x/y.html");
}

TEST_F(BunnyStorage, ListingAnswersThatDeleteNothing) {
  struct Case {
    int status;
    std::string body;
    bool result;
    std::string line;  // the one line expected; "..." marks a free middle part
  };
  // Only a 401 returns false; the other problems return true, and the upload may go on. An empty
  // list, object or string and null all read as an empty zone, whereas an object with content is
  // an error.
  const Case cases[] = {
      {401, "", false, "[ERROR] Authentication failed during cleanup"},
      {403, "", true, "[WARNING] Could not list storage zone (HTTP 403), skipping cleanup"},
      {500, "[]", true, "[WARNING] Could not list storage zone (HTTP 500), skipping cleanup"},
      {200, "[]", true, "[INFO] Storage zone is empty, no cleanup needed"},
      {200, "{}", true, "[INFO] Storage zone is empty, no cleanup needed"},
      {200, "null", true, "[INFO] Storage zone is empty, no cleanup needed"},
      {200, R"("")", true, "[INFO] Storage zone is empty, no cleanup needed"},
      {200, "<html>oops</html>", true, "[WARNING] Cleanup error: ..., continuing with upload..."},
      {200, R"({"ObjectName":"a"})", true,
       "[WARNING] Cleanup error: ..., continuing with upload..."},
  };
  for (const auto& c : cases) {
    bunny.storage().clear_requests();
    list_as(c.status, c.body);
    LogLines lines;
    EXPECT_EQ(publisher()._bunny_clean_storage("my-zone", FakeBunny::kPassword, lines), c.result)
        << c.body;
    ASSERT_EQ(lines.lines().size(), 1u) << lines.joined();
    // The comma is part of the search, so the "..." that ends "with upload..." is not taken for
    // the mark. The start is compared up to the dots, and the end from the comma on (dots + 3).
    const auto dots = c.line.find("...,");
    if (dots == std::string::npos) {
      EXPECT_EQ(lines.lines()[0], c.line);
    } else {
      EXPECT_TRUE(lines.lines()[0].starts_with(c.line.substr(0, dots))) << lines.lines()[0];
      EXPECT_TRUE(lines.lines()[0].ends_with(c.line.substr(dots + 3))) << lines.lines()[0];
    }
    const auto requests = bunny.storage().requests();
    // The listing is the only request, so nothing was deleted.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("AccessKey"), FakeBunny::kPassword);
  }
}

TEST_F(BunnyStorage, CleanupDeletesEveryRootEntryAndCountsWhatIsGone) {
  bunny.add_file("img/a.jpg", "a");
  bunny.add_file("img/b/c.jpg", "c");
  bunny.add_file("a.html", "a");
  bunny.add_file("my page#1.html", "p");
  bunny.add_file("b.html", "b");
  // Only a true IsDirectory puts a slash after the name; a missing, 0 or null one means a file.
  // gone.html is listed but not stored, and still counts as removed. With b.html failing, that
  // makes 4 of 5.
  list_as(200, R"([
    {"ObjectName": "img", "IsDirectory": true, "Length": 0},
    {"ObjectName": "a.html", "IsDirectory": false},
    {"ObjectName": "b.html"},
    {"ObjectName": "gone.html", "IsDirectory": 0},
    {"ObjectName": "my page#1.html", "IsDirectory": null}
  ])");
  bunny.answer("DELETE", "/my-zone/a.html", {204, ""});
  bunny.answer("DELETE", "/my-zone/b.html", {500, "boom"});

  EXPECT_TRUE(publisher()._bunny_clean_storage("my-zone", FakeBunny::kPassword, log));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] Removing 5 existing items from storage zone...",
                             "[WARNING] Failed to delete b.html: HTTP 500",
                             "[SUCCESS] Cleanup complete (4/5 items removed)",
                         }));
  std::vector<std::string> targets;
  for (const auto& r : deletes()) {
    targets.push_back(r.path);
    EXPECT_EQ(r.header("AccessKey"), FakeBunny::kPassword);
  }
  // One request per entry, in the order of the listing; the failure of b.html does not stop the
  // two after it.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/my-zone/img/", "/my-zone/a.html", "/my-zone/b.html",
                                      "/my-zone/gone.html", "/my-zone/my%20page%231.html"}));
  // The folder went with one request; a.html and b.html were answered by canned replies.
  EXPECT_EQ(bunny.files(), (std::map<std::string, std::string>{{"a.html", "a"}, {"b.html", "b"}}));
}

TEST_F(BunnyStorage, BrokenEntryEndsCleanupAndLeavesTheRest) {
  bunny.add_file("a.html", "a");
  bunny.add_file("c.html", "c");
  // The second name is a number, which breaks the loop: a.html is already deleted, c.html is never
  // reached. The count of 3 is logged before the loop starts, and the call still returns true.
  list_as(200, R"([{"ObjectName": "a.html"}, {"ObjectName": 5}, {"ObjectName": "c.html"}])");
  EXPECT_TRUE(publisher()._bunny_clean_storage("my-zone", FakeBunny::kPassword, log));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "[INFO] Removing 3 existing items from storage zone...");
  EXPECT_TRUE(log.lines()[1].starts_with("[WARNING] Cleanup error: "));
  EXPECT_TRUE(log.lines()[1].ends_with(", continuing with upload..."));
  EXPECT_EQ(deletes().size(), 1u);
  EXPECT_EQ(bunny.files().count("c.html"), 1u);
}

TEST_F(BunnyStorage, DeleteWithoutAnswerIsWarnedAndTheNextEntryStillGoes) {
  // Room for the quick delete, also in a slowed-down sanitizer build.
  settings.bunny_delete_timeout = std::chrono::milliseconds(1000);
  bunny.add_file("b.html", "b");
  list_as(200, R"([{"ObjectName": "slow.html"}, {"ObjectName": "b.html"}])");
  // The reply takes 3000 ms against the limit of 1000 ms, so slow.html is not counted as removed,
  // which gives 1 of 2. It was never stored in the fake, and so the zone is empty at the end.
  bunny.answer("DELETE", "/my-zone/slow.html", {204, "", std::chrono::milliseconds(3000)});
  EXPECT_TRUE(publisher()._bunny_clean_storage("my-zone", FakeBunny::kPassword, log));
  ASSERT_EQ(log.lines().size(), 3u) << log.joined();
  EXPECT_TRUE(log.lines()[1].starts_with("[WARNING] Error deleting slow.html: ")) << log.joined();
  EXPECT_EQ(log.lines()[2], "[SUCCESS] Cleanup complete (1/2 items removed)");
  EXPECT_TRUE(bunny.files().empty());
}

}  // namespace
}  // namespace korimbel
