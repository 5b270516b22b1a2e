// A phone on the local network, played by a headless Chromium in a network namespace of the
// test's own: it opens the URL with the access key, lands on the page without it, and the page
// reloads by itself when its file changes, through the stream its shared worker holds with the
// cookie. The URL the preview gives for the phone opens its page whatever the page's name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless_browser.h"
#include "launcher/site_urls.h"
#include "network_namespaces.h"
#include "preview_test_support.h"
#include "server/lan_access.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using namespace std::chrono_literals;

// Generous: the browser shares two cores with whole builds.
constexpr auto kGuard = 60s;

const std::string kHeading =
    "document.querySelector('h1') && document.querySelector('h1').textContent";

TEST(LanBrowserTest, PhoneOpensTheKeyedUrlAndReloadsLive) {
  NetworkNamespaces namespaces;
  KORIMBEL_MAKE_NAMESPACES_OR_SKIP(namespaces);
  TempDir tmp;
  tmp.write("site/index.html", "<!DOCTYPE html><html><body><h1>home</h1></body></html>");
  LineLog log;
  auto settings = quick_settings(log);
  settings.live_reload = true;
  settings.lan = true;
  settings.lan_address = kNamespaceServerAddress;
  settings.lan_key = host_and_show::detail::new_lan_key();
  const std::string site = (tmp.path() / "site").string();
  // Made inside the preview's namespace, so its sockets are that namespace's.
  const auto server = NetworkNamespaces::inside(
      namespaces.server(), [&] { return std::make_unique<RunningServer>(site, settings); });
  const std::string origin =
      "http://" + std::string(kNamespaceServerAddress) + ":" + std::to_string(server->port());

  // Started from inside the phone's namespace, so the browser lives there.
  const auto phone = NetworkNamespaces::inside(namespaces.client(),
                                               [] { return std::make_unique<HeadlessBrowser>(); });
  phone->open(origin + "/index.html?lan_key=" + settings.lan_key);
  ASSERT_TRUE(phone->wait_until(kHeading, "home", kGuard)) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(phone->evaluate("location.href"), origin + "/index.html");
  EXPECT_EQ(phone->evaluate("document.cookie"), "") << "a script can read the key";
  phone->evaluate("window.marker = true");

  // A page opened before its stream is up misses a change made then: changed again until seen.
  bool reloaded = false;
  for (int round = 0; round < 15 && !reloaded; ++round) {
    tmp.write("site/index.html", "<!DOCTYPE html><html><body><h1>version " + std::to_string(round) +
                                     "</h1></body></html>");
    reloaded = phone->wait_until(
        "window.marker === undefined && " + kHeading + ".startsWith('version')", true, 4s);
  }
  EXPECT_TRUE(reloaded) << ::testing::PrintToString(log.lines());

  // A second phone without the key gets nothing.
  const auto stranger = NetworkNamespaces::inside(
      namespaces.client(), [] { return std::make_unique<HeadlessBrowser>(); });
  stranger->open(origin + "/index.html");
  EXPECT_TRUE(stranger->wait_until("document.title.startsWith('403')", true, kGuard));
}

// The address printed for the phone opens the page whatever its name holds: a "#" or "?" in it
// would cut the key off the request, and a "%" would be read as an escape.
TEST(LanBrowserTest, PrintedAddressOpensPagesWhateverTheirNames) {
  NetworkNamespaces namespaces;
  KORIMBEL_MAKE_NAMESPACES_OR_SKIP(namespaces);
  TempDir tmp;
  const std::vector<std::string> names{"tour #2.html", "why?.html", "50%41 off.html", "café.html"};
  for (const auto& name : names) {
    tmp.write("site/" + name,
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><h1>" + name +
                  "</h1></body></html>");
  }
  LineLog log;
  auto settings = quick_settings(log);
  settings.open_browser = false;
  settings.lan = true;
  settings.lan_address = kNamespaceServerAddress;
  const std::string site = (tmp.path() / "site").string();
  const auto phone = NetworkNamespaces::inside(namespaces.client(),
                                               [] { return std::make_unique<HeadlessBrowser>(); });
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The library's answer is what the command prints and draws as a QR code. Its server stays
    // until the process ends, as every preview server does.
    const std::string lan_url = NetworkNamespaces::inside(namespaces.server(), [&] {
      return host_and_show::detail::show_site(site, name, settings).lan_url;
    });
    phone->open(lan_url);
    EXPECT_TRUE(phone->wait_until(kHeading, name, kGuard)) << lan_url << "\n"
                                                           << ::testing::PrintToString(log.lines());
    EXPECT_EQ(phone->evaluate("location.search"), "") << lan_url;
  }
}

}  // namespace
}  // namespace korimbel::testing
