#include "host_and_show/server_runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "korimbel/base/system_call.h"
#include "korimbel/base/unique_fd.h"
#include "output.h"
#include "server/log_format.h"
#include "server/port_check.h"

namespace host_and_show {
namespace {

using korimbel::base::retry_on_interrupt;
using korimbel::base::UniqueFd;

sockaddr_in loopback_address(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  return address;
}

// The first `count` entries of a folder in the order the system lists them.
std::vector<std::string> first_entries(const std::string& folder, int count) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) throw std::runtime_error("cannot list '" + folder + "': " + std::strerror(errno));
  std::vector<std::string> names;
  while (static_cast<int>(names.size()) < count) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) {
        throw std::runtime_error("cannot list '" + folder + "': " + std::strerror(errno));
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Connects with a time-out and returns 0 or the error number instead of failing. Throws when the
// socket cannot be made.
int connect_result(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const sockaddr_in address = loopback_address(host, port);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  if (errno != EINPROGRESS) return errno;
  pollfd waiting{socket.get(), POLLOUT, 0};
  const int ready =
      retry_on_interrupt([&] { return ::poll(&waiting, 1, static_cast<int>(timeout.count())); });
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// A server that serves the local network too binds the port there as well, the way the
// listener does.
bool lan_port_free(const PreviewSettings& settings, int port) {
  return !settings.lan || settings.lan_address.empty() ||
         detail::port_bindable(settings.lan_address, port);
}

}  // namespace

int find_free_port(const PreviewSettings& settings) {
  int result = settings.first_port;
  for (int port = settings.first_port; port <= settings.last_port; ++port) {
    const sockaddr_in address = loopback_address(settings.host, port);
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) {
      throw std::system_error(errno, std::generic_category(), "cannot create a probe socket");
    }
    // A live preview probes the way its listener binds, so one restarted within a minute finds
    // its port again although its old connections linger in TIME_WAIT: the pages still open on
    // it reconnect. Otherwise a port that only reuse could bind is not free.
    if (settings.live_reload) {
      const int yes = 1;
      ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        lan_port_free(settings, port)) {
      result = port;
      break;
    }
  }
  return result;
}

void run_server(const std::string& export_dir, int port, const PreviewSettings& settings) {
  const auto& out = settings.output;
  try {
    PreviewServer server(export_dir, port, settings);
    out.line("✓ Server started successfully");
    out.line("✓ Serving " + export_dir + " on http://" + settings.host + ":" +
             std::to_string(server.port()));
    try {
      out.line("✓ Directory contains: " +
               detail::quote_list(first_entries(export_dir, settings.listed_entries)));
    } catch (const std::exception& e) {
      out.line(std::string("⚠ Could not list directory: ") + e.what());
    }
    if (!server.lan_address().empty()) {
      out.line("✓ Also serving the local network on http://" + server.lan_address() + ":" +
               std::to_string(server.port()) + " (only with the access key of its URL)");
    }
    if (server.live_reload_on()) {
      out.line("✓ Live reload is on: pages reload when files in " + export_dir + " change");
    }
    out.line("✓ Server is ready to accept connections");
    server.serve();
  } catch (...) {
    const std::string error = detail::describe_current_exception();
    out.line("✗ Server start error: " + error);
    out.trace(detail::stack_trace(error));
  }
}

void start_server_thread(const std::string& export_dir, int port, const PreviewSettings& settings) {
  // The server serves until the process ends; nothing ever joins or stops its thread.
  std::thread(run_server, export_dir, port, settings).detach();
}

void wait_for_server(int port, const PreviewSettings& settings) {
  const auto& out = settings.output;
  std::this_thread::sleep_for(settings.readiness_pause);
  const int attempts = settings.readiness_attempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int n = attempt + 1;
    try {
      if (connect_result(settings.host, port, settings.connect_timeout) == 0) {
        out.line("✓ Server is responsive after " + std::to_string(n) + " check(s)");
        return;
      }
    } catch (const std::exception& e) {
      out.line("Connection check " + std::to_string(n) + " failed: " + e.what());
    }
    if (attempt < attempts - 1) std::this_thread::sleep_for(settings.retry_pause);
  }
  out.line("⚠ Server may not be fully ready after " + std::to_string(attempts) + " attempts");
}

}  // namespace host_and_show
