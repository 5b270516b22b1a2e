// The export package: the working directory packed into a ZIP archive in memory, read back with
// libzip and checked with other readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/export_zip_writer.h"
#include "program_runner.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Packs `work_dir` through the publisher, with both exclusions off unless asked for. Errors leave
// as exceptions for the tests that expect them.
ExportArchive build(const std::string& work_dir, bool exclude_smal = false,
                    bool exclude_videos = false) {
  return create_site_publisher(work_dir, nullptr)._create_export_zip(exclude_smal, exclude_videos);
}

// Bytes that deflate cannot shrink, yet the same on each run because the generator gets a fixed
// seed. The cast keeps the low 8 bits of each 32-bit output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// An archive opened with libzip over the bytes in memory.
class ReadBack {
 public:
  // The 0 passed to zip_source_buffer_create leaves the buffer with the caller, so `bytes` must
  // outlive this object. Check ok() before the other methods, since a failed opening leaves no
  // archive to ask.
  explicit ReadBack(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source) {
      // ZIP_CHECKCONS asks libzip for its stricter consistency checks. A successful opening takes
      // over the source; after a failed one it is still ours to free.
      zip_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
      if (!zip_) zip_source_free(source);
    }
    // Copied into a string first, as the text belongs to the error object that zip_error_fini
    // releases.
    error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
  }

  bool ok() const { return zip_ != nullptr; }
  const std::string& error() const { return error_; }

  // Member names in archive order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip_.get(), 0); ++i) {
      out.push_back(zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), 0));
    }
    return out;
  }

  zip_stat_t stat(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat(zip_.get(), name.c_str(), 0, &st), 0) << name;
    return st;
  }

  // Reads the member in one call sized by its stat entry. Failures come back as text in angle
  // brackets, so the caller's comparison fails and prints the reason.
  std::string content(const std::string& name) const {
    const zip_stat_t st = stat(name);
    std::string out(st.size, '\0');
    zip_file_t* file = zip_fopen(zip_.get(), name.c_str(), 0);
    if (!file) return "<cannot open " + name + ">";
    const zip_int64_t n = zip_fread(file, out.data(), out.size());
    zip_fclose(file);
    if (n != static_cast<zip_int64_t>(out.size())) return "<short read of " + name + ">";
    return out;
  }

  // (host system, unix mode) of a member.
  std::pair<int, unsigned> attributes(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(zip_.get(), static_cast<zip_uint64_t>(index), 0, &opsys,
                                     &attr);
    // The upper 16 bits hold the Unix mode including the file type, which is why the expected
    // value is S_IFREG | 0751 and not the permissions alone.
    return {opsys, attr >> 16};
  }

 private:
  struct Closer {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  std::unique_ptr<zip_t, Closer> zip_;
  std::string error_;
};

// For comparing names where order does not matter. A set also hides duplicates, so a test that
// cares about them has to compare the number of names too.
std::set<std::string> sorted(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// ZIP dates are local times without a zone, so the expected values are built the same way. tm
// counts years from 1900 and months from 0, which makes June 2021 121 and 5; -1 lets mktime work
// out daylight saving.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

void set_mtime(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ExportPackage, MembersKeepRelativeNamesContentAndFileMetadata) {
  TempDir dir;
  const std::map<std::string, std::string> files = {
      {"index.html", std::string(20000, 'a') + "<html>gallery</html>"},
      {"img/photo.jpg", random_bytes(300000, 1)},
      {"big.html", std::string(200000, 'b') + random_bytes(1000, 4) + std::string(200000, 'c')},
      {"img/café.jpg", "non-ASCII name"},
      {"css/site/main.css", "body { margin: 0 }"},
      {"empty.txt", ""},
      {"old.txt", "from 1970"},
  };
  for (const auto& [name, content] : files) dir.write(name, content);
  fs::create_directories(dir.path() / "empty_dir" / "nested");
  fs::permissions(dir.path() / "img/photo.jpg", fs::perms(0751));
  // The even number of seconds matters, because ZIP's DOS time counts in steps of two.
  const std::time_t taken = local_time(2021, 6, 15, 12, 34, 56);
  set_mtime(dir.path() / "img/photo.jpg", taken);
  // Two days after the epoch is 3 January 1970 in UTC, which is still 1970 in any time zone.
  set_mtime(dir.path() / "old.txt", 2 * 86400);

  ExportArchive archive = build(dir.path().string());
  EXPECT_EQ(archive.tell(), 0u);
  ReadBack zip(archive.bytes());
  ASSERT_TRUE(zip.ok()) << zip.error();

  std::set<std::string> expected_names;
  for (const auto& [name, content] : files) {
    expected_names.insert(name);
    EXPECT_EQ(zip.content(name), content) << name;
    EXPECT_EQ(zip.stat(name).comp_method, ZIP_CM_DEFLATE) << name;
  }
  // No directory members: empty folders leave no trace.
  EXPECT_EQ(sorted(zip.names()), expected_names);
  EXPECT_LT(zip.stat("index.html").comp_size, 1000u);
  // Large members are compressed unless their content cannot shrink.
  EXPECT_LT(zip.stat("big.html").comp_size, 5000u);
  // 300000 random bytes need five stored blocks of at most 65535 bytes, and each adds 5 bytes of
  // header: about 25 bytes, well within the 100 allowed.
  EXPECT_LT(zip.stat("img/photo.jpg").comp_size, 300000u + 100);

  EXPECT_EQ(zip.stat("img/photo.jpg").mtime, taken);
  EXPECT_EQ(zip.attributes("img/photo.jpg"), std::make_pair(int{ZIP_OPSYS_UNIX}, S_IFREG | 0751u));
  // The format has no dates before 1980.
  EXPECT_EQ(zip.stat("old.txt").mtime, local_time(1980, 1, 1, 0, 0, 0));
}

TEST(ExportPackage, ExclusionsFollowNamesExtensionsAndOptions) {
  enum Kept { kAlways, kNever, kUnlessSmal, kUnlessVideos };
  struct Case {
    const char* path;
    Kept kept;
  };
  // Names are matched against whole path components with their case: "small" and "Projekt.json"
  // stay. Video extensions are matched without regard to case, and at the end of the name alone.
  // Leading dots do not start an extension, so ".mp4" and "..mp4" are kept as names without one.
  const Case cases[] = {
      {"index.html", kAlways},
      {"projekt.json", kNever},
      {"sub/projekt.json", kNever},
      {"Projekt.json", kAlways},
      {"deep/projekt.json/inside.txt", kNever},  // a directory of that name
      {".git/config", kNever},
      {"a/b/.git/HEAD", kNever},
      {"sub/.git", kNever},  // a file of that name
      {".vscode/settings.json", kNever},
      {"a/.vscode/launch.json", kNever},
      {"__pycache__/m.pyc", kNever},
      {"lib/__pycache__/x.pyc", kNever},
      {".gitignore", kAlways},
      {"smal/thumb.jpg", kUnlessSmal},
      {"img/smal/t.jpg", kUnlessSmal},
      {"other/smal", kUnlessSmal},  // a file of that name
      {"small/a.jpg", kAlways},
      {"Smal/b.jpg", kAlways},
      {"clip.MP4", kUnlessVideos},
      {"a/b/c.m4v", kUnlessVideos},
      {"v/x.webm", kUnlessVideos},
      {"v/x.Mov", kUnlessVideos},
      {"v/x.avi", kUnlessVideos},
      {"v/x.mkv", kUnlessVideos},
      {"v/x.flv", kUnlessVideos},
      {"clip.mp4.txt", kAlways},
      {"movie.mpeg", kAlways},
      {".mp4", kAlways},
      {"v/..mp4", kAlways},
      {"mp4", kAlways},
  };
  TempDir dir;
  for (const auto& c : cases) dir.write(c.path, c.path);

  for (const bool smal : {false, true}) {
    for (const bool videos : {false, true}) {
      ExportArchive archive = build(dir.path().string(), smal, videos);
      ReadBack zip(archive.bytes());
      ASSERT_TRUE(zip.ok()) << zip.error();
      const std::set<std::string> names = sorted(zip.names());
      for (const auto& c : cases) {
        // With `smal` true and `videos` false, "img/smal/t.jpg" must be missing and "clip.MP4"
        // present. Comparing both ways catches a file wrongly packed as well as one wrongly left
        // out.
        const bool expected = c.kept == kAlways || (c.kept == kUnlessSmal && !smal) ||
                              (c.kept == kUnlessVideos && !videos);
        EXPECT_EQ(names.count(c.path) == 1, expected)
            << c.path << " with exclude_smal=" << smal << " exclude_videos=" << videos;
      }
    }
  }
}

TEST(ExportPackage, NothingToPackGivesTheBareEndRecord) {
  TempDir empty;
  TempDir only_excluded;
  only_excluded.write("projekt.json", "{}");
  only_excluded.write(".git/HEAD", "ref");
  fs::create_directories(only_excluded.path() / "assets" / "empty");
  TempDir holder;
  const auto plain_file = holder.write("not-a-folder.txt", "text");

  // A plain file given as the folder counts as nothing to pack, not as an error. The end record is
  // 22 bytes long when it carries no comment.
  for (const auto& path : {empty.path(), only_excluded.path(), plain_file}) {
    ExportArchive archive = build(path.string());
    const auto bytes = archive.bytes();
    ASSERT_EQ(bytes.size(), 22u) << path;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), std::string("PK\x05\x06")) << path;
    ReadBack zip(bytes);
    ASSERT_TRUE(zip.ok()) << zip.error();
    EXPECT_TRUE(zip.names().empty());
  }
}

TEST(ExportPackage, EveryFormOfTheWorkDirGivesTheSameNames) {
  TempDir dir;
  dir.write("img/photo.jpg", "jpeg");
  dir.write("index.html", "<html>");
  fs::create_directories(dir.path() / "sub");
  const std::string absolute = dir.path().string();
  const std::string relative = fs::relative(dir.path(), fs::current_path()).string();

  // Trailing slashes, a relative path and a ".." step change the length and spelling of what comes
  // before each member's name, and none of it may show in the names. `sub` exists so that the last
  // form resolves.
  for (const std::string& form : {absolute, absolute + "/", absolute + "//", relative,
                                  relative + "/", "./" + relative, absolute + "/sub/.."}) {
    ExportArchive archive = build(form);
    ReadBack zip(archive.bytes());
    ASSERT_TRUE(zip.ok()) << zip.error();
    EXPECT_EQ(sorted(zip.names()), (std::set<std::string>{"img/photo.jpg", "index.html"}))
        << "work_dir " << form;
  }
}

TEST(ExportPackage, MissingWorkDirIsReportedWithThePathAsStored) {
  TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // The message must repeat the path exactly as given, trailing slash included. A link that leads
  // nowhere and an empty path count as missing too.
  for (const std::string& path :
       {(dir.path() / "missing").string(), (dir.path() / "missing").string() + "/",
        std::string("no/such/relative/dir"), (dir.path() / "dangling").string(), std::string()}) {
    try {
      build(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Working directory not found: " + path);
    }
  }
}

TEST(ExportPackage, LinkedDirectoriesAreNotEnteredLinkedFilesArePacked) {
  TempDir dir;
  dir.write("outside/secret.txt", "outside the site");
  dir.write("site/index.html", "<html>");
  const fs::path site = dir.path() / "site";
  fs::create_directory_symlink(dir.path() / "outside", site / "linked_dir");
  // This link points to its own folder, so entering linked folders would go round in circles.
  fs::create_directory_symlink(".", site / "loop");
  fs::create_symlink(dir.path() / "outside/secret.txt", site / "page.html");

  ExportArchive archive = build(site.string());
  ReadBack zip(archive.bytes());
  ASSERT_TRUE(zip.ok()) << zip.error();
  EXPECT_EQ(sorted(zip.names()), (std::set<std::string>{"index.html", "page.html"}));
  // A linked file is packed under the link's name with the content of its target, even when that
  // lies outside the folder.
  EXPECT_EQ(zip.content("page.html"), "outside the site");
}

TEST(ExportPackage, UnreadableFileFailsTheBuildNamingTheFile) {
  TempDir dir;
  dir.write("index.html", "<html>");
  // The link's target does not exist, so the file is listed but cannot be opened. Leaving it out
  // silently would give an incomplete package, hence the build must throw and name the link.
  fs::create_symlink(dir.path() / "gone.jpg", dir.path() / "img-broken.jpg");
  try {
    build(dir.path().string());
    FAIL() << "a file that cannot be read was passed over";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("img-broken.jpg"), std::string::npos) << e.what();
  }
}

// Independent statement of the order: files of a folder in listing order, then each
// subfolder's members, subfolders in listing order.
void listing_order(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<std::string> subdirs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      // Subfolders wait until the whole listing is done, so that the files of this folder come
      // first.
      subdirs.push_back(name);
    } else {
      out.push_back(prefix + name);
    }
  }
  for (const auto& name : subdirs) listing_order(dir / name, prefix + name + "/", out);
}

TEST(ExportPackage, FilesOfAFolderComeBeforeItsSubfoldersInListingOrder) {
  TempDir dir;
  for (const char* folder : {"", "gallery/", "gallery/2019/", "gallery/2020/", "css/"}) {
    for (const char* name : {"zeta.html", "alpha.jpg", "mid.css", "b.js", "y.txt", "c.png"}) {
      dir.write(std::string(folder) + name, name);
    }
  }
  std::vector<std::string> expected;
  // Taken from the same folder that is packed below; the comparison relies on the system listing
  // an unchanged folder in the same order twice.
  listing_order(dir.path(), "", expected);

  ExportArchive archive = build(dir.path().string());
  ReadBack zip(archive.bytes());
  ASSERT_TRUE(zip.ok()) << zip.error();
  const auto names = zip.names();
  EXPECT_EQ(names, expected);
  // Stated directly as well, whatever the listing order is.
  const auto first_nested = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n.find('/') != std::string::npos;
  });
  EXPECT_EQ(std::count_if(first_nested, names.end(),
                          [](const std::string& n) { return n.find('/') == std::string::npos; }),
            0);
}

fs::path save(const ExportArchive& archive, const TempDir& dir) {
  const fs::path zip_path = dir.path() / "site.zip";
  std::ofstream file(zip_path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(archive.bytes().data()),
             static_cast<std::streamsize>(archive.size()));
  // The stream closes on return, so the file is complete when another program opens it. It lives
  // in `dir`, which must outlast the use of the path.
  return zip_path;
}

// unzip -t unpacks each member without writing it and checks its CRC; both the exit status and the
// closing line have to agree.
void expect_unzip_accepts(const fs::path& zip_path) {
  const auto unzip = testing::run_process({"unzip", "-tq", zip_path.string()});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
}

TEST(ExportPackage, OtherReadersAcceptTheArchive) {
  TempDir dir;
  dir.write("index.html", std::string(5000, 'x'));
  dir.write("img/photo.jpg", random_bytes(100000, 2));
  dir.write("img/large.jpg", random_bytes(700000, 5));
  dir.write("img/thumbs/t.jpg", random_bytes(1000, 3));
  dir.write("empty.txt", "");
  dir.write("img/café.jpg", "non-ASCII name");
  TempDir out;
  const fs::path zip_path = save(build(dir.path().string()), out);

  expect_unzip_accepts(zip_path);
  // testzip() returns the name of the first bad member, or None. ascii() escapes the é as \xe9, so
  // the output does not depend on the locale of the machine.
  const auto python = testing::run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1]) as z:\n"
       "    assert z.testzip() is None\n"
       "    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
       "    print(ascii(sorted(z.namelist())))\n",
       zip_path.string()});
  EXPECT_EQ(python.exit_status, 0) << python.err;
  EXPECT_EQ(python.out,
            "['empty.txt', 'img/caf\\xe9.jpg', 'img/large.jpg', 'img/photo.jpg', "
            "'img/thumbs/t.jpg', 'index.html']\n");
}

// A member count past 16 bits only fits the 64-bit end records.
TEST(ExportPackage, MoreThan65535MembersStayReadable) {
  TempDir dir;
  constexpr int kFolders = 64;
  // 64 folders of 1024 files make 65536, one more than a 16-bit count can hold.
  constexpr int kPerFolder = 1024;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = dir.path() / ("d" + std::to_string(d));
    fs::create_directory(folder);
    // The temporary stream creates an empty file and closes it at once, so the loop does not use
    // up the file descriptors.
    for (int f = 0; f < kPerFolder; ++f) std::ofstream(folder / std::to_string(f));
  }
  ExportArchive archive = build(dir.path().string());
  ReadBack zip(archive.bytes());
  ASSERT_TRUE(zip.ok()) << zip.error();
  EXPECT_EQ(zip.names().size(), std::size_t{kFolders * kPerFolder});
  TempDir out;
  expect_unzip_accepts(save(archive, out));
}

// Every way member data is produced, forced on small files: compressed bytes kept from the
// first pass, compressed again in one call, compressed again in chunks, stored blocks.
const ZipStream::Limits kAllKept{};
// The first number is `whole_file`, here 1 MiB. log/big.txt, with over 3 MiB, exceeds it and is
// compressed in chunks, while small text files take one call each.
const ZipStream::Limits kNothingKept{std::uint64_t{1} << 20, 0};
// With `whole_file` at 0, no file with content is small enough for a single call.
const ZipStream::Limits kAllChunked{0, 0};

// Reads the whole stream in pieces of `piece` bytes, so every boundary is crossed.
std::string read_stream(ZipStream& stream, std::size_t piece) {
  // The loop below takes a read() of 0 bytes as the end of the archive, so a call in the middle
  // must hand out at least one byte.
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  while (std::size_t n = stream.read(buffer)) out.append(buffer.begin(), buffer.begin() + n);
  return out;
}

// 300000 bytes fill four stored blocks of 65535 and one of 37860, while 65535 * 3 leaves no rest,
// the edge where an empty extra block could slip in. log/big.txt mixes a long run that shrinks
// with random bytes that do not.
std::map<std::string, std::string> gallery_files() {
  return {
      {"index.html", std::string(3000, 'a') + "<html>gallery</html>"},
      {"img/photo.jpg", random_bytes(300000, 1)},   // stored blocks, with a data descriptor
      {"img/odd.jpg", random_bytes(65535 * 3, 2)},  // whole stored blocks exactly
      {"log/big.txt", std::string(3 << 20, 'l') + random_bytes(70000, 3) + "end"},
      {"css/site.css", "body { margin: 0 }"},
      {"empty.txt", ""},
  };
}

TEST(ExportPackage, StreamedArchiveHoldsTheFilesWhateverHowItIsProduced) {
  TempDir dir;
  const auto files = gallery_files();
  for (const auto& [name, content] : files) dir.write(name, content);
  const std::string reference = [&] {
    ExportArchive archive = build(dir.path().string());
    return std::string(archive.bytes().begin(), archive.bytes().end());
  }();

  for (const auto& limits : {kAllKept, kNothingKept, kAllChunked}) {
    // 7777 does not divide 65535, so pieces end at changing places within headers and blocks; a
    // piece of 1 MiB can take several members at once.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7777}}) {
      SCOPED_TRACE("whole_file " + std::to_string(limits.whole_file) + ", piece " +
                   std::to_string(piece));
      ZipStream stream(package_files(dir.path().string()), limits);
      const std::string bytes = read_stream(stream, piece);
      ASSERT_EQ(bytes.size(), stream.size());
      EXPECT_EQ(stream.members_done(), files.size());
      ReadBack zip({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      ASSERT_TRUE(zip.ok()) << zip.error();
      EXPECT_EQ(zip.names().size(), files.size());
      for (const auto& [name, content] : files) {
        EXPECT_EQ(zip.content(name), content) << name;
        EXPECT_EQ(zip.stat(name).comp_method, ZIP_CM_DEFLATE) << name;
      }
      EXPECT_LT(zip.stat("log/big.txt").comp_size, 200000u);
      // Only content too large for one call is compressed differently.
      if (limits.whole_file == kAllKept.whole_file) {
        // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the message when it
        // fails.
        EXPECT_TRUE(bytes == reference);
      }
      // Starting over must give the same bytes, also when the pieces differ in size from those of
      // the first reading.
      stream.restart();
      EXPECT_TRUE(read_stream(stream, 65536) == bytes) << "a second reading from the start";
    }
  }
}

TEST(ExportPackage, ContentThatCompressesWellIsHandedOutAsItGoes) {
  TempDir dir;
  dir.write("index.html", "<html>disk image</html>");
  constexpr std::uintmax_t kZeros = std::uintmax_t{24} << 20;
  fs::resize_file(dir.write("image.raw", ""), kZeros);  // sparse: no disk, no time to write
  ZipStream stream(package_files(dir.path().string()));

  // A buffer that the whole archive fits in: a read still stops after a few MB of input, as a
  // read that compressed all 24 MB before returning leaves the upload silent meanwhile.
  std::vector<std::uint8_t> buffer(std::size_t{8} << 20);
  std::string bytes;
  int reads = 0;
  while (std::size_t n = stream.read(buffer)) {
    bytes.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    ++reads;
  }
  EXPECT_GE(reads, 3);
  ASSERT_EQ(bytes.size(), stream.size());
  ReadBack zip({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(zip.ok()) << zip.error();
  EXPECT_TRUE(zip.content("image.raw") == std::string(kZeros, '\0'));
}

fs::path save_bytes(const std::string& bytes, const TempDir& dir) {
  const fs::path zip_path = dir.path() / "site.zip";
  std::ofstream(zip_path, std::ios::binary) << bytes;
  return zip_path;
}

// Go's archive/zip, as a deploy service written in Go would read the archive; no network.
testing::ProcessResult go_reader(const fs::path& zip_path, const TempDir& work) {
  // The program copies each member to io.Discard because Go checks the CRC once a member has been
  // read to its end; opening it alone would not show damaged data.
  const fs::path program = work.write("reader/main.go", R"(package main

import (
	"archive/zip"
	"fmt"
	"io"
	"os"
)

func main() {
	r, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	for _, f := range r.File {
		rc, err := f.Open()
		if err == nil {
			_, err = io.Copy(io.Discard, rc)
		}
		if err != nil {
			fmt.Println(f.Name, err)
			os.Exit(1)
		}
	}
	fmt.Println(len(r.File), "members ok")
}
)");
  // A fixed folder outside the test's own, so that later runs can reuse the compiled standard
  // library instead of building it again.
  const fs::path cache = fs::temp_directory_path() / "korimbel-go-build-cache";
  // GOPROXY=off forbids downloads, GO111MODULE=off allows a program without a go.mod, and the
  // empty GOFLAGS drops flags set on the machine. The 300 seconds leave time for a build with an
  // empty cache.
  return testing::run_process({"env", "GOCACHE=" + cache.string(), "GOPROXY=off", "GOFLAGS=",
                               "GO111MODULE=off", "go", "run", program.string(), zip_path.string()},
                              "", std::chrono::seconds(300));
}

TEST(ExportPackage, ReadersOfDeployServicesAcceptAwkwardNames) {
  TempDir dir;
  auto files = gallery_files();
  // The two spellings of é, one character or an e with a combining accent, are different byte
  // strings and must come out as two members. The backslash is part of a name here and not a
  // separator.
  for (const char* name : {"with blank.html", "hash#tag.html", "100%.html", "what?.html",
                           "caf\xc3\xa9.jpg", "cafe\xcc\x81.jpg", "smile \xf0\x9f\x98\x80.png",
                           "back\\slash.txt", ".well-known/x.txt", ".htaccess", "empty/.keep"})
    files[name] = std::string("content of ") + name;
  files["zero"] = "";
  for (const auto& [name, content] : files) dir.write(name, content);
  ZipStream stream(package_files(dir.path().string()), kNothingKept);
  TempDir out;
  const fs::path zip_path = save_bytes(read_stream(stream, 100000), out);
  const std::string count = std::to_string(files.size());

  expect_unzip_accepts(zip_path);
  const auto python = testing::run_process({"python3", "-c",
                                            "import sys, zipfile\n"
                                            "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                                            "    assert z.testzip() is None\n"
                                            "    print(len(z.namelist()))\n",
                                            zip_path.string()});
  EXPECT_EQ(python.exit_status, 0) << python.err;
  EXPECT_EQ(python.out, count + "\n");
  const auto go = go_reader(zip_path, out);
  EXPECT_EQ(go.exit_status, 0) << go.out << go.err;
  EXPECT_EQ(go.out, count + " members ok\n");
  const auto bsdtar = testing::run_process({"bsdtar", "-xOf", zip_path.string()});
  EXPECT_EQ(bsdtar.exit_status, 0) << bsdtar.err;
  const auto seven = testing::run_process({"7z", "t", zip_path.string()});
  EXPECT_EQ(seven.exit_status, 0) << seven.out;
  EXPECT_NE(seven.out.find("Everything is Ok"), std::string::npos) << seven.out;
}

TEST(ExportPackage, Utf8FlagOnlyOnValidNamesThatAreNotPlainAscii) {
  struct Case {
    std::string name;
    bool flag;
  };
  const Case cases[] = {
      {"plain.txt", false},
      {"caf\xc3\xa9.txt", true},
      {"cafe\xcc\x81.txt", true},            // decomposed
      {"\xf0\x9f\x98\x80.txt", true},        // four bytes
      {"bad\xff.txt", false},                // not UTF-8 at all
      {"latin1-caf\xe9.txt", false},         // ISO 8859-1
      {"overlong\xc0\xaf.txt", false},       // "/" in two bytes
      {"surrogate\xed\xa0\x80.txt", false},  // UTF-16 surrogate
      {"cut\xe2\x82.txt", false},            // sequence cut short
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(needs_utf8_flag(c.name), c.flag) << c.name;
    dir.write(c.name, c.name);
  }
  TempDir out;
  const fs::path zip_path = save(build(dir.path().string()), out);
  // zipfile refuses a whole archive whose flagged names are not UTF-8.
  const auto python =
      testing::run_process({"python3", "-c",
                            "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                            "    assert z.testzip() is None\n"
                            "    print(sum(1 for i in z.infolist() if i.flag_bits & 0x800))\n",
                            zip_path.string()});
  EXPECT_EQ(python.exit_status, 0) << python.err;
  // Bit 0x800 marks a member's name as UTF-8. Three rows have `flag` true: the two spellings of é
  // and the four-byte character.
  EXPECT_EQ(python.out, "3\n");
}

TEST(ExportPackage, FileThatChangesWhileReadFailsTheStream) {
  struct Case {
    const char* what;
    const char* name;
    std::string new_content;
  };
  const auto files = gallery_files();
  // In index.html the a's turn into as many z's, so the size stays the same and comparing lengths
  // would miss the change. The shrunken photo keeps 299000 of its 300000 bytes.
  const Case cases[] = {
      {"stored file grows", "img/photo.jpg", files.at("img/photo.jpg") + "more"},
      {"stored file shrinks", "img/photo.jpg", files.at("img/photo.jpg").substr(1000)},
      {"compressed file changes, same size", "index.html",
       std::string(3000, 'z') + "<html>gallery</html>"},
      {"chunked file grows", "log/big.txt", files.at("log/big.txt") + "!"},
  };
  // kAllKept is left out: compressed bytes kept from the first pass do not need the file again, so
  // a change to it would not be met.
  for (const auto& limits : {kNothingKept, kAllChunked}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir dir;
      for (const auto& [name, content] : files) dir.write(name, content);
      // The order matters: the stream is built while the old content is in place, and the file
      // changes before the first read, so what was worked out beforehand no longer fits.
      ZipStream stream(package_files(dir.path().string()), limits);
      dir.write(c.name, c.new_content);
      try {
        read_stream(stream, 65536);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("File ") + c.name + " changed while the package was being sent");
      }
    }
  }
}

}  // namespace
}  // namespace korimbel
