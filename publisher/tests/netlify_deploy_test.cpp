// The Netlify publish against a fake Netlify API on 127.0.0.1, through the real HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "fake_server.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeServer;
using testing::has_line;
using testing::lines_of;
using testing::TempDir;

// One scripted reply of the fake service. The defaults give an immediate 200 with an empty body,
// so a case names just what differs, as {422, "{}"} does.
struct Answer {
  int status = 200;
  std::string body;
  // Slept through in the handler before anything is sent. The time-out cases use 2500 ms, well
  // past the client's limit of 1000 ms, so the client gives up first.
  std::chrono::milliseconds delay{0};
};

// What one fake route answers. A handler copies it before it sleeps or replies: a request that
// timed out may still be in its handler while the test sets the next case.
class AnswerSlot {
 public:
  explicit AnswerSlot(Answer answer) : answer_(std::move(answer)) {}
  // Taking a plain Answer lets a test write `deploy = c.answer` between runs. The lock keeps a
  // handler that is copying at that moment from seeing a new status with an old body.
  AnswerSlot& operator=(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    return *this;
  }
  // Returns a copy, made while the lock is still held. The caller can then sleep on its own copy
  // without holding up the test's next assignment.
  operator Answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  // Mutable because handlers read through a const reference. It also makes the slot impossible to
  // copy, so slots are handed around by reference or pointer.
  mutable std::mutex mutex_;
  Answer answer_;
};

// Gives each test its own site directory, settings and fake service whose answers describe a
// publish that succeeds. A test then replaces the one answer it is about, calls publish(), and
// compares the result, the log and the requests that arrived.
class NetlifyFlow : public ::testing::Test {
 protected:
  // Writes three files to disk and registers the routes before the server starts. The base address
  // is read from the fake after the start, and the settings built here stay open to change by a
  // test until it calls publish().
  void SetUp() override {
    site.write("index.html", "<h1>Gallery</h1>");
    site.write("img/photo.jpg", std::string(5000, 'x'));
    site.write("projekt.json", "{}");
    // The handlers capture this lambda by copy because it is a local that is gone once SetUp
    // returns, while they run later. The slots are fixture members, reached through `this`, so a
    // handler sees the answer set at the time of the request.
    auto reply = [](const AnswerSlot& slot, httplib::Response& res) {
      const Answer a = slot;
      if (a.delay.count()) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    // Any id, even one that decodes to a path, so that the requests after it are seen too.
    fake.Get(R"(/api/v1/sites/.+)",
             [&, reply](const httplib::Request&, httplib::Response& res) { reply(site_read, res); });
    // Unlike the reading route, this pattern and the one for deploys accept an id of a single path
    // segment, as `[^/]+` stops at a slash.
    fake.Patch(R"(/api/v1/sites/([^/]+))",
               [&, reply](const httplib::Request&, httplib::Response& res) { reply(rename, res); });
    fake.Post("/api/v1/sites",
              [&, reply](const httplib::Request&, httplib::Response& res) { reply(create, res); });
    fake.Post(R"(/api/v1/sites/([^/]+)/deploys)",
              [&, reply](const httplib::Request&, httplib::Response& res) { reply(deploy, res); });
    fake.start();
    settings.netlify_api_base_url = fake.base_url();
    // Both limits must stay clearly below the 2500 ms delay of the time-out cases, and the
    // expected text "timed out after 1 s" follows from this value. Raising them means raising the
    // delays too.
    settings.netlify_request_timeout = std::chrono::milliseconds(1000);
    settings.netlify_upload_timeout = std::chrono::milliseconds(1000);
    settings.network.proxy = NetworkSettings::Proxy::none;  // whatever the developer's shell says
  }

  // Builds a new publisher on each call, so changes a test made to `settings` or `options` since
  // the last call take effect. Without arguments it creates a new site; tests that want an update
  // pass a site id. The fixed token is what the log tests search for.
  DeployResult publish(MaybeText site_name = std::nullopt, bool force_new = false,
                       MaybeText site_id = std::nullopt) {
    return SitePublisher(site.path().string(), nlohmann::json::object(), settings)
        .deploy("netlify", "tok-123", site_name, force_new, site_id, options);
  }

  // The requests so far as "METHOD path", in the order the fake recorded them. Paths keep their
  // percent-encoding, which the site id test depends on. Loops that compare the whole list clear
  // the recorded requests before each row.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  TempDir site;
  PublisherSettings settings;
  DeployOptions options;
  // By default the site has a live deploy that is not locked, so an update finds no lock and has
  // nothing to warn about.
  AnswerSlot site_read{{200, R"({"published_deploy":{"id":"live-0","locked":false}})"}};
  AnswerSlot rename{{200, "{}"}};
  // The id returned here must turn up in the path of the upload that follows,
  // "/api/v1/sites/new-id/deploys", which proves that the second call uses the first one's answer.
  AnswerSlot create{{201, R"({"id":"new-id","name":"happy-cat"})"}};
  AnswerSlot deploy{
      {200, R"({"id":"d-1","url":"https://happy-cat.netlify.app","name":"happy-cat"})"}};
  // Declared after the answers, so that it stops, and its handlers end, before they go.
  FakeServer fake;
};

// A non-empty site id selects an update, even with force_new set: the first row passes true and
// still expects no creation. An update reads the site first and adds a PATCH when a name is given.
// Without an id the site is created, then uploaded to.
TEST_F(NetlifyFlow, TargetChoiceDecidesWhichCallsAreMade) {
  struct Case {
    MaybeText site_id;
    MaybeText name;
    bool force_new;
    std::vector<std::string> calls;
    // Empty for the update rows, which send no creation request; the body check is skipped for
    // them.
    std::string create_body;
    std::string action;
  };
  // The row with two empty strings expects the same calls and the same "{}" body as the row with
  // neither value, so an empty id or name counts as not given.
  const Case cases[] = {
      {"abc",
       std::nullopt,
       true,
       {"GET /api/v1/sites/abc", "POST /api/v1/sites/abc/deploys"},
       "",
       "UPDATE"},
      {"abc",
       "new-name",
       false,
       {"GET /api/v1/sites/abc", "PATCH /api/v1/sites/abc", "POST /api/v1/sites/abc/deploys"},
       "",
       "UPDATE"},
      {std::nullopt,
       "My Site",
       false,
       {"POST /api/v1/sites", "POST /api/v1/sites/new-id/deploys"},
       R"({"name":"My Site"})",
       "CREATE"},
      {"", "", true, {"POST /api/v1/sites", "POST /api/v1/sites/new-id/deploys"}, "{}", "CREATE"},
      {std::nullopt,
       std::nullopt,
       false,
       {"POST /api/v1/sites", "POST /api/v1/sites/new-id/deploys"},
       "{}",
       "CREATE"},
  };
  for (const auto& c : cases) {
    // The fake collects requests across runs; without this the second row would also see the first
    // row's calls.
    fake.clear_requests();
    const DeployResult result = publish(c.name, c.force_new, c.site_id);
    SCOPED_TRACE(result.log);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Successfully deployed to Netlify (" + c.action + ")");
    EXPECT_EQ(calls(), c.calls);
    if (!c.create_body.empty()) {
      EXPECT_EQ(fake.requests()[0].body, c.create_body);
    }
    // Holds for every row, updates included: this line must not appear in the log.
    EXPECT_FALSE(has_line(result, "[INFO] Updating existing site deployment..."));
  }
}

TEST_F(NetlifyFlow, NamedNewSiteLogsEveryStepAndSendsTheArchive) {
  const DeployResult result = publish("happy-cat");
  const std::string base = fake.base_url();
  // The log is compared as a whole, so an added, missing or reordered line fails the test. The
  // size line is filled in from the log itself, which makes its position match here and leaves its
  // text to the check after this one.
  EXPECT_EQ(lines_of(result.log),
            (std::vector<std::string>{
                "[INFO] Creating deployment package...",
                lines_of(result.log)[1],  // size checked below
                "[INFO] Deploying to site: happy-cat",
                "[INFO] This will create/update: https://happy-cat.netlify.app",
                "[INFO] POST " + base + "/api/v1/sites (with custom name)",
                "[SUCCESS] Site created! ID: new-id",
                "[SUCCESS] Site subdomain: happy-cat.netlify.app",
                "[INFO] Uploading files to site...",
                "[INFO] POST " + base + "/api/v1/sites/new-id/deploys",
                "[SUCCESS] Deploy created! Deploy ID: d-1",
                "[SUCCESS] Live URL: https://happy-cat.netlify.app",
                "[INFO] Deployment completed successfully!",
            }));
  // With two decimals, a package below 0.005 MB prints as 0.00.
  EXPECT_EQ(lines_of(result.log)[1], "[SUCCESS] Package created (0.00 MB)");
  // Compared as text from an ordered object, so the order of the keys is part of what is tested,
  // not just their values.
  EXPECT_EQ(result.to_json().dump(),
            nlohmann::ordered_json({{"success", true},
                                    {"message", "Successfully deployed to Netlify (CREATE)"},
                                    {"url", "https://happy-cat.netlify.app"},
                                    {"site_id", "new-id"},
                                    {"site_name", "happy-cat"},
                                    {"log", result.log}})
                .dump());

  const auto requests = fake.requests();
  // Creation and upload, nothing else: a site just made has no live deploy whose lock would have
  // to be read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/zip");
  // Builds the package a second time from the same directory and expects the same bytes. This
  // requires the archive to depend on the files alone; a build time stored in it, for example,
  // could make the two differ.
  const auto archive = SitePublisher(site.path().string(), nullptr)._create_export_zip();
  EXPECT_EQ(requests[1].body, std::string(archive.bytes().begin(), archive.bytes().end()));
  // The token goes out in the headers of both requests, checked above, and must not be in the log.
  EXPECT_EQ(result.log.find("tok-123"), std::string::npos);
}

// Changing the name of an existing site is a side step: whatever the PATCH answers, even nothing
// in time, the run warns at most, goes on to the upload and reports success as an update.
TEST_F(NetlifyFlow, RenameOutcomesOnlyWarnAndTheUploadStillRuns) {
  struct Case {
    Answer answer;
    std::vector<std::string> lines;
  };
  // The 422 rows show where the reason comes from: "message" if there is one, else the field and
  // its text from "errors", giving "subdomain must be unique", else "Validation error". A body
  // that is not JSON is reported by the position of its first bad byte, here the "<" at byte 1.
  const Case cases[] = {
      {{200, "{}"}, {"[SUCCESS] Site subdomain updated to: shop.netlify.app"}},
      {{422, R"({"message":"Name already in use"})"},
       {"[WARNING] Could not update subdomain: Name already in use",
        "[INFO] The name 'shop' may already be taken. Continuing with file upload..."}},
      {{422, "{}"}, {"[WARNING] Could not update subdomain: Validation error"}},
      {{422, R"({"errors":{"subdomain":["must be unique"]}})"},
       {"[WARNING] Could not update subdomain: subdomain must be unique"}},
      {{500, "oops"},
       {"[WARNING] Could not update subdomain (HTTP 500). Continuing with file upload..."}},
      {{422, "<html>"},
       {"[WARNING] Failed to update subdomain: Response is not valid JSON (error at byte 1). "
        "Continuing with file upload..."}},
      {{200, "{}", std::chrono::milliseconds(2500)},
       {"[WARNING] Failed to update subdomain: Request timed out after 1 s. Continuing with "
        "file upload..."}},
  };
  for (const auto& c : cases) {
    rename = c.answer;
    const DeployResult result = publish("shop", false, "site-7");
    SCOPED_TRACE(result.log);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(has_line(result, "[INFO] Updating site subdomain to: shop.netlify.app"));
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(result, line)) << line;
    EXPECT_EQ(result.message, "Successfully deployed to Netlify (UPDATE)");
  }
}

// Without a site there is nothing to upload to, so each failure here ends the run after the single
// creation request.
TEST_F(NetlifyFlow, CreationFailuresEndTheRunWithTheirMessage) {
  // Shared by the first three rows: different refusals by the service lead to this one message,
  // while the service's own words go to the log.
  const std::string taken =
      "Site name 'shop' already taken on Netlify. Choose a different name or update your "
      "existing site instead.";
  struct Case {
    Answer answer;
    std::string message;
    std::vector<std::string> lines;
  };
  // "Name ALREADY EXISTS" shows that the match ignores case, and "Too many sites" that a 422 alone
  // does not mean the name is taken. In the 403 row a body of 600 characters is logged as its
  // first 500.
  const Case cases[] = {
      {{422, R"({"message":"Subdomain is invalid"})"},
       taken,
       {"[ERROR] Subdomain is invalid", "[INFO] Site name 'shop' is already taken on Netlify",
        "[SUGGESTION] Try one of these options:",
        "  1. Use a different site name (e.g., shop-2, shop-backup)",
        "  2. Uncheck 'Deploy as new site' to update your existing site",
        "  3. Leave the site name empty for a random name"}},
      {{422, R"({"message":"Name ALREADY EXISTS"})"}, taken, {"[ERROR] Name ALREADY EXISTS"}},
      {{422, R"({"errors":{"subdomain":["must be unique"]}})"},
       taken,
       {"[ERROR] subdomain must be unique"}},
      {{422, R"({"message":"Too many sites"})"},
       "Netlify validation error: Too many sites",
       {"[ERROR] Too many sites"}},
      {{422, "{}"}, "Netlify validation error: Validation error", {"[ERROR] Validation error"}},
      {{401, "{}"},
       "Netlify authentication failed - invalid token",
       {"[ERROR] Authentication failed - invalid token"}},
      {{403, std::string(600, 'b')},
       "Failed to create site: 403",
       {"[ERROR] Failed to create site: 403", "[DEBUG] Response: " + std::string(500, 'b')}},
      {{201, "{}", std::chrono::milliseconds(2500)},
       "Timeout creating site on Netlify",
       {"[ERROR] Request timeout while creating site"}},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    create = c.answer;
    const DeployResult result = publish("shop");
    SCOPED_TRACE(result.log);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.url.has_value());
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(result, line)) << line;
    // When the name is taken, suggestions follow the error, so the last line a row lists need not
    // end the log. For the other failures it must.
    if (c.message != taken) {
      EXPECT_EQ(lines_of(result.log).back(), c.lines.back());
    }
    EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/v1/sites"});
  }
}

TEST_F(NetlifyFlow, RefusedConnectionIsAConnectionError) {
  // Replaces the fake's address with a local port nobody listens on, so the very first request,
  // the creation, is refused.
  settings.netlify_api_base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  const DeployResult result = publish();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to connect to Netlify API");
  // Tests the start of the last line only, since the text after it is the reason for the refusal,
  // which is not fixed here.
  EXPECT_EQ(lines_of(result.log).back().rfind("[ERROR] Connection error: ", 0), 0u);
}

// Uploads to an existing site and varies the answer to the deploy request alone; the site read
// before it keeps its good default answer.
TEST_F(NetlifyFlow, DeployAnswersDecideTheOutcome) {
  struct Case {
    Answer answer;
    bool success;
    std::string message;
    // The exact last lines of the log, in order, not just lines that must occur somewhere.
    std::vector<std::string> tail;
  };
  // Both 200 and 201 count as success elsewhere in these tests; here the 201 also lacks "url", so
  // the address comes from "ssl_url". The 500 row sends 700 characters and expects 500 of them in
  // the log.
  const Case cases[] = {
      {{201, R"({"id":"d-2","ssl_url":"https://s.example"})"},
       true,
       "Successfully deployed to Netlify (UPDATE)",
       {"[SUCCESS] Deploy created! Deploy ID: d-2", "[SUCCESS] Live URL: https://s.example",
        "[INFO] Deployment completed successfully!"}},
      {{401, "{}"},
       false,
       "Netlify authentication failed - invalid token",
       {"[ERROR] Authentication failed - invalid token", "[DEBUG] Status: 401"}},
      {{404, "{}"},
       false,
       "Site not found on Netlify (ID: abc)",
       {"[ERROR] Site not found on Netlify (ID: abc)",
        "[INFO] The provided site ID is invalid or the site was deleted."}},
      {{500, std::string(700, 'e')},
       false,
       "Netlify API error: 500",
       {"[ERROR] Netlify API error: 500", "[DEBUG] Response: " + std::string(500, 'e')}},
      {{200, "{}", std::chrono::milliseconds(2500)},
       false,
       "Netlify deployment timeout",
       {"[ERROR] Request timeout - deployment may still be in progress"}},
  };
  for (const auto& c : cases) {
    deploy = c.answer;
    const DeployResult result = publish(std::nullopt, false, "abc");
    SCOPED_TRACE(result.log);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    // The address and the site id are reported on success and left out on failure, so a caller
    // cannot take a failed run for a live one.
    EXPECT_EQ(result.url.has_value(), c.success);
    EXPECT_EQ(result.site_id.has_value(), c.success);
    auto lines = lines_of(result.log);
    // Must come before the next check, which steps back from the end of the log and would leave
    // the vector if the log were shorter than the tail.
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail);
  }
}

// The site's live deploy is read before the upload, to find a lock: a site the service does not
// know gets no package; a read that fails otherwise leaves the lock unknown, and the package goes.
TEST_F(NetlifyFlow, SiteThatCannotBeReadGetsNoUploadOnlyWhenUnknown) {
  struct Case {
    Answer answer;
    // Empty when the run is expected to go on despite the failed read; this decides which half of
    // the loop applies.
    std::string message;
    std::string last_line;
  };
  // Ends at the open bracket because the reason follows. The HTTP 500 row adds its reason, while
  // the time-out row matches on this beginning alone.
  const std::string unknown_lock =
      "[WARNING] Could not read whether the site's live deploy is "
      "locked (";
  const Case cases[] = {
      {{404, "{}"},
       "Site not found on Netlify (ID: abc)",
       "[INFO] The provided site ID is invalid or the site was deleted."},
      {{500, "down"}, "", unknown_lock + "HTTP 500); going on with the deploy"},
      {{200, "{}", std::chrono::milliseconds(2500)}, "", unknown_lock},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    site_read = c.answer;
    const DeployResult result = publish(std::nullopt, false, "abc");
    SCOPED_TRACE(result.log);
    const auto lines = lines_of(result.log);
    if (!c.message.empty()) {
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.message, c.message);
      EXPECT_EQ(lines.back(), c.last_line);
      EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/sites/abc"});
      continue;
    }
    EXPECT_TRUE(result.success);
    // Exactly one line may start this way: the failure is warned about, and not repeated. The call
    // list below likewise shows one read and then the upload, so neither failure leads to a second
    // read.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(c.last_line); }),
              1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/sites/abc",
                                                 "POST /api/v1/sites/abc/deploys"}));
  }
}

// The address is taken from "url", then "ssl_url", then "deploy_ssl_url"; the name from "name",
// then "site_name", then the caller's argument. An empty string counts as missing and passes the
// choice on.
TEST_F(NetlifyFlow, UrlAndNameFallBackInOrder) {
  struct Case {
    std::string body;
    MaybeText name_argument;
    MaybeText url;
    MaybeText site_name;
  };
  const Case cases[] = {
      {R"({"url":"","ssl_url":"https://ssl","deploy_ssl_url":"https://d"})", std::nullopt,
       "https://ssl", std::nullopt},
      {R"({"url":"","ssl_url":"","deploy_ssl_url":"https://d"})", std::nullopt, "https://d",
       std::nullopt},
      {R"({"id":"d"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":"","site_name":"from-site-name"})", "arg", std::nullopt, "from-site-name"},
      {R"({"name":"real"})", "arg", std::nullopt, "real"},
      {R"({})", "arg", std::nullopt, "arg"},
  };
  for (const auto& c : cases) {
    deploy = {200, c.body};
    const DeployResult result = publish(c.name_argument, false, "abc");
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(result.success);
    // There are two levels here. The outer optional says that the result carries the field; the
    // inner one is empty if no value was found. After a success the field is present even without
    // an address, whereas a failed run leaves it out altogether.
    EXPECT_EQ(result.url, std::optional<MaybeText>(c.url));
    EXPECT_EQ(result.site_name, std::optional<MaybeText>(c.site_name));
    EXPECT_EQ(result.site_id, std::optional<MaybeText>("abc"));
  }
  deploy = {200, R"({})"};
  EXPECT_TRUE(has_line(publish(std::nullopt, false, "abc"), "[SUCCESS] Live URL: (none)"));
}

// Creation and upload need a readable object to continue, so these answers fail the run, in
// contrast to the rename, where the same "<html>" body is merely a warning.
TEST_F(NetlifyFlow, AnswersThatAreNotJsonObjectsEndInTheCatchAll) {
  struct Case {
    // Points at the fixture's slot that the row replaces, so one loop can serve both the creation
    // and the upload.
    AnswerSlot* target;
    Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {&create, {201, "<html>"}, "Response is not valid JSON (error at byte 1)"},
      {&create, {201, "[1]"}, "Netlify answered with JSON that is not an object"},
      {&create,
       {201, R"({"name":"x"})"},
       "Netlify created a site but its answer carries no site ID"},
      {&deploy, {200, "<html>"}, "Response is not valid JSON (error at byte 1)"},
  };
  for (const auto& c : cases) {
    // Kept and put back after the run. Otherwise the broken creation answer of an earlier row
    // would end the last row before it reached the upload it is about.
    const Answer saved = *c.target;
    *c.target = c.answer;
    const DeployResult result = publish();
    *c.target = saved;
    // The log holds the error line alone: the steps logged before the failure are not in this
    // result, nor is a site id, even in the last row, where the site had been created.
    EXPECT_EQ(result.to_json().dump(),
              nlohmann::ordered_json({{"success", false},
                                      {"message", "Netlify deployment error: " + c.error},
                                      {"log", "[ERROR] " + c.error}})
                  .dump());
  }
}

// The package is prepared before the service is contacted, so a missing directory leaves nothing
// behind there: no site is created and no request is counted.
TEST_F(NetlifyFlow, MissingWorkingDirectoryStopsBeforeAnyRequest) {
  const auto result = SitePublisher("/no/such/dir", nullptr, settings).deploy_netlify("t");
  EXPECT_EQ(result.message,
            "Failed to create deployment package: Working directory not found: /no/such/dir");
  EXPECT_EQ(result.log,
            "[INFO] Creating deployment package...\n"
            "[ERROR] Failed to create package: Working directory not found: /no/such/dir");
  EXPECT_EQ(fake.request_count(), 0u);
}

// The id is encoded as one path segment: in "../x?y" the slash becomes %2F and the question mark
// %3F, so it can neither climb to another path nor start a query. The results are ignored, as what
// matters is where the requests went.
TEST_F(NetlifyFlow, SiteIdCannotRedirectTheRequest) {
  publish("n", false, "../x?y");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/sites/..%2Fx%3Fy",
                                               "PATCH /api/v1/sites/..%2Fx%3Fy",
                                               "POST /api/v1/sites/..%2Fx%3Fy/deploys"}));
  fake.clear_requests();
  // An id of just two dots holds no character that normally needs encoding, yet as a segment it
  // would mean the parent path. Its dots are therefore encoded as well, to %2E%2E.
  publish(std::nullopt, false, "..");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/sites/%2E%2E",
                                               "POST /api/v1/sites/%2E%2E/deploys"}));
}

// Answers are copied into the log for diagnosis, so the token can come back through the service's
// own words. It is replaced by "[hidden]" and the rest of the body stays readable.
TEST_F(NetlifyFlow, TokenEchoedByTheServiceStaysOutOfTheLog) {
  deploy = {500, R"({"error":"bad token tok-123"})"};
  const DeployResult result = publish("n", false, "abc");
  EXPECT_EQ(result.log.find("tok-123"), std::string::npos);
  EXPECT_TRUE(has_line(result, R"([DEBUG] Response: {"error":"bad token [hidden]"})"))
      << result.log;
}

TEST_F(NetlifyFlow, PackageGoesOutAsReadWithProgressToTheLastByte) {
  // Adds 3 MiB, so that the upload is more than a few small files.
  site.write("img/large.jpg", std::string(3 << 20, 'q'));
  std::vector<DeployProgress> seen;
  options.on_progress = [&](const DeployProgress& p) { seen.push_back(p); };
  const DeployResult result = publish(std::nullopt, false, "abc");
  ASSERT_TRUE(result.success) << result.log;
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);  // the site's live deploy is read first
  const auto& upload = requests[1];
  // The full size is announced before the body goes out, rather than sending it in chunks of
  // unstated length, so the size of the package has to be known in advance.
  EXPECT_EQ(upload.header("Content-Length"), std::to_string(upload.body.size()));
  EXPECT_FALSE(upload.has_header("Transfer-Encoding"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().bytes_sent, upload.body.size());
  EXPECT_EQ(seen.back().bytes_total, upload.body.size());
  // The directory now holds four files, the three from SetUp and the large one, but three are
  // counted: one of them is not part of the package.
  EXPECT_EQ(seen.back().files_done, 3u);
  EXPECT_EQ(seen.back().files_total, 3u);
  // Starts at 1 because each report is compared with the one before it. Equal counts are allowed;
  // going back is not.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i].bytes_sent, seen[i - 1].bytes_sent);
}

TEST_F(NetlifyFlow, FileThatGrowsWhileSentFailsTheRunNamingIt) {
  // Incompressible, so it is read while it goes out rather than ahead.
  std::string photo(3 << 20, '\0');
  // A fixed seed gives the same bytes on every run, so the test does not vary.
  std::mt19937 random(7);
  for (char& c : photo) c = static_cast<char>(random());
  const auto path = site.write("img/large.jpg", photo);
  bool grown = false;
  // Changes the file from within the upload, at the first progress report. The flag limits this to
  // one append of 8 bytes, and the temporary stream closes at the end of its statement, so the
  // longer file is on disk before sending continues.
  options.on_progress = [&](const DeployProgress&) {
    if (!grown) std::ofstream(path, std::ios::app) << "appended";
    grown = true;
  };
  // The fake would have answered with success, so the failure comes from the publisher's own check
  // that a file is still what it was when the package was laid out. The log is again reduced to
  // the error, which names the file by its path within the site.
  const DeployResult result = publish(std::nullopt, false, "abc");
  const std::string error = "File img/large.jpg changed while the package was being sent";
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Netlify deployment error: " + error);
  EXPECT_EQ(result.log, "[ERROR] " + error);
}

}  // namespace
}  // namespace korimbel
