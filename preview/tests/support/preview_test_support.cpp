/*
 * Surrounds a preview server with what a test needs to drive and observe it. quick_settings()
 * picks free ports and puts a LineLog's sinks into the settings, RunningServer serves with them on
 * its own thread, and raw_exchange() talks to it over loopback, with parse() splitting the bytes
 * received. The holders of ports, PATH and the working directory undo their change when they go.
 * PATH and the working directory belong to the whole process, so nested holders must end in
 * reverse order.
 */
#include "preview_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "korimbel/base/files.h"
#include "korimbel/base/text.h"

namespace korimbel::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Also called on partial input: until the blank line that ends the head has come, only raw is
// filled and status stays 0, which raw_exchange() takes as not yet complete.
RawResponse parse(std::string raw) {
  RawResponse response;
  response.raw = raw;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return response;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12 && line.starts_with("HTTP/")) {
    // In "HTTP/1.1 404 Not Found" the code sits at offsets 9 to 11 and the reason starts at 13. A
    // line that stops after the code gives an empty reason.
    response.status = std::atoi(line.substr(9, 3).c_str());
    response.reason = line.size() > 13 ? line.substr(13) : "";
    if (!response.reason.empty() && response.reason.back() == '\r') response.reason.pop_back();
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // The body is kept as it came; a chunked one still has its chunk sizes in it.
  response.body = raw.substr(head_end + 4);
  return response;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LineLog::LineLog() : state_(std::make_shared<State>()) {}

host_and_show::Output LineLog::output() const {
  host_and_show::Output output;
  output.line = [state = state_](std::string_view line) {
    const std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  };
  output.trace = [state = state_](std::string_view text) {
    const std::lock_guard lock(state->mutex);
    state->traces.emplace_back(text);
  };
  return output;
}

// Returns a copy made under the lock, so callers can search it while the server goes on writing.
// starting_with() and wait_for() rely on this and must not hold the mutex themselves, as it cannot
// be locked twice by one thread.
std::vector<std::string> LineLog::lines() const {
  const std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> LineLog::traces() const {
  const std::lock_guard lock(state_->mutex);
  return state_->traces;
}

std::vector<std::string> LineLog::starting_with(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const auto& line : lines()) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Lines logged before the call count too; clear() first when only a new one will do.
bool LineLog::wait_for(std::string_view text) const {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void LineLog::clear() {
  const std::lock_guard lock(state_->mutex);
  state_->lines.clear();
  state_->traces.clear();
}

// ---------------------------------------------------------------------------------------------

RunningServer::RunningServer(std::string directory, host_and_show::PreviewSettings settings,
                             host_and_show::HandlerFactory factory, int port)
    : server_(std::move(directory), port, std::move(settings), std::move(factory)),
      thread_([this] { server_.serve(); }) {}

// stop() comes first because the thread is inside serve(), and join() would wait on it for good.
// The join is needed as well: destroying a thread that is still joinable ends the program.
RunningServer::~RunningServer() {
  server_.stop();
  thread_.join();
}

// ---------------------------------------------------------------------------------------------

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::ascii_iequal(key, name)) return value;
  }
  return "";
}

// Tells an absent header from one with an empty value, which header() returns alike.
bool RawResponse::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::ascii_iequal(key, name)) return true;
  }
  return false;
}

// Running out of time is not an error: after 20 seconds whatever has arrived is parsed, and a head
// cut short shows as status 0. Only a failed socket or connection throws.
RawResponse raw_exchange(int port, std::string_view request, bool one_response) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, sending to a server that has closed the connection would raise SIGPIPE
    // and end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on bad input; read what it said
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[65536];
  while (Clock::now() < deadline) {
    if (one_response) {
      const RawResponse so_far = parse(raw);
      // With "Content-Length: 5" a body of "hel" reads on and "hello" stops. A response without
      // that header, or one to HEAD that names a length but has no body, ends only at the close or
      // the deadline.
      if (so_far.status != 0 && so_far.has_header("Content-Length") &&
          so_far.body.size() >= std::stoul(so_far.header("Content-Length"))) {
        break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return parse(std::move(raw));
}

base::UniqueFd connect_loopback(int port, int receive_buffer) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// one_response stays off, so it is the server's close, asked for in the header, that ends the
// read.
RawResponse raw_get(int port, std::string_view target, std::string_view method) {
  return raw_exchange(port, std::string(method) + " " + std::string(target) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The ports are probed by binding and released again, so nothing reserves them after the return.
// With a count of 10 and a start of 23000, a taken 23004 ends that attempt and a new start is
// drawn.
int free_port_block(int count) {
  std::mt19937 random(std::random_device{}());
  // Below the usual ephemeral range, so that outgoing connections do not take them meanwhile.
  std::uniform_int_distribution<int> base(20000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = base(random);
    bool all_free = true;
    for (int port = first; port < first + count && all_free; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(port);
      all_free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
    }
    if (all_free) return first;
  }
  throw std::runtime_error("no block of free ports");
}

// Without listening, the port is taken for others that bind but connections to it are refused.
// With it, the system completes connections up to the backlog although nothing here accepts them.
HeldPort::HeldPort(int port, bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in address = loopback(port);
  // The socket is closed by hand on failure, since the destructor does not run when the
  // constructor throws.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd_, 16) != 0)) {
    ::close(fd_);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
}

HeldPort::~HeldPort() {
  ::close(fd_);
}

// ---------------------------------------------------------------------------------------------

FakeTools::FakeTools() {
  auto made = base::make_private_dir(std::filesystem::temp_directory_path(), "korimbel-tools-");
  if (made.error) throw std::runtime_error("cannot make a folder in " + made.error->message());
  dir_ = made.path;
  if (const char* path = std::getenv("PATH")) {
    had_path_ = true;
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    saved_path_ = path;
  }
  ::setenv("PATH", dir_.c_str(), 1);
}

FakeTools::~FakeTools() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The call is recorded before the body runs, so it shows even if the body exits early or hangs.
// Arguments are joined by spaces: "a b" c and a b c leave the same line. The script inherits the
// reduced PATH, so the body must name real programs by full path.
void FakeTools::add(const std::string& name, const std::string& body) {
  const auto script = dir_ / name;
  {
    // The inner scope closes the stream, so the whole script is written before it becomes
    // executable.
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$*\" >> '" << (dir_ / (name + ".calls")).string() << "'\n"
        << body << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// A tool that was never called has no record file, which reads as an empty list.
std::vector<std::string> FakeTools::calls(const std::string& name) const {
  std::vector<std::string> found;
  std::ifstream in(dir_ / (name + ".calls"));
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir)
    : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(saved_, ignored);
}

host_and_show::PreviewSettings quick_settings(const LineLog& log, int first_port, int port_count) {
  host_and_show::PreviewSettings settings;
  if (first_port == 0) first_port = free_port_block(port_count);
  settings.first_port = first_port;
  // The last port is inclusive: 10 ports from 23000 end at 23009.
  settings.last_port = first_port + port_count - 1;
  settings.readiness_pause = std::chrono::milliseconds(20);
  settings.retry_pause = std::chrono::milliseconds(5);
  settings.keep_alive_timeout = std::chrono::milliseconds(1000);
  // Long enough that a fake launcher's own exit is always seen, even on a busy machine.
  settings.browser_handover_wait = std::chrono::milliseconds(3000);
  settings.output = log.output();
  return settings;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The number follows the 8 characters of the label, and atoi skips the blanks before it.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace korimbel::testing
