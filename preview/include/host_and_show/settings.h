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
  // A port asked for by number (not 0): the preview serves there or fails, naming what holds it,
  // and no other port is tried.
  int port = 0;
  // Off, the preview neither closes old preview windows nor opens a browser: it serves and
  // returns the URL.
  bool open_browser = true;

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
  // At the cap, answers that go too slowly make room as well, after idle connections and before
  // heads still being read: one whose reader took less than min_send_rate bytes a second over
  // the last send_rate_window, or that has gone on for answer_deadline. A zero turns a test
  // off. Below the cap nothing is cut for being slow.
  std::size_t min_send_rate = 10 * 1024;
  std::chrono::milliseconds send_rate_window{10000};
  std::chrono::milliseconds answer_deadline{60000};

  // File answers with validators and 304s, preconditions and 412s, single byte ranges and
  // Accept-Ranges. Off, every file is answered with 200 and the whole file.
  bool conditional_and_range_requests = false;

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

  // Serving on the local network as well (for a phone), off unless asked for. Requests there
  // must carry the server's access key: the first in its URL (?lan_key=...), answered with a
  // cookie for that origin and a redirect to the URL without the key, later ones in that cookie;
  // any other request there gets 403. Nothing is served there under a name publishing never
  // sends (the project file, .git and other tool folders): 404. The loopback address is served
  // as without it.
  bool lan = false;
  // The IPv4 address to serve the local network on. Empty: the address of the interface that
  // carries the default route, else the first non-loopback IPv4 address of an interface that is
  // up; with none, the preview says so and serves on settings.host only.
  std::string lan_address;
  // The access key, 32 lower-case hex digits. Empty: a fresh one of 128 random bits for every
  // server, which is what a caller wants unless it must know the key beforehand.
  std::string lan_key;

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
