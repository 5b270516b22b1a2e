#include <sstream>

#include "host_and_show/launcher.h"
#include "korimbel/base/text.h"
#include "launcher/outside_tools.h"

namespace host_and_show {
namespace detail {

bool is_browser_class(std::string_view window_class) {
  // Parts of the classes that browsers give their windows ("instance.Class"), in lower case.
  static constexpr std::string_view kBrowsers[] = {
      "chromium", "chrome", "firefox",        "navigator", "librewolf", "waterfox",
      "brave",    "msedge", "microsoft-edge", "vivaldi",   "opera",     "epiphany",
      "falkon",   "midori", "qutebrowser",    "seamonkey", "palemoon",  "floorp"};
  const std::string lower = korimbel::base::ascii_lower(window_class);
  for (const auto browser : kBrowsers) {
    if (lower.find(browser) != std::string::npos) return true;
  }
  return false;
}

}  // namespace detail

void close_preview_windows(const PreviewSettings& settings) {
  const std::string& address = settings.host;
#if defined(__linux__)
  // With -x each line names the window's class after its id and desktop, then the machine and
  // the title. Only browser windows that show a preview are closed: a terminal, editor or file
  // manager whose title holds the address is another program's, and so is a window of a class
  // that cannot be told.
  const auto listing = detail::run_tool({"wmctrl", "-lx"}, settings.window_list_timeout);
  if (listing.exit_status != 0) return;
  std::istringstream lines(listing.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string window_id, desktop, window_class, machine, title;
    fields >> window_id >> desktop >> window_class >> machine;
    std::getline(fields, title);
    if (title.find(address) == std::string::npos || !detail::is_browser_class(window_class)) {
      continue;
    }
    detail::run_tool({"wmctrl", "-i", "-c", window_id}, settings.window_close_timeout);
    settings.output.line("Closed window: " + window_id);
  }
#elif defined(__APPLE__)
  detail::run_tool({"osascript", "-e",
                    "tell application \"Safari\" to close (every window whose name contains \"" +
                        address + "\")"},
                   settings.window_list_timeout);
#elif defined(_WIN32)
  detail::run_tool({"taskkill", "/FI", "WINDOWTITLE eq *" + address + "*"},
                   settings.window_list_timeout);
#else
  (void)address;
#endif
}

}  // namespace host_and_show
