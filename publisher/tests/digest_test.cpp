// Content digests: known vectors, and a file read in pieces agreeing with its bytes in memory.
#include <gtest/gtest.h>

#include <stdexcept>

#include "archive/digest.h"
#include "transport/http_client.h"
#include "temp_dir.h"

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
    EXPECT_EQ(digest::file_hex(c.algorithm, dir.write("f", c.input).string()), c.hex);
  }
}

TEST(Digest, LargeFileReadInPiecesMatchesItsBytes) {
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i)
    content += std::to_string(i * 7919) + std::string("\0\xff", 2);
  testing::TempDir dir;
  const auto path = dir.write("big.bin", content).string();
  EXPECT_EQ(digest::file_hex(Algorithm::sha256, path),
            digest::hex(Algorithm::sha256, http::as_bytes(content)));
  EXPECT_THROW(digest::file_hex(Algorithm::sha256, (dir.path() / "missing").string()),
               std::runtime_error);
  EXPECT_THROW(digest::file_hex(Algorithm::sha256, dir.path().string()), std::runtime_error);
}

}  // namespace
}  // namespace korimbel
