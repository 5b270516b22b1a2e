// Settings of the preview: where servers listen, how long waits and tools may take, and where
// report lines go. The defaults are the production values; tests shorten and shift them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "host_and_show/export.h"

namespace host_and_show {

// Receives one line of text, without its line end.
using LineSink = std::function<void(std::string_view line)>;

// Writes each line whole to standard output and flushes it, so that lines of concurrent
// threads interleave only line by line.
HOST_AND_SHOW_API void write_stdout_line(std::string_view line);
// The same for standard error (stack traces).
HOST_AND_SHOW_API void write_stderr_line(std::string_view line);

struct Output {
  LineSink line = write_stdout_line;   // report lines
  LineSink trace = write_stderr_line;  // stack traces of caught errors
};

struct PreviewSettings {
  // Address of every server and probe.
  std::string host = "127.0.0.1";
  // Ports tried in ascending order; the first one is used when none can be bound.
  int first_port = 8000;
  int last_port = 8099;

  // Readiness wait after a server thread was started.
  std::chrono::milliseconds readiness_pause{1500};
  int readiness_attempts = 15;
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds retry_pause{100};

  // Entries of the served folder named in the start report.
  int listed_entries = 3;

  // Per-connection limits of the server.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds keep_alive_timeout{5000};
  std::size_t max_requests_per_connection = 1000;
  // Bytes of the header lines of one request; the request line may have as many again.
  std::size_t max_request_head_bytes = 64 * 1024;
  // Time for a whole request head, from the connection's start or the first byte of a later
  // request, however slowly it trickles in.
  std::chrono::milliseconds head_timeout{10000};
  // Connections served at once by one server; never more than an eighth of the process's
  // descriptor limit. At the cap the oldest idle connections make room first.
  std::size_t max_connections = 128;

  // Live reload, off unless asked for: the served folder is watched, pages get a script that
  // listens on an event stream, and a burst of changes is announced once it has been quiet this
  // long, or this long after its first change at the latest, so that a file written without
  // pause never holds a reload back.
  bool live_reload = false;
  std::chrono::milliseconds live_quiet_period{150};
  std::chrono::milliseconds live_longest_settle{1000};
  // Open event streams at most (one per open page), and the pause after which an idle one gets
  // a comment, which also finds streams whose page has gone.
  std::size_t max_event_streams = 64;
  std::chrono::milliseconds event_stream_keep_alive{15000};

  // Outside tools.
  std::chrono::milliseconds window_list_timeout{2000};
  std::chrono::milliseconds window_close_timeout{1000};
  std::chrono::milliseconds browser_query_timeout{2000};
  // How long a browser launcher is watched: one that exits in this time reports by its exit
  // status; one still running has taken the URL (a browser started in the foreground).
  std::chrono::milliseconds browser_handover_wait{1000};

  Output output;
};

}  // namespace host_and_show
