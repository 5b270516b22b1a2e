// Rate-limited benchmark: a gallery of 2,000 small photos published with the Netlify digest
// deploy and the Bunny.net sync deploy, each with uploads that adapt to the rate, through a
// proxy in front of the fake service that allows so many requests a window and answers 429
// past them. Netlify's way gives the rate headers on every answer; Bunny.net's way gives a 429
// with Retry-After alone. Each run is set beside the ideal at that rate: the requests it needed,
// sent at exactly the allowed rate.
//
//   rate_limited_bench [FILES [PER_WINDOW [WINDOW_S]]]   defaults 2000, 500, 10
//   rate_limited_bench ... --fixed                        also the fixed eight workers
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fake_bunny.h"
#include "fake_netlify.h"
#include "rate_limiting_proxy.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace {

using korimbel::DeployOptions;
using korimbel::DeployResult;
using korimbel::PublisherSettings;
using korimbel::testing::FakeBunny;
using korimbel::testing::FakeNetlify;
using korimbel::testing::RateLimitingProxy;
using korimbel::testing::TempDir;
using std::chrono::milliseconds;

constexpr std::size_t kFileBytes = 2'000;
// The hold caps what one connection can ask for: at 20 ms an answer, a worker sending one request
// at a time makes at most 50 a second. Eight of them could reach 400 a second, far over the
// default allowance of 500 per 10 s, which is 50 a second.
constexpr auto kHold = milliseconds(20);  // each answer held, like a distant service

// One line of the results table. The request counts come from the proxy and the slowdowns from the
// publisher's log, so the two need not agree.
struct Row {
  std::string label;
  bool ok = false;
  double seconds = 0;
  std::size_t needed = 0;   // requests the service took
  std::size_t refused = 0;  // answered 429
  std::size_t slowdowns = 0;
  // In seconds, spread evenly over the window: 2,100 requests at 500 per 10 s give 2100 / 500 * 10
  // = 42 s.
  double ideal = 0;
};

// The search resumes one character past the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The column widths match those of the heading printed in main; the ratio takes seven places and
// its "x" the eighth.
void print(const Row& row) {
  std::printf("%-28s %-6s %8.2f %9zu %6zu %10zu %8.2f %7.2fx\n", row.label.c_str(),
              row.ok ? "ok" : "FAILED", row.seconds, row.needed, row.refused, row.slowdowns,
              row.ideal, row.seconds / row.ideal);
  // Shows the row as soon as its run ends, even when stdout is a pipe or a file and so fully
  // buffered.
  std::fflush(stdout);
}

struct Limit {
  std::size_t per_window;
  milliseconds window;
};

// Runs publish once and reads the proxy's counters afterwards. They are totals, not differences,
// so the proxy must be new for this run, as both callers make it.
template <class Publish>
Row measure(const std::string& label, RateLimitingProxy& proxy, const Limit& limit,
            Publish publish) {
  // The time includes creating the publisher, which the callable does itself; the fake and the
  // proxy are already up by then.
  const auto began = std::chrono::steady_clock::now();
  const DeployResult result = publish();
  Row row;
  row.label = label;
  row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  row.ok = result.success;
  row.needed = proxy.passed();
  row.refused = proxy.refused();
  // Matched by the wording of the publisher's log: if that message changes, the column drops to 0
  // without an error.
  row.slowdowns = count_of(result.log, " is limiting the rate of requests: ");
  // The requests it needed at exactly the allowed rate.
  row.ideal = static_cast<double>(row.needed) / static_cast<double>(limit.per_window) *
              std::chrono::duration<double>(limit.window).count();
  // Goes to stderr, which keeps the table on stdout whole.
  if (!result.success) std::fprintf(stderr, "%s\n%s\n", result.log.c_str(), result.message.c_str());
  return row;
}

// The fake is declared before the proxy that forwards to it, so it is destroyed after it. Both
// outlive the publish, since measure returns before the locals go.
Row netlify(const std::filesystem::path& site, const Limit& limit, bool adaptive) {
  FakeNetlify fake;
  fake.delay = kHold;
  RateLimitingProxy proxy(fake.base_url(), {.per_window = limit.per_window,
                                            .window = limit.window,
                                            .rate_headers = true,
                                            .retry_after = true});
  PublisherSettings settings;
  settings.netlify_api_base_url = proxy.base_url();
  settings.network.proxy = korimbel::NetworkSettings::Proxy::none;  // the server is local
  settings.adaptive_uploads = adaptive;
  return measure(adaptive ? "netlify digest, adaptive" : "netlify digest, fixed 8", proxy, limit,
                 [&] {
                   DeployOptions options;
                   options.incremental = true;
                   return korimbel::create_site_publisher(site.string(), nullptr, settings)
                       .deploy("netlify", "bench-token", std::nullopt, false, "site-1", options);
                 });
}

Row bunny(const std::filesystem::path& site, const Limit& limit, bool adaptive) {
  FakeBunny fake;
  fake.set_upload_hold(kHold);
  RateLimitingProxy proxy(fake.storage().base_url(), {.per_window = limit.per_window,
                                                      .window = limit.window,
                                                      .rate_headers = false,
                                                      .retry_after = true});
  PublisherSettings settings = fake.settings();
  // Must follow the copy of the fake's settings, or the uploads would go straight to the fake and
  // pass no limit. Requests to other addresses in those settings bypass the proxy and are not
  // counted.
  settings.storage_api_base_url = proxy.base_url();
  settings.adaptive_uploads = adaptive;
  return measure(adaptive ? "bunny.net sync, adaptive" : "bunny.net sync, fixed 8", proxy, limit,
                 [&] {
                   DeployOptions options;
                   options.incremental = true;
                   return korimbel::create_site_publisher(site.string(), nullptr, settings)
                       .deploy_bunnynet(FakeBunny::credentials(), options);
                 });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Taken out before the numbers are read by position, so the flag may stand anywhere among them.
  const bool fixed = std::erase(args, "--fixed") > 0;
  const int files = args.size() > 0 ? std::atoi(args[0].c_str()) : 2000;
  const Limit limit{args.size() > 1 ? static_cast<std::size_t>(std::atol(args[1].c_str())) : 500,
                    milliseconds(args.size() > 2 ? std::atol(args[2].c_str()) * 1000 : 10'000)};
  // Text that is not a number reads as 0 and ends here too. A zero allowance would also make the
  // ideal a division by zero.
  if (files <= 0 || limit.per_window == 0 || limit.window.count() <= 0) {
    std::fprintf(stderr, "usage: rate_limited_bench [FILES [PER_WINDOW [WINDOW_S]]] [--fixed]\n");
    return 2;
  }

  TempDir temp;
  // The fixed seed starts the generator at the same sequence each time the bench is run.
  std::mt19937_64 random(20);
  for (int i = 0; i < files; ++i)
    korimbel::bench::write_random(temp.path() / korimbel::bench::photo_name(i), kFileBytes, random);
  std::printf(
      "%d files of %zu bytes; the fake allows %zu requests per %lld s window, each answer "
      "held %lld ms\n",
      files, kFileBytes, limit.per_window, static_cast<long long>(limit.window.count() / 1000),
      static_cast<long long>(kHold.count()));
  if (limit.window < std::chrono::minutes(1))
    std::printf(
        "(Netlify's 500 a minute, in a shorter window so that a run takes under a minute)\n");
  std::printf("ideal: the requests the run needed at exactly that rate\n\n");
  std::printf("%-28s %-6s %8s %9s %6s %10s %8s %8s\n", "run", "result", "wall s", "requests",
              "429s", "slowdowns", "ideal s", "ratio");

  // Holds the adaptive runs alone, since the target below is judged on what is in it.
  std::vector<Row> rows;
  rows.push_back(netlify(temp.path(), limit, true));
  print(rows.back());
  rows.push_back(bunny(temp.path(), limit, true));
  print(rows.back());
  // Printed but not kept, so a slow or failed fixed run changes neither the verdict nor the exit
  // status.
  if (fixed) {
    print(netlify(temp.path(), limit, false));
    print(bunny(temp.path(), limit, false));
  }

  bool met = true;
  // With an ideal of 42 s a run may take up to 50.4 s. A failed publish misses the target however
  // quick it was.
  for (const Row& row : rows) met = met && row.ok && row.seconds <= 1.2 * row.ideal;
  std::printf("\ntarget: every adaptive run finishes, within 1.2x of the ideal: %s\n",
              met ? "met" : "NOT met");
  // A missed target exits with 1, apart from the 2 for wrong arguments, so a script can tell them
  // apart.
  return met ? 0 : 1;
}
