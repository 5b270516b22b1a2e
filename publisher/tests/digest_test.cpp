// Content digests: known vectors, a file read in pieces agreeing with its bytes in memory, and
// digests computed ahead of the uploads that take them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "archive/digest.h"
#include "archive/digests_ahead.h"
#include "archive/file_fingerprint.h"
#include "temp_dir.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using digest::Algorithm;

TEST(Digest, KnownVectors) {
  struct Case {
    Algorithm algorithm;
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {Algorithm::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(digest::hex(c.algorithm, http::as_bytes(c.input)), c.hex);
    EXPECT_EQ(digest_file(c.algorithm, dir.write("f", c.input).string()).hex, c.hex);
  }
}

TEST(Digest, LargeFileReadInPiecesMatchesItsBytes) {
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i)
    content += std::to_string(i * 7919) + std::string("\0\xff", 2);
  testing::TempDir dir;
  const auto path = dir.write("big.bin", content).string();
  EXPECT_EQ(digest_file(Algorithm::sha256, path).hex,
            digest::hex(Algorithm::sha256, http::as_bytes(content)));
  EXPECT_THROW(digest_file(Algorithm::sha256, (dir.path() / "missing").string()),
               std::runtime_error);
  EXPECT_THROW(digest_file(Algorithm::sha256, dir.path().string()), std::runtime_error);
}

// Eight takers at once, as the upload workers are, in the order the files were listed or out of
// it: each gets its own file's digest and fingerprint, whoever computed it. A digest handed in
// is used as it is; a file that cannot be read throws for its taker alone.
TEST(DigestsAhead, EveryTakerGetsItsFilesDigestOnce) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (int i = 0; i < 24; ++i) {
    contents.push_back(
        std::string(static_cast<std::size_t>(1000 * (i + 1)), static_cast<char>('a' + i)));
    paths.push_back(dir.write("f" + std::to_string(i), contents.back()).string());
  }
  paths.push_back((dir.path() / "missing").string());
  FileDigest handed_in;
  handed_in.hex = "handed in";
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "takers out of order" : "takers in order");
    DigestsAhead ahead(paths, Algorithm::sha256, 4, {{paths[3], handed_in}});
    std::vector<std::string> got(paths.size());
    std::vector<std::jthread> takers;
    for (std::size_t t = 0; t < 8; ++t)
      takers.emplace_back([&, t] {
        for (std::size_t k = t; k < paths.size(); k += 8) {
          const std::size_t i = reversed ? paths.size() - 1 - k : k;
          try {
            got[i] = ahead.take(paths[i]).hex;
          } catch (const std::runtime_error& e) {
            got[i] = e.what();
          }
        }
      });
    takers.clear();  // joins
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
      const std::string expected =
          i == 3 ? "handed in" : digest::hex(Algorithm::sha256, http::as_bytes(contents[i]));
      EXPECT_EQ(got[i], expected) << i;
    }
    EXPECT_EQ(got.back().rfind("Cannot open " + paths.back(), 0), 0u) << got.back();
  }
}

// Going out of scope with files not taken, or while its thread hashes one, ends at once.
TEST(DigestsAhead, EndsWithFilesNotTaken) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i)
    paths.push_back(dir.write("f" + std::to_string(i), std::string(3 << 20, 'x')).string());
  for (std::size_t taken = 0; taken < 3; ++taken) {
    DigestsAhead ahead(paths, Algorithm::sha256, 2);
    for (std::size_t i = 0; i < taken; ++i)
      EXPECT_EQ(ahead.take(paths[i]).fingerprint.size(), 3u << 20);
  }
}

}  // namespace
}  // namespace korimbel
