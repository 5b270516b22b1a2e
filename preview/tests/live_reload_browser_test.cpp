// Live reload in a real headless browser: a served page reloads by itself when its file
// changes, swaps a changed stylesheet without reloading, keeps working across navigations and
// many tabs, and reloads by itself when the preview is restarted on its port.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "headless_browser.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the browser shares two cores with whole builds.
constexpr auto kGuard = 60s;

const std::string kHeading =
    "document.querySelector('h1') && document.querySelector('h1').textContent";
const std::string kColor = "getComputedStyle(document.querySelector('h1')).color";

std::string page(const std::string& heading, const std::string& link = "about.html") {
  return "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/site.css\">"
         "</head><body><h1>" +
         heading + "</h1><a href=\"" + link + "\">next</a></body></html>";
}

class LiveReloadBrowserTest : public ::testing::Test {
 protected:
  LiveReloadBrowserTest() {
    tmp.write("site/index.html", page("home"));
    tmp.write("site/about.html", page("about", "index.html"));
    tmp.write("site/css/site.css", "h1 { color: rgb(255, 0, 0) }");
    settings.live_reload = true;
  }

  std::string site() const { return (tmp.path() / "site").string(); }
  std::string url(int port, const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + file;
  }

  // A page opened before its stream is up misses a change made then: the change is made again
  // every few seconds until `done`.
  static bool until(const std::function<void(int)>& change, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kGuard;
    for (int round = 0; Clock::now() < deadline; ++round) {
      change(round);
      const auto next = Clock::now() + 4s;
      while (Clock::now() < next) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
  }

  // The number of open pages the server named when it announced its last change.
  std::string last_announcement() const {
    const auto lines = log.starting_with("✓ Live reload: ");
    return lines.empty() ? "" : lines.back();
  }

  TempDir tmp;
  LineLog log;
  host_and_show::PreviewSettings settings = quick_settings(log);
};

TEST_F(LiveReloadBrowserTest, PageReloadsByItselfAndStylesheetsAreSwappedInPlace) {
  const RunningServer server(site(), settings);
  HeadlessBrowser browser;
  browser.open(url(server.port(), "index.html"));
  ASSERT_TRUE(browser.wait_until(kHeading, "home", kGuard));
  ASSERT_TRUE(browser.wait_until(kColor, "rgb(255, 0, 0)", kGuard));
  browser.evaluate("window.loadedOnce = true");
  EXPECT_TRUE(until(
      [&](int round) {
        tmp.write("site/css/site.css",
                  "h1 { color: rgb(0, 0, 255) } /* " + std::to_string(round) + " */");
      },
      [&] { return browser.evaluate(kColor) == "rgb(0, 0, 255)"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(browser.evaluate("window.loadedOnce === true"), true) << "reloaded for a stylesheet";

  tmp.write("site/index.html", page("version 2"));
  EXPECT_TRUE(browser.wait_until(kHeading, "version 2", kGuard));
  EXPECT_EQ(browser.evaluate("window.loadedOnce === undefined"), true) << "not reloaded";
}

// Pages left behind in the back/forward cache let go of their streams: eight navigations in one
// tab all load, and afterwards the server holds one stream. Both ways a page can listen: the
// stream shared by a worker, and (with the worker hidden) a stream of its own.
class NavigationTest : public LiveReloadBrowserTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NavigationTest, EightNavigationsAllLoadAndLeaveOneStream) {
  const bool shared = GetParam();
  const RunningServer server(site(), settings);
  HeadlessBrowser browser;
  browser.open(url(server.port(), "index.html"), shared ? "" : "delete window.SharedWorker;");
  ASSERT_TRUE(browser.wait_until(kHeading, "home", kGuard));

  // Six by link, then two back through the history, which restores cached pages.
  const char* const expected[] = {"about", "home", "about", "home",
                                  "about", "home", "about", "home"};
  int loaded = 0;
  for (int i = 0; i < 8; ++i) {
    browser.evaluate(i < 6 ? "document.querySelector('a').click()" : "history.back()");
    if (!browser.wait_until(kHeading, expected[i], kGuard)) break;
    ++loaded;
  }
  EXPECT_EQ(loaded, 8) << ::testing::PrintToString(log.lines());

  browser.evaluate("window.marker = true");
  EXPECT_TRUE(
      until([&](int round) { tmp.write("site/index.html", page("home " + std::to_string(round))); },
            [&] { return browser.evaluate("window.marker === undefined") == true; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(browser.wait_until(kHeading + ".startsWith('home ')", true, kGuard));
  EXPECT_TRUE(last_announcement().ends_with("(1 open page)")) << last_announcement();
}

INSTANTIATE_TEST_SUITE_P(SharedAndOwnStream, NavigationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Shared" : "Own";
                         });

// Ten tabs of one preview, more than the browser's connections per host: all load, all reload
// on a change and all take a new stylesheet, over one shared stream.
TEST_F(LiveReloadBrowserTest, TenTabsAllLoadAndAllReload) {
  const RunningServer server(site(), settings);
  HeadlessBrowser browser;
  std::vector<std::string> tabs;
  for (int i = 0; i < 10; ++i) tabs.push_back(browser.open(url(server.port(), "index.html")));
  int loaded = 0;
  for (const auto& tab : tabs) {
    browser.use(tab);
    if (browser.wait_until(kHeading, "home", kGuard)) ++loaded;
    browser.evaluate("window.marker = true");
  }
  ASSERT_EQ(loaded, 10) << ::testing::PrintToString(log.lines());

  const auto all = [&](const std::string& expression, const nlohmann::json& wanted) {
    for (const auto& tab : tabs) {
      browser.use(tab);
      if (browser.evaluate(expression) != wanted) return false;
    }
    return true;
  };
  EXPECT_TRUE(until(
      [&](int round) {
        tmp.write("site/css/site.css",
                  "h1 { color: rgb(0, 0, 255) } /* " + std::to_string(round) + " */");
      },
      [&] { return all(kColor, "rgb(0, 0, 255)"); }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(all("window.marker === true", true)) << "reloaded for a stylesheet";
  EXPECT_TRUE(last_announcement().ends_with("(1 open page)")) << last_announcement();

  EXPECT_TRUE(
      until([&](int round) { tmp.write("site/index.html", page("v" + std::to_string(round))); },
            [&] { return all("window.marker === undefined", true); }));
  EXPECT_TRUE(all(kHeading + ".startsWith('v')", true));
}

// A live preview stopped and started again finds its port again, though the old server's
// connections linger in TIME_WAIT, and the open page reloads by itself once it reconnects.
TEST_F(LiveReloadBrowserTest, RestartOnTheSamePortReloadsTheOpenPage) {
  const int port = free_port_block(3);
  auto probe = settings;
  probe.first_port = port;
  probe.last_port = port + 2;
  auto server = std::make_unique<RunningServer>(site(), settings, nullptr, port);
  HeadlessBrowser browser;
  browser.open(url(port, "index.html"));
  ASSERT_TRUE(browser.wait_until(kHeading, "home", kGuard));
  browser.evaluate("window.marker = true");
  // The stream is up once a change reaches the page; the page is then loaded anew.
  ASSERT_TRUE(
      until([&](int round) { tmp.write("site/about.html", page("a" + std::to_string(round))); },
            [&] { return browser.evaluate("window.marker === undefined") == true; }));
  ASSERT_TRUE(browser.wait_until(kHeading, "home", kGuard));
  // The reloaded page's stream is up (and has heard which server it is) once a stylesheet
  // change, which does not reload, reaches it.
  ASSERT_TRUE(until(
      [&](int round) {
        tmp.write("site/css/site.css",
                  "h1 { color: rgb(0, 0, 255) } /* " + std::to_string(round) + " */");
      },
      [&] { return browser.evaluate(kColor) == "rgb(0, 0, 255)"; }));
  browser.evaluate("window.marker = true");

  server.reset();
  EXPECT_EQ(host_and_show::find_free_port(probe), port);
  server = std::make_unique<RunningServer>(site(), settings, nullptr, port);
  EXPECT_TRUE(browser.wait_until("window.marker === undefined", true, kGuard))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(browser.wait_until(kHeading, "home", kGuard));
}

}  // namespace
}  // namespace korimbel::testing
