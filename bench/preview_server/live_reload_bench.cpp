// live_reload_bench [ROUNDS]: the time from a page's file being written to the page having
// reloaded in a headless browser, with the preview server's live reload on. Prints each round
// and the median and maximum in milliseconds.
//
// The reload is timed by the browser's own clock: the timestamp of its DOMContentLoaded event.
// Chromium stamps events with the monotonic clock, which steady_clock reads too, so the two
// compare directly; the delay of the DevTools pipe on a busy machine (up to tens of
// milliseconds) is then no part of the figure. The time at which this program heard of the
// event is shown beside it; it stands in for a browser timestamp that is not within the round.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "headless_browser.h"
#include "preview_test_support.h"
#include "temp_dir.h"

using namespace korimbel::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  TempDir tmp;
  const auto page = [](int version) {
    return "<!DOCTYPE html><html><body><h1>version " + std::to_string(version) +
           "</h1></body></html>";
  };
  tmp.write("site/index.html", page(0));
  LineLog log;
  host_and_show::PreviewSettings settings;  // production quiet period
  settings.live_reload = true;
  settings.output = log.output();
  const RunningServer server((tmp.path() / "site").string(), settings);

  HeadlessBrowser browser;
  const auto stream_opened = [&] {
    return !browser
                .wait_event(
                    "Network.responseReceived",
                    [](const nlohmann::json& params) {
                      return params["response"].value("url", "").ends_with("/%00korimbel-live");
                    },
                    std::chrono::seconds(60))
                .is_null();
  };
  browser.open("http://127.0.0.1:" + std::to_string(server.port()) + "/index.html");
  if (!stream_opened()) {
    std::cerr << "live_reload_bench: the page's event stream never opened\n";
    return 1;
  }
  std::vector<double> times;
  std::vector<double> heard_times;
  for (int round = 1; round <= rounds; ++round) {
    const auto loaded = [](const nlohmann::json&) { return true; };
    // Events of the load before are no part of this round.
    browser.wait_event("Page.loadEventFired", loaded, std::chrono::milliseconds(300));
    const auto written = Clock::now();
    tmp.write("site/index.html", page(round));
    const auto event =
        browser.wait_event("Page.domContentEventFired", loaded, std::chrono::seconds(60));
    const auto heard = Clock::now();
    if (event.is_null()) {
      std::cerr << "live_reload_bench: no reload in round " << round << "\n";
      return 1;
    }
    const auto since_written = [&](Clock::time_point when) {
      return std::chrono::duration<double, std::milli>(when - written).count();
    };
    const double heard_ms = since_written(heard);
    const std::chrono::duration<double> stamp(event["params"].value("timestamp", 0.0));
    double ms =
        since_written(Clock::time_point(std::chrono::duration_cast<Clock::duration>(stamp)));
    if (ms <= 0 || ms > heard_ms) ms = heard_ms;
    const auto text = browser.evaluate("document.querySelector('h1').textContent");
    std::cout << "round " << round << ": " << ms << " ms (" << text.dump() << "; heard after "
              << heard_ms << " ms)\n";
    times.push_back(ms);
    heard_times.push_back(heard_ms);
    if (!stream_opened()) return 1;
  }
  std::sort(times.begin(), times.end());
  std::sort(heard_times.begin(), heard_times.end());
  std::cout << "change to reload: median " << times[times.size() / 2] << " ms, max " << times.back()
            << " ms over " << times.size() << " rounds (quiet period "
            << settings.live_quiet_period.count() << " ms; heard by the bench: median "
            << heard_times[heard_times.size() / 2] << " ms, max " << heard_times.back() << " ms)\n";
  return 0;
}
