// The content check, over real folders: images written with real metadata, names and sizes the
// services trip over, and pages and stylesheets whose references lead nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check/image_privacy.h"
#include "check/page_references.h"
#include "korimbel/base/terminal_text.h"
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

// Reduces a report to kind and path, so comparisons ignore order, details and repeats. Tests that
// care about those look at the findings themselves.
Found found(const SiteCheckReport& report) {
  Found out;
  for (const CheckFinding& f : report.findings) out.insert({check_kind_name(f.kind), f.path});
  return out;
}

// Reserves the full length first, since callers ask for up to 50,000 pieces; n of 0 gives an empty
// string.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SiteCheck, ImagesGiveAwayPositionSerialNumbersAndOwner) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::map<std::string, std::string> camera = {{"Exif.Image.Make", "Camera Maker"},
                                                     {"Exif.Image.Model", "Model 5"}};
  // Camera make and model alone are no finding.
  write_image(root / "clean.jpg", ImageFormat::jpeg, camera);
  // Exif keeps a coordinate as three fractions, for degrees, minutes and seconds: 52/1 30/1 0/1 is
  // 52 degrees 30 minutes. The PNG below states the same place in XMP as 52,30.0N.
  write_image(root / "photos/home.jpg", ImageFormat::jpeg,
              {{"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
               {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 0/1"}});
  // The capital extension must still count as an image, and the finding must keep the name as
  // spelled on disk.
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
  // Eight of the nine published files are real images. not-really.jpg counts only as a file, and
  // .git/leak.jpg is in neither number.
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
  // The escape ends at the dot, which is no hex digit, so the name holds the single byte 0x07,
  // which Linux allows in a file name.
  dir.write(std::string("bell\x07.txt"), "x");
  // Each part stays below the 255 bytes Linux allows for one name, so the file can be created and
  // only the path as a whole is too long.
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" +
                           std::string(20, 'f') + ".txt";  // 262 bytes
  dir.write(deep, "x");
  dir.write("projekt.json", "{}");  // the project file is not published: no name to judge
  // Past 10 MB without writing them: a sparse file.
  const fs::path big = dir.write("video/big.mp4");
  // One byte past the limit, 10485761, is a finding; the next file, at exactly 10485760, is not.
  fs::resize_file(big, 10 * 1048576 + 1);
  fs::resize_file(dir.write("video/at-limit.mp4"), 10 * 1048576);

  const Found common = {{"url_breaking_name", "a#b.jpg"},
                        {"url_breaking_name", "why?.txt"},
                        {"control_character", "bell\x07.txt"},
                        {"long_path", deep}};
  // Only the size finding depends on the target: it shows with no target given and for Netlify,
  // but not for Bunny.net, while the name and path findings hold for both.
  Found netlify = common;
  netlify.insert({"large_file", "video/big.mp4"});
  EXPECT_EQ(found(check_site(dir.path().string())), netlify);
  EXPECT_EQ(found(check_site(dir.path().string(), CheckTarget::netlify)), netlify);
  EXPECT_EQ(found(check_site(dir.path().string(), CheckTarget::bunnynet)), common);

  const SiteCheckReport report = check_site(dir.path().string());
  EXPECT_EQ(report.file_count, 7u);
  // The 9 bytes are index.html and the 4 are the one-byte files with odd names; the two videos add
  // 2 * 10485760 + 1, giving 20971534. projekt.json is not in the sum.
  EXPECT_EQ(report.total_bytes, 9u + 4 + 2 * 10 * 1048576 + 1);
}

TEST(SiteCheck, BrokenReferencesInPagesSrcsetAndStylesheets) {
  TempDir dir;
  // Mixes references that resolve, ones the check must ignore (other hosts, mailto, data, a bare
  // fragment or query) and broken ones. A srcset is split at commas even with no space after them,
  // and its trailing comma must not add an empty entry.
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
  // Its presence answers both "about/" and "about" on the front page. Its own references start
  // from about/, so ../img/small.jpg is found and photo.jpg is not.
  dir.write("about/index.html", R"(<img src="../img/small.jpg"><img src="photo.jpg">)");
  // The link says only "gallery"; the page with .html added answers it.
  dir.write("gallery.html", "g");
  dir.write("contact.html", "c");
  // The page writes a%20b.jpg, so this file is found only after percent-decoding.
  dir.write("img/a b.jpg", "j");
  dir.write("img/small.jpg", "j");
  // References here start from css/, not from the page that loads the sheet: fonts/f.woff2#x
  // becomes css/fonts/f.woff2 once the fragment is dropped. A url() inside a comment or a string
  // must not count, and blanks inside the brackets are trimmed.
  dir.write("css/site.css", R"css(
    /* url(commented-out.png) is no reference */
    @import "base.css"; @import url(theme-missing.css);
    .hero { background: url("../img/small.jpg") } .x { background: url( ../img/nope.png ) }
    .y { content: "url(in-a-string.png)" } @font-face { src: url(fonts/f.woff2#x) format("woff2") }
  )css");
  // Empty but needed: without it the @import of base.css would be a finding too.
  dir.write("css/base.css", "");
  dir.write("css/fonts/f.woff2", "f");

  const SiteCheckReport report = check_site(dir.path().string());
  // Pairs the path with the detail, since the kind is the same throughout. The detail keeps the
  // reference as written, such as ../img/nope.png, not the path it resolves to.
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
    // Three outcomes need telling apart: nullopt is a reference with nothing to look up in the
    // site, an empty string is one that climbs above the root, and "/" is the root itself.
    std::optional<std::string> expected;
  };
  // From a/b/page.html, "../c.jpg" leaves b and gives a/c.jpg. From a/page.html, ".." reaches the
  // root and "../.." goes one step too far, so it gives the empty string. Decoding turns %2F into
  // a slash, but %zz stays as it is because zz is not hex.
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
  // Eight names with # and one with ? fall under the same kind, hence nine findings under one
  // heading.
  for (int i = 0; i < 8; ++i) dir.write("p" + std::to_string(i) + "#.txt", "x");
  dir.write("q?.txt", "x");
  const SiteCheckReport report = check_site(dir.path().string());
  // The argument caps the names listed per kind: three of nine are shown and the last line
  // accounts for the other six. Total line, heading, three names and that remainder make the six
  // lines expected.
  const std::vector<std::string> lines = report.summary_lines(3);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Checked 9 files (0.00 MB): 9 findings");
  EXPECT_EQ(lines[1], "9 names with # or ? (Netlify refuses them, and a URL cuts them off there):");
  EXPECT_EQ(lines[5], "  ... and 6 more");
  const auto json = report.to_json();
  EXPECT_FALSE(json["clean"].get<bool>());
  EXPECT_EQ(json["counts"]["url_breaking_name"], 9);
  // Kinds without findings are still present with 0. The key has to exist, since nlohmann's
  // operator[] on a const object must not be given a missing one.
  EXPECT_EQ(json["counts"]["gps_position"], 0);
  // The cap applies to the text lines only; the JSON keeps all nine.
  EXPECT_EQ(json["findings"].size(), 9u);

  TempDir empty;
  // A folder that does not exist gives an empty, clean report rather than an error.
  const SiteCheckReport none = check_site((empty.path() / "no-such-folder").string());
  EXPECT_TRUE(none.clean());
  EXPECT_EQ(none.summary_lines(),
            std::vector<std::string>{"Checked 0 files (0.00 MB): nothing to report"});
}

// Pages nested past the depth limit are reported and never crash the check, whichever way they
// get deep; pages that leave out end tags as templates do are read as usual. Each page refers to
// a missing image below its nesting, so a page read whole shows a broken reference.
TEST(SiteCheck, DeepPagesAreReportedAndOrdinaryOnesRead) {
  const std::string missing = R"(<img src="missing.jpg">)";
  struct Case {
    const char* name;
    std::string page;
    // Exactly one of this and reference_found is true in each case: a page past the limit is
    // reported as deep and yields no broken reference.
    bool too_deep;
    bool reference_found;
  };
  std::string formatting;  // kept open in the parser's list: each bit of text reopens them all
  // The ids make each b different. The HTML parsing rules keep at most three identical open
  // formatting elements in the list, so without ids it would never grow to 3000.
  for (int i = 0; i < 3000; ++i) formatting += "<div><b id=" + std::to_string(i) + "></div> ";
  // Many tags do not mean much depth. A new li, tr or option implicitly closes the one before it,
  // tags inside script, style or a comment are plain text, and img and br hold nothing. With 510
  // divs the image is the 513th element down, one too many.
  const Case cases[] = {
      {"nested objects", repeated("<object>", 50'000) + missing + repeated("</object>", 50'000),
       true, false},
      {"unclosed divs", "<body>" + repeated("<div>x", 20'000) + missing, true, false},
      {"reopened formatting", formatting + missing, true, false},
      {"closed formatting", repeated("<p><b>bold</b> <i>it</i> <a href=x>link</a>", 3000) + missing,
       false, true},
      // html and body hold the divs: the image is the 512th element down.
      {"at the limit", repeated("<div>", 509) + missing + repeated("</div>", 509), false, true},
      {"past the limit", repeated("<div>", 510) + missing + repeated("</div>", 510), true, false},
      {"end tags left out",
       "<ul>" + repeated("<li><p>item", 3000) + "</ul><table>" + repeated("<tr><td>a<td>b", 2000) +
           "</table><select>" + repeated("<option>o", 2000) + "</select>" +
           repeated("<dl><dt>t<dd>d</dl><h1>a<h2>b</h2>", 600) + missing,
       false, true},
      {"raw text and foreign content",
       "<script>" + repeated("<div>", 5000) + "</script><style>" + repeated("<p>", 5000) +
           "</style><svg>" + repeated("<path d='M0'/>", 5000) + "</svg><!-- " +
           repeated("<div>", 5000) + " -->" + repeated("<img src=x.jpg><br>", 5000) + missing,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // One case refers to x.jpg 5000 times. If it were missing, those would be broken references
    // themselves and would hide whether the image at the end was reached.
    dir.write("x.jpg", "x");
    dir.write("index.html", c.page);
    const SiteCheckReport report = check_site(dir.path().string());
    const bool deep = found(report).count({"deep_page", "index.html"}) > 0;
    EXPECT_EQ(deep, c.too_deep);
    EXPECT_EQ(found(report).count({"broken_reference", "index.html"}) > 0, c.reference_found);
  }

  // The limit is a setting.
  TempDir dir;
  // Forty levels are well within the default limit, so the lower setting alone makes this page too
  // deep, and its missing image goes unreported.
  dir.write("index.html", repeated("<div>", 40) + missing);
  EXPECT_EQ(found(check_site(dir.path().string(), CheckTarget::any, {.max_page_depth = 30})),
            (Found{{"deep_page", "index.html"}}));
}

TEST(SiteCheck, PagesOverTheSizeLimitAreReportedUnread) {
  TempDir dir;
  // Past 10 MB without writing it: a sparse page, never read.
  fs::resize_file(dir.write("big.html"), 10 * 1048576 + 1);
  dir.write("small.css", ".a { background: url(gone.png) }");
  // Checked for Bunny.net, where file size alone is no finding, so what is reported for big.html
  // comes from the page limit.
  const SiteCheckReport report = check_site(dir.path().string(), CheckTarget::bunnynet);
  EXPECT_EQ(found(report), (Found{{"large_page", "big.html"}, {"broken_reference", "small.css"}}));
  // The size is over by one byte, so both figures round to 10.00. The large page comes last
  // because findings are grouped by kind.
  EXPECT_EQ(report.findings.back().detail, "10.00 MB, over 10.00 MB");

  // The stylesheet is 32 bytes, so a limit of 20 covers it too. It is then left unread, and its
  // broken reference gives way to the size finding.
  const CheckSettings tight{.max_page_bytes = 20};
  EXPECT_EQ(found(check_site(dir.path().string(), CheckTarget::bunnynet, tight)),
            (Found{{"large_page", "big.html"}, {"large_page", "small.css"}}));
}

// What a publish cannot send is named with the reason, and nothing there is read: a pipe named
// like a photo would otherwise hold the check up for good.
TEST(SiteCheck, NamesWhatAPublishCannotSend) {
  TempDir dir;
  // Both images exist as names in the folder, so the page must not add broken references: each
  // finding below is of kind left_out.
  dir.write("index.html", R"(<img src="photo.jpg"><img src="zero.jpg">)");
  ASSERT_EQ(::mkfifo((dir.path() / "photo.jpg").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, so the link has to be judged by what it points to
  // before it is opened as an image.
  fs::create_symlink("/dev/zero", dir.path() / "zero.jpg");
  fs::create_symlink("nowhere", dir.path() / "gone.html");
  TempDir shared;
  // The link is reported with a trailing slash, which marks it as a folder.
  fs::create_directory_symlink(shared.path(), dir.path() / "linked");

  std::set<std::pair<std::string, std::string>> left_out;
  for (const CheckFinding& f : check_site(dir.path().string()).findings) {
    EXPECT_EQ(f.kind, CheckKind::left_out) << f.path;
    left_out.insert({f.path, f.detail});
  }
  EXPECT_EQ(left_out, (std::set<std::pair<std::string, std::string>>{
                          {"photo.jpg", "a named pipe, not a file with content"},
                          {"zero.jpg", "a link to a device, not a file with content"},
                          {"gone.html", "a link to nothing"},
                          {"linked/",
                           "a linked folder: not checked, and a full publish leaves it "
                           "out"}}));

  // An image swapped for a pipe after the walk is no image, and does not stall the reader.
  EXPECT_FALSE(check::read_image_privacy((dir.path() / "photo.jpg").string()));
}

TEST(SiteCheck, TerminalTextEscapesEveryControlAndShortensLongText) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Some literals are split because a hex escape takes every hex digit that follows, so \x9b2
  // would be read as one escape. The broken UTF-8 holds a lead byte without its follower, a cut
  // sequence, a surrogate, an overlong form and a value past U+10FFFF; each bad byte is escaped on
  // its own. U+00A0 is no control character and stays.
  const Case cases[] = {
      {"plain", "photos/a b.jpg", "photos/a b.jpg"},
      {"C0 and DEL", "a\x1b]8;;x\x07\n\x7f", "a\\x1b]8;;x\\x07\\x0a\\x7f"},
      {"raw C1 byte",
       "a\x9b"
       "2J",
       "a\\x9b2J"},
      {"C1 as UTF-8",
       "a\xc2\x9b"
       "2J\xc2\x85",
       "a\\xc2\\x9b2J\\xc2\\x85"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7 \xc2\xa0"},
      {"broken UTF-8", "\xc3(\xe2\x82 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80",
       "\\xc3(\\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf \\xf4\\x90\\x80\\x80"},
      {"cut", std::string(400, 'r'), std::string(300, 'r') + "... (400 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::terminal_text(c.text), c.shown);
  }
}

// The report's lines show names and references escaped and long references cut short.
TEST(SiteCheck, ReportLinesAreSafeOnATerminal) {
  TempDir dir;
  dir.write(std::string("esc\x1b[2J.txt"), "x");
  dir.write(std::string("csi\xc2\x9b"
                        "2J.txt"),
            "x");
  // 1 << 20 is 1048576 bytes, the number the shortened text must still state.
  const std::string huge(1 << 20, 'h');
  dir.write("index.html", "<a href=\"" + huge + "\">x</a>");
  const SiteCheckReport report = check_site(dir.path().string());
  const auto lines = report.summary_lines();
  // The total line, a heading with two names, and a heading with one reference make six.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "2 names with a control character:");
  // Compared as a set, so the order of the two names does not matter. The ESC and C1 bytes must
  // come out as visible \x text, never raw.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.begin() + 4),
            (std::set<std::string>{"  csi\\xc2\\x9b2J.txt", "  esc\\x1b[2J.txt"}));
  // A reference is cut at 200 bytes when the finding is made. With its note it is 226 bytes long,
  // below the 300 at which terminal_text cuts, so it is not shortened a second time.
  const std::string cut = std::string(200, 'h') + "... (1048576 bytes in all)";
  EXPECT_EQ(lines[5], "  index.html -> " + cut);
  // The finding itself (and so the JSON report) keeps no more.
  EXPECT_EQ(report.findings.back().detail, cut);
}

}  // namespace
}  // namespace korimbel
