// `korimbel-site publish` run as a child process against a fake Netlify API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeServer;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

class PublishCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>hi</p>");
    fake.Post("/api/v1/sites", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"id":"s-1","name":"fresh"})", "application/json");
    });
    fake.Post(
        R"(/api/v1/sites/([^/]+)/deploys)", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"id":"d-1","url":"https://fresh.netlify.app"})", "application/json");
        });
    fake.start();
  }

  std::vector<std::string> command(std::vector<std::string> extra) const {
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, "publish",       "netlify",
                                  site.path().string(), "--netlify-api", fake.base_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  TempDir site;
  FakeServer fake;
};

TEST_F(PublishCommand, JsonOutputIsTheResultAloneAndTheTokenComesFromStandardInput) {
  const auto run = run_process(command({"--json", "--force-new"}), "secret-token\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto result = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["url"], "https://fresh.netlify.app");
  EXPECT_EQ(result["site_id"], "s-1");
  EXPECT_EQ(result["message"], "Successfully deployed to Netlify (CREATE)");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(run.out.find("secret-token"), std::string::npos);
}

TEST_F(PublishCommand, PeopleSeeTheLogAndTheUrlOnItsOwnLine) {
  TempDir secrets;
  const auto token_file = secrets.write("token", "file-token");
  const auto run = run_process(command({"--token-file", token_file.string()}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("[INFO] Creating deployment package...\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nhttps://fresh.netlify.app\n"), std::string::npos) << run.out;
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer file-token");
}

TEST_F(PublishCommand, ExitStatusTellsFailureFromMisuse) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const std::string bin = KORIMBEL_SITE_BINARY;
  const Case cases[] = {
      {{bin, "publish", "ftp", site.path().string(), "--json"}, 1},
      {{bin, "publish", "netlify", "/no/such/dir", "--netlify-api", fake.base_url()}, 1},
      {{bin}, 2},
      {{bin, "publish", "netlify"}, 2},
      {{bin, "publish", "netlify", site.path().string(), "--bogus"}, 2},
      {{bin, "publish", "netlify", site.path().string(), "--site-name"}, 2},
      {{bin, "publish", "netlify", site.path().string(), "--token-file", "/no/such/file"}, 2},
      {{bin, "frobnicate"}, 2},
  };
  for (const auto& c : cases) {
    const auto run = run_process(c.argv, "tok");
    EXPECT_EQ(run.exit_status, c.status) << c.argv.back() << "\n" << run.out << run.err;
    if (c.status == 2) EXPECT_FALSE(run.err.empty());
  }
  const auto unknown = run_process(cases[0].argv, "tok");
  EXPECT_EQ(nlohmann::json::parse(unknown.out)["message"], "Unknown provider: ftp");
}

}  // namespace
