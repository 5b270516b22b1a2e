// The preview launcher: shows a generated site in the user's browser.
#pragma once

#include <string>

#include "host_and_show/export.h"
#include "host_and_show/settings.h"

namespace host_and_show {

// Closes earlier preview windows, settles folder and page, starts a new server for the folder on
// the next free port, waits for it, opens the page in the browser and returns its URL
// "http://127.0.0.1:{port}/{page}". The server outlives the call. Throws when the folder
// search, the port probe or the server thread fails, or when settings.port is taken; every other
// step reports by lines. Without settings.open_browser no window is closed or opened. With
// settings.lan the server serves the local network as well; the bridge's call answers that
// URL, with its key, beside this one.
HOST_AND_SHOW_API std::string host_and_show_site(const std::string& export_dir,
                                                 const std::string& index_path,
                                                 const PreviewSettings& settings = {});

// Title of the browser window of the last preview, "127.0.0.1:{port}"; empty before the first.
HOST_AND_SHOW_API std::string last_window_title();

struct ExportTarget {
  std::string export_dir;   // absolute folder to serve
  std::string target_file;  // page to open
};

// Makes export_dir absolute and joins the base name of index_path to it. When nothing exists
// there, looks for export/index.html in the working directory and its parent.
HOST_AND_SHOW_API ExportTarget find_export_dir(const std::string& export_dir,
                                               const std::string& index_path,
                                               const Output& output = {});

// Closes the windows whose title holds settings.host, with the desktop's window tool. Throws
// when the tool is missing, cannot start or overruns its time-out.
HOST_AND_SHOW_API void close_preview_windows(const PreviewSettings& settings = {});

// Opens the URL in a new browser window, else the plain way, reporting the outcome.
HOST_AND_SHOW_API void open_in_browser(const std::string& url,
                                       const PreviewSettings& settings = {});

}  // namespace host_and_show
