// Opening a URL in the user's browser the desktop's standard way: its URL launcher, handed the
// URL and left to run on by itself. The launcher is a setting, so a caller (or a test) can name
// another program that takes the URL as its one argument.
#pragma once

#include <chrono>
#include <string>

namespace korimbel::base {

#if defined(__APPLE__)
inline constexpr const char* kDefaultUrlLauncher = "open";
#else
inline constexpr const char* kDefaultUrlLauncher = "xdg-open";
#endif

struct UrlLauncher {
  std::string program = kDefaultUrlLauncher;  // looked up on PATH unless it holds a "/"
  // A launcher that exits within this time reports by its exit status; one still running then
  // has taken the URL (a browser started in the foreground).
  std::chrono::milliseconds handover_wait{1000};
};

struct UrlOpened {
  bool opened = false;
  std::string reason;  // why not, when not opened: "xdg-open: program not found", ...
};

UrlOpened open_url(const std::string& url, const UrlLauncher& launcher = {});

}  // namespace korimbel::base
