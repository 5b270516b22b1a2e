/*
 * Checks how a packaged file is judged worth compressing or better held as stored Deflate blocks,
 * and that the archive's bytes follow from that choice. The first tests feed leading bytes,
 * in-memory files and samples to the decision functions and count the reads they make. The last
 * one packages a real directory, pulls each member's raw data out with libzip and compares it with
 * data encoded here independently. Generated content depends on fixed seeds, so sizes and choices
 * repeat from run to run. External unzip and Python readers then confirm that the archive can be
 * read elsewhere.
 */
#include "archive/compression_choice.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/export_zip_writer.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Gives unique_ptr the library's own release function, since a compressor from libdeflate must not
// go through delete.
struct CompressorFreer {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFreer>;

// The package's level.
Compressor level6() {
  // The archive test compares compressed members byte for byte, so this level must equal the one
  // used for packaging; another level would generally give different bytes for the same content.
  return Compressor(libdeflate_alloc_compressor(6));
}

// The C++ standard fixes the output of mt19937 for a given seed, so the bytes are the same on
// every platform. The low eight bits of each number are kept, which leaves Deflate nothing to
// shrink.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Eight words in random order repeat so often that Deflate shrinks the result strongly, in
// contrast to random_bytes.
std::string text(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"gallery ", "photo ",  "<p>light</p> ", "album ",
                                       "caption ", "summer ", "portrait ",     "lens "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += kWords[gen() % 8];
  // The last word may run past n, so the text is cut to the exact size, possibly in the middle of
  // a word.
  s.resize(n);
  return s;
}

// The span does not own its bytes. Passing a temporary string is fine within a single call,
// because the temporary lives to the end of the full expression, but the span must not be kept
// longer.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CompressionChoice, LeadingBytesTellCompressedFormats) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string head;
    bool compressed;
  };
  // These are the first eight bytes of a local file header. The compression method follows at
  // offset 8 as two little-endian bytes, 8 for Deflate and 0 for stored, so the cases below append
  // it or leave it out.
  const std::string zip_head = "PK\x03\x04\x14\x00\x00\x00"s;
  // The s suffix keeps the zero bytes, where a plain C string would end at the first one. Some
  // literals are split because a hex escape swallows every hex digit after it: "\x1c" followed
  // directly by "ftyp" would take in the f.
  const Case cases[] = {
      {"JPEG", "\xff\xd8\xff\xe0\x00\x10JFIF\x00"s, true},
      {"JPEG, EXIF",
       "\xff\xd8\xff\xe1\x12\x34"
       "Exif\x00\x00"s,
       true},
      {"PNG", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, true},
      {"GIF87a", "GIF87a\x10\x00"s, true},
      {"GIF89a", "GIF89a\x10\x00"s, true},
      {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, true},
      {"WAV is RIFF too, uncompressed", "RIFF\x24\x00\x00\x00WAVEfmt "s, false},
      {"RIFF cut before its form type", "RIFF\x24\x00\x00\x00WE"s, false},
      {"AVIF",
       "\x00\x00\x00\x1c"
       "ftypavif"s,
       true},
      {"HEIC",
       "\x00\x00\x00\x18"
       "ftypheic"s,
       true},
      {"MP4",
       "\x00\x00\x00\x20"
       "ftypisom"s,
       true},
      {"MOV",
       "\x00\x00\x00\x14"
       "ftypqt  "s,
       true},
      {"JPEG XL codestream", "\xff\x0a\xfa\x1f"s, true},
      {"JPEG XL container", "\x00\x00\x00\x0cJXL \r\n\x87\n"s, true},
      {"WebM", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, true},
      {"Ogg", "OggS\x00\x02"s, true},
      {"FLAC", "fLaC\x00\x00\x00\x22"s, true},
      {"MP3 with tags", "ID3\x04\x00\x00"s, true},
      {"MP3 frames", "\xff\xfb\x90\x64"s, true},
      {"WOFF2", "wOF2\x00\x01\x00\x00"s, true},
      {"WOFF (tables may be stored), by sample", "wOFF\x00\x01\x00\x00"s, false},
      {"gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00"s, true},
      {"bzip2", "BZh91AY&SY"s, true},
      {"xz",
       "\xfd"
       "7zXZ\x00\x00\x04"s,
       true},
      {"zstd", "\x28\xb5\x2f\xfd\x24\x00"s, true},
      {"7z", "7z\xbc\xaf\x27\x1c\x00\x04"s, true},
      {"RAR", "Rar!\x1a\x07\x01\x00"s, true},
      {"ZIP, first member deflated (office, EPUB, JAR)", zip_head + "\x08\x00"s, true},
      {"ZIP, first member stored", zip_head + "\x00\x00"s, false},
      {"ZIP cut before the method", zip_head, false},
      {"HTML", "<!doctype html><html>"s, false},
      {"SVG", "<svg xmlns=\"http://"s, false},
      {"PDF, whose streams may be plain", "%PDF-1.7\n%\xe2\xe3"s, false},
      {"BMP", "BM\x36\x00\x0c\x00\x00\x00"s, false},
      {"TIFF", "II*\x00\x08\x00\x00\x00"s, false},
      {"JPEG cut short", "\xff\xd8"s, false},
      {"empty", ""s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compressed_format(bytes_of(c.head)), c.compressed) << c.what;
  }
}

// The file as choose_compression reads it, with the offsets it asked for.
struct FileInMemory {
  std::string content;
  std::vector<std::uint64_t> offsets;

  // The returned callable holds a pointer to this object, so the object must stay in place while
  // the callable is used. Each call is recorded before the bounds are checked, so a read past the
  // end counts too.
  ReadAt reader() {
    return [this](std::uint64_t offset, std::span<std::uint8_t> into) {
      offsets.push_back(offset);
      if (offset >= content.size()) return std::size_t{0};
      // Near the end fewer bytes are returned than were asked for, and beyond it none, which is
      // how a file that has shrunk since its size was taken looks to the caller.
      const std::size_t n = std::min<std::size_t>(into.size(), content.size() - offset);
      std::memcpy(into.data(), content.data() + offset, n);
      return n;
    };
  }
};

TEST(CompressionChoice, TypeDecidesWithoutASampleAndUnknownTypesAreSampled) {
  const std::string jpeg = "\xff\xd8\xff\xe0";
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t size;  // as the file was looked at
    Compression expected;
    // 0 means the size alone decided, 1 that the head was enough, and 2 that a sample from the
    // middle was needed as well.
    std::size_t reads;
  };
  constexpr std::uint64_t kLarge = 300 * 1024;
  // Size is given apart from content so that a file can be shorter than expected. In the last case
  // 76800 random bytes stand for a file of 307200, so the middle sample cannot be filled, and the
  // answer falls back to Deflate although the bytes would not shrink. In the case with a random
  // head the sample is centred on the border, half random and half text, which still saves plenty.
  const Case cases[] = {
      {"small photo: always compressed", jpeg + random_bytes(100000, 1), 100004,
       Compression::kDeflate, 0},
      {"large photo: stored, by its type alone", jpeg + random_bytes(kLarge, 2), kLarge + 4,
       Compression::kStoredBlocks, 1},
      {"large photo of compressible bytes: still its type", jpeg + text(kLarge, 3), kLarge + 4,
       Compression::kStoredBlocks, 1},
      {"large random bytes of no known type: stored", random_bytes(kLarge, 4), kLarge,
       Compression::kStoredBlocks, 2},
      {"large text: compressed", text(kLarge, 5), kLarge, Compression::kDeflate, 2},
      {"random head, text middle: compressed", random_bytes(kLarge / 2, 6) + text(kLarge / 2, 7),
       kLarge, Compression::kDeflate, 2},
      {"shrank below its head", jpeg, kLarge, Compression::kDeflate, 1},
      {"shrank before its middle", random_bytes(kLarge / 4, 8), kLarge, Compression::kDeflate, 2},
  };
  const Compressor compressor = level6();
  for (const Case& c : cases) {
    // A fresh object for each case starts with no recorded offsets, so the read count belongs to
    // that case alone.
    FileInMemory file{c.content, {}};
    EXPECT_EQ(choose_compression(c.size, file.reader(), compressor.get()), c.expected) << c.what;
    EXPECT_EQ(file.offsets.size(), c.reads) << c.what;
    if (file.offsets.size() == 2) {
      // The sample is centred on the expected size, not on the content's real length: for 307200
      // bytes its midpoint is at 153600.
      EXPECT_EQ(file.offsets[1], c.size / 2 - kTrialSampleSize / 2) << c.what;
    }
  }
}

TEST(CompressionChoice, SampleMustSaveTwoPercent) {
  const Compressor compressor = level6();
  const std::string random = random_bytes(kTrialSampleSize, 9);
  EXPECT_FALSE(sample_shrinks(compressor.get(), bytes_of(random)));
  EXPECT_TRUE(sample_shrinks(compressor.get(), bytes_of(text(kTrialSampleSize, 10))));
  // Random bytes with every hundredth byte zero: some saving, but below 2 %.
  std::string mostly = random;
  // One byte in a hundred becomes predictable, so even dropping all of those bytes would save
  // about 1 %, which is under the limit.
  for (std::size_t i = 0; i < mostly.size(); i += 100) mostly[i] = 0;
  EXPECT_FALSE(sample_shrinks(compressor.get(), bytes_of(mostly)));
  // Half of it zeros: clearly worth compressing.
  std::fill(mostly.begin(), mostly.begin() + static_cast<std::ptrdiff_t>(mostly.size() / 2), '\0');
  EXPECT_TRUE(sample_shrinks(compressor.get(), bytes_of(mostly)));
}

// ---- the archive: members whose choice is unchanged keep their bytes -------------------------

// The choice packages were built with before: a 64 KB sample from the middle of a file of at
// least 128 KB, compressed at level 6; stored blocks when it saved less than 2 %.
Compression earlier_choice(const std::string& content) {
  constexpr std::size_t kSample = 64 * 1024;
  // Below 131072 bytes no sample is taken. At or above it the sample lies wholly inside the file:
  // for 250000 bytes it starts at 125000 - 32768 = 92232 and ends at 157768.
  if (content.size() < 2 * kSample) return Compression::kDeflate;
  const Compressor compressor = level6();
  const std::string sample = content.substr(content.size() / 2 - kSample / 2, kSample);
  // The bound is the worst-case output size, so the compressor does not run out of room even on
  // random bytes.
  std::vector<std::uint8_t> packed(libdeflate_deflate_compress_bound(compressor.get(), kSample));
  const std::size_t out = libdeflate_deflate_compress(compressor.get(), sample.data(), kSample,
                                                      packed.data(), packed.size());
  // The limit is 65536 - 1310 = 64226 bytes. Output of exactly 64226 still counts as a saving, and
  // 64227 leads to stored blocks.
  return out == 0 || out > kSample - kSample / 50 ? Compression::kStoredBlocks
                                                  : Compression::kDeflate;
}

// Member data as those packages held it: stored Deflate blocks of at most 65535 bytes, or the
// whole file compressed at level 6 in one call.
std::string encoded(const std::string& content, Compression how) {
  // Each stored block costs five bytes of header: a flag byte, the length, and the length's
  // complement, both little-endian. For 250000 bytes there are three blocks of 65535 and one of
  // 53395, so the result is 250020 bytes long.
  if (how == Compression::kStoredBlocks) {
    std::string out;
    std::size_t at = 0;
    // The body runs at least once, so empty content still yields one final block of length zero,
    // as a Deflate stream needs a final block.
    do {
      const std::size_t len = std::min<std::size_t>(65535, content.size() - at);
      const bool last = at + len == content.size();
      // The lowest bit marks the final block; the two bits above it stay zero, which is the stored
      // block type.
      out += static_cast<char>(last ? 1 : 0);
      out += static_cast<char>(len & 0xff);
      // The length is at most 65535, so its high part fits in one byte. The complement is computed
      // in a wider type and has to be masked down to 16 bits.
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(~len & 0xff);
      out += static_cast<char>((~len >> 8) & 0xff);
      out.append(content, at, len);
      at += len;
    } while (at < content.size());
    return out;
  }
  const Compressor compressor = level6();
  std::string out(libdeflate_deflate_compress_bound(compressor.get(), content.size()), '\0');
  // The buffer starts at the worst-case size and is then cut to the count actually written;
  // leftover zeros would break the byte comparison.
  out.resize(libdeflate_deflate_compress(compressor.get(), content.data(), content.size(),
                                         out.data(), out.size()));
  return out;
}

// Discarding closes the archive without writing anything back, which suits one opened for reading.
// It also releases the source that the open archive took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Each member's data as it stands in the archive, still compressed.
std::map<std::string, std::string> raw_members(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from the caller's string, which
  // must therefore outlive the open archive.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  std::map<std::string, std::string> out;
  if (!zip) {
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open the archive owns it.
    zip_source_free(source);
    // The fatal ASSERT macros need a function returning void, so the failure is recorded and an
    // empty map returned, which stops the calling test at its size check.
    ADD_FAILURE() << "libzip cannot open the archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(zip.get(), index, 0, &st);
    // Members held as stored blocks are marked as Deflate too, because those blocks are part of
    // the Deflate format; the ZIP "stored" method is not expected here.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.comp_size, '\0');
    // This flag makes libzip hand over the data as it stands in the archive instead of inflating
    // it.
    zip_file_t* file = zip_fopen_index(zip.get(), index, ZIP_FL_COMPRESSED);
    if (!file) {
      ADD_FAILURE() << "cannot open " << st.name;
      // The member is left out of the map, so the caller's count comes up short and the test fails
      // there as well.
      continue;
    }
    EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
    zip_fclose(file);
    out[st.name] = data;
  }
  return out;
}

std::string read_all(ZipStream& stream) {
  std::string out(stream.size(), '\0');
  std::size_t at = 0;
  // Reads at most 1 MiB at a time until a read returns 0. Once the buffer is full the span is
  // empty, so the last call has no room left to fill.
  while (std::size_t n = stream.read({reinterpret_cast<std::uint8_t*>(out.data()) + at,
                                      std::min<std::size_t>(1 << 20, out.size() - at)})) {
    at += n;
  }
  // Catches a stream that ends before the size it announced, which would otherwise leave zeros at
  // the end of the archive.
  EXPECT_EQ(at, out.size());
  return out;
}

TEST(CompressionChoice, MembersWhoseChoiceIsUnchangedKeepTheirBytes) {
  const std::string jpeg = "\xff\xd8\xff\xe0\x00\x10JFIF";
  const std::string png = "\x89PNG\r\n\x1a\n";
  struct Member {
    std::string content;
    Compression now;
  };
  const std::map<std::string, Member> tree = {
      {"img/photo.jpg", {jpeg + random_bytes(300000, 1), Compression::kStoredBlocks}},
      {"img/logo.png", {png + random_bytes(200000, 2), Compression::kStoredBlocks}},
      {"pages/long.html", {"<!doctype html>" + text(600000, 3), Compression::kDeflate}},
      {"data/blob.bin", {random_bytes(250000, 4), Compression::kStoredBlocks}},
      {"index.html", {"<!doctype html><title>x</title>", Compression::kDeflate}},
      {"img/thumb.jpg", {jpeg + random_bytes(40000, 5), Compression::kDeflate}},
      {"empty.txt", {"", Compression::kDeflate}},
      // The one whose choice changes: its type says compressed, a sample said otherwise.
      {"img/odd.jpg", {jpeg + text(300000, 6), Compression::kStoredBlocks}},
  };
  TempDir dir;
  for (const auto& [name, m] : tree) dir.write(name, m.content);

  ZipStream stream(package_files(dir.path().string()));
  const std::string archive = read_all(stream);
  const std::map<std::string, std::string> raw = raw_members(archive);
  // Comparing the counts first also catches an extra member, which the loop over the tree would
  // not notice.
  ASSERT_EQ(raw.size(), tree.size());
  // The three files under 128 KB are compressed under both rules, the photo, the logo and the blob
  // are stored under both, and the long page is compressed under both, which makes seven.
  int unchanged = 0;
  for (const auto& [name, m] : tree) {
    ASSERT_TRUE(raw.contains(name)) << name;
    const std::string expected = encoded(m.content, m.now);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes of binary
    // data; the sizes are reported instead.
    EXPECT_TRUE(raw.at(name) == expected)
        << name << ": " << raw.at(name).size() << " bytes, expected " << expected.size();
    if (earlier_choice(m.content) == m.now) ++unchanged;
  }
  EXPECT_EQ(unchanged, 7);  // all but img/odd.jpg
  // The earlier rule looked at the middle alone, which is plain text here, and so missed the JPEG
  // signature at the start.
  EXPECT_EQ(earlier_choice(tree.at("img/odd.jpg").content), Compression::kDeflate);

  // Other readers take every member back whole.
  TempDir out;
  // The archive goes into a directory of its own, so the tree that Python compares against stays
  // as it was packaged.
  const fs::path zip_path = out.write("site.zip", archive);
  // With -t unzip inflates every member and checks its CRC without writing files; exit status 0
  // means that all of them passed.
  const auto unzip = testing::run_process({"unzip", "-tq", zip_path.string()});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.out << unzip.err;
  // Any failed assert ends the script with a nonzero status. The printed count, 8 for this tree,
  // shows that the loop really went over all members and not over an empty list.
  const auto python =
      testing::run_process({"python3", "-c",
                            "import os, sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                            "    for i in z.infolist():\n"
                            "        assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename\n"
                            "        with open(os.path.join(sys.argv[2], i.filename), 'rb') as f:\n"
                            "            assert z.read(i) == f.read(), i.filename\n"
                            "    print(len(z.infolist()))\n",
                            zip_path.string(), dir.path().string()});
  EXPECT_EQ(python.exit_status, 0) << python.err;
  EXPECT_EQ(python.out, std::to_string(tree.size()) + "\n");
}

}  // namespace
}  // namespace korimbel
