#include <sstream>

#include "host_and_show/launcher.h"
#include "launcher/outside_tools.h"

namespace host_and_show {

void close_preview_windows(const PreviewSettings& settings) {
  const std::string& address = settings.host;
#if defined(__linux__)
  const auto listing = detail::run_tool({"wmctrl", "-l"}, settings.window_list_timeout);
  if (listing.exit_status != 0) return;
  std::istringstream lines(listing.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(address) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string window_id;
    fields >> window_id;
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
