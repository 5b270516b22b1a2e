/*
 * Runs a small HTTP proxy on the loopback interface that tunnels CONNECT requests and records what
 * clients send. One thread accepts connections and starts a thread for each, which reads the
 * request head, connects to the target and then copies bytes both ways. The mutex guards the
 * records and the list of threads. Every wait for input also watches the stop_ event, which is how
 * the destructor ends all threads.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace korimbel::testing {
namespace {

// Tested before each read of up to 4096 bytes, so a head can grow to 16383 + 4096 = 20479 bytes.
constexpr std::size_t kMaxHead = 16 * 1024;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// send() may accept only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into a false result, where SIGPIPE would end the whole test program.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_text(int fd, const std::string& text) {
  return send_all(fd, text.data(), text.size());
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back into the same
  // variable.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!listener_ || !stop_ ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("proxy could not listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listener and the stop event at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // The event is never read, so it stays readable and wakes the acceptor and each connection
  // thread, however many there are.
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended, so no connection thread is added any more.
  for (auto& connection : connections_) connection.join();
}

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return request_lines_;
}

std::string ConnectProxy::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ConnectProxy::keep(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  received_.append(data, size);
}

void ConnectProxy::accept_loop() {
  for (;;) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents) return;
    base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::lock_guard lock(mutex_);
    // The descriptor travels as a plain number and is wrapped again inside the new thread, which
    // closes it when serve() ends.
    connections_.emplace_back(
        [this, fd = client.release()]() mutable { serve(base::UniqueFd(fd)); });
  }
}

// Reads the request head, answers anything but a CONNECT to a loopback port with 405, and
// otherwise tunnels until either side closes.
void ConnectProxy::serve(base::UniqueFd client) {
  std::string head;
  // The blank line may arrive split over two reads, so the whole head is searched each time.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd waits[2] = {{client.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 || waits[1].revents) return;
    char chunk[4096];
    const ssize_t got = ::recv(client.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return;
    head.append(chunk, static_cast<std::size_t>(got));
    keep(chunk, static_cast<std::size_t>(got));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    // Recorded before the request is judged, so refused requests are listed too.
    request_lines_.push_back(line);
  }
  const std::string prefix = "CONNECT 127.0.0.1:";
  const auto end = line.find(' ', prefix.size());
  if (!line.starts_with(prefix) || end == std::string::npos) {
    send_text(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const int port = std::stoi(line.substr(prefix.size(), end - prefix.size()));
  base::UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (!target ||
      ::connect(target.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    send_text(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!send_text(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // Bytes the client sent right behind the head belong to the tunnel already.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  // These bytes were recorded with the head, so they are only forwarded here. If there are none,
  // send_all succeeds without sending.
  if (!send_all(target.get(), early.data(), early.size())) return;
  relay(client.get(), target.get());
}

void ConnectProxy::relay(int client, int target) {
  for (;;) {
    pollfd waits[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(waits, 3, -1) < 0 || waits[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error also sets revents; recv() then returns zero or less once no data is
      // left, which ends the tunnel in both directions.
      if (!waits[i].revents) continue;
      char chunk[16384];
      const ssize_t got = ::recv(waits[i].fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      // Only index 0, the client, is recorded; the target's answers are passed on without being
      // kept.
      if (i == 0) keep(chunk, static_cast<std::size_t>(got));
      if (!send_all(waits[1 - i].fd, chunk, static_cast<std::size_t>(got))) return;
    }
  }
}

}  // namespace korimbel::testing
