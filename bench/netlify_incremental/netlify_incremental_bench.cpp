// Netlify incremental benchmark: a gallery of 1,000 photos published with the digest deploy
// (first time, then after one photo changed) and with the package deploy, against a fake Netlify
// on 127.0.0.1 that holds every request 20 ms before it answers (like a distant service). Beside
// each: curl sending the same requests as ours (the site's read, the digest list, the uploads,
// the polls and the site's read after) with no work of its own, on a fake of its own, the floor
// for the wire; for the package, `zip -r` then curl. Ours also shows where its time went, from
// the times of its log lines.
//
//   netlify_incremental_bench [MB]              the whole comparison (tree of MB, default 300)
//   netlify_incremental_bench publish DIR URL incremental|package [TIMELINE]
//                                               one publish; with TIMELINE, each log line is
//                                               written there with its time since the start
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fake_netlify.h"
#include "korimbel/base/process.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korimbel::bench::photo_name;
using korimbel::bench::shell_quoted;
using korimbel::bench::write_random;
using korimbel::testing::FakeNetlify;
using korimbel::testing::TempDir;

constexpr int kFiles = 1000;
constexpr auto kHold = std::chrono::milliseconds(20);
constexpr const char* kSiteId = "site-1";

// ---- one publish, in a child process so that its peak RSS is its own ----------------------

int publish(const std::string& dir, const std::string& url, const std::string& mode,
            const std::string& timeline_path) {
  const auto start = std::chrono::steady_clock::now();
  korimbel::PublisherSettings settings;
  settings.netlify_api_base_url = url;
  settings.network.proxy = korimbel::NetworkSettings::Proxy::none;  // the server is local
  korimbel::DeployOptions options;
  options.incremental = mode == "incremental";
  std::ofstream timeline;
  if (!timeline_path.empty()) {
    timeline.open(timeline_path);
    options.on_log = [&](const std::string& line) {
      const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
      timeline << at.count() << '\t' << line << '\n';
    };
  }
  const auto publisher = korimbel::create_site_publisher(dir, nullptr, settings);
  const korimbel::DeployResult result =
      publisher.deploy("netlify", "bench-token", std::nullopt, false, kSiteId, options);
  if (!result.success) std::cerr << result.log << "\n" << result.message << "\n";
  return result.success ? 0 : 1;
}

// ---- the comparison -----------------------------------------------------------------------

struct Measure {
  std::string label;
  double seconds = 0;
  double cpu_seconds = 0;   // the client's, user and system
  std::uint64_t bytes = 0;  // request bodies the fake received
  std::size_t requests = 0;
  double peak_mb = -1;  // ours only
  bool ok = false;
};

// Runs argv to its end against `fake`, whose counters start from zero.
Measure measure(const std::string& label, FakeNetlify& fake, const std::vector<std::string>& argv,
                bool reports_rss) {
  fake.reset_calls();
  korimbel::base::Command command;
  command.argv = argv;
  const auto run = korimbel::bench::run_measured(command);
  Measure m{label};
  m.seconds = run.seconds;
  m.cpu_seconds = run.cpu_seconds;
  m.bytes = fake.body_bytes();
  m.requests = fake.calls().size();
  m.ok = run.result.succeeded();
  if (!m.ok) std::cerr << label << ": " << run.result.error << run.result.err << "\n";
  if (reports_rss && m.ok) m.peak_mb = run.peak_mb;
  return m;
}

std::vector<std::string> shell(const std::string& script) {
  return {"sh", "-ec", script};
}

// What ours sent around its uploads, as the fake recorded it: the calls before the digest list
// (the site's read), the list's POST, and the calls after the last upload (the polls and the
// site's read), so that curl sends the same requests.
struct Calls {
  std::vector<std::string> before;
  std::string create;
  std::vector<std::string> after;
};

Calls calls_around_uploads(const std::vector<FakeNetlify::Call>& calls) {
  Calls out;
  bool created = false;
  for (const auto& call : calls) {
    if (call.method == "PUT") {
      out.after.clear();
    } else if (call.method == "POST") {
      out.create = call.target;
      created = true;
    } else {
      (created ? out.after : out.before).push_back(call.target);
    }
  }
  return out;
}

// curl, one request after another on one connection: `targets` read with GET.
std::string curl_gets(const std::string& url, const std::vector<std::string>& targets) {
  if (targets.empty()) return "";
  std::string out = "curl -sSf -H 'Authorization: Bearer bench-token'";
  for (const auto& target : targets) out += " -o /dev/null " + shell_quoted(url + target);
  return out;
}

// curl: the requests ours sent, in the same order: the GETs before, the digest list posted,
// the files PUT eight at a time to the deploy it made, the GETs after.
std::string curl_digest_deploy(const std::string& url, const Calls& calls, const fs::path& list,
                               const fs::path& dir, const std::vector<std::string>& files,
                               int deploy, const fs::path& config) {
  std::ofstream out(config);
  out << "header = \"Authorization: Bearer bench-token\"\n"
      << "header = \"Content-Type: application/octet-stream\"\n"
      << "header = \"Expect:\"\nsilent\nfail\n";
  for (const auto& rel : files) {
    out << "url = \"" << url << "/api/v1/deploys/deploy-" << deploy << "/files/" << rel << "\"\n"
        << "upload-file = \"" << (dir / rel).string() << "\"\noutput = \"/dev/null\"\n";
  }
  std::string before = curl_gets(url, calls.before);
  if (!before.empty())
    before += " --next ";
  else
    before = "curl ";
  const std::string after = curl_gets(url, calls.after);
  return before + "-sSf -o /dev/null -H 'Authorization: Bearer bench-token' " +
         "-H 'Content-Type: application/json' --data-binary @" + shell_quoted(list.string()) + " " +
         shell_quoted(url + calls.create) + " && curl --parallel --parallel-max 8 -K " +
         shell_quoted(config.string()) + (after.empty() ? "" : " && " + after);
}

// Where one publish of ours spent its time, from the timeline its child wrote: each phase ends
// at the first log line that holds its marker (the uploads at the last progress line); what is
// left of the wall time went to starting and ending the process.
void print_phases(const std::string& label, const fs::path& timeline, double wall) {
  struct Phase {
    const char* name;
    const char* marker;
    bool last = false;  // the marker comes many times: its last line ends the phase
    double end = -1;
  };
  std::vector<Phase> phases = {{"start", "Hashing site files..."},
                               {"walk+SHA-1", "] Hashed "},
                               {"site read+create", "Deploy created!"},
                               {"prepare", " files changed: uploading "},
                               {"uploads", "] Progress: ", true},
                               {"wait ready", "Deploy ready!"},
                               {"confirm live", "Deployment completed successfully!"}};
  std::ifstream in(timeline);
  double at = 0;
  std::string line;
  while (in >> at && std::getline(in, line)) {
    for (auto& phase : phases)
      if (line.find(phase.marker) != std::string::npos && (phase.end < 0 || phase.last))
        phase.end = at;
  }
  std::printf("  %s:", label.c_str());
  double previous = 0;
  for (auto& phase : phases) {
    if (phase.end < 0) phase.end = previous;  // nothing uploaded: no progress line
    std::printf(" %s %.3f,", phase.name, phase.end - previous);
    previous = phase.end;
  }
  std::printf(" process start and exit %.3f s\n", wall - previous);
}

void print(const Measure& m) {
  char rss[32] = "-";
  if (m.peak_mb >= 0) std::snprintf(rss, sizeof rss, "%.1f MB", m.peak_mb);
  std::printf("%-40s %9.3f %8.3f %12.3f %9zu %10s  %s\n", m.label.c_str(), m.seconds, m.cpu_seconds,
              static_cast<double>(m.bytes) / 1e6, m.requests, rss, m.ok ? "ok" : "FAILED");
}

int compare(const std::string& self, int megabytes) {
  TempDir temp;
  const fs::path site = temp.path() / "site";
  const std::size_t size = static_cast<std::size_t>(megabytes) * 1000000 / kFiles;
  std::printf("Preparing %d photos of %.1f KB (%d MB) of incompressible bytes...\n", kFiles,
              static_cast<double>(size) / 1000, megabytes);
  std::fflush(stdout);
  std::mt19937_64 random(42);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(photo_name(i));
    write_random(site / files.back(), size, random);
  }

  // One fake for ours, one for curl, so that each finds the contents missing the first time.
  FakeNetlify ours_fake;
  FakeNetlify curl_fake;
  ours_fake.delay = kHold;
  curl_fake.delay = kHold;
  const korimbel::PublisherSettings production;
  std::printf(
      "Fake Netlify holding each request %lld ms; production poll pauses (%lld ms first, "
      "doubled up to %lld ms)\n\n",
      static_cast<long long>(kHold.count()),
      static_cast<long long>(production.netlify_poll_first_delay.count()),
      static_cast<long long>(production.netlify_poll_max_delay.count()));
  std::printf("%-40s %9s %8s %12s %9s %10s  %s\n", "run", "wall (s)", "CPU (s)", "sent (MB)",
              "requests", "peak RSS", "status");

  std::vector<std::pair<std::string, fs::path>> timelines;
  const auto ours = [&](const std::string& label, const std::string& mode) {
    const fs::path timeline = temp.path() / ("timeline" + std::to_string(timelines.size()));
    Measure m = measure(
        label, ours_fake,
        {self, "publish", site.string(), ours_fake.base_url(), mode, timeline.string()}, true);
    timelines.emplace_back(label, timeline);
    return m;
  };
  const fs::path list = temp.path() / "digests.json";
  const auto save_list = [&] { std::ofstream(list) << ours_fake.last_create_body(); };

  std::vector<Measure> all;
  all.push_back(ours("first incremental: ours", "incremental"));
  const Measure first = all.back();
  save_list();
  all.push_back(measure(
      "first incremental: curl (same requests)", curl_fake,
      shell(curl_digest_deploy(curl_fake.base_url(), calls_around_uploads(ours_fake.calls()), list,
                               site, files, 1, temp.path() / "first.curl")),
      false));
  const Measure first_curl = all.back();

  const std::string changed = files[kFiles / 2];
  write_random(site / changed, size, random);
  all.push_back(ours("one photo changed: ours", "incremental"));
  const Measure republish = all.back();
  const std::uint64_t list_bytes = ours_fake.last_create_body().size();
  save_list();
  all.push_back(measure(
      "one photo changed: curl (same requests)", curl_fake,
      shell(curl_digest_deploy(curl_fake.base_url(), calls_around_uploads(ours_fake.calls()), list,
                               site, {changed}, 2, temp.path() / "second.curl")),
      false));

  all.push_back(ours("package: ours", "package"));
  const fs::path archive = temp.path() / "site.zip";
  all.push_back(measure(
      "package: zip -r, then curl", ours_fake,
      shell("cd " + shell_quoted(site.string()) + " && zip -q -r " +
            shell_quoted(archive.string()) +
            " . && curl -sSf -o /dev/null -H 'Content-Type: application/zip' --data-binary @" +
            shell_quoted(archive.string()) + " " +
            shell_quoted(ours_fake.base_url() + "/api/v1/sites/" + kSiteId + "/deploys")),
      false));
  for (const auto& m : all) print(m);
  std::printf("\nWhere the time goes (s, from the log's timeline):\n");
  for (std::size_t i = 0; i < 2; ++i)
    print_phases(timelines[i].first, timelines[i].second, all[2 * i].seconds);

  const double ratio = first_curl.seconds / first.seconds;
  const bool as_fast = ratio >= 0.95;
  const double bytes_limit = 1.1 * static_cast<double>(size + list_bytes);
  const bool fast = republish.seconds < 0.5;
  const bool lean = static_cast<double>(republish.bytes) < bytes_limit;
  std::printf(
      "\ntarget: first incremental at least 0.95 x curl's speed (%.3f s / %.3f s = %.3f x): %s\n",
      first_curl.seconds, first.seconds, ratio, as_fast ? "met" : "MISSED");
  std::printf("target: one photo changed under 0.5 s (%.3f s): %s\n", republish.seconds,
              fast ? "met" : "MISSED");
  std::printf(
      "target: one photo changed under 1.1 x (%zu B photo + %llu B digest list) = %.0f B "
      "(%llu B): %s\n",
      size, static_cast<unsigned long long>(list_bytes), bytes_limit,
      static_cast<unsigned long long>(republish.bytes), lean ? "met" : "MISSED");
  bool all_ok = as_fast && fast && lean;
  for (const auto& m : all) all_ok = all_ok && m.ok;
  std::cout << (all_ok ? "All targets met." : "Some targets missed.") << "\n";
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto launched = korimbel::bench::measuring_launcher(argc, argv)) return *launched;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "publish")
      return publish(args[1], args[2], args[3], args.size() == 5 ? args[4] : "");
    const std::string self = korimbel::bench::self_path();
    const int megabytes = args.empty() ? 300 : std::max(1, std::atoi(args[0].c_str()));
    return compare(self, megabytes);
  } catch (const std::exception& e) {
    std::cerr << "netlify_incremental_bench: " << e.what() << "\n";
    return 2;
  }
}
