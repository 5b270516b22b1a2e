// The content check, over real folders: images written with real metadata, names and sizes the
// services trip over, and pages and stylesheets whose references lead nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check/page_references.h"
#include "site_publisher/site_check.h"
#include "temp_dir.h"
#include "test_images.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::ImageFormat;
using testing::TempDir;
using testing::write_image;

using Found = std::set<std::pair<std::string, std::string>>;  // (kind, path)

Found found(const SiteCheckReport& report) {
  Found out;
  for (const CheckFinding& f : report.findings) out.insert({check_kind_name(f.kind), f.path});
  return out;
}

TEST(SiteCheck, ImagesGiveAwayPositionSerialNumbersAndOwner) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::map<std::string, std::string> camera = {{"Exif.Image.Make", "Camera Maker"},
                                                     {"Exif.Image.Model", "Model 5"}};
  write_image(root / "clean.jpg", ImageFormat::jpeg, camera);
  write_image(root / "photos/home.jpg", ImageFormat::jpeg,
              {{"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
               {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 0/1"}});
  write_image(root / "photos/body.JPG", ImageFormat::jpeg,
              {{"Exif.Photo.BodySerialNumber", "0412345"}});
  write_image(root / "photos/lens.jpeg", ImageFormat::jpeg,
              {{"Exif.Photo.LensSerialNumber", "L99"}});
  write_image(root / "photos/owner.jpg", ImageFormat::jpeg,
              {{"Exif.Photo.CameraOwnerName", "A. Person"}});
  write_image(root / "photos/map.png", ImageFormat::png,
              {{"Xmp.exif.GPSLatitude", "52,30.0N"}, {"Xmp.exif.GPSLongitude", "13,24.0E"}});
  // Only the GPS version, no position: nothing to give away.
  write_image(root / "photos/version-only.jpg", ImageFormat::jpeg,
              {{"Exif.GPSInfo.GPSVersionID", "2 3 0 0"}});
  // A serial field a camera filled with blanks.
  write_image(root / "photos/blank-serial.jpg", ImageFormat::jpeg,
              {{"Exif.Photo.BodySerialNumber", "   "}});
  dir.write("photos/not-really.jpg", "plain text, not a JPEG");
  // Never published, so never checked.
  write_image(root / ".git/leak.jpg", ImageFormat::jpeg,
              {{"Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1"}});

  const SiteCheckReport report = check_site(root.string());
  EXPECT_EQ(found(report), (Found{{"gps_position", "photos/home.jpg"},
                                  {"gps_position", "photos/map.png"},
                                  {"serial_number", "photos/body.JPG"},
                                  {"serial_number", "photos/lens.jpeg"},
                                  {"owner_name", "photos/owner.jpg"}}));
  EXPECT_EQ(report.images_read, 8u);
  EXPECT_EQ(report.file_count, 9u);
  // Grouped: every GPS finding comes before every serial number finding.
  EXPECT_EQ(report.findings.front().kind, CheckKind::gps_position);
  EXPECT_EQ(report.findings.back().kind, CheckKind::owner_name);
}

TEST(SiteCheck, NamesAndSizesThatServicesRefuse) {
  TempDir dir;
  dir.write("index.html", "<p>hi</p>");
  dir.write("a#b.jpg", "x");
  dir.write("why?.txt", "x");
  dir.write(std::string("bell\x07.txt"), "x");
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" +
                           std::string(20, 'f') + ".txt";  // 262 bytes
  dir.write(deep, "x");
  dir.write("projekt.json", "{}");  // the project file is not published: no name to judge
  // Past 10 MB without writing them: a sparse file.
  const fs::path big = dir.write("video/big.mp4");
  fs::resize_file(big, 10 * 1048576 + 1);
  fs::resize_file(dir.write("video/at-limit.mp4"), 10 * 1048576);

  const Found common = {{"url_breaking_name", "a#b.jpg"},
                        {"url_breaking_name", "why?.txt"},
                        {"control_character", "bell\x07.txt"},
                        {"long_path", deep}};
  Found netlify = common;
  netlify.insert({"large_file", "video/big.mp4"});
  EXPECT_EQ(found(check_site(dir.path().string())), netlify);
  EXPECT_EQ(found(check_site(dir.path().string(), CheckTarget::netlify)), netlify);
  EXPECT_EQ(found(check_site(dir.path().string(), CheckTarget::bunnynet)), common);

  const SiteCheckReport report = check_site(dir.path().string());
  EXPECT_EQ(report.file_count, 7u);
  EXPECT_EQ(report.total_bytes, 9u + 4 + 2 * 10 * 1048576 + 1);
}

TEST(SiteCheck, BrokenReferencesInPagesSrcsetAndStylesheets) {
  TempDir dir;
  dir.write("index.html", R"html(<!doctype html><html><head>
    <link rel="stylesheet" href="css/site.css"><link rel="icon" href="/favicon.ico">
    <script src="js/gone.js"></script><style>body { background: url('img/bg-missing.png') }</style>
    </head><body>
    <a href="about/">About</a> <a href="about">About again</a> <a href="gallery">pretty</a>
    <a href="/">home</a> <a href="#top">top</a> <a href="?page=2">next</a>
    <a href="https://example.com/nowhere.html">out</a> <a href="mailto:me@example.com">mail</a>
    <a href="//cdn.example.com/x.js">cdn</a> <a href="data:text/plain,hi">data</a>
    <img src="img/a%20b.jpg" alt=""> <img src="img/missing.jpg">
    <img srcset="img/small.jpg 480w, img/large-missing.jpg 1200w" src="img/small.jpg">
    <img srcset="img/small.jpg 1x,img/comma-missing.jpg 2x,img/small.jpg,">
    <div style="background-image:url(img/inline-missing.png)"></div>
    <a href="img/missing.jpg">the same missing one, reported once</a>
    <a href="../../outside.html">above</a>
    <a href="contact.html#form">with fragment</a> <a href="img/small.jpg?v=3">with query</a>
    </body></html>)html");
  dir.write("favicon.ico", "i");
  dir.write("about/index.html", R"(<img src="../img/small.jpg"><img src="photo.jpg">)");
  dir.write("gallery.html", "g");
  dir.write("contact.html", "c");
  dir.write("img/a b.jpg", "j");
  dir.write("img/small.jpg", "j");
  dir.write("css/site.css", R"css(
    /* url(commented-out.png) is no reference */
    @import "base.css"; @import url(theme-missing.css);
    .hero { background: url("../img/small.jpg") } .x { background: url( ../img/nope.png ) }
    .y { content: "url(in-a-string.png)" } @font-face { src: url(fonts/f.woff2#x) format("woff2") }
  )css");
  dir.write("css/base.css", "");
  dir.write("css/fonts/f.woff2", "f");

  const SiteCheckReport report = check_site(dir.path().string());
  std::set<std::pair<std::string, std::string>> broken;
  for (const CheckFinding& f : report.findings) {
    EXPECT_EQ(f.kind, CheckKind::broken_reference);
    broken.insert({f.path, f.detail});
  }
  EXPECT_EQ(broken, (std::set<std::pair<std::string, std::string>>{
                        {"index.html", "js/gone.js"},
                        {"index.html", "img/bg-missing.png"},
                        {"index.html", "img/missing.jpg"},
                        {"index.html", "img/large-missing.jpg"},
                        {"index.html", "img/comma-missing.jpg"},
                        {"index.html", "img/inline-missing.png"},
                        {"index.html", "../../outside.html (above the site's root)"},
                        {"about/index.html", "photo.jpg"},
                        {"css/site.css", "theme-missing.css"},
                        {"css/site.css", "../img/nope.png"},
                    }));
}

TEST(SiteCheck, ResolvesReferencesAgainstTheReferringFile) {
  struct Case {
    const char* from;
    const char* reference;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"index.html", "img/a.jpg", "img/a.jpg"},
      {"a/b/page.html", "../c.jpg", "a/c.jpg"},
      {"a/page.html", "/root.css", "root.css"},
      {"a/page.html", "./", "a/"},
      {"a/page.html", "/", "/"},
      {"a/page.html", "..", "/"},
      {"a/page.html", "../..", ""},
      {"page.html", "x%2Fy%20z.jpg", "x/y z.jpg"},
      {"page.html", "bad%zz.jpg", "bad%zz.jpg"},
      {"page.html", "  spaced.jpg  ", "spaced.jpg"},
      {"page.html", "HTTPS://example.com", std::nullopt},
      {"page.html", "tel:+123", std::nullopt},
      {"page.html", "//host/x", std::nullopt},
      {"page.html", "#frag", std::nullopt},
      {"page.html", "", std::nullopt},
      {"page.html", "a:b/c", std::nullopt},  // a scheme, however odd
      {"page.html", "a/b:c", "a/b:c"},       // a colon after a slash is no scheme
  };
  for (const Case& c : cases)
    EXPECT_EQ(check::resolve_reference(c.from, c.reference), c.expected)
        << c.from << " -> " << c.reference;
}

TEST(SiteCheck, ReportIsShortAndGrouped) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) dir.write("p" + std::to_string(i) + "#.txt", "x");
  dir.write("q?.txt", "x");
  const SiteCheckReport report = check_site(dir.path().string());
  const std::vector<std::string> lines = report.summary_lines(3);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Checked 9 files (0.00 MB): 9 findings");
  EXPECT_EQ(lines[1], "9 names with # or ? (Netlify refuses them, and a URL cuts them off there):");
  EXPECT_EQ(lines[5], "  ... and 6 more");
  const auto json = report.to_json();
  EXPECT_FALSE(json["clean"].get<bool>());
  EXPECT_EQ(json["counts"]["url_breaking_name"], 9);
  EXPECT_EQ(json["counts"]["gps_position"], 0);
  EXPECT_EQ(json["findings"].size(), 9u);

  TempDir empty;
  const SiteCheckReport none = check_site((empty.path() / "no-such-folder").string());
  EXPECT_TRUE(none.clean());
  EXPECT_EQ(none.summary_lines(),
            std::vector<std::string>{"Checked 0 files (0.00 MB): nothing to report"});
}

TEST(SiteCheck, ControlCharactersAreNotWrittenToTheTerminal) {
  TempDir dir;
  dir.write(std::string("esc\x1b[2J.txt"), "x");
  const auto lines = check_site(dir.path().string()).summary_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "  esc\\x1b[2J.txt");
}

}  // namespace
}  // namespace korimbel
