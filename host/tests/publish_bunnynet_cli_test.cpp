// `korimbel-site publish bunnynet` run as a child process against the fake Bunny.net.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_bunny.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeBunny;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// Runs the command on a small site folder and compares its exit status, its output and the files
// the fake storage ends up holding. Each test gets a fresh site, secrets folder and fake service,
// and command() ties them together by passing the fake's two base addresses as options.
// Credentials reach the child in a file from the secrets folder or on standard input. The last
// test publishes twice to the same fake, so its second run depends on what the first one left
// there.
class PublishBunnynet : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<h1>Portfolio</h1>");
    // Bytes of 0xD8 in a row are not valid UTF-8, so comparing the stored copy also shows that
    // binary content arrives unaltered.
    site.write("img/cover.jpg", std::string(3000, '\xd8'));
    // The tests expect two files in the storage, not three: this one has to stay behind.
    site.write("projekt.json", "{}");
  }

  std::vector<std::string> command(std::vector<std::string> extra) const {
    const auto settings = bunny.settings();
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, "publish",
                                  "bunnynet",           site.path().string(),
                                  "--storage-api",      settings.storage_api_base_url,
                                  "--account-api",      settings.account_api_base_url,
                                  "--cdn-suffix",       FakeBunny::kCdnSuffix};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  TempDir site;
  // Kept apart from the site folder, so that a token file written here is not among the files to
  // publish.
  TempDir secrets;
  FakeBunny bunny;
};

TEST_F(PublishBunnynet, PublishesFromATokenFileAndPrintsTheResultAsJson) {
  const auto token_file = secrets.write("bunny.json", FakeBunny::credentials());
  // The desktop application's clean deploy; the command asks for the files that did not arrive.
  const auto run = run_process(command({"--full", "--token-file", token_file.string(), "--json"}));
  ASSERT_EQ(run.exit_status, 0) << run.err << run.out;
  // ordered_json keeps the keys as they were printed; plain json would sort them, and the order is
  // part of the check.
  const auto result = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "url", "log", "failed_files"}));
  EXPECT_TRUE(result["failed_files"].empty());
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"], "Successfully deployed to Bunny.net (2 files)");
  EXPECT_EQ(result["url"], "https://my-zone.cdn.test");
  // Comparing the whole map also fails on a file too many, such as projekt.json.
  EXPECT_EQ(bunny.files(),
            (std::map<std::string, std::string>{{"index.html", "<h1>Portfolio</h1>"},
                                                {"img/cover.jpg", std::string(3000, '\xd8')}}));
  for (const std::string secret : {FakeBunny::kPassword, FakeBunny::kAccountKey}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(run.err.find(secret), std::string::npos);
  }
}

TEST_F(PublishBunnynet, RefusedPasswordFromStandardInputExitsWithOne) {
  // Without --token-file the credentials are read from standard input.
  const auto run = run_process(command({"--full", "--json"}),
                               R"({"storageZone": "my-zone", "apiKey": "wrong-password"})");
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["message"], "Failed to clean storage zone - check credentials");
  EXPECT_FALSE(result.contains("url"));
  EXPECT_TRUE(bunny.files().empty());
}

TEST_F(PublishBunnynet, NetlifyTokenInTheEnvironmentIsLeftAlone) {
  // env(1) sets the variable for the child alone.
  std::vector<std::string> argv{"env", "NETLIFY_AUTH_TOKEN=netlify-token"};
  for (const auto& arg : command({"--json"})) argv.push_back(arg);
  const auto run = run_process(argv, FakeBunny::credentials());
  ASSERT_EQ(run.exit_status, 0) << run.err << run.out;
  // Success shows that the credentials came from standard input although the variable was set.
  EXPECT_EQ(nlohmann::json::parse(run.out)["success"], true);
}

}  // namespace

namespace {

// Quotes `word` for the shell that `script` starts.
std::string quoted(const std::string& word) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens the string again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_F(PublishBunnynet, IncrementalSendsOnlyWhatChangedAndDrawsProgressOnATerminalOnly) {
  const auto token_file = secrets.write("bunny.json", FakeBunny::credentials());
  const auto first =
      run_process(command({"--incremental", "--token-file", token_file.string(), "--json"}));
  ASSERT_EQ(first.exit_status, 0) << first.err << first.out;
  EXPECT_EQ(first.out.find('\r'), std::string::npos);  // not a terminal: no live line
  EXPECT_EQ(bunny.files().size(), 2u);

  site.write("index.html", "<h1>Portfolio, new</h1>");
  // `script` gives the command a terminal as its standard output.
  std::string line;
  for (const auto& word : command({"--incremental", "--token-file", token_file.string()}))
    line += quoted(word) + " ";
  // With -e, `script` passes on the exit status of the command, which the check below needs; -c
  // takes the command as one shell line, hence the quoting.
  const auto second = run_process({"script", "-qec", line, "/dev/null"});
  ASSERT_EQ(second.exit_status, 0) << second.err << second.out;
  // The carriage return and the escape sequence go back to the start of the line and clear it, so
  // each update overwrites the last. The one changed file has 23 bytes, which rounds to 0.00 MB.
  EXPECT_NE(second.out.find("\r\033[KUploading 1/1 files, 0.00 of 0.00 MB (100%)"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("[INFO] 1 to upload (0.00 MB), 1 unchanged, 0 to remove"),
            std::string::npos);
  // This counts the files of the site, 2, and not the single one that was sent.
  EXPECT_NE(second.out.find("Published: Successfully deployed to Bunny.net (2 files)"),
            std::string::npos);
  EXPECT_EQ(bunny.files().at("index.html"), "<h1>Portfolio, new</h1>");
}

}  // namespace
