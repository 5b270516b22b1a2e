// Bunny.net upload benchmark: our publish against `curl --parallel --parallel-max 8`, both
// putting the same files to the same local storage server, which holds every upload 20 ms
// before it answers 201 (like a distant service).
//
//   bunny_upload_bench [ROUNDS]          the whole comparison (default 3 rounds, median shown)
//   bunny_upload_bench serve             the storage server alone; prints its port
//   bunny_upload_bench publish DIR URL reuse|fresh
//                                        one publish of DIR to the server at URL
//
// Every measured run is a child process of its own, so that its peak RSS is its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "site_publisher/site_publisher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kZone = "bench-zone";
constexpr const char* kPassword = "bench-password";
constexpr auto kHold = std::chrono::milliseconds(20);

// ---- the storage server -------------------------------------------------------------------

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
  const int port = server.bind_to_any_port("127.0.0.1");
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
  settings.bunny_upload_reuse_connections = mode == "reuse";
  const auto publisher = korimbel::create_site_publisher(dir, nullptr, settings);
  const nlohmann::json credentials = {{"storageZone", kZone}, {"apiKey", kPassword}};
  const korimbel::DeployResult result = publisher.deploy_bunnynet(credentials.dump());
  std::cout << result.message << "\n";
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
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// The storage server as a child process, stopped when this goes out of scope.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& self) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(self.c_str(), self.c_str(), "serve", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the storage server did not start");
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "bunny-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
  std::string content(size, '\0');
  for (int i = 0; i < count; ++i) {
    for (auto& c : content) c = static_cast<char>(random());
    char rel[64];
    std::snprintf(rel, sizeof rel, "album%02d/photo%04d.jpg", i % 20, i);
    const fs::path path = set.dir / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<long>(size));
    set.files.push_back(rel);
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

int compare(const std::string& self, int rounds) {
  TempFolder temp;
  std::cout << "Preparing 1,000 files of 10 KB and 16 files of 8 MB..." << std::endl;
  const std::vector<DataSet> sets = {make_set(temp.path(), "small", 1000, 10 * 1024),
                                     make_set(temp.path(), "large", 16, 8 * 1024 * 1024)};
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
    std::vector<Variant> variants = {
        {"ours, keep-alive", {self, "publish", set.dir.string(), server.url(), "reuse"}, {}},
        {"ours, new connection each",
         {self, "publish", set.dir.string(), server.url(), "fresh"},
         {}},
        {"curl --parallel-max 8",
         {"curl", "--parallel", "--parallel-max", "8", "-K", config.string()},
         {}},
    };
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
    const double rss_limit = 8.0 * static_cast<double>(set.file_size) / 1048576.0 + 50.0;
    const double ours = results[0].seconds;
    const double curl = results[2].seconds;
    std::printf("        target: no slower than curl (%.3f s vs %.3f s): %s\n", ours, curl,
                ours <= curl ? "met" : "MISSED");
    std::printf("        target: peak RSS below %.1f MB (%.1f MB): %s\n", rss_limit,
                results[0].peak_mb, results[0].peak_mb < rss_limit ? "met" : "MISSED");
    all_met = all_met && ours <= curl && results[0].peak_mb < rss_limit;
    if (set.name == "small") {
      const double ideal = 1000 * 0.020 / 8;
      std::printf("        target: within 1.25 x %.2f s = %.3f s (%.3f s): %s\n", ideal,
                  ideal * 1.25, ours, ours <= ideal * 1.25 ? "met" : "MISSED");
      all_met = all_met && ours <= ideal * 1.25;
    }
    std::printf("\n");
  }
  std::cout << (all_met ? "All targets met." : "Some targets missed.") << "\n";
  return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "serve") return serve();
    if (args.size() == 4 && args[0] == "publish") return publish(args[1], args[2], args[3]);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const int rounds = args.empty() ? 3 : std::max(1, std::atoi(args[0].c_str()));
    return compare(self, rounds);
  } catch (const std::exception& e) {
    std::cerr << "bunny_upload_bench: " << e.what() << "\n";
    return 2;
  }
}
