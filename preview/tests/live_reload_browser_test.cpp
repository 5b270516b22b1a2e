// Live reload in a real headless browser: a served page reloads by itself when its file
// changes, and swaps a changed stylesheet without reloading.
#include <gtest/gtest.h>

#include "headless_browser.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;

// Generous: the browser shares two cores with whole builds.
constexpr auto kGuard = 60s;

TEST(LiveReloadBrowserTest, PageReloadsByItselfAndStylesheetsAreSwappedInPlace) {
  TempDir tmp;
  const auto page = [](const char* text) {
    return std::string(
               "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/site.css\">"
               "</head><body><h1>") +
           text + "</h1></body></html>";
  };
  tmp.write("site/index.html", page("version 1"));
  tmp.write("site/css/site.css", "h1 { color: rgb(255, 0, 0) }");
  LineLog log;
  auto settings = quick_settings(log);
  settings.live_reload = true;
  const RunningServer server((tmp.path() / "site").string(), settings);

  HeadlessBrowser browser;
  browser.open("http://127.0.0.1:" + std::to_string(server.port()) + "/index.html");
  const auto stream_opened = [&] {
    return !browser
                .wait_event(
                    "Network.responseReceived",
                    [](const nlohmann::json& params) {
                      return params["response"].value("url", "").ends_with("/%00korimbel-live") &&
                             params["response"].value("status", 0) == 200;
                    },
                    kGuard)
                .is_null();
  };
  ASSERT_TRUE(stream_opened()) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(browser.wait_until("document.querySelector('h1').textContent", "version 1", kGuard));
  browser.evaluate("window.loadedOnce = true");

  const std::string color = "getComputedStyle(document.querySelector('h1')).color";
  ASSERT_EQ(browser.evaluate(color), "rgb(255, 0, 0)");
  tmp.write("site/css/site.css", "h1 { color: rgb(0, 0, 255) }");
  EXPECT_TRUE(browser.wait_until(color, "rgb(0, 0, 255)", kGuard));
  EXPECT_EQ(browser.evaluate("window.loadedOnce === true"), true) << "reloaded for a stylesheet";

  tmp.write("site/index.html", page("version 2"));
  EXPECT_TRUE(
      browser.wait_until("document.querySelector('h1') && "
                         "document.querySelector('h1').textContent",
                         "version 2", kGuard));
  EXPECT_EQ(browser.evaluate("window.loadedOnce === undefined"), true) << "not reloaded";
}

}  // namespace
}  // namespace korimbel::testing
