// Bunny.net upload benchmark: our publish (the sync flow the command uses, and the clean deploy)
// against `curl --parallel --parallel-max 8`, all putting the same files to the same local
// storage server, which holds every upload 20 ms before it answers 201 (like a distant
// service). The sync hashes every file for its Checksum header; curl sends the bytes alone, and
// a script that hashes the files with OpenSSL's command first sends the same requests as the
// sync. A second part syncs against a server that keeps what it is sent: a republish with a few
// changed files, and a first sync where every tenth upload first gets a 503.
//
//   bunny_upload_bench [ROUNDS]          the whole comparison (default 3 rounds, median shown)
//   bunny_upload_bench sync [ROUNDS]     the sync part alone
//   bunny_upload_bench serve [store [faults]]
//                                        the storage server alone; prints its port. "store"
//                                        keeps uploads and lists them, holding every request;
//                                        "faults" answers every tenth new upload 503 once
//   bunny_upload_bench publish DIR URL reuse|fresh|sync
//                                        one publish of DIR to the server at URL
//
// Every measured run is a child process of its own, so that its peak RSS is its own.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fake_bunny.h"
#include "korimbel/base/process.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kZone = "bench-zone";
constexpr const char* kPassword = "bench-password";
constexpr auto kHold = std::chrono::milliseconds(20);

// ---- the storage server -------------------------------------------------------------------

// Binds to a free loopback port with a deep accept queue: the library listens with a backlog of
// 5, and when eight clients connect at once on a busy machine the dropped SYNs cost a whole
// second each before the kernel retries them.
int bind_with_backlog(httplib::Server& server) {
  int fd = -1;
  server.set_socket_options([&fd](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fd = sock;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port > 0 && fd >= 0) ::listen(fd, SOMAXCONN);  // a second listen() only resizes the queue
  return port;
}

int serve() {
  httplib::Server server;
  // Eight held uploads at once, plus room for connections kept open between them.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };  // the server owns it
  server.set_keep_alive_max_count(100000);
  server.set_tcp_nodelay(true);  // as a real service would; else small answers wait on ACKs
  server.set_payload_max_length(std::size_t{1} << 31);
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");  // an empty zone: nothing to clean
  });
  server.Put(".*", [](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    std::size_t received = 0;
    reader([&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    std::this_thread::sleep_for(kHold);
    res.status = req.get_header_value("AccessKey") == kPassword ? 201 : 401;
    res.set_content("{\"HttpCode\":" + std::to_string(res.status) + "}", "application/json");
  });
  const int port = bind_with_backlog(server);
  if (port <= 0) return 1;
  std::cout << port << std::endl;
  server.listen_after_bind();
  return 0;
}

// A zone that keeps what it is sent, listed the way the service lists it: direct children,
// files with Length and an upper-case SHA-256 Checksum, then directories.
int serve_store(bool faults) {
  const std::string prefix = std::string("/") + kZone + "/";
  std::mutex mutex;
  std::map<std::string, std::string> files;  // zone path -> content
  std::set<std::string> seen;                // paths put at least once, even if refused
  std::size_t new_uploads = 0;

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(100000);
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(std::size_t{1} << 31);
  const auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(kHold);
    if (req.get_header_value("AccessKey") == kPassword && req.path.rfind(prefix, 0) == 0)
      return true;
    res.status = 401;
    res.set_content("{\"HttpCode\":401}", "application/json");
    return false;
  };
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const std::string dir = req.path.substr(prefix.size());
    nlohmann::json listing = nlohmann::json::array();
    std::set<std::string> subdirs;
    std::lock_guard lock(mutex);
    for (const auto& [path, content] : files) {
      if (path.rfind(dir, 0) != 0) continue;
      const std::string rest = path.substr(dir.size());
      if (const auto slash = rest.find('/'); slash != std::string::npos) {
        subdirs.insert(rest.substr(0, slash));
        continue;
      }
      listing.push_back({{"ObjectName", rest},
                         {"Path", prefix + dir},
                         {"Length", content.size()},
                         {"Checksum", korimbel::testing::storage_checksum(content)},
                         {"IsDirectory", false}});
    }
    for (const auto& name : subdirs)
      listing.push_back({{"ObjectName", name},
                         {"Path", prefix + dir},
                         {"Length", 0},
                         {"Checksum", nullptr},
                         {"IsDirectory", true}});
    res.set_content(listing.dump(), "application/json");
  });
  server.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const std::string path = req.path.substr(prefix.size());
    const std::string checksum = req.get_header_value("Checksum");
    std::lock_guard lock(mutex);
    int status = 201;
    if (faults && seen.insert(path).second && ++new_uploads % 10 == 0)
      status = 503;
    else if (!checksum.empty() && checksum != korimbel::testing::storage_checksum(req.body))
      status = 400;
    else
      files[path] = req.body;
    res.status = status;
    res.set_content("{\"HttpCode\":" + std::to_string(status) + "}", "application/json");
  });
  server.Delete(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const std::string path = req.path.substr(prefix.size());
    std::lock_guard lock(mutex);
    if (!path.empty() && path.back() == '/') {
      std::erase_if(files, [&](const auto& f) { return f.first.rfind(path, 0) == 0; });
    } else {
      files.erase(path);
    }
    res.set_content("{\"HttpCode\":200}", "application/json");
  });
  const int port = bind_with_backlog(server);
  if (port <= 0) return 1;
  std::cout << port << std::endl;
  server.listen_after_bind();
  return 0;
}

// ---- one publish --------------------------------------------------------------------------

int publish(const std::string& dir, const std::string& url, const std::string& mode) {
  korimbel::PublisherSettings settings;
  settings.storage_api_base_url = url;
  settings.account_api_base_url = "http://127.0.0.1:9";  // never asked: no account key
  settings.bunny_upload_reuse_connections = mode != "fresh";
  // A short first back-off, so that a retried 503 costs about what it would on a near service.
  settings.retry_first_delay = std::chrono::milliseconds(50);
  korimbel::DeployOptions options;
  options.incremental = mode == "sync";
  settings.network.proxy = korimbel::NetworkSettings::Proxy::none;  // the servers are local
  const auto publisher = korimbel::create_site_publisher(dir, nullptr, settings);
  const nlohmann::json credentials = {{"storageZone", kZone}, {"apiKey", kPassword}};
  const korimbel::DeployResult result = publisher.deploy_bunnynet(credentials.dump(), options);
  std::cout << result.message << "\n" << result.log << "\n";
  return result.success && result.message.find("failed") == std::string::npos ? 0 : 1;
}

// ---- the comparison -----------------------------------------------------------------------

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  double peak_mb = 0;
  int exit_status = -1;
};

// Runs argv to its end with its output thrown away; wall time and peak RSS of the child.
Measure run_child(const std::vector<std::string>& argv) {
  korimbel::base::Command command;
  command.argv = argv;
  command.output = korimbel::base::Command::Output::null;
  const auto run = korimbel::bench::run_measured(command);
  if (!run.result.ran()) throw std::runtime_error(run.result.error);
  return {run.seconds, run.cpu_seconds, run.peak_mb,
          run.result.exit_code < 0 ? -1 : run.result.exit_code};
}

// The storage server as a child process, stopped when this goes out of scope.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& self, std::vector<std::string> serve_args = {}) {
    korimbel::base::Command command;
    command.argv = {self, "serve"};
    command.argv.insert(command.argv.end(), serve_args.begin(), serve_args.end());
    auto spawned = korimbel::base::spawn(command);
    if (!spawned.child) throw std::runtime_error(spawned.failure.error);
    server_ = std::move(spawned.child);
    std::string line;
    char c;
    while (::read(server_->output.get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the storage server did not start");
  }
  ~ServerProcess() {
    server_->signal(SIGTERM);
    server_->wait();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<korimbel::base::Child> server_;
  int port_ = 0;
};

struct DataSet {
  std::string name;
  fs::path dir;
  std::vector<std::string> files;  // relative paths
  std::size_t file_size;
};

DataSet make_set(const fs::path& root, const std::string& name, int count, std::size_t size) {
  DataSet set{name, root / name, {}, size};
  std::mt19937_64 random(42);
  for (int i = 0; i < count; ++i) {
    set.files.push_back(korimbel::bench::photo_name(i));
    korimbel::bench::write_random(set.dir / set.files.back(), size, random);
  }
  return set;
}

// A curl config that PUTs every file of the set, the way our publish sends it.
fs::path curl_config(const DataSet& set, const fs::path& where, const std::string& url) {
  const fs::path path = where / (set.name + ".curl");
  std::ofstream out(path);
  out << "header = \"AccessKey: " << kPassword << "\"\n"
      << "header = \"Content-Type: application/octet-stream\"\n"
      << "header = \"Expect:\"\n"
      << "silent\nfail\n";
  for (const auto& rel : set.files) {
    out << "url = \"" << url << "/" << kZone << "/" << rel << "\"\n"
        << "upload-file = \"" << (set.dir / rel).string() << "\"\n"
        << "output = \"/dev/null\"\n";
  }
  return path;
}

// The same requests as the sync's, Checksum headers and all, from a script: OpenSSL's command
// hashes the files (the same digest code ours uses), awk writes a curl config with each file's
// Checksum, and curl sends them eight at a time. What any client must do to send them.
std::vector<std::string> hash_then_curl(const DataSet& set, const fs::path& where,
                                        const std::string& url) {
  const fs::path files = where / (set.name + ".files");
  {
    std::ofstream out(files);
    for (const auto& rel : set.files) out << rel << "\n";
  }
  const fs::path config = where / (set.name + ".checksums.curl");
  const std::string awk =
      "NR > 1 { print \"next\" } { sum = toupper($1); f = substr($2, 2); print \"fail\";"
      " print \"header = \\\"AccessKey: " +
      std::string(kPassword) +
      "\\\"\";"
      " print \"header = \\\"Content-Type: application/octet-stream\\\"\";"
      " print \"header = \\\"Expect:\\\"\";"
      " print \"header = \\\"Checksum: \" sum \"\\\"\";"
      " print \"url = \\\"" +
      url + "/" + kZone +
      "/\" f \"\\\"\";"
      " print \"upload-file = \\\"\" f \"\\\"\";"
      " print \"output = \\\"/dev/null\\\"\" }";
  const std::string script = "cd '" + set.dir.string() + "' && xargs openssl dgst -sha256 -r < '" +
                             files.string() + "' | awk '" + awk + "' > '" + config.string() +
                             "' && curl --parallel --parallel-max 8 -sS -K '" + config.string() +
                             "'";
  return {"/bin/sh", "-c", script};
}

Measure median(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  Measure m = runs[runs.size() / 2];
  std::vector<double> cpu;
  for (const auto& r : runs) cpu.push_back(r.cpu_seconds);
  std::sort(cpu.begin(), cpu.end());
  m.cpu_seconds = cpu[cpu.size() / 2];
  for (const auto& r : runs) {
    m.peak_mb = std::max(m.peak_mb, r.peak_mb);
    if (r.exit_status != 0) m.exit_status = r.exit_status;
  }
  return m;
}

// Writes new random bytes, of the same size, into `count` files spread across the set.
void change_files(const DataSet& set, int count, unsigned seed) {
  std::mt19937_64 random(seed);
  const std::size_t step = set.files.size() / static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) {
    korimbel::bench::write_random(set.dir / set.files[static_cast<std::size_t>(i) * step],
                                  set.file_size, random);
  }
}

// Walks the zone's listings; how many files of the set it holds with their current checksum.
std::size_t stored_matching(const DataSet& set, const std::string& url) {
  httplib::Client client(url);
  client.set_default_headers({{"AccessKey", kPassword}});
  std::map<std::string, std::string> zone;  // path -> checksum
  std::vector<std::string> level = {""};
  for (int depth = 0; depth < 8 && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& dir : level) {
      const auto res = client.Get(std::string("/") + kZone + "/" + dir);
      if (!res || res->status != 200) throw std::runtime_error("listing /" + dir + " failed");
      for (const auto& entry : nlohmann::json::parse(res->body)) {
        const std::string path = dir + entry.at("ObjectName").get<std::string>();
        if (entry.at("IsDirectory").get<bool>())
          next.push_back(path + "/");
        else
          zone[path] = entry.at("Checksum").get<std::string>();
      }
    }
    level = std::move(next);
  }
  std::size_t matching = 0;
  for (const auto& rel : set.files) {
    std::ifstream in(set.dir / rel, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    const auto found = zone.find(rel);
    if (found != zone.end() && found->second == korimbel::testing::storage_checksum(content))
      ++matching;
  }
  return matching;
}

// Sync deploys against zones that keep what they are sent, beside a clean deploy and curl.
bool compare_sync(const std::string& self, const DataSet& set, int rounds) {
  constexpr int kChanged = 10;
  std::cout << "Sync against a zone that keeps uploads (every request held " << kHold.count()
            << " ms; retries start at 50 ms), " << set.files.size() << " files of "
            << set.file_size / 1024 << " KB\n\n";
  ServerProcess empty(self);
  const auto config = curl_config(set, set.dir.parent_path(), empty.url());
  std::vector<Measure> clean, curl, first, republish, faulty;
  std::size_t stored_clean = set.files.size(), stored_faulty = set.files.size();
  for (int round = 0; round < rounds; ++round) {
    clean.push_back(run_child({self, "publish", set.dir.string(), empty.url(), "reuse"}));
    curl.push_back(run_child({"curl", "--parallel", "--parallel-max", "8", "-K", config.string()}));
    {
      ServerProcess zone(self, {"store"});
      first.push_back(run_child({self, "publish", set.dir.string(), zone.url(), "sync"}));
      change_files(set, kChanged, 1000u + static_cast<unsigned>(round));
      republish.push_back(run_child({self, "publish", set.dir.string(), zone.url(), "sync"}));
      stored_clean = std::min(stored_clean, stored_matching(set, zone.url()));
    }
    {
      ServerProcess zone(self, {"store", "faults"});
      faulty.push_back(run_child({self, "publish", set.dir.string(), zone.url(), "sync"}));
      stored_faulty = std::min(stored_faulty, stored_matching(set, zone.url()));
    }
  }
  struct Row {
    const char* label;
    Measure m;
  };
  const std::vector<Row> rows = {
      {"clean deploy (empty zone)", median(clean)},
      {"curl --parallel-max 8", median(curl)},
      {"sync, first (empty zone)", median(first)},
      {"sync republish, 10 changed", median(republish)},
      {"sync, first, 1 in 10 gets 503", median(faulty)},
  };
  std::printf("%-31s %9s %8s %11s %s\n", "run", "wall (s)", "CPU (s)", "peak RSS", "status");
  bool ok = true;
  for (const Row& row : rows) {
    std::printf("%-31s %9.3f %8.3f %8.1f MB %s\n", row.label, row.m.seconds, row.m.cpu_seconds,
                row.m.peak_mb, row.m.exit_status == 0 ? "ok" : "FAILED");
    ok = ok && row.m.exit_status == 0;
  }
  const double quick = rows[3].m.seconds;
  std::printf("        target: republish under 0.5 s (%.3f s, clean %.3f s): %s\n", quick,
              rows[0].m.seconds, quick < 0.5 ? "met" : "MISSED");
  std::printf("        zone after republish holds %zu of %zu files, current: %s\n", stored_clean,
              set.files.size(), stored_clean == set.files.size() ? "met" : "MISSED");
  std::printf("        with 503s: %zu of %zu files stored (%.3f s vs %.3f s without): %s\n\n",
              stored_faulty, set.files.size(), rows[4].m.seconds, rows[2].m.seconds,
              stored_faulty == set.files.size() ? "met" : "MISSED");
  return ok && quick < 0.5 && stored_clean == set.files.size() && stored_faulty == set.files.size();
}

int compare(const std::string& self, int rounds) {
  korimbel::testing::TempDir temp;
  std::cout << "Preparing 1,000 files of 10 KB, 16 files of 8 MB and 8 files of 64 MB..."
            << std::endl;
  const std::vector<DataSet> sets = {make_set(temp.path(), "small", 1000, 10 * 1024),
                                     make_set(temp.path(), "large", 16, 8 * 1024 * 1024),
                                     make_set(temp.path(), "huge", 8, 64 * 1024 * 1024)};
  ServerProcess server(self);
  std::cout << "Storage server at " << server.url() << ", holding each upload " << kHold.count()
            << " ms; " << rounds << " rounds, median wall and CPU time, highest RSS\n\n";

  bool all_met = true;
  std::printf("%-7s %-28s %9s %8s %11s %s\n", "set", "client", "wall (s)", "CPU (s)", "peak RSS",
              "status");
  for (const DataSet& set : sets) {
    const auto config = curl_config(set, temp.path(), server.url());
    struct Variant {
      std::string label;
      std::vector<std::string> argv;
      std::vector<Measure> runs;
    };
    const bool huge = set.name == "huge";
    std::vector<Variant> variants = {
        {"ours, sync (command default)",
         {self, "publish", set.dir.string(), server.url(), "sync"},
         {}},
        {"curl --parallel-max 8",
         {"curl", "--parallel", "--parallel-max", "8", "-K", config.string()},
         {}},
        {"openssl sha256 + curl", hash_then_curl(set, temp.path(), server.url()), {}},
    };
    // The clean deploy reads each file whole; on the largest files that is only its memory.
    if (!huge) {
      variants.push_back({"ours, clean, keep-alive",
                          {self, "publish", set.dir.string(), server.url(), "reuse"},
                          {}});
      variants.push_back({"ours, clean, new connections",
                          {self, "publish", set.dir.string(), server.url(), "fresh"},
                          {}});
    }
    for (int round = 0; round < rounds; ++round)
      for (auto& v : variants) v.runs.push_back(run_child(v.argv));

    std::vector<Measure> results;
    for (auto& v : variants) {
      const Measure m = median(v.runs);
      results.push_back(m);
      std::printf("%-7s %-28s %9.3f %8.3f %8.1f MB %s\n", set.name.c_str(), v.label.c_str(),
                  m.seconds, m.cpu_seconds, m.peak_mb, m.exit_status == 0 ? "ok" : "FAILED");
      all_met = all_met && m.exit_status == 0;
    }
    const Measure& sync = results[0];
    const Measure& curl = results[1];
    const double cpu_ratio = sync.cpu_seconds / curl.cpu_seconds;
    std::printf("        target: sync no slower than curl (%.3f s vs %.3f s): %s\n", sync.seconds,
                curl.seconds, sync.seconds <= curl.seconds ? "met" : "MISSED");
    std::printf("        target: sync CPU at most 1.5 x curl's (%.3f s vs %.3f s, %.2f x): %s\n",
                sync.cpu_seconds, curl.cpu_seconds, cpu_ratio, cpu_ratio <= 1.5 ? "met" : "MISSED");
    all_met = all_met && sync.seconds <= curl.seconds && cpu_ratio <= 1.5;
    // Beside a client that sends the same requests: curl alone sends no Checksum.
    const Measure& same = results[2];
    std::printf("        same requests (openssl sha256 + curl): wall %.2f x, CPU %.2f x\n",
                sync.seconds / same.seconds, sync.cpu_seconds / same.cpu_seconds);
    if (huge) {
      std::printf("        target: sync peak RSS below 100 MB (%.1f MB): %s\n", sync.peak_mb,
                  sync.peak_mb < 100 ? "met" : "MISSED");
      all_met = all_met && sync.peak_mb < 100;
    } else {
      const double rss_limit = 8.0 * static_cast<double>(set.file_size) / 1048576.0 + 50.0;
      std::printf("        target: clean deploy peak RSS below %.1f MB (%.1f MB): %s\n", rss_limit,
                  results[3].peak_mb, results[3].peak_mb < rss_limit ? "met" : "MISSED");
      all_met = all_met && results[3].peak_mb < rss_limit;
    }
    if (set.name == "small") {
      const double ideal = 1000 * 0.020 / 8;
      std::printf("        target: sync within 1.25 x %.2f s = %.3f s (%.3f s): %s\n", ideal,
                  ideal * 1.25, sync.seconds, sync.seconds <= ideal * 1.25 ? "met" : "MISSED");
      all_met = all_met && sync.seconds <= ideal * 1.25;
    }
    std::printf("\n");
  }
  all_met = compare_sync(self, sets[0], rounds) && all_met;
  std::cout << (all_met ? "All targets met." : "Some targets missed.") << "\n";
  return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto launched = korimbel::bench::measuring_launcher(argc, argv)) return *launched;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "serve") {
      if (args.size() > 1 && args[1] == "store") return serve_store(args.size() > 2);
      return serve();
    }
    if (args.size() == 4 && args[0] == "publish") return publish(args[1], args[2], args[3]);
    const std::string self = korimbel::bench::self_path();
    if (!args.empty() && args[0] == "sync") {
      const int rounds = args.size() < 2 ? 3 : std::max(1, std::atoi(args[1].c_str()));
      korimbel::testing::TempDir temp;
      return compare_sync(self, make_set(temp.path(), "small", 1000, 10 * 1024), rounds) ? 0 : 1;
    }
    const int rounds = args.empty() ? 3 : std::max(1, std::atoi(args[0].c_str()));
    return compare(self, rounds);
  } catch (const std::exception& e) {
    std::cerr << "bunny_upload_bench: " << e.what() << "\n";
    return 2;
  }
}
