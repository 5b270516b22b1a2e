// `korimbel-site check` and the check before `publish`, run as child processes; the publish
// goes to a fake Netlify API, which must hear nothing when --strict stops it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "netlify_routes.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "test_images.h"

namespace {

using korimbel::testing::FakeServer;
using korimbel::testing::ImageFormat;
using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// A site with one photo that tells where it was taken and one page whose image is missing.
void write_leaky_site(const TempDir& site) {
  // Only photos/home.jpg is written below, so photos/gone.jpg becomes the one broken reference.
  // The site then holds 2 files.
  site.write("index.html", R"(<img src="photos/home.jpg"><img src="photos/gone.jpg">)");
  // Exif keeps a latitude as three fractions for degrees, minutes and seconds: 52/1 30/1 0/1 is
  // 52.5 degrees. The position and the serial number are flagged separately, so this one photo
  // gives two findings, and the missing image makes three.
  korimbel::testing::write_image(
      site.path() / "photos/home.jpg", ImageFormat::jpeg,
      {{"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"}, {"Exif.Photo.BodySerialNumber", "0412345"}});
}

TEST(CheckCommand, ExitStatusAndReportTellWhatWasFound) {
  const std::string bin = KORIMBEL_SITE_BINARY;
  TempDir leaky;
  write_leaky_site(leaky);
  const auto found = run_process({bin, "check", leaky.path().string()});
  EXPECT_EQ(found.exit_status, 1) << found.err;
  // The whole report is compared, so the order of the groups, the singular wording for a count of
  // 1 and the indented paths are all fixed by this test.
  EXPECT_EQ(found.out,
            "Checked 2 files (0.00 MB): 3 findings\n"
            "1 image with a GPS position in the metadata:\n  photos/home.jpg\n"
            "1 image with a camera or lens serial number:\n  photos/home.jpg\n"
            "1 reference to files the site does not have:\n  index.html -> photos/gone.jpg\n");

  const auto json = run_process({bin, "check", "--json", leaky.path().string()});
  EXPECT_EQ(json.exit_status, 1);
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["counts"]["gps_position"], 1);
  EXPECT_EQ(report["counts"]["broken_reference"], 1);
  // The findings keep the order of the text report: the two about the photo come first, so index 2
  // is the broken reference. Its detail is the missing target, not the page that names it.
  EXPECT_EQ(report["findings"][2]["detail"], "photos/gone.jpg");

  TempDir clean;
  // A link to another host is no reference to a file of the site, so it must not count as broken.
  // Here --json comes after the folder, where the run above had it before.
  clean.write("index.html", R"(<a href="https://example.com/">out</a>)");
  const auto none = run_process({bin, "check", clean.path().string(), "--json"});
  EXPECT_EQ(none.exit_status, 0) << none.out;
  EXPECT_TRUE(nlohmann::json::parse(none.out)["clean"].get<bool>());

  // A folder that does not exist and a missing argument both give 2, so a script can tell a check
  // that could not run from one that found something (1).
  EXPECT_EQ(run_process({bin, "check", (clean.path() / "nope").string()}).exit_status, 2);
  EXPECT_EQ(run_process({bin, "check"}).exit_status, 2);
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Pages that once crashed the check or ate memory without end, a pipe and a device named like
// photos, and names made to drive the terminal: the command reports each and finishes.
TEST(CheckCommand, HostileSitesAreReportedAndNothingReachesTheTerminalRaw) {
  const std::string bin = KORIMBEL_SITE_BINARY;
  TempDir site;
  // All 50,000 elements are open before the first one closes. The page is balanced, so its depth
  // alone has to get it reported.
  site.write("nested.html", repeated("<object>", 50'000) + repeated("</object>", 50'000));
  site.write("unclosed.html", "<body>" + repeated("<div>", 60'000));
  // Nothing ever writes to this pipe, so a plain open for reading would block and the command
  // would never finish. It has to be recognised by its type, since its name looks like a photo's.
  ASSERT_EQ(::mkfifo((site.path() / "photo.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", site.path() / "zero.jpg");
  // The name holds an escape sequence that sets a terminal's title, then U+009B in UTF-8 (c2 9b),
  // which with 2J clears the screen. The literal is split because a hex escape takes every hex
  // digit that follows: "\x9b2J" would read 9b2 as one number.
  site.write(
      "\x1b]0;owned\x07\xc2\x9b"
      "2J.txt",
      "x");
  // No file has this name, so the link is a broken reference whose target is 100,000 bytes long.
  // The report must show its first 200 bytes and the full length.
  site.write("links.html", "<a href=\"" + repeated("x", 100'000) + "\">x</a>");

  const auto run = run_process({bin, "check", site.path().string()});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const std::vector<std::string> lines = {
      "2 pages nested too deeply: their references were not read:\n",
      "2 files or folders a publish cannot send:\n",
      "  photo.jpg (a named pipe, not a file with content)\n",
      "  zero.jpg (a link to a device, not a file with content)\n",
      "  \\x1b]0;owned\\x07\\xc2\\x9b2J.txt\n",
      "  links.html -> " + repeated("x", 200) + "... (100000 bytes in all)\n"};
  // Each line may stand anywhere in the report; their order and the text between them are not
  // checked here.
  for (const std::string& line : lines)
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  // True when the text has a control byte other than a newline, a DEL or a byte from 0x80 up.
  // Valid UTF-8 beyond ASCII counts too, so c2 9b may only appear spelled out as \xc2\x9b.
  const auto raw = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && c != '\n') || byte >= 0x7f;
    });
  };
  EXPECT_FALSE(raw(run.out));
  EXPECT_LT(run.out.size(), 3000u);

  const auto json = run_process({bin, "check", "--json", site.path().string()});
  EXPECT_EQ(json.exit_status, 1);
  EXPECT_FALSE(raw(json.out.substr(0, json.out.size() - 1)));
  const auto report = nlohmann::json::parse(json.out);
  // The two deep pages are nested.html and unclosed.html, and the two entries left out are the
  // pipe and the link to the device.
  EXPECT_EQ(report["counts"]["deep_page"], 2);
  EXPECT_EQ(report["counts"]["left_out"], 2);
  EXPECT_EQ(report["counts"]["control_character"], 1);
}

// Runs the real program against a fake API that lives in the test process. Each test gets its own
// server and its own leaky site, so the requests counted in one test never include those of
// another.
class PublishWithCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes are in place before the server starts, so no request can arrive ahead of them.
    korimbel::testing::add_fresh_site_routes(fake);
    fake.start();
    write_leaky_site(site);
  }
  // The arguments for publishing the leaky site to the fake server, with the options of the test
  // at the end. It reads fake.base_url(), so call it after SetUp has started the server.
  std::vector<std::string> command(std::vector<std::string> extra) const {
    std::vector<std::string> argv{
        KORIMBEL_SITE_BINARY, "publish",       "netlify", site.path().string(),
        "--netlify-api",      fake.base_url(), "--full"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  FakeServer fake;
  TempDir site;
};

TEST_F(PublishWithCheck, FindingsAreWarningsAndThePublishGoesOn) {
  const auto run = run_process(command({"--json"}), "tok");
  // An assertion that stops the test, because the next line parses standard output as JSON and
  // would throw if the run had left none there.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(nlohmann::json::parse(run.out)["success"].get<bool>());
  // With --json the result has standard output to itself, and the findings go to standard error,
  // each line with its own [WARNING] mark.
  EXPECT_NE(run.err.find("[WARNING] Checked 2 files (0.00 MB): 3 findings\n"), std::string::npos);
  EXPECT_NE(run.err.find("[WARNING]   photos/home.jpg\n"), std::string::npos) << run.err;
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(PublishWithCheck, StrictSendsNothingWhenTheCheckFindsAnything) {
  const auto run = run_process(command({"--strict", "--json"}), "tok");
  EXPECT_EQ(run.exit_status, 1);
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_FALSE(result["success"].get<bool>());
  EXPECT_EQ(result["message"],
            "The content check found 3 problems and --strict is given; nothing was sent");
  EXPECT_NE(result["log"].get<std::string>().find("[WARNING]   index.html -> photos/gone.jpg"),
            std::string::npos);
  // The message alone could be wrong; the empty request list proves that the check stopped the run
  // before its first call to the API.
  EXPECT_TRUE(fake.requests().empty());

  // A clean site publishes under --strict as usual.
  TempDir clean;
  clean.write("index.html", "<p>fine</p>");
  // Spelled out in full because command() always names the leaky site.
  const auto fine = run_process({KORIMBEL_SITE_BINARY, "publish", "netlify", clean.path().string(),
                                 "--netlify-api", fake.base_url(), "--strict", "--full"},
                                "tok");
  EXPECT_EQ(fine.exit_status, 0) << fine.out << fine.err;
  EXPECT_EQ(fine.err.find("[WARNING]"), std::string::npos);
}

// Stripping takes away both findings of home.jpg, the position and the serial number, so 3 - 2
// leaves 1, the missing image. The photo is still sent, so the count stays at 2 files.
TEST_F(PublishWithCheck, StripLocationSendsThePhotoWithoutWhatTheCheckFlagged) {
  const auto run = run_process(command({"--strip-location", "--json"}), "tok");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_NE(result["log"].get<std::string>().find(
                "[INFO] Sending 1 image without location and serial numbers"),
            std::string::npos)
      << result["log"];
  // What is not sent is no finding; the missing image still is.
  EXPECT_NE(run.err.find("[WARNING] Checked 2 files (0.00 MB): 1 finding\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("GPS"), std::string::npos) << run.err;
}

}  // namespace
