// Files hashed while they are sent: a file that changes between its digest and its upload is
// never sent whole under the old digest, in the body source itself and in the digest deploy.
#include <gtest/gtest.h>

#include <fstream>

#include "archive/digest.h"
#include "archive/file_fingerprint.h"
#include "archive/hashed_file_body.h"
#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::TempDir;

FileFingerprint fingerprint_of(const std::string& text) {
  FileFingerprint fingerprint;
  fingerprint.add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  fingerprint.finish();
  return fingerprint;
}

// Reads the whole body in pieces of `piece` bytes, as the client does; the error text if any.
std::string send_all(HashedFileBody& body, std::size_t piece, std::string* sent = nullptr) {
  std::vector<std::uint8_t> buffer(piece);
  try {
    for (std::uint64_t offset = 0; offset < body.size();) {
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece, body.size() - offset));
      const std::size_t n = body.read(offset, {buffer.data(), room});
      if (sent) sent->append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      offset += n;
    }
  } catch (const FileChangedError& e) {
    return e.what();
  }
  return "";
}

TEST(HashedFileBody, FailsBeforeTheLastByteWhenTheFileIsNotWhatWasHashed) {
  const std::string original(10'000, 'a');
  struct Case {
    const char* what;
    std::string now;  // the file's content at sending time
    std::string error;
  };
  const Case cases[] = {
      {"unchanged", original, ""},
      {"same size, new bytes", std::string(9'999, 'a') + "b",
       "File page.html changed after it was hashed"},
      {"shorter", std::string(6'000, 'a'),
       "File page.html changed while it was being sent (it got shorter)"},
      {"longer", original + "more", "File page.html changed after it was hashed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.write("page.html", c.now).string();
    HashedFileBody body(path, "page.html", fingerprint_of(original));
    std::string sent;
    EXPECT_EQ(send_all(body, 4096, &sent), c.error) << c.what;
    EXPECT_EQ(body.changed(), !c.error.empty()) << c.what;
    // A changed file never goes out whole: its last piece is held back.
    if (c.error.empty())
      EXPECT_EQ(sent, original) << c.what;
    else
      EXPECT_LT(sent.size(), original.size()) << c.what;
  }
}

// Checked against the fingerprint of an earlier read instead of a digest: an edit is found at
// the end of the chunk it touched, before the rest of the file goes.
TEST(HashedFileBody, AFingerprintFindsAnEditInTheChunkItTouched) {
  constexpr std::size_t kChunk = FileFingerprint::kChunk;
  const std::string original(2 * kChunk + 1000, 'a');
  TempDir dir;
  const auto path = dir.write("big.jpg", original).string();
  const FileDigest first = digest_file(digest::Algorithm::sha256, path);
  EXPECT_EQ(first.hex,
            digest::hex(digest::Algorithm::sha256,
                        {reinterpret_cast<const std::uint8_t*>(original.data()), original.size()}));
  EXPECT_EQ(first.fingerprint.size(), original.size());
  EXPECT_EQ(first.fingerprint.chunks().size(), 3u);
  struct Case {
    const char* what;
    std::string now;
    std::string error;
    std::size_t sent_at_most;  // bytes out before the error
  };
  std::string first_chunk_edit = original;
  first_chunk_edit[10] = 'b';
  std::string last_byte_edit = original;
  last_byte_edit.back() = 'b';
  const Case cases[] = {
      {"unchanged", original, "", original.size()},
      {"edit in the first chunk", first_chunk_edit, "File big.jpg changed after it was hashed",
       kChunk},
      {"edit in the last byte", last_byte_edit, "File big.jpg changed after it was hashed",
       2 * kChunk},
      {"shorter", original.substr(0, kChunk + 5),
       "File big.jpg changed while it was being sent (it got shorter)", kChunk + 5},
      {"longer", original + "more", "File big.jpg changed after it was hashed", 2 * kChunk},
  };
  for (const auto& c : cases) {
    dir.write("big.jpg", c.now);
    HashedFileBody body(path, "big.jpg", first.fingerprint);
    std::string sent;
    EXPECT_EQ(send_all(body, 64 * 1024, &sent), c.error) << c.what;
    EXPECT_EQ(body.changed(), !c.error.empty()) << c.what;
    EXPECT_LE(sent.size(), c.sent_at_most) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(sent, original) << c.what;
    }
  }
}

TEST(HashedFileBody, ANewAttemptStartsTheHashAgain) {
  TempDir dir;
  const std::string content(5'000, 'z');
  const auto path = dir.write("a.bin", content).string();
  HashedFileBody body(path, "a.bin", fingerprint_of(content));
  std::vector<std::uint8_t> piece(1000);
  body.read(0, piece);
  body.read(1000, piece);
  EXPECT_EQ(send_all(body, 1000), "");  // from offset 0 again, as after a reset connection
  EXPECT_FALSE(body.changed());
}

TEST(HashedUpload, TheDigestDeployFailsAFileChangedAfterItWasHashed) {
  TempDir site;
  site.write("index.html", "<h1>Home</h1>");
  const auto photo = site.write("img/a.jpg", std::string(200'000, 'a'));
  testing::FakeNetlify fake;
  // Same size, new bytes, between the digest's declaration and the upload.
  fake.on_create = [&] { std::ofstream(photo, std::ios::binary) << std::string(200'000, 'b'); };
  PublisherSettings settings;
  settings.netlify_api_base_url = fake.base_url();
  settings.network.proxy = NetworkSettings::Proxy::none;
  settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
  settings.retry_first_delay = std::chrono::milliseconds(1);
  DeployOptions options;
  options.incremental = true;
  const DeployResult result = create_site_publisher(site.path().string(), nullptr, settings)
                                  .deploy("netlify", "tok", std::nullopt, false, "site-1", options);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(testing::has_line(result,
                                "[ERROR] Failed: img/a.jpg (File img/a.jpg changed after "
                                "it was hashed)"))
      << result.log;
  EXPECT_FALSE(fake.held().count(
      digest::hex(digest::Algorithm::sha1, std::vector<std::uint8_t>(200'000, 'b'))));
  for (const auto& call : fake.calls_of("PUT"))
    EXPECT_EQ(call.path.find("img/a.jpg"), std::string::npos);
}

}  // namespace
}  // namespace korimbel
