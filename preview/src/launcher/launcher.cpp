/*
 * Puts an exported site on show: settles the LAN address and key, closes old preview windows,
 * finds the directory to serve, settles the port, starts the server thread and hands the page's
 * URL to a browser. The order counts, as the port is checked before the server starts and the
 * browser is opened only once wait_for_server has returned. A LAN address or port that cannot be
 * used ends the call with an exception, while trouble with windows or the browser is only logged.
 */
#include "host_and_show/launcher.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "host_and_show/server_runner.h"
#include "korimbel/base/text.h"
#include "launcher/browser.h"
#include "launcher/site_urls.h"
#include "output.h"
#include "paths.h"
#include "server/lan_access.h"
#include "server/lan_address.h"
#include "server/port_check.h"

namespace host_and_show {
namespace {

// The library's one piece of state across calls. Calls may run at the same time, so it is
// read and written under its lock.
std::mutex title_mutex;
std::string last_title;

void set_last_window_title(std::string title) {
  const std::lock_guard lock(title_mutex);
  last_title = std::move(title);
}

}  // namespace

// Returns a copy made under the lock; a reference could be changed by another call while the
// caller reads it.
std::string last_window_title() {
  const std::lock_guard lock(title_mutex);
  return last_title;
}

ExportTarget find_export_dir(const std::string& export_dir, const std::string& index_path,
                             const Output& output) {
  ExportTarget target;
  target.export_dir = export_dir;
  if (!std::filesystem::path(export_dir).is_absolute()) {
    target.export_dir = detail::absolute_normal(export_dir);
  }
  target.target_file = detail::join_path(target.export_dir, detail::base_name(index_path));
  if (detail::path_exists(target.target_file)) return target;

  output.line("ERROR: Target file not found: " + target.target_file);
  const std::string cwd = std::filesystem::current_path().string();
  output.line("DEBUG: CWD is " + cwd);
  const std::string here = detail::join_path(cwd, "export");
  // From /work/app this is /work/export, the sibling of the working directory.
  const std::string parent = detail::absolute_normal(cwd + "/../export");
  // Both fallbacks look for index.html, not for the page asked for: a call for about.html can come
  // back with index.html as its target_file. The working directory goes before its parent.
  if (detail::path_exists(detail::join_path(here, "index.html"))) {
    target.export_dir = here;
    target.target_file = detail::join_path(here, "index.html");
    output.line("DEBUG: Found export in CWD, updating export_dir to " + here);
  } else if (detail::path_exists(detail::join_path(parent, "index.html"))) {
    target.export_dir = parent;
    target.target_file = detail::join_path(parent, "index.html");
    output.line("DEBUG: Found export in parent directory, updating export_dir to " + parent);
  } else {
    output.line("DEBUG: 'export/index.html' not found in " + cwd + " or parent");
  }
  // With no page found anywhere, the first guess is returned unchanged. The caller gets no error,
  // only the logged lines.
  return target;
}

void open_in_browser(const std::string& url, const PreviewSettings& settings) {
  const auto& out = settings.output;
  out.line("Opening " + url + " in a new browser window");
  if (detail::open_browser_new_window(url, settings)) {
    out.line("✓ Browser opened successfully");
    return;
  }
  out.line("⚠ Opening a new browser window reported failure; trying the plain way");
  if (detail::open_browser_plain(url, settings)) {
    out.line("✓ Browser opened with fallback method");
  } else {
    out.line("✗ Could not open the browser: both ways reported failure");
  }
}

namespace detail {
namespace {

// Settles the LAN address and key of a preview that serves the local network, so that its URL
// is known before the server starts. Leaves lan off, after a warning line, when the machine has
// no such address; throws when the address given cannot be served.
PreviewSettings with_lan_settled(PreviewSettings settings) {
  if (!settings.lan) return settings;
  // An empty key passes, since one is made below. With lan off the key is not looked at.
  if (!settings.lan_key.empty() && !well_formed_lan_key(settings.lan_key)) {
    throw std::invalid_argument("a LAN access key is 32 lower-case hex digits");
  }
  if (settings.lan_address.empty()) settings.lan_address = pick_lan_address();
  // Still empty here means that none was given and none was found. That turns lan off and is no
  // error, unlike a given address that cannot be served.
  if (settings.lan_address.empty()) {
    settings.output.line("⚠ No local network address found: serving on " + settings.host + " only");
    settings.lan = false;
    return settings;
  }
  if (!port_bindable(settings.lan_address, settings.port)) {
    throw std::runtime_error("cannot serve the local network on " + settings.lan_address +
                             ": not an address of this machine, or its port is taken");
  }
  // Made before the server starts, so that the settings it gets and the URL built in show_site
  // carry the same key.
  if (settings.lan_key.empty()) settings.lan_key = new_lan_key();
  return settings;
}

}  // namespace

SiteUrls show_site(const std::string& export_dir, const std::string& index_path,
                   const PreviewSettings& given) {
  // Only the settled copy is used from here on: `given` may lack the address and key, or still
  // have lan on where it was turned off.
  const PreviewSettings settings = with_lan_settled(given);
  const auto& out = settings.output;
  if (settings.open_browser) {
    try {
      // Has to run before the new page is opened: on Linux windows are picked by the host in their
      // title, which the new window could hold as well.
      close_preview_windows(settings);
    } catch (...) {
      out.line("Could not close old windows: " + detail::describe_current_exception());
    }
  }

  const ExportTarget target = find_export_dir(export_dir, index_path, out);
  int port = settings.port;
  // Port 0 asks for a free one. A fixed port is never swapped for another; when taken, the call
  // throws before a server thread exists.
  if (port == 0) {
    port = find_free_port(settings);
  } else if (!detail::port_bindable(settings.host, port)) {
    throw std::runtime_error("port " + std::to_string(port) + " on " + settings.host +
                             " is taken by " + detail::port_holder(port));
  }
  // The port goes beside the settings, whose own port stays 0 when the number was picked above.
  start_server_thread(target.export_dir, port, settings);
  wait_for_server(port, settings);

  const std::string address = settings.host + ":" + std::to_string(port);
  const std::string page = detail::base_name(target.target_file);
  SiteUrls urls;
  urls.url = "http://" + address + "/" + page;
  if (settings.lan) {
    // Escaped, unlike the loopback URL the application gets: a phone opens it from a QR code
    // or a message, and a "#" or "?" in the name would cut the key off the request.
    urls.lan_url = "http://" + settings.lan_address + ":" + std::to_string(port) + "/" +
                   korimbel::base::percent_encode_segment(page) + "?" +
                   std::string(kLanKeyParameter) + "=" + settings.lan_key;
  }
  if (!settings.open_browser) return urls;
  // Recorded before the browser is tried, so it stays when opening fails. With open_browser off,
  // the title of an earlier call is kept.
  set_last_window_title(address);
  out.line("Opening browser at " + urls.url);
  // The server is already running, so a failure here must not cost the caller the URLs.
  try {
    open_in_browser(urls.url, settings);
  } catch (...) {
    const std::string error = detail::describe_current_exception();
    out.line("✗ Browser open error: " + error);
    out.trace(detail::stack_trace(error));
  }
  return urls;
}

}  // namespace detail

std::string host_and_show_site(const std::string& export_dir, const std::string& index_path,
                               const PreviewSettings& settings) {
  return detail::show_site(export_dir, index_path, settings).url;
}

}  // namespace host_and_show
