#include "live/live_reload.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "korimbel/base/system_call.h"
#include "korimbel/base/text.h"
#include "output.h"
#include "server/file_response.h"
#include "server/log_format.h"

namespace host_and_show::detail {
namespace {

using korimbel::base::ascii_iequal;
using korimbel::base::ascii_lower;

// Listens for changes. "reload" reloads the page; "css" carries the changed stylesheets' paths
// and replaces their <link> elements by fresh ones (all same-site ones when none matches, as
// with a sheet pulled in by @import), each old one removed once its successor has loaded, so
// the page never shows unstyled.
//
// The pages of the site share one stream, kept by a shared worker: the browser opens only a few
// connections per host, and a stream per tab would use them up. Where there is no shared worker,
// each page keeps its own. Either way a page hidden in the back/forward cache lets its stream
// go and takes it up again when it is shown.
constexpr std::string_view kScriptBody = R"JS(
(function () {
  var stream = "%PATH%";
  function swap(changed) {
    var links = Array.prototype.filter.call(
      document.querySelectorAll('link[rel~="stylesheet"]'), function (link) {
        return link.href && new URL(link.href).origin === location.origin;
      });
    var chosen = links.filter(function (link) {
      return changed.indexOf(decodeURIComponent(new URL(link.href).pathname)) >= 0;
    });
    if (!chosen.length) chosen = links;
    if (!chosen.length) { location.reload(); return; }
    chosen.forEach(function (link) {
      var url = new URL(link.href);
      url.searchParams.set("korimbel-live", Date.now());
      var fresh = link.cloneNode();
      fresh.href = url.href;
      fresh.onload = fresh.onerror = function () { link.remove(); };
      link.after(fresh);
    });
  }
  function handle(type, data) {
    if (type === "reload") location.reload();
    else if (type === "css") swap(JSON.parse(data));
  }
  var port = null;
  if (window.SharedWorker) {
    try { port = new SharedWorker(stream + "-worker").port; } catch (e) { port = null; }
  }
  if (port) {
    port.onmessage = function (event) { handle(event.data.type, event.data.data); };
    port.postMessage("show");
    addEventListener("pagehide", function () { port.postMessage("hide"); });
    addEventListener("pageshow", function (event) {
      if (event.persisted) port.postMessage("show");
    });
    return;
  }
  if (!window.EventSource) return;
  var source = null, server = null;
  function open() {
    if (source) return;
    source = new EventSource(stream);
    source.onmessage = function (event) {
      if (server !== null && server !== event.data) location.reload();
      server = event.data;
    };
    ["reload", "css"].forEach(function (type) {
      source.addEventListener(type, function (event) { handle(type, event.data); });
    });
  }
  addEventListener("pagehide", function () { if (source) { source.close(); source = null; } });
  addEventListener("pageshow", function (event) { if (event.persisted) open(); });
  open();
})();
)JS";

// The shared worker: one stream for every shown page of the site that has connected, closed
// when the last of them is hidden. Both scripts reload when the stream's first message names
// another server than before: the preview was restarted, and may serve other files.
constexpr std::string_view kWorkerScript = R"JS(var ports = [], source = null, server = null;
function send(type, data) {
  ports.forEach(function (port) { port.postMessage({type: type, data: data}); });
}
function open() {
  if (source) return;
  source = new EventSource(location.pathname.replace(/-worker$/, ""));
  source.onmessage = function (event) {
    if (server !== null && server !== event.data) send("reload", "{}");
    server = event.data;
  };
  ["reload", "css"].forEach(function (type) {
    source.addEventListener(type, function (event) { send(type, event.data); });
  });
}
onconnect = function (connection) {
  var port = connection.ports[0];
  port.onmessage = function (message) {
    var at = ports.indexOf(port);
    if (message.data === "show") {
      if (at < 0) ports.push(port);
      open();
    } else if (at >= 0) {
      ports.splice(at, 1);
      if (!ports.length && source) { source.close(); source = null; }
    }
  };
};
)JS";

std::string* header(Reply& reply, std::string_view name) {
  for (auto& [key, value] : reply.headers) {
    if (ascii_iequal(key, name)) return &value;
  }
  return nullptr;
}

constexpr std::string_view kBodyEnd = "</body";
// Step of the backward search through a page sent from its file.
constexpr std::size_t kScanStep = 64 * 1024;

// Where the last "</body" (any letter case) that starts before `before` begins in `text`, or
// npos. Only the "<" are looked at, found from the end with memrchr.
std::size_t last_body_end(std::string_view text, std::size_t before) {
  std::size_t searched = before;
  while (searched > 0) {
    const void* found = ::memrchr(text.data(), '<', searched);
    if (!found) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (ascii_iequal(text.substr(at, kBodyEnd.size()), kBodyEnd)) return at;
    searched = at;
  }
  return std::string_view::npos;
}

bool read_exactly(int fd, std::uint64_t offset, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = korimbel::base::retry_on_interrupt(
        [&] { return ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done)); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string describe(const SiteChange& change) {
  if (!change.stylesheets_only) return "site changed, pages reloaded";
  std::string names;
  for (const auto& path : change.stylesheets) names += (names.empty() ? "" : ", ") + path;
  return "stylesheets changed (" + escape_control(names) + "), swapped in place";
}

}  // namespace

std::string_view live_script() {
  // Put together at compile time: the server's threads are never joined, so a text built at run
  // time could be destroyed at exit while one of them still sends it.
  static constexpr std::string_view kOpen = "<script>", kClose = "</script>", kMark = "%PATH%";
  static constexpr std::size_t kAt = kScriptBody.find(kMark);
  static_assert(kAt != std::string_view::npos);
  static constexpr auto kScript = [] {
    std::array<char, kOpen.size() + kScriptBody.size() - kMark.size() + kLiveEventPath.size() +
                         kClose.size()>
        text{};
    auto out = std::copy(kOpen.begin(), kOpen.end(), text.begin());
    out = std::copy(kScriptBody.begin(), kScriptBody.begin() + kAt, out);
    out = std::copy(kLiveEventPath.begin(), kLiveEventPath.end(), out);
    out = std::copy(kScriptBody.begin() + kAt + kMark.size(), kScriptBody.end(), out);
    std::copy(kClose.begin(), kClose.end(), out);
    return text;
  }();
  return {kScript.data(), kScript.size()};
}

std::size_t script_place(std::string_view page) {
  const std::size_t at = last_body_end(page, page.size());
  return at == std::string_view::npos ? page.size() : at;
}

std::optional<std::uint64_t> script_place_in_file(int fd, std::uint64_t offset,
                                                  std::uint64_t length) {
  // Each step also reads the few bytes after it, so that a "</body" across two steps is seen.
  std::string window(kScanStep + kBodyEnd.size() - 1, '\0');
  std::uint64_t end = length;  // where the part not yet searched ends
  while (end > 0) {
    const std::uint64_t start = end > kScanStep ? end - kScanStep : 0;
    const std::uint64_t stop = std::min<std::uint64_t>(length, end + kBodyEnd.size() - 1);
    const auto size = static_cast<std::size_t>(stop - start);
    if (!read_exactly(fd, offset + start, window.data(), size)) return std::nullopt;
    const std::size_t at = last_body_end(std::string_view(window).substr(0, size),
                                         static_cast<std::size_t>(end - start));
    if (at != std::string_view::npos) return start + at;
    end = start;
  }
  return length;
}

std::optional<std::uint64_t> add_live_script(std::string_view method, Reply& reply) {
  if (reply.status < 200 || reply.status == 204 || reply.status == 206 || reply.status == 304) {
    return std::nullopt;
  }
  const std::string* type = header(reply, "Content-Type");
  if (!type || !ascii_lower(*type).starts_with("text/html")) return std::nullopt;
  std::string* length_text = header(reply, "Content-Length");
  if (!length_text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] =
      std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
  if (error != std::errc() || end != length_text->data() + length_text->size()) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> at;
  if (method != "HEAD") {
    const std::uint64_t from_file = reply.file.empty() ? 0 : reply.file.length();
    if (reply.body.size() + from_file != length) return std::nullopt;
    // The part from the file comes after the part in memory, so it is searched first.
    std::uint64_t in_file = 0;
    if (from_file > 0) {
      const auto found =
          script_place_in_file(reply.file.fd(), reply.file.offset(), reply.file.length());
      if (!found) return std::nullopt;
      in_file = *found;
    }
    if (in_file < from_file) {
      at = reply.body.size() + in_file;
    } else {
      const std::size_t in_memory = script_place(reply.body);
      at = in_memory < reply.body.size() ? in_memory : length;
    }
  }
  *length_text = std::to_string(length + live_script().size());
  return at;
}

LiveReload::LiveReload(const std::string& directory, const PreviewSettings& settings)
    : streams_(settings.max_event_streams, settings.event_stream_keep_alive, settings.output.line),
      watcher_(
          directory, settings.live_quiet_period, settings.live_longest_settle,
          [this](const SiteChange& change) {
            if (change.stylesheets_only) {
              streams_.publish("css",
                               nlohmann::json(change.stylesheets)
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               describe(change));
            } else {
              streams_.publish("reload", "{}", describe(change));
            }
          },
          settings.output.line) {}

LiveReload::Target LiveReload::target_of(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kLiveEventPath) return Target::stream;
  if (path.size() == kLiveEventPath.size() + kWorkerSuffix.size() &&
      path.starts_with(kLiveEventPath) && path.ends_with(kWorkerSuffix)) {
    return Target::worker;
  }
  return Target::none;
}

Reply LiveReload::answer(std::string_view method, Target target) {
  Reply reply;
  reply.status = 200;
  reply.message = "OK";
  reply.headers = {{"Server", "korimbel-preview"}, {"Date", http_date(std::time(nullptr))}};
  if (target == Target::worker) {
    reply.headers.emplace_back("Content-Type", "text/javascript");
    reply.headers.emplace_back("Content-Length", std::to_string(kWorkerScript.size()));
    reply.headers.emplace_back("Cache-Control", "no-cache");
    if (method != "HEAD") reply.body = std::string(kWorkerScript);
  } else {
    // What the stream's answer starts with; its body never ends, so there is no length.
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.close_connection = true;
  }
  return reply;
}

std::unique_ptr<LiveReload> start_live_reload(const std::string& directory,
                                              const PreviewSettings& settings) {
  try {
    return std::make_unique<LiveReload>(directory, settings);
  } catch (...) {
    if (settings.output.line) {
      settings.output.line("⚠ Live reload is off: " + describe_current_exception());
    }
    return nullptr;
  }
}

}  // namespace host_and_show::detail
