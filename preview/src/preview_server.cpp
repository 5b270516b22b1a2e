/*
 * Opens a listening IPv4 socket on construction and answers each accepted connection on a thread
 * of its own. serve() runs the accept loop on the calling thread, polling the listening socket
 * together with an event descriptor. stop() sets a shared flag and then signals that event, so a
 * waiting loop wakes and ends; the connection threads are handed the same flag. The socket listens
 * before serve() is called, so early clients queue up meanwhile.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "connection_threads.h"
#include "host_and_show/server_runner.h"
#include "http_connection.h"
#include "output.h"
#include "unique_fd.h"

namespace host_and_show {

using detail::UniqueFd;

struct PreviewServer::Listener {
  Listener(UniqueFd listening, UniqueFd event, const PreviewSettings& settings)
      : socket(std::move(listening)), wake(std::move(event)), processor(settings) {}
  UniqueFd socket;
  UniqueFd wake;
  detail::RequestProcessor processor;
};

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void set_flag(int fd, int level, int option) {
  const int yes = 1;
  ::setsockopt(fd, level, option, &yes, sizeof yes);
}

}  // namespace

PreviewServer::PreviewServer(std::string directory, int port, PreviewSettings settings,
                             HandlerFactory factory)
    : directory_(std::move(directory)),
      settings_(std::move(settings)),
      factory_(std::move(factory)) {
  // The lambda holds its own copies. Each connection thread calls the factory for its own handler,
  // so a factory passed in must stand calls from several threads at once.
  if (!factory_) {
    factory_ = [directory = directory_, output = settings_.output] {
      return std::make_unique<RobustHTTPHandler>(directory, output);
    };
  }
  in_addr address{};
  if (::inet_pton(AF_INET, settings_.host.c_str(), &address) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + settings_.host);
  }
  const std::string where = settings_.host + ":" + std::to_string(port);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) fail(errno, "cannot create a socket for " + where);
  set_flag(socket.get(), SOL_SOCKET, SO_REUSEADDR);
  // Accepted sockets inherit it: a response never waits for the acknowledgement of the last.
  set_flag(socket.get(), IPPROTO_TCP, TCP_NODELAY);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  bound.sin_addr = address;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    fail(errno, "cannot bind " + where);
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) fail(errno, "cannot listen on " + where);
  // With port 0 the kernel picks a free port at bind, so the real number is read back from the
  // socket.
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    fail(errno, "cannot read the address of " + where);
  }
  port_ = ntohs(bound.sin_port);

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) fail(errno, "cannot create an event for " + where);
  listener_ = std::make_unique<Listener>(std::move(socket), std::move(wake), settings_);
}

PreviewServer::~PreviewServer() {
  stop();
}

void PreviewServer::stop() {
  // The flag goes first: a loop woken by the event must find it set. serve() does not read the
  // event back, so it stays readable and a later poll returns at once.
  stopping_.store(true);
  if (!listener_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(listener_->wake.get(), &one, sizeof one);
}

void PreviewServer::serve() {
  // Its destructor joins the threads, so serve() leaves, by return or exception, only after the
  // last connection has ended; they use `this` until then.
  detail::ConnectionThreads connections;
  pollfd fds[2] = {{listener_->socket.get(), POLLIN, 0}, {listener_->wake.get(), POLLIN, 0}};
  while (!stopping_.load()) {
    const int ready = ::poll(fds, 2, 1000);
    // Runs after time-outs too, so finished threads are joined even when no new client comes.
    connections.reap();
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot wait for connections");
    }
    if (ready == 0 || fds[1].revents) continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) fail(EIO, "the listening socket failed");
    UniqueFd connection(::accept4(fds[0].fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      switch (errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for now: let open connections finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        // These concern an interrupted call or the one connection, not the listening socket, so
        // the loop goes on without a pause.
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        default:
          fail(errno, "cannot accept connections");
      }
    }
    set_flag(connection.get(), IPPROTO_TCP, TCP_NODELAY);
    // A timeval wants seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    const auto write_timeout = settings_.write_timeout;
    timeval limit{static_cast<time_t>(write_timeout.count() / 1000),
                  static_cast<suseconds_t>((write_timeout.count() % 1000) * 1000)};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    try {
      connections.start([this, socket = std::move(connection)]() mutable {
        // An exception leaving a thread's body would end the whole process, so what the factory or
        // the processor throws is caught here and at most traced.
        try {
          const auto handler = factory_();
          listener_->processor.serve_connection(std::move(socket), *handler, stopping_);
        } catch (...) {
          if (settings_.output.trace) {
            settings_.output.trace(detail::stack_trace(detail::describe_current_exception()));
          }
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped, later ones get their turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace host_and_show
