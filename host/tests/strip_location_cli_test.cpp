// `korimbel-site publish --strip-location`: an image whose metadata cannot be read is named by
// the check and never sent, and a run stopped by a signal leaves no stripped copy behind. The
// real command against the fake Bunny.net.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_bunny.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "test_images.h"

// Runs the publish command as a child process against a FakeBunny and judges it by exit status,
// output, files received and what is left in its temporary folder. Both tests build their
// arguments with command() and their photos from kLocated. The first damages one image beforehand
// and expects a refusal; the second hands the child a TMPDIR of its own through with_tmpdir(),
// waits until uploading has begun and then signals it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using korimbel::testing::FakeBunny;
using korimbel::testing::ImageFormat;
using korimbel::testing::run_process;
using korimbel::testing::RunningChild;
using korimbel::testing::TempDir;
using Argv = std::vector<std::string>;

// Exif writes an angle as three fractions for degrees, minutes and seconds: 52/1 30/1 0/1 is 52 +
// 30/60 = 52.5 degrees, and 13/1 24/1 0/1 is 13.4.
const std::map<std::string, std::string> kLocated = {
    {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"}, {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 0/1"}};

Argv command(const FakeBunny& bunny, const fs::path& site, const fs::path& credentials) {
  const auto settings = bunny.settings();
  return {KORIMBEL_SITE_BINARY, "publish",
          "bunnynet",           site.string(),
          "--strip-location",   "--full",
          "--token-file",       credentials.string(),
          "--storage-api",      settings.storage_api_base_url,
          "--account-api",      settings.account_api_base_url,
          "--cdn-suffix",       FakeBunny::kCdnSuffix};
}

// This test's environment with TMPDIR set to `folder`.
std::vector<std::string> with_tmpdir(const fs::path& folder) {
  std::vector<std::string> out;
  // environ ends with a null pointer. An inherited TMPDIR is dropped first, because with two
  // entries of that name the one a program sees would depend on how it searches.
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with("TMPDIR=")) out.emplace_back(*entry);
  out.push_back("TMPDIR=" + folder.string());
  return out;
}

TEST(StripLocationCommand, AnImageWhoseMetadataCannotBeReadIsNamedAndNothingIsSent) {
  TempDir site;
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  korimbel::testing::write_image(site.path() / "photos/home.jpg", ImageFormat::jpeg, kLocated);
  korimbel::testing::write_image(site.path() / "photos/cut.png", ImageFormat::png, kLocated);
  const fs::path cut = site.path() / "photos/cut.png";
  // A PNG ends with a 12-byte IEND chunk, so losing 20 bytes also cuts into the chunk before it.
  fs::resize_file(cut, fs::file_size(cut) - 20);  // an interrupted copy
  site.write("index.html", "<img src=photos/home.jpg><img src=photos/cut.png>");
  FakeBunny bunny;

  const auto run = run_process(command(bunny, site.path(), credentials));
  EXPECT_NE(run.exit_status, 0) << run.out;
  EXPECT_NE(run.out.find("[WARNING] 1 image with metadata unreadable:\n"
                         "[WARNING]   photos/cut.png (damaged or cut off)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Cannot remove the location from photos/cut.png: metadata unreadable "
                         "(damaged or cut off); nothing was sent"),
            std::string::npos)
      << run.out;
  // The intact photo and the page stay behind too: one unreadable image stops the whole run before
  // its first upload.
  EXPECT_TRUE(bunny.files().empty());
}

// Stopped while files go up, the run still ends its own way and removes its copies.
TEST(StripLocationCommand, AStoppedRunLeavesNoCopyBehind) {
  TempDir secrets;
  const auto credentials = secrets.write("bunny.json", FakeBunny::credentials());
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir site;
    TempDir tmpdir;
    for (int i = 0; i < 3; ++i)
      korimbel::testing::write_image(site.path() / ("p" + std::to_string(i) + ".jpg"),
                                     ImageFormat::jpeg, kLocated);
    // With each upload held for 100 ms, these pages keep the run busy long enough for the signal
    // to arrive in the middle of it.
    for (int i = 0; i < 40; ++i) site.write("page" + std::to_string(i) + ".html", "<p>");
    FakeBunny bunny;
    bunny.set_upload_hold(std::chrono::milliseconds(100));

    RunningChild child(command(bunny, site.path(), credentials), with_tmpdir(tmpdir.path()));
    std::string seen;
    for (std::string line; !(line = child.read_line()).empty();) {
      seen += line + "\n";
      if (line.find("[INFO] Uploading") != std::string::npos) break;
    }
    // Without this check the last one would also pass for a run that never put a copy in this
    // folder.
    ASSERT_FALSE(fs::is_empty(tmpdir.path())) << seen;  // the copies being sent
    child.signal(sig);
    // Both signals must give 130, which is 128 + 2 for SIGINT; SIGTERM does not get its own 143.
    EXPECT_EQ(child.wait_exit(), 130) << seen;
    EXPECT_TRUE(fs::is_empty(tmpdir.path()));
  }
}

}  // namespace
