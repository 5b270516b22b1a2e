// The system's browser launcher, with its two ways of opening a URL. Each reports whether a
// launcher could be started and reported success; neither throws for a missing launcher.
#pragma once

#include <string>

#include "host_and_show/settings.h"

namespace host_and_show::detail {

// The default browser's own new-window option where the default browser is known, else the
// plain way.
bool open_browser_new_window(const std::string& url, const PreviewSettings& settings);

// The desktop's standard launcher: the browser window already open, where the browser allows.
bool open_browser_plain(const std::string& url, const PreviewSettings& settings);

}  // namespace host_and_show::detail
