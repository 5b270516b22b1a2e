// `korimbel-site publish` keeps each folder's digests in its state folder: a private store that
// a damaged copy cannot mislead, and that --rehash writes afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_netlify.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korimbel::testing::FakeNetlify;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// Publishes one folder three times to a fake Netlify and looks at the digest store the command
// leaves in its state folder. The first run creates the store, whose modes and content are
// checked. The file is then cut short, and the second run must warn once and still publish; the
// third, with --rehash, must not warn. The runs share one state folder and one fake, so their
// order matters.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search goes on one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PublishDigestStore, KeptPrivatelyInTheStateFolderRebuiltWhenDamagedAndOnRehash) {
  FakeNetlify fake;
  TempDir site;
  TempDir state;
  site.write("index.html", "<h1>Home</h1>");
  site.write("img/a.jpg", std::string(2000, 'a'));
  const auto publish = [&](std::vector<std::string> extra) {
    // Setting XDG_STATE_HOME for the child keeps the store out of the user's own state folder.
    std::vector<std::string> argv = {"env",
                                     "XDG_STATE_HOME=" + state.path().string(),
                                     KORIMBEL_SITE_BINARY,
                                     "publish",
                                     "netlify",
                                     site.path().string(),
                                     "--site-id",
                                     "site-1",
                                     "--netlify-api",
                                     fake.base_url(),
                                     "--proxy",
                                     "none"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, "tok\n");
  };
  const auto first = publish({});
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  const fs::path folder = state.path() / "korimbel" / "digests";
  std::vector<fs::path> stores;
  for (const auto& entry : fs::directory_iterator(folder)) stores.push_back(entry.path());
  // One published folder makes one store; the check also guards the uses of stores[0] below.
  ASSERT_EQ(stores.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(stores[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(stores[0], std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.find("tok"), std::string::npos);

  fs::resize_file(stores[0], fs::file_size(stores[0]) - 3);
  site.write("index.html", "<h1>New</h1>");
  const auto damaged = publish({});
  ASSERT_EQ(damaged.exit_status, 0) << damaged.out << damaged.err;
  EXPECT_EQ(count_of(damaged.out, "[WARNING] The digest store "), 1u) << damaged.out;
  // A SHA-1 digest in hexadecimal has 40 digits, so the changed page was deployed with a digest of
  // full length despite the damage.
  EXPECT_EQ(fake.live_files().at("/index.html").size(), 40u);

  const auto rehashed = publish({"--rehash"});
  ASSERT_EQ(rehashed.exit_status, 0) << rehashed.out << rehashed.err;
  EXPECT_EQ(count_of(rehashed.out, "[WARNING]"), 0u) << rehashed.out;
}

}  // namespace
