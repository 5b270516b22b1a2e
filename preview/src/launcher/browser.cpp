/*
 * Opens a URL by starting a program of the desktop. On Linux the desktop is first asked for its
 * default browser; when that one is in the table and its program is found, it is started with
 * --new-window. In the other cases, and on other platforms, the URL goes to the platform layer's
 * open_url. Nothing is kept between calls, and the caller learns the outcome from the returned
 * bool.
 */
#include "launcher/browser.h"

#include <optional>
#include <vector>

#include "korimbel/base/browser.h"
#include "korimbel/base/process.h"
#include "korimbel/base/text.h"
#include "server/log_format.h"
#include "launcher/outside_tools.h"

namespace host_and_show::detail {
namespace {

// Desktop ids of browsers whose program takes --new-window, named like the program itself.
constexpr const char* kNewWindowBrowsers[] = {
    "firefox",          "firefox-esr",    "chromium",
    "chromium-browser", "google-chrome",  "google-chrome-stable",
    "brave-browser",    "microsoft-edge", "microsoft-edge-stable",
    "vivaldi-stable",   "opera",          "epiphany",
};

// The default browser's program with its new-window option, when it is known and installed.
std::optional<std::vector<std::string>> new_window_command(const std::string& url,
                                                           const PreviewSettings& settings) {
#if defined(__linux__)
  ToolResult answer;
  try {
    answer =
        run_tool({"xdg-settings", "get", "default-web-browser"}, settings.browser_query_timeout);
  } catch (const std::exception&) {
    // A missing or overrunning xdg-settings counts the same as an unknown browser: the plain way
    // is still open.
    return std::nullopt;
  }
  if (answer.exit_status != 0) return std::nullopt;
  std::string id = korimbel::base::ascii_lower(korimbel::base::trim(answer.out));
  // "firefox.desktop" has 15 characters and is cut to 7, "firefox". The trim has to come first, as
  // a line end after the id would hide the suffix.
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  for (const char* browser : kNewWindowBrowsers) {
    if (id != browser) continue;
    const auto program = korimbel::base::find_program(browser);
    if (!program) return std::nullopt;
    return std::vector<std::string>{*program, "--new-window", url};
  }
#else
  (void)url;
  (void)settings;
#endif
  return std::nullopt;
}

bool launch(const std::vector<std::string>& argv, const PreviewSettings& settings) {
  return korimbel::base::launch_detached(argv, settings.browser_handover_wait).succeeded();
}

}  // namespace

bool open_browser_plain(const std::string& url, const PreviewSettings& settings) {
  korimbel::base::UrlLauncher launcher;
  launcher.handover_wait = settings.browser_handover_wait;
  return korimbel::base::open_url(url, launcher).opened;
}

bool open_browser_new_window(const std::string& url, const PreviewSettings& settings) {
  // A failed launch is returned as it is; open_in_browser makes the second try, the plain way.
  if (const auto command = new_window_command(url, settings)) return launch(*command, settings);
  return open_browser_plain(url, settings);
}

}  // namespace host_and_show::detail
