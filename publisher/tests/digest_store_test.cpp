// The digest store kept between runs: which files it trusts, how it refuses a store it cannot
// use, and how it is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "archive/digest.h"
#include "archive/digest_store.h"
#include "temp_dir.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using digest::Algorithm;
using testing::TempDir;
namespace fs = std::filesystem;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sha256(const std::string& text) {
  return digest::hex(Algorithm::sha256, http::as_bytes(text));
}

// Writes `content` over the file in place (same inode) and puts its size and modification time
// back, as a program covering its tracks would: only the change time moves.
void overwrite_keeping_times(const fs::path& file, const std::string& content) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The file is not truncated below, so content of another length would leave an old tail or grow
  // the file, and the size alone would give the change away. "<p>one</p>" and "<p>two</p>" both
  // have 10 bytes.
  ASSERT_EQ(content.size(), static_cast<std::size_t>(before.st_size));
  {
    // Opening for both reading and writing keeps the inode and the old length. The block closes
    // the stream before the times are put back, since a later flush would stamp a new modification
    // time.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // utimensat takes the access time first, then the modification time. The call itself moves the
  // change time to now, and it has no way to set that one back.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Each test gets a site folder to digest and a separate state folder for the store. A typical test
// fills the store with pass(), alters files or the store file, then looks at the counts of another
// pass() or of a store from open().
class DigestStoreTest : public ::testing::Test {
 protected:
  // A store whose clock runs a minute ahead: every entry taken is past the racy window.
  std::unique_ptr<DigestStore> open(bool rehash = false, bool settled = true) {
    DigestStore::Options options;
    options.rehash = rehash;
    // 60'000'000'000 ns is 60 seconds. With `settled` false the option keeps its default clock, so
    // an entry for a file written just now is taken too close to the file's change.
    if (settled) options.now_ns = [] { return now_ns() + 60'000'000'000; };
    // Cleared so that a message seen afterwards comes from this opening, also when pass() made it,
    // and not from an earlier one.
    warning.reset();
    auto store = DigestStore::open(state.path().string(), site.path().string(), options, warning);
    EXPECT_TRUE(store);
    return store;
  }
  // Digests every file once through a fresh store, then saves it.
  DigestStore::Counts pass(const std::vector<std::string>& files, bool settled = true,
                           Algorithm algorithm = Algorithm::sha256) {
    auto store = open(false, settled);
    for (const auto& file : files) {
      const std::string path = (site.path() / file).string();
      EXPECT_EQ(store->digest(algorithm, path).hex, digest_file(algorithm, path).hex) << file;
    }
    EXPECT_EQ(store->save(), std::nullopt);
    return store->counts();
  }
  std::string store_file() const {
    return DigestStore::file_for(state.path().string(), fs::canonical(site.path()).string());
  }

  TempDir site;
  TempDir state;
  std::optional<std::string> warning;
};

TEST_F(DigestStoreTest, ReadsAgainOnlyFilesWhoseIdentityChanged) {
  site.write("same.jpg", std::string(3 << 20, 'a'));  // several fingerprint chunks
  site.write("in-place.html", "<p>one</p>");
  site.write("replaced.css", "body{}");
  site.write("empty.txt", "");
  const std::vector<std::string> files = {"same.jpg", "in-place.html", "replaced.css", "empty.txt"};
  EXPECT_EQ(pass(files).read, 4u);
  EXPECT_FALSE(warning);

  overwrite_keeping_times(site.path() / "in-place.html", "<p>two</p>");
  {
    // Another file of the same size and times renamed over the old one.
    struct stat old {};
    ::stat((site.path() / "replaced.css").c_str(), &old);
    // "html{}" has six bytes like "body{}"; with the times copied too, size and modification time
    // match, and the inode and change time are what differ.
    const fs::path other = site.write("other.tmp", "html{}");
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ::utimensat(AT_FDCWD, other.c_str(), times, 0);
    fs::rename(other, site.path() / "replaced.css");
  }
  auto store = open();
  const std::string same = (site.path() / "same.jpg").string();
  const FileDigest reused = store->digest(Algorithm::sha256, same);
  const FileDigest read = digest_file(Algorithm::sha256, same);
  EXPECT_EQ(reused.hex, read.hex);
  EXPECT_EQ(reused.fingerprint.size(), read.fingerprint.size());
  EXPECT_EQ(reused.fingerprint.chunks(), read.fingerprint.chunks());
  EXPECT_EQ(store->digest(Algorithm::sha256, (site.path() / "in-place.html").string()).hex,
            sha256("<p>two</p>"));
  EXPECT_EQ(store->digest(Algorithm::sha256, (site.path() / "replaced.css").string()).hex,
            sha256("html{}"));
  EXPECT_EQ(store->digest(Algorithm::sha256, (site.path() / "empty.txt").string()).hex, sha256(""));
  // Reused are same.jpg and empty.txt; read are the file overwritten in place and the one replaced
  // by renaming. The digest_file calls above bypass the store and are not counted.
  EXPECT_EQ(store->counts().reused, 2u);
  EXPECT_EQ(store->counts().read, 2u);

  // The other algorithm is read once, then kept beside the first.
  EXPECT_EQ(store->digest(Algorithm::sha1, same).hex, digest_file(Algorithm::sha1, same).hex);
  EXPECT_EQ(store->save(), std::nullopt);
  // Both passes must find their digest, so saving after the SHA-1 pass may not lose the SHA-256
  // one taken earlier.
  EXPECT_EQ(pass({"same.jpg"}, true, Algorithm::sha1).read, 0u);
  EXPECT_EQ(pass({"same.jpg"}, true, Algorithm::sha256).read, 0u);
}

// The reads over three passes go 1, 1, 0 though the file does not change. The second pass
// distrusts the first entry and takes a new one with the clock 60 seconds ahead, and the third
// trusts that.
TEST_F(DigestStoreTest, EntryTakenWithinTheTimestampTickIsReadAgain) {
  site.write("fresh.html", "fresh");
  // Taken right after the write, with the real clock: the entry is racy.
  EXPECT_EQ(pass({"fresh.html"}, false).read, 1u);
  EXPECT_EQ(pass({"fresh.html"}).read, 1u);  // unchanged, yet not trusted
  EXPECT_EQ(pass({"fresh.html"}).read, 0u);  // taken long after its last change: trusted
}

TEST_F(DigestStoreTest, SavesPrivatelyAndDropsEntriesOfGoneFiles) {
  site.write("a.html", "a");
  site.write("b.html", "b");
  site.write("c/d.html", "d");
  pass({"a.html", "b.html", "c/d.html"});
  struct stat info {};
  ASSERT_EQ(::stat(store_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(store_file()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  fs::remove(site.path() / "b.html");
  // b.html is gone and c/d.html grows from one byte to two, so just the entry of a.html still fits
  // its file.
  site.write("c/d.html", "dd");
  {
    auto store = open();
    // Loading keeps the stale entries; they go in save(), which brings 3 down to 1.
    EXPECT_EQ(store->size(), 3u);
    EXPECT_EQ(store->save(), std::nullopt);  // nothing was looked up: each entry is checked
  }
  EXPECT_EQ(open()->size(), 1u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(fs::path(store_file()).parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST_F(DigestStoreTest, UnusableStoreIsSetAsideWithOneWarning) {
  site.write("a.html", std::string(5000, 'a'));
  site.write("b.html", "b");
  TempDir other_site;
  other_site.write("a.html", "a");
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
    const char* says;
  };
  // Makes a function that changes one bit of the byte `at_from_end` bytes before the end. XOR with
  // 0x20 yields a different byte whatever was there, so the file is sure to change.
  const auto flip = [](std::size_t at_from_end) {
    return [at_from_end](const std::string& file) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(0, std::ios::end);
      const auto at =
          static_cast<std::streamoff>(f.tellg()) - static_cast<std::streamoff>(at_from_end);
      f.seekg(at);
      char c = 0;
      f.get(c);
      f.seekp(at);
      f.put(static_cast<char>(c ^ 0x20));
    };
  };
  const Case cases[] = {
      {"a digest changed", flip(20), "is damaged"},
      {"truncated", [](const std::string& file) { fs::resize_file(file, fs::file_size(file) / 2); },
       "is damaged"},
      {"empty", [](const std::string& file) { fs::resize_file(file, 0); }, "is damaged"},
      {"another version",
       [](const std::string& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(8);
         f.put('\x07');
       },
       "is of another version"},
      {"another folder's",
       [&](const std::string& file) {
         std::optional<std::string> ignored;
         // This store is whole, but written for the other site in the same state folder. Copied
         // over ours, it can be told apart by the folder it belongs to, not by damage.
         auto theirs =
             DigestStore::open(state.path().string(), other_site.path().string(), {}, ignored);
         theirs->digest(Algorithm::sha1, (other_site.path() / "a.html").string());
         ASSERT_EQ(theirs->save(), std::nullopt);
         fs::copy_file(theirs->file(), file, fs::copy_options::overwrite_existing);
       },
       "belongs to another folder"},
      {"not owned",
       [](const std::string& file) {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       },
       "is not owned by you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "not owned" && ::geteuid() != 0)
      continue;  // needs root to give away
    // Starts each case without a store, so that what the case before it left behind has no effect.
    fs::remove_all(state.path() / "digests");
    pass({"a.html", "b.html"});
    c.spoil(store_file());
    // With the store refused both files are read again, and `warning` holds the message of this
    // pass. Its save writes a good store in place of the spoiled one, so the next pass opens
    // without a message.
    const auto counts = pass({"a.html", "b.html"});
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find(c.says), std::string::npos) << *warning;
    EXPECT_EQ(counts.read, 2u);
    pass({"a.html", "b.html"});
    EXPECT_FALSE(warning) << *warning;  // rebuilt
  }
}

TEST_F(DigestStoreTest, RehashIgnoresTheStoreAndRewritesIt) {
  site.write("a.html", "aaaa");
  pass({"a.html"});
  // An entry that lies about the file, as only a write hidden in the same tick could leave.
  {
    auto store = open();
    struct stat info {};
    ::stat((site.path() / "a.html").c_str(), &info);
    // Pairs the file's true stat data with the digest of other bytes, "bbbb" in place of "aaaa".
    store->remember(Algorithm::sha256, (site.path() / "a.html").string(), info,
                    http::as_bytes(std::string("bbbb")));
    ASSERT_EQ(store->save(), std::nullopt);
  }
  const std::string path = (site.path() / "a.html").string();
  // Shows that the false entry is in fact believed; otherwise the rehash below would prove
  // nothing.
  EXPECT_EQ(open()->digest(Algorithm::sha256, path).hex, sha256("bbbb"));
  {
    auto store = open(true);
    EXPECT_EQ(store->digest(Algorithm::sha256, path).hex, sha256("aaaa"));
    ASSERT_EQ(store->save(), std::nullopt);
  }
  EXPECT_EQ(open()->digest(Algorithm::sha256, path).hex, sha256("aaaa"));
}

TEST_F(DigestStoreTest, RunsSavingAtOnceLeaveAWholeStore) {
  for (int i = 0; i < 50; ++i) site.write("f" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> runs;
  for (int r = 0; r < 4; ++r)
    runs.emplace_back([&, r] {
      for (int round = 0; round < 5; ++round) {
        std::optional<std::string> ignored;
        DigestStore::Options options;
        // Rehashing makes a run read the files itself instead of taking entries another run has
        // saved.
        options.rehash = true;
        auto store =
            DigestStore::open(state.path().string(), site.path().string(), options, ignored);
        // Run r starts at file 13 * r and wraps at 50: run 1 goes from f13 to f49, then from f0 to
        // f12.
        for (int i = 0; i < 50; ++i)  // each run in an order of its own
          store->digest(Algorithm::sha1,
                        (site.path() / ("f" + std::to_string((i + 13 * r) % 50))).string());
        EXPECT_EQ(store->save(), std::nullopt);
      }
    });
  for (auto& run : runs) run.join();
  // Twenty saves, four runs of five rounds, went to one store file; whichever came last, it must
  // load without a warning and hold all 50 entries.
  auto store = open();
  EXPECT_FALSE(warning) << *warning;
  EXPECT_EQ(store->size(), 50u);
}

TEST_F(DigestStoreTest, NoFolderNoStoreAndCopiesOutsideTheFolderBypassIt) {
  std::optional<std::string> none;
  EXPECT_FALSE(DigestStore::open("", site.path().string(), {}, none));
  EXPECT_FALSE(
      DigestStore::open(state.path().string(), (site.path() / "missing").string(), {}, none));
  TempDir elsewhere;
  // The copy lies outside the site folder, so it is digested correctly but leaves no entry.
  const std::string copy = elsewhere.write("0.jpg", "copy").string();
  auto store = open();
  EXPECT_EQ(store->digest(Algorithm::sha256, copy).hex, sha256("copy"));
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace korimbel
