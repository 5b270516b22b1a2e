// Pull zone lookup, creation and cache purge against the fake account API.
#include <gtest/gtest.h>

#include "fake_bunny.h"
#include "site_publisher/site_publisher.h"

namespace korimbel {
namespace {

using testing::FakeBunny;
using Lines = std::vector<std::string>;

// Runs the publisher's pull zone lookup, creation and cache purge against a fake account API and
// compares the log lines and recorded requests. A lookup first turns the storage zone's name into
// an ID, then searches the pull zones for that ID, and creates one when the search gives none. The
// expected logs build on each other in the same order, so a test states how far the run got by the
// prefix it picks. The fixture's log grows with every call and has to be reset between the cases
// of a table.
const Lines kLookup = {"[INFO] Looking up Storage Zone ID..."};
const Lines kFound = {"[INFO] Looking up Storage Zone ID...", "[SUCCESS] Storage Zone ID: 4242",
                      "[INFO] Checking for existing Pull Zone..."};
// Built from a copy of kFound when the program starts, so kFound must stay defined above it:
// objects at namespace scope in one file are initialized in the order of their definitions.
const Lines kCreating = [] {
  Lines lines = kFound;
  lines.push_back("[INFO] No Pull Zone found. Creating one...");
  return lines;
}();

// Takes the left side by value, so appending to a shared prefix such as kLookup changes a copy and
// leaves the constant as it was for the next case.
Lines operator+(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

class BunnyPullZone : public ::testing::Test {
 protected:
  // Builds a new publisher on every call, so a test can change settings between two calls and the
  // next one uses them. The site folder does not exist, as neither the lookup nor the purge needs
  // a file of the site.
  PullZoneInfo ensure(const std::string& key = FakeBunny::kAccountKey) {
    return create_site_publisher("/nonexistent", nullptr, settings)
        ._bunny_ensure_pull_zone("my-zone", key, log);
  }
  void purge(const std::optional<nlohmann::json>& id,
             const std::string& key = FakeBunny::kAccountKey) {
    create_site_publisher("/nonexistent", nullptr, settings)._bunny_purge_cache(id, key, log);
  }

  // Must stay above settings, whose initializer calls bunny.settings(): members are initialized in
  // the order of their declaration.
  FakeBunny bunny;
  PublisherSettings settings = bunny.settings();
  LogLines log;
};

TEST_F(BunnyPullZone, WithoutAccountKeyNothingIsAskedOrPurged) {
  const PullZoneInfo info = ensure("");
  EXPECT_FALSE(info.hostname);
  EXPECT_FALSE(info.id);
  // The ID 700 could be purged, so the empty key alone is what stops this call. It adds no line
  // either: the log below holds just the two that ensure wrote.
  purge(nlohmann::json(700), "");
  EXPECT_EQ(log.lines(),
            (Lines{"[WARNING] No Account API Key provided - cannot auto-create Pull Zone",
                   "[INFO] Please create a Pull Zone manually in your Bunny.net dashboard"}));
  EXPECT_EQ(bunny.account().request_count(), 0u);
}

TEST_F(BunnyPullZone, ExistingPullZoneOfTheZoneFoundInAnyLetterCase) {
  // "My-Zone" and "MY-ZONE" both match "my-zone" when case is ignored. The first match wins, which
  // gives 4242 and not 9.
  bunny.set_storage_zones(R"([{"Name": "other", "Id": 1}, {"Name": "My-Zone", "Id": 4242},
                              {"Name": "MY-ZONE", "Id": 9}])"_json);
  // The entry with ID 10 is passed over because its StorageZoneId is the string "4242", which does
  // not equal the number 4242. The search goes on to ID 11.
  bunny.set_pull_zones(R"([
    {"Id": 10, "Name": "wrong", "StorageZoneId": "4242", "Hostnames": []},
    {"Id": 11, "Name": "site", "StorageZoneId": 4242,
     "Hostnames": [{"Value": "www.example.com"}, {"Value": "site.cdn.test"}]}
  ])"_json);
  const PullZoneInfo info = ensure();
  EXPECT_EQ(info.hostname, "site.cdn.test");
  EXPECT_EQ(info.id, nlohmann::json(11));
  EXPECT_EQ(log.lines(),
            kFound + Lines{"[SUCCESS] Pull Zone already exists: https://site.cdn.test"});
  const auto requests = bunny.account().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /storagezone");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /pullzone");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("AccessKey"), FakeBunny::kAccountKey);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(BunnyPullZone, HostnameFallsBackToTheZoneNameOnTheCdnDomain) {
  struct Case {
    nlohmann::json pull_zone;
    std::string hostname;
  };
  // In the first case neither hostname entry can be used, one being on another domain and one
  // having no Value, so the pull zone's Name gives "site.cdn.test". The second has no Name either,
  // and the storage zone's name takes its place.
  const Case cases[] = {
      {R"({"Id": 3, "Name": "site", "StorageZoneId": 4242,
           "Hostnames": [{"Value": "www.example.com"}, {}]})"_json,
       "site.cdn.test"},
      {R"({"Id": 3, "StorageZoneId": 4242})"_json, "my-zone.cdn.test"},
  };
  for (const auto& c : cases) {
    bunny.set_pull_zones(nlohmann::json::array({c.pull_zone}));
    EXPECT_EQ(ensure().hostname, c.hostname);
  }
}

TEST_F(BunnyPullZone, StorageZoneListProblemsGiveNoPullZone) {
  struct Case {
    int status;
    std::string body;
    Lines lines;
  };
  const std::string not_found = "[WARNING] Storage Zone 'my-zone' not found via Account API";
  // A 401 has its own wording and a hint, while other refusals report just the status. Among the
  // 200 answers, the first entry named "my-zone" decides: its Id of 0 counts as not found, and the
  // later entry with Id 5 is not tried. Names must match as a whole, so "my-zone-2" does not
  // count.
  const Case cases[] = {
      {401, "",
       kLookup + Lines{"[WARNING] Account API Key is invalid - cannot auto-create Pull Zone",
                       "[INFO] Files were uploaded successfully. Create a Pull Zone manually in "
                       "Bunny.net dashboard."}},
      {403, "[]", kLookup + Lines{"[WARNING] Could not list storage zones (HTTP 403)"}},
      {500, "", kLookup + Lines{"[WARNING] Could not list storage zones (HTTP 500)"}},
      {200, R"([{"Name": "my-zone", "Id": 0}, {"Name": "my-zone", "Id": 5}])",
       kLookup + Lines{not_found}},
      {200, R"([{"Name": "my-zone"}])", kLookup + Lines{not_found}},
      {200, R"([{"Name": "my-zone-2", "Id": 5}, {"Id": 6}])", kLookup + Lines{not_found}},
  };
  for (const auto& c : cases) {
    log = {};
    bunny.answer("GET", "/storagezone", {c.status, c.body});
    const PullZoneInfo info = ensure();
    EXPECT_FALSE(info.hostname) << c.body;
    EXPECT_FALSE(info.id);
    EXPECT_EQ(log.lines(), c.lines) << c.status << " " << c.body;
  }
}

TEST_F(BunnyPullZone, BrokenAnswersAndNoAnswerAreWarnings) {
  struct Case {
    std::string zones_body;
    std::string prefix;
  };
  // A body that is not JSON, an object in place of the list, and a name that is a number all end
  // in the same warning. Only its start is compared, since the rest is the text of the error.
  const Case cases[] = {
      {"<html>", "[WARNING] Pull Zone error: "},
      {R"({"Name": "my-zone"})", "[WARNING] Pull Zone error: "},
      {R"([{"Name": 7, "Id": 1}])", "[WARNING] Pull Zone error: "},
  };
  for (const auto& c : cases) {
    log = {};
    bunny.answer("GET", "/storagezone", {200, c.zones_body});
    EXPECT_FALSE(ensure().hostname);
    ASSERT_EQ(log.lines().size(), 2u) << log.joined();
    EXPECT_TRUE(log.lines()[1].starts_with(c.prefix)) << log.lines()[1];
  }

  log = {};
  // The next ensure builds its publisher from the changed settings and so connects to a port where
  // nothing listens.
  settings.account_api_base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  EXPECT_FALSE(ensure().id);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[1].starts_with("[WARNING] Pull Zone error: ")) << log.lines()[1];
}

TEST_F(BunnyPullZone, SlowAnswerIsATimeout) {
  // Room for the storage zone lookup before it, also in a slowed-down sanitizer build.
  settings.bunny_account_timeout = std::chrono::milliseconds(1000);
  // The answer takes 3000 ms against a limit of 1000 ms. The expected log ends in the timeout with
  // no creation line: unlike a refused list, a list that never came does not lead to a new pull
  // zone.
  bunny.answer("GET", "/pullzone", {200, "[]", std::chrono::milliseconds(3000)});
  EXPECT_FALSE(ensure().hostname);
  EXPECT_EQ(log.lines(), kFound + Lines{"[WARNING] Timeout while managing Pull Zone"});
}

// A 401 for the pull zone list is handled like a list without a match, so the run goes on to the
// POST, the third request.
TEST_F(BunnyPullZone, RefusedPullZoneListLeadsToCreation) {
  bunny.answer("GET", "/pullzone", {401, R"({"Message": "no"})"});
  const PullZoneInfo info = ensure();
  EXPECT_EQ(info.hostname, "my-zone.cdn.test");
  EXPECT_EQ(info.id, nlohmann::json(700));
  EXPECT_EQ(log.lines(),
            kCreating + Lines{"[SUCCESS] Pull Zone created! URL: https://my-zone.cdn.test"});
  const auto requests = bunny.account().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /pullzone");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  // Compared as text, so the order of the keys and the missing spaces are part of what is
  // expected.
  EXPECT_EQ(bunny.account_body("POST", "/pullzone"),
            R"({"Name":"my-zone","StorageZoneId":4242,"OriginUrl":"","Type":0,)"
            R"("EnableGeoZoneUS":true,"EnableGeoZoneEU":true,"EnableGeoZoneASIA":true,)"
            R"("EnableGeoZoneSA":true,"EnableGeoZoneAF":true})");
}

TEST_F(BunnyPullZone, CreationAnswers) {
  // 250 characters, of which the warning keeps the first 200: all 150 of "a" and 50 of "b".
  const std::string long_text = std::string(150, 'a') + std::string(100, 'b');
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> hostname;
    Lines tail;
  };
  // On a 400 the warning quotes the Message field, or the start of the raw body when there is
  // none. A 401 gives just the status, without the hint to create one by hand. A 201 whose answer
  // has no name falls back to the storage zone's name.
  const Case cases[] = {
      {200,
       R"({"Id": 5, "Name": "x", "Hostnames": [{"Value": "x.cdn.test"}]})",
       "x.cdn.test",
       {"[SUCCESS] Pull Zone created! URL: https://x.cdn.test"}},
      {201,
       R"({"Id": 6})",
       "my-zone.cdn.test",
       {"[SUCCESS] Pull Zone created! URL: https://my-zone.cdn.test"}},
      {400,
       R"({"Message": "The name is already taken"})",
       std::nullopt,
       {"[WARNING] Could not create Pull Zone: The name is already taken",
        "[INFO] Please create a Pull Zone manually in Bunny.net dashboard"}},
      {400,
       long_text,
       std::nullopt,
       {"[WARNING] Could not create Pull Zone: " + long_text.substr(0, 200),
        "[INFO] Please create a Pull Zone manually in Bunny.net dashboard"}},
      {400,
       R"({"ErrorKey": "x"})",
       std::nullopt,
       {R"([WARNING] Could not create Pull Zone: {"ErrorKey": "x"})",
        "[INFO] Please create a Pull Zone manually in Bunny.net dashboard"}},
      {401, "", std::nullopt, {"[WARNING] Pull Zone creation failed (HTTP 401)"}},
  };
  for (const auto& c : cases) {
    log = {};
    bunny.answer("POST", "/pullzone", {c.status, c.body});
    EXPECT_EQ(ensure().hostname, c.hostname) << c.body;
    // Every case expects the creation line again, so a canned answer must leave no pull zone
    // behind for the next case to find.
    EXPECT_EQ(log.lines(), kCreating + c.tail);
  }
}

TEST_F(BunnyPullZone, PurgeAnswers) {
  struct Case {
    // JSON because an ID may be a number or a string. A string is encoded as one path segment:
    // "a/b c" becomes "a%2Fb%20c", so its slash does not split the path.
    nlohmann::json id;
    std::string path;
    int status;
    std::string line;
  };
  const std::string stale = " - site may show old content for a few minutes";
  const std::string purged = "[SUCCESS] CDN cache purged - updated site will be served immediately";
  const Case cases[] = {
      {700, "/pullzone/700/purgeCache", 204, purged},
      {701, "/pullzone/701/purgeCache", 200, purged},
      {702, "/pullzone/702/purgeCache", 404, "[WARNING] Cache purge returned HTTP 404" + stale},
      {"a/b c", "/pullzone/a%2Fb%20c/purgeCache", 204, purged},
  };
  for (const auto& c : cases) {
    log = {};
    bunny.account().clear_requests();
    bunny.answer("POST", c.path, {c.status, ""});
    purge(c.id);
    EXPECT_EQ(log.lines(), (Lines{"[INFO] Purging CDN cache...", c.line}));
    const auto requests = bunny.account().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].header("AccessKey"), FakeBunny::kAccountKey);
    // The POST has no body but still states its length, once and as 0. The JSON headers that the
    // lookups send are absent.
    EXPECT_EQ(requests[0].headers.count("Content-Length"), 1u);
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
    EXPECT_NE(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(bunny.account_body("POST", c.path), "");
  }
}

TEST_F(BunnyPullZone, PurgeWithoutIdDoesNothingAndFailuresAreWarnings) {
  // Four forms of "no ID": an empty optional, 0, an empty string, and an optional that holds JSON
  // null. None of them may reach the server or write even the opening "Purging" line.
  for (const auto& id : {std::optional<nlohmann::json>(), std::optional(nlohmann::json(0)),
                         std::optional(nlohmann::json("")), std::optional(nlohmann::json())}) {
    purge(id);
  }
  EXPECT_TRUE(log.empty()) << log.joined();
  EXPECT_EQ(bunny.account().request_count(), 0u);

  settings.account_api_base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  purge(nlohmann::json(700));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[1].starts_with("[WARNING] Cache purge failed: ")) << log.lines()[1];
  EXPECT_TRUE(log.lines()[1].ends_with(" - site may show old content for a few minutes"));
}

}  // namespace
}  // namespace korimbel
