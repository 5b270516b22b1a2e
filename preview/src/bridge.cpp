// The C entry points a host reaches after dlopen.
#include "host_and_show/bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "host_and_show/launcher.h"
#include "launcher/site_urls.h"
#include "output.h"

namespace host_and_show {
namespace {

// Used twice: as the name under which the call is registered with the host, and as the prefix of
// every argument error thrown below.
constexpr const char* kCallName = "host_and_show_site";

// The two paths come first because site_arguments fills them by position and leaves the rest at
// these defaults. The defaults equal those in PreviewSettings; call_host_and_show_site copies each
// one over, so a changed default here wins over the one there.
struct SiteArguments {
  std::string export_dir;
  std::string index_path;
  // Only by name, each off unless given: pages reload when the folder changes; validators,
  // preconditions and ranges; a port asked for by number; no browser window closed or opened.
  bool live = false;
  bool conditional_and_range_requests = false;
  int port = 0;
  bool open_browser = true;
  // Also serve the local network, on this address or (empty) the one the library picks.
  bool lan = false;
  std::string lan_address{};
};

// Accepts either an array of exactly two strings or an object with named arguments, and throws for
// everything else. The options can be given only in the object form.
SiteArguments site_arguments(const char* args_json) {
  const auto args = nlohmann::json::parse(args_json ? args_json : "");
  auto text = [](const nlohmann::json& value, const char* name) {
    if (!value.is_string()) {
      throw std::invalid_argument(std::string(kCallName) + ": " + name + " must be a string");
    }
    return value.get<std::string>();
  };
  if (args.is_array()) {
    if (args.size() != 2) {
      throw std::invalid_argument(std::string(kCallName) +
                                  " takes 2 arguments (export_dir, index_path), got " +
                                  std::to_string(args.size()));
    }
    return {text(args[0], "export_dir"), text(args[1], "index_path")};
  }
  if (args.is_object()) {
    // Unknown names are refused before any value is read, so a misspelled option fails instead of
    // being ignored. A new option needs an entry here as well as a read further down.
    for (const auto& [key, value] : args.items()) {
      if (key != "export_dir" && key != "index_path" && key != "live" &&
          key != "conditional_and_range_requests" && key != "port" && key != "open_browser" &&
          key != "lan" && key != "lan_address") {
        throw std::invalid_argument(std::string(kCallName) + ": unexpected argument '" + key + "'");
      }
    }
    // args is const, and operator[] on a const JSON object must not be given a missing key, so
    // presence is checked before each lookup.
    for (const char* name : {"export_dir", "index_path"}) {
      if (!args.contains(name)) {
        throw std::invalid_argument(std::string(kCallName) + ": missing argument '" + name + "'");
      }
    }
    SiteArguments result{text(args["export_dir"], "export_dir"),
                         text(args["index_path"], "index_path")};
    // An absent flag keeps its default. Only JSON true and false count; 1 or "true" is an error.
    const auto flag = [&](const char* name, bool& value) {
      if (!args.contains(name)) return;
      if (!args[name].is_boolean()) {
        throw std::invalid_argument(std::string(kCallName) + ": " + name +
                                    " must be true or false");
      }
      value = args[name].get<bool>();
    };
    flag("live", result.live);
    flag("conditional_and_range_requests", result.conditional_and_range_requests);
    flag("open_browser", result.open_browser);
    flag("lan", result.lan);
    if (args.contains("lan_address")) {
      result.lan_address = text(args["lan_address"], "lan_address");
    }
    if (args.contains("port")) {
      const auto& port = args["port"];
      // The range is tested as long long before narrowing to int: 4294975296 would otherwise
      // shrink to 8000 and pass. 8000.0 is refused because it is not an integer, and an explicit 0
      // is refused although 0 is the default.
      if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535) {
        throw std::invalid_argument(std::string(kCallName) +
                                    ": port must be a whole number from 1 to 65535");
      }
      result.port = port.get<int>();
    }
    return result;
  }
  throw std::invalid_argument(std::string(kCallName) +
                              ": arguments must be a JSON array or object");
}

// No exception may cross into the C caller, so each one becomes an error text with is_error set to
// 1. The reply comes before this function returns, and its text lives in a local string: a host
// that wants to keep it must copy it during the callback.
void call_host_and_show_site(void*, const char* args_json, host_and_show_reply_fn reply,
                             void* reply_context) {
  std::string result;
  int is_error = 0;
  try {
    const SiteArguments args = site_arguments(args_json);
    PreviewSettings settings;
    settings.live_reload = args.live;
    settings.conditional_and_range_requests = args.conditional_and_range_requests;
    settings.port = args.port;
    settings.open_browser = args.open_browser;
    settings.lan = args.lan;
    settings.lan_address = args.lan_address;
    const detail::SiteUrls urls = detail::show_site(args.export_dir, args.index_path, settings);
    // A caller that asks for the local network gets both addresses; every other call the URL.
    result =
        args.lan ? nlohmann::json{{"url", urls.url}, {"lan_url", urls.lan_url}}.dump() : urls.url;
  } catch (...) {
    result = detail::describe_current_exception();
    is_error = 1;
  }
  if (reply) reply(reply_context, is_error, result.c_str());
}

// Cuts the text to fit and always ends it with a zero byte: with error_size 8, seven bytes are
// copied. Without a buffer the text is dropped, but the result is still 1, so callers can return
// it directly.
int load_error(char* error, size_t error_size, const std::string& text) {
  if (error && error_size > 0) {
    const size_t n = std::min(error_size - 1, text.size());
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
  }
  return 1;
}

}  // namespace
}  // namespace host_and_show

extern "C" int host_and_show_load(const host_and_show_bridge* bridge, char* error,
                                  size_t error_size) {
  using host_and_show::load_error;
  // The pointer has to be tested before any field is read through it.
  if (!bridge || !bridge->register_call) {
    return load_error(error, error_size,
                      "host_and_show: no bridge given; the library registers its call with the "
                      "host's bridge when it is loaded");
  }
  // Only an exact match is accepted, and register_call is not invoked before it, so a host with
  // another version gets an error text and no registration.
  if (bridge->version != HOST_AND_SHOW_BRIDGE_VERSION) {
    return load_error(error, error_size,
                      "host_and_show: bridge version " + std::to_string(bridge->version) +
                          " is not supported (expected " +
                          std::to_string(HOST_AND_SHOW_BRIDGE_VERSION) + ")");
  }
  // The name and the function both have static lifetime, so the host may keep the pointers while
  // the library stays loaded. The last argument is a context the call does not use.
  if (bridge->register_call(bridge->host_context, host_and_show::kCallName,
                            &host_and_show::call_host_and_show_site, nullptr) != 0) {
    return load_error(
        error, error_size,
        std::string("host_and_show: the host refused to register ") + host_and_show::kCallName);
  }
  return 0;
}

// Returns the full length without the zero byte, even when the copy was cut. With size 16 and a
// title of 20 bytes, 15 are copied and 20 is returned; a result of size or more means truncation.
// A null buffer just asks for the length.
extern "C" size_t host_and_show_last_window_title(char* buffer, size_t size) {
  const std::string title = host_and_show::last_window_title();
  if (buffer && size > 0) {
    const size_t n = std::min(size - 1, title.size());
    std::memcpy(buffer, title.data(), n);
    buffer[n] = '\0';
  }
  return title.size();
}
