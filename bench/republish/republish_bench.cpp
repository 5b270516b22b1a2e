// Republish benchmark: two galleries with the same number of files (small photos and full-size
// ones), each published with the Netlify digest deploy and the Bunny.net sync against the fakes
// on 127.0.0.1, then republished after one photo changed: with the digest store and without it
// (every file read, as before the store), with the gallery in the page cache and dropped from it
// (posix_fadvise DONTNEED, what a laptop sees after a reboot). Each publish runs in a child of its
// own, which reports the bytes it read (/proc/self/io: rchar, all reads; read_bytes, from the
// disk). Beside them, sha1sum and sha256sum over the gallery: the cost of reading it whole.
// Then the store alone at scale: 100,000 entries saved and loaded, with the memory it holds.
//
//   republish_bench [FILES [SMALL_KB [LARGE_KB]]]   the whole comparison (600, 24, 2400)
//   republish_bench publish SERVICE DIR STORE URL [ACCOUNT_URL] [rehash]
//                                                   one publish; STORE "-" for none
//   republish_bench store ENTRIES                   the store of ENTRIES files, saved and loaded
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/digest_store.h"
#include "bench_support.h"
#include "fake_bunny.h"
#include "fake_netlify.h"
#include "korimbel/base/process.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korimbel::bench::photo_name;
using korimbel::bench::shell_quoted;
using korimbel::bench::write_random;
using korimbel::testing::FakeBunny;
using korimbel::testing::FakeNetlify;
using korimbel::testing::TempDir;

// rchar and read_bytes of this process so far.
std::pair<std::uint64_t, std::uint64_t> bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  std::uint64_t rchar = 0;
  std::uint64_t read_bytes = 0;
  while (in >> key >> value) {
    if (key == "rchar:") rchar = value;
    if (key == "read_bytes:") read_bytes = value;
  }
  return {rchar, read_bytes};
}

// ---- one publish, in a child process so that its peak RSS and reads are its own --------------

int publish(const std::vector<std::string>& args) {
  const std::string& service = args.at(1);
  const std::string& dir = args.at(2);
  korimbel::PublisherSettings settings;
  settings.network.proxy = korimbel::NetworkSettings::Proxy::none;  // the servers are local
  if (args.at(3) != "-") settings.digest_store_dir = args.at(3);
  korimbel::DeployOptions options;
  options.incremental = true;
  options.pages_last = true;
  options.purge_changed_urls = true;
  options.rehash = args.back() == "rehash";
  korimbel::DeployResult result;
  if (service == "netlify") {
    settings.netlify_api_base_url = args.at(4);
    result = korimbel::create_site_publisher(dir, nullptr, settings)
                 .deploy("netlify", "bench-token", std::nullopt, false, "site-1", options);
  } else {
    settings.storage_api_base_url = args.at(4);
    settings.account_api_base_url = args.at(5);
    settings.cdn_hostname_suffix = FakeBunny::kCdnSuffix;
    result = korimbel::create_site_publisher(dir, nullptr, settings)
                 .deploy_bunnynet(FakeBunny::credentials(), options);
  }
  if (!result.success) std::cerr << result.log << "\n" << result.message << "\n";
  const auto [rchar, read_bytes] = bytes_read();
  std::cout << rchar << " " << read_bytes << "\n";
  return result.success ? 0 : 1;
}

// ---- the store alone at scale ---------------------------------------------------------------

// Heap in use: the resident set would not show memory the allocator kept from before.
double heap_mb() {
  return static_cast<double>(::mallinfo2().uordblks) / 1048576.0;
}

int store_at_scale(int entries) {
  TempDir site;
  TempDir state;
  // Empty files cost the disk nothing; the entries are made as full-size photos' would be.
  for (int i = 0; i < entries; ++i) {
    const fs::path path = site.path() / photo_name(i);
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('x');
  }
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  // The files were just made: a clock a minute ahead keeps their entries from being racy.
  const auto later = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           60'000'000'000;
  };
  std::optional<std::string> warning;
  korimbel::DigestStore::Options options;
  options.now_ns = later;
  double build = 0;
  {
    korimbel::DigestStore::Options rehash = options;
    rehash.rehash = true;
    auto store =
        korimbel::DigestStore::open(state.path().string(), site.path().string(), rehash, warning);
    const auto start = Clock::now();
    for (int i = 0; i < entries; ++i) {
      const std::string path = (site.path() / photo_name(i)).string();
      store->digest(korimbel::digest::Algorithm::sha1, path);
      store->digest(korimbel::digest::Algorithm::sha256, path);
    }
    build = seconds(start);
    if (store->save()) return 1;
  }
  const double before = heap_mb();
  const auto load_start = Clock::now();
  auto store =
      korimbel::DigestStore::open(state.path().string(), site.path().string(), options, warning);
  const double load = seconds(load_start);
  const double held = heap_mb() - before;
  const auto walk_start = Clock::now();
  for (int i = 0; i < entries; ++i)
    store->digest(korimbel::digest::Algorithm::sha256, (site.path() / photo_name(i)).string());
  const double walk = seconds(walk_start);
  const auto save_start = Clock::now();
  // One file changed, so that the save writes the store.
  std::ofstream(site.path() / photo_name(1)).put('y');
  store->digest(korimbel::digest::Algorithm::sha256, (site.path() / photo_name(1)).string());
  if (store->save()) return 1;
  const double save = seconds(save_start);
  std::printf(
      "store of %d entries: %.1f MB on disk; load %.3f s holding %.1f MB, walk (a stat each, "
      "%zu read) %.3f s, save %.3f s (first build with reads %.3f s)%s\n",
      entries, static_cast<double>(fs::file_size(store->file())) / 1e6, load, held,
      store->counts().read, walk, save, build, warning ? " WARNING" : "");
  return 0;
}

// ---- the comparison -------------------------------------------------------------------------

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  double read_mb = 0;       // rchar: every byte read, page cache or not
  double disk_read_mb = 0;  // read_bytes: from the disk
  bool ok = false;
};

Run measure(const std::vector<std::string>& argv) {
  korimbel::base::Command command;
  command.argv = argv;
  const auto run = korimbel::bench::run_measured(command);
  Run out;
  out.seconds = run.seconds;
  out.peak_mb = run.peak_mb;
  out.ok = run.result.succeeded();
  unsigned long long rchar = 0;
  unsigned long long read_bytes = 0;
  if (std::sscanf(run.result.out.c_str(), "%llu %llu", &rchar, &read_bytes) == 2) {
    out.read_mb = static_cast<double>(rchar) / 1e6;
    out.disk_read_mb = static_cast<double>(read_bytes) / 1e6;
  }
  if (!out.ok) std::cerr << run.result.error << run.result.err << "\n";
  return out;
}

// Drops the gallery's pages (and the store's) from the page cache.
void drop_cache(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void print(const std::string& label, const Run& r) {
  std::printf("  %-44s %8.3f s %9.1f MB read %9.1f MB from disk %7.1f MB peak  %s\n", label.c_str(),
              r.seconds, r.read_mb, r.disk_read_mb, r.peak_mb, r.ok ? "ok" : "FAILED");
}

struct Figures {
  Run first_today, first_store, again_today, again_store, cold_store;
};

// One service over one gallery: each first publish into an empty fake, then the republishes
// after one photo changed each time.
Figures compare(const std::string& service, const fs::path& gallery, const fs::path& state,
                std::size_t photo_bytes, std::mt19937_64& random) {
  Figures f;
  const std::string self = korimbel::bench::self_path();
  const auto argv = [&](const std::vector<std::string>& urls, bool store) {
    std::vector<std::string> out = {self, "publish", service, gallery.string(),
                                    store ? state.string() : "-"};
    out.insert(out.end(), urls.begin(), urls.end());
    return out;
  };
  const auto change_one = [&] {
    write_random(gallery / photo_name(0), photo_bytes, random);
    ::sync();
  };
  fs::remove_all(state);
  if (service == "netlify") {
    {
      FakeNetlify fake;
      f.first_today = measure(argv({fake.base_url()}, false));
    }
    FakeNetlify fake;
    f.first_store = measure(argv({fake.base_url()}, true));
    change_one();
    f.again_today = measure(argv({fake.base_url()}, false));
    change_one();
    f.again_store = measure(argv({fake.base_url()}, true));
    change_one();
    drop_cache(gallery);
    drop_cache(state);
    f.cold_store = measure(argv({fake.base_url()}, true));
  } else {
    {
      FakeBunny fake;
      f.first_today = measure(argv({fake.storage().base_url(), fake.account().base_url()}, false));
    }
    FakeBunny fake;
    const std::vector<std::string> urls = {fake.storage().base_url(), fake.account().base_url()};
    f.first_store = measure(argv(urls, true));
    change_one();
    f.again_today = measure(argv(urls, false));
    change_one();
    f.again_store = measure(argv(urls, true));
    change_one();
    drop_cache(gallery);
    drop_cache(state);
    f.cold_store = measure(argv(urls, true));
  }
  return f;
}

int compare_all(int files, std::size_t small_kb, std::size_t large_kb) {
  TempDir work;
  std::mt19937_64 random(33);
  struct Gallery {
    std::string name;
    std::size_t bytes;
    fs::path dir;
  };
  std::vector<Gallery> galleries = {{"small", small_kb * 1024, work.path() / "small"},
                                    {"large", large_kb * 1024, work.path() / "large"}};
  for (auto& g : galleries) {
    for (int i = 0; i < files; ++i) write_random(g.dir / photo_name(i), g.bytes, random);
    g.dir = fs::canonical(g.dir);
  }
  ::sync();
  // Past the racy window: entries taken now are trusted on the next run.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  std::printf(
      "republish: %d files of %zu KB (small) and of %zu KB (large), one changed each "
      "republish\n",
      files, small_kb, large_kb);
  for (const auto& g : galleries) {
    korimbel::base::Command command;
    for (const char* tool : {"sha1sum", "sha256sum"}) {
      drop_cache(g.dir);
      command.argv = {"sh", "-c",
                      "find " + shell_quoted(g.dir.string()) + " -type f -print0 | xargs -0 " +
                          tool + " >/dev/null"};
      const auto cold = korimbel::bench::run_measured(command);
      const auto warm = korimbel::bench::run_measured(command);
      std::printf("  %s gallery, %s over every file: %.3f s cold, %.3f s warm\n", g.name.c_str(),
                  tool, cold.seconds, warm.seconds);
    }
  }
  for (const std::string service : {"netlify", "bunnynet"}) {
    Figures small;
    Figures large;
    for (const auto& g : galleries) {
      const Figures f = compare(service, g.dir, work.path() / ("state-" + g.name), g.bytes, random);
      std::printf("%s, %s gallery:\n", service.c_str(), g.name.c_str());
      print("first publish, no store (as before)", f.first_today);
      print("first publish, with the store", f.first_store);
      print("one changed, no store (as before)", f.again_today);
      print("one changed, with the store", f.again_store);
      print("one changed, with the store, cache dropped", f.cold_store);
      (g.name == "small" ? small : large) = f;
    }
    std::printf(
        "%s: large/small one-file republish %.2fx (target <= 1.2x); cold/warm %.2fx "
        "(target <= 1.2x); first publish with/without store %.3f (small) %.3f (large) "
        "(target <= 1.05)\n",
        service.c_str(), large.again_store.seconds / small.again_store.seconds,
        large.cold_store.seconds / large.again_store.seconds,
        small.first_store.seconds / small.first_today.seconds,
        large.first_store.seconds / large.first_today.seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto launched = korimbel::bench::measuring_launcher(argc, argv)) return *launched;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "publish") return publish(args);
    if (!args.empty() && args[0] == "store") return store_at_scale(std::stoi(args.at(1)));
    const int files = args.size() > 0 ? std::stoi(args[0]) : 600;
    const std::size_t small_kb = args.size() > 1 ? std::stoul(args[1]) : 24;
    const std::size_t large_kb = args.size() > 2 ? std::stoul(args[2]) : 2400;
    return compare_all(files, small_kb, large_kb);
  } catch (const std::exception& e) {
    std::cerr << "republish_bench: " << e.what() << "\n";
    return 2;
  }
}
