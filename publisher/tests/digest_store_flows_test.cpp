// Republishing with the digest store, in the Netlify digest deploy and the Bunny.net sync,
// against the fakes (which check every body against its declared digest): whatever happened to
// the folder or its store, the live site ends up with the folder's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "archive/digest.h"
#include "archive/digest_store.h"
#include "fake_bunny.h"
#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string sha1(const std::string& text) {
  return digest::hex(digest::Algorithm::sha1, http::as_bytes(text));
}

std::int64_t later_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         60'000'000'000;
}

// A service to publish to, and what its live site holds: path -> SHA-1 of the bytes.
class Service {
 public:
  virtual ~Service() = default;
  virtual const char* name() const = 0;
  virtual DeployResult publish(const std::string& folder, const PublisherSettings& base,
                               const DeployOptions& options) = 0;
  virtual Files live() const = 0;
};

class Netlify : public Service {
 public:
  const char* name() const override { return "netlify"; }
  DeployResult publish(const std::string& folder, const PublisherSettings& base,
                       const DeployOptions& options) override {
    PublisherSettings settings = base;
    settings.netlify_api_base_url = fake_.base_url();
    settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    settings.netlify_poll_max_delay = std::chrono::milliseconds(4);
    return SitePublisher(folder, nullptr, settings)
        .deploy("netlify", "tok-123", std::nullopt, false, "site-1", options);
  }
  Files live() const override {
    Files out;
    for (const auto& [path, sha] : fake_.live_files()) out[path.substr(1)] = sha;
    return out;
  }

 private:
  testing::FakeNetlify fake_;
};

class Bunny : public Service {
 public:
  const char* name() const override { return "bunnynet"; }
  DeployResult publish(const std::string& folder, const PublisherSettings& base,
                       const DeployOptions& options) override {
    PublisherSettings settings = base;
    const PublisherSettings fake = fake_.settings();
    settings.storage_api_base_url = fake.storage_api_base_url;
    settings.account_api_base_url = fake.account_api_base_url;
    settings.cdn_hostname_suffix = fake.cdn_hostname_suffix;
    settings.network = fake.network;
    // Files from 1 KB are streamed: their digests come ahead of the uploads.
    settings.bunny_large_upload_bytes = 1024;
    return create_site_publisher(folder, nullptr, settings)
        .deploy_bunnynet(testing::FakeBunny::credentials(), options);
  }
  Files live() const override {
    Files out;
    for (const auto& [path, content] : fake_.files()) out[path] = sha1(content);
    return out;
  }

 private:
  testing::FakeBunny fake_;
};

// Writes over the file in place and puts its size and modification time back: only its change
// time tells.
void overwrite_keeping_times(const fs::path& file, const std::string& content) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(content.size(), static_cast<std::size_t>(before.st_size));
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// One service, a gallery folder and a store folder for one case.
struct Republish {
  explicit Republish(std::unique_ptr<Service> to) : service(std::move(to)) {
    folder = (root.path() / "gallery").string();
    settings.network.proxy = NetworkSettings::Proxy::none;
    settings.retry_first_delay = std::chrono::milliseconds(1);
    settings.retry_max_delay = std::chrono::milliseconds(4);
    settings.digest_store_dir = state.path().string();
    options.incremental = true;
    write("index.html", "<h1>Home</h1>");
    write("about.html", "about");
    write("img/a.jpg", std::string(3000, 'a'));
    write("img/b.jpg", std::string(3000, 'b'));
  }
  void write(const std::string& rel, const std::string& content) {
    root.write("gallery/" + rel, content);
    expected[rel] = sha1(content);
  }
  DeployResult publish() { return service->publish(folder, settings, options); }
  // Takes the store's entries again as a later run would: past the racy window, so that only
  // the file's identity decides.
  void settle() {
    std::optional<std::string> warning;
    DigestStore::Options taken_later;
    taken_later.rehash = true;
    taken_later.now_ns = later_ns;
    auto store = DigestStore::open(state.path().string(), folder, taken_later, warning);
    for (const auto& [rel, sha] : expected)
      for (auto algorithm : {digest::Algorithm::sha1, digest::Algorithm::sha256})
        store->digest(algorithm, folder + "/" + rel);
    ASSERT_EQ(store->save(), std::nullopt);
  }
  std::string store_file() const {
    return DigestStore::file_for(state.path().string(), fs::canonical(folder).string());
  }
  std::size_t store_warnings(const DeployResult& result) const {
    std::size_t n = 0;
    for (const auto& line : testing::lines_of(result.log))
      n += line.starts_with("[WARNING] The digest store ");
    return n;
  }

  TempDir root;
  TempDir state;
  std::string folder;
  PublisherSettings settings;
  DeployOptions options;
  Files expected;  // path -> SHA-1 of the folder's bytes
  std::unique_ptr<Service> service;
};

std::vector<std::function<std::unique_ptr<Service>()>> services() {
  return {[] { return std::make_unique<Netlify>(); }, [] { return std::make_unique<Bunny>(); }};
}

// Each case on a fresh gallery, store and service: published, changed, published again.
void republish_cases(const std::function<std::unique_ptr<Service>()>& make) {
  struct Case {
    const char* name;
    std::function<void(Republish&)> change;
    std::size_t warnings = 0;
  };
  const Case cases[] = {
      {"changed in place, size and time put back",
       [](Republish& r) {
         r.settle();
         overwrite_keeping_times(r.folder + "/img/a.jpg", std::string(3000, 'x'));
         r.expected["img/a.jpg"] = sha1(std::string(3000, 'x'));
       }},
      {"replaced by another of the same size and time",
       [](Republish& r) {
         r.settle();
         struct stat old {};
         ::stat((r.folder + "/img/b.jpg").c_str(), &old);
         const fs::path other = r.root.write("other.jpg", std::string(3000, 'y'));
         const struct timespec times[2] = {old.st_atim, old.st_mtim};
         ::utimensat(AT_FDCWD, other.c_str(), times, 0);
         fs::rename(other, r.folder + "/img/b.jpg");
         r.expected["img/b.jpg"] = sha1(std::string(3000, 'y'));
       }},
      {"written in the tick its entry was taken",
       [](Republish& r) {
         overwrite_keeping_times(r.folder + "/about.html", "abouT");
         r.expected["about.html"] = sha1("abouT");
       }},
      {"removed",
       [](Republish& r) {
         r.settle();
         fs::remove(r.folder + "/about.html");
         r.expected.erase("about.html");
       }},
      {"damaged store",
       [](Republish& r) {
         r.settle();
         {
           std::fstream f(r.store_file(), std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(-10, std::ios::end);
           f.put('\x5a');
         }
         overwrite_keeping_times(r.folder + "/img/a.jpg", std::string(3000, 'x'));
         r.expected["img/a.jpg"] = sha1(std::string(3000, 'x'));
       },
       1},
      {"another folder's store",
       [](Republish& r) {
         TempDir other;
         other.write("img/a.jpg", std::string(3000, 'a'));
         std::optional<std::string> warning;
         auto theirs =
             DigestStore::open(r.state.path().string(), other.path().string(), {}, warning);
         theirs->digest(digest::Algorithm::sha1, (other.path() / "img/a.jpg").string());
         ASSERT_EQ(theirs->save(), std::nullopt);
         fs::copy_file(theirs->file(), r.store_file(), fs::copy_options::overwrite_existing);
         r.write("index.html", "<h1>New</h1>");
       },
       1},
      {"moved folder",
       [](Republish& r) {
         r.settle();
         const std::string moved = (r.root.path() / "moved").string();
         fs::rename(r.folder, moved);
         r.folder = moved;
         overwrite_keeping_times(r.folder + "/img/a.jpg", std::string(3000, 'x'));
         r.expected["img/a.jpg"] = sha1(std::string(3000, 'x'));
       }},
  };
  for (const Case& c : cases) {
    Republish r(make());
    SCOPED_TRACE(c.name);
    const DeployResult first = r.publish();
    ASSERT_TRUE(first.success) << first.log;
    EXPECT_EQ(r.store_warnings(first), 0u) << first.log;
    c.change(r);
    const DeployResult again = r.publish();
    ASSERT_TRUE(again.success) << again.log;
    EXPECT_EQ(r.service->live(), r.expected);
    EXPECT_EQ(r.store_warnings(again), c.warnings) << again.log;
  }
}

TEST(DigestStoreFlows, NetlifyRepublishSendsWhatChangedWhateverHappenedToTheFolderOrItsStore) {
  republish_cases([] { return std::make_unique<Netlify>(); });
}

TEST(DigestStoreFlows, BunnySyncSendsWhatChangedWhateverHappenedToTheFolderOrItsStore) {
  republish_cases([] { return std::make_unique<Bunny>(); });
}

// An entry that lies about its file (which only a write hidden in its timestamp tick could
// leave): the check while sending still stops the wrong bytes, and --rehash mends the store.
TEST(DigestStoreFlows, SendingCatchesALyingEntryAndRehashMendsIt) {
  for (const auto& make : services()) {
    Republish r(make());
    SCOPED_TRACE(r.service->name());
    ASSERT_TRUE(r.publish().success);
    r.settle();
    overwrite_keeping_times(r.folder + "/img/a.jpg", std::string(3000, 'x'));
    r.expected["img/a.jpg"] = sha1(std::string(3000, 'x'));
    {
      std::optional<std::string> warning;
      DigestStore::Options options;
      options.now_ns = later_ns;
      auto store = DigestStore::open(r.state.path().string(), r.folder, options, warning);
      struct stat info {};
      ::stat((r.folder + "/img/a.jpg").c_str(), &info);
      const std::string other(3000, 'z');  // neither the old bytes nor the new
      for (auto algorithm : {digest::Algorithm::sha1, digest::Algorithm::sha256})
        store->remember(algorithm, r.folder + "/img/a.jpg", info, http::as_bytes(other));
      ASSERT_EQ(store->save(), std::nullopt);
    }
    const DeployResult lied = r.publish();
    if (std::string(r.service->name()) == "netlify") {
      // The digest declared is final once the deploy is made: the file fails.
      EXPECT_FALSE(lied.success);
      EXPECT_NE(lied.log.find("img/a.jpg changed after it was hashed"), std::string::npos)
          << lied.log;
    } else {
      // The sync hashes it again and sends it once more.
      EXPECT_TRUE(lied.success) << lied.log;
      EXPECT_EQ(r.service->live(), r.expected);
    }
    r.options.rehash = true;
    const DeployResult mended = r.publish();
    ASSERT_TRUE(mended.success) << mended.log;
    EXPECT_EQ(r.service->live(), r.expected);
  }
}

}  // namespace
}  // namespace korimbel
