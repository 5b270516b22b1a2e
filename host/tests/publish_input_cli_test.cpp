// What `korimbel-site publish` reads and says before it publishes: a token file without end,
// and what a publish of the whole site leaves out.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_bunny.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeBunny;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// Runs the command against the fake Bunny.net and checks what it says about its input: a token
// longer than 64 KiB is refused with status 2 before any storage request, and a linked folder is
// either left out with a warning or followed. The helper fills in the fake's addresses and leaves
// the credentials to the caller, which names a token file in the extra options or sends them on
// standard input.
std::vector<std::string> bunny_command(const FakeBunny& bunny, const TempDir& site,
                                       std::vector<std::string> extra) {
  const auto settings = bunny.settings();
  std::vector<std::string> argv{KORIMBEL_SITE_BINARY, "publish",
                                "bunnynet",           site.path().string(),
                                "--storage-api",      settings.storage_api_base_url,
                                "--account-api",      settings.account_api_base_url};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(PublishInput, ATokenFileWithoutEndIsCutAt64KiB) {
  FakeBunny bunny;
  TempDir site;
  site.write("index.html", "home");
  // /dev/zero never ends, so a reader waiting for the end of the file would hang here.
  const auto run = run_process(bunny_command(bunny, site, {"--token-file", "/dev/zero"}));
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_NE(run.err.find("the token file /dev/zero is larger than 64 KiB"), std::string::npos)
      << run.err;
  // The same on standard input.
  const auto piped = run_process(bunny_command(bunny, site, {}), std::string(70'000, 'k'));
  // 64 KiB is 65,536 bytes, so the 70,000 sent are 4,464 too many.
  EXPECT_EQ(piped.exit_status, 2);
  EXPECT_NE(piped.err.find("the token on standard input is larger than 64 KiB"), std::string::npos)
      << piped.err;
  // One count covers both runs, since nothing resets it between them.
  EXPECT_EQ(bunny.storage().request_count(), 0u);
}

TEST(PublishInput, AWholeSitePublishNamesTheLinkedFoldersItLeavesOut) {
  FakeBunny bunny;
  TempDir site;
  TempDir shared;
  site.write("index.html", "home");
  shared.write("p0.jpg", "p0");
  std::filesystem::create_directory_symlink(shared.path(), site.path() / "img");
  const auto clean = run_process(bunny_command(bunny, site, {"--full"}), FakeBunny::credentials());
  // Leaving a folder out is a warning, not a failure, so the status stays 0.
  EXPECT_EQ(clean.exit_status, 0) << clean.err << clean.out;
  EXPECT_NE(clean.err.find("korimbel-site publish: warning: linked folder img/ is not entered; "
                           "this publish leaves it out\n"),
            std::string::npos)
      << clean.err;
  // The sync, the default, follows it and says nothing of the kind.
  const auto sync = run_process(bunny_command(bunny, site, {}), FakeBunny::credentials());
  EXPECT_EQ(sync.exit_status, 0) << sync.err << sync.out;
  EXPECT_EQ(sync.err.find("leaves it out"), std::string::npos);
  // The file is stored under the path of the link, not under that of the folder it points to.
  EXPECT_EQ(bunny.files().count("img/p0.jpg"), 1u);
}

}  // namespace
