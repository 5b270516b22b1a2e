#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "host_and_show/server_runner.h"
#include "korimbel/base/system_call.h"
#include "korimbel/base/unique_fd.h"
#include "live/live_reload.h"
#include "output.h"
#include "server/connection_registry.h"
#include "server/connection_threads.h"
#include "server/http_connection.h"
#include "server/lan_access.h"
#include "server/lan_address.h"

namespace host_and_show {

using korimbel::base::UniqueFd;

struct PreviewServer::Listener {
  Listener(UniqueFd listening, UniqueFd event, UniqueFd freed, const PreviewSettings& settings,
           std::unique_ptr<detail::LiveReload> live_reload)
      : socket(std::move(listening)),
        wake(std::move(event)),
        slot_freed(std::move(freed)),
        live(std::move(live_reload)),
        processor(settings, live.get()),
        registry(slot_freed.get(),
                 detail::ConnectionRegistry::SlowAnswer{
                     settings.min_send_rate, settings.send_rate_window, settings.answer_deadline}) {
  }
  UniqueFd socket;
  // The LAN address's listener and its key check, when the local network is served too.
  UniqueFd lan_socket;
  std::unique_ptr<detail::LanAccess> lan;
  UniqueFd wake;
  UniqueFd slot_freed;                       // signalled when a connection ended or can make room
  std::unique_ptr<detail::LiveReload> live;  // none unless live reload is on and could start
  detail::RequestProcessor processor;
  detail::ConnectionRegistry registry;
};

namespace {

void signal_event(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(fd, &one, sizeof one);
}

void drain_event(int fd) {
  std::uint64_t count;
  [[maybe_unused]] const auto ignored = ::read(fd, &count, sizeof count);
}

// Each connection may hold its socket and an open file, and the host process needs descriptors
// of its own: the cap stays at an eighth of the limit.
std::size_t connection_cap(std::size_t wanted) {
  rlimit limit{};
  std::size_t cap = wanted;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(limit.rlim_cur / 8));
  }
  return std::max<std::size_t>(cap, 2);
}

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void set_flag(int fd, int level, int option) {
  const int yes = 1;
  ::setsockopt(fd, level, option, &yes, sizeof yes);
}

// A listening socket at `host`:`port` (address reuse on); port 0 takes any free port. Returns
// the port it got.
UniqueFd listen_at(const std::string& host, int& port) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  const std::string where = host + ":" + std::to_string(port);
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
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    fail(errno, "cannot read the address of " + where);
  }
  port = ntohs(bound.sin_port);
  return socket;
}

}  // namespace

PreviewServer::PreviewServer(std::string directory, int port, PreviewSettings settings,
                             HandlerFactory factory)
    : directory_(std::move(directory)),
      settings_(std::move(settings)),
      factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [directory = directory_, output = settings_.output,
                extras = settings_.conditional_and_range_requests] {
      auto handler = std::make_unique<RobustHTTPHandler>(directory, output);
      handler->set_conditional_and_range_requests(extras);
      return handler;
    };
  }
  port_ = port;
  UniqueFd socket = listen_at(settings_.host, port_);
  const std::string where = settings_.host + ":" + std::to_string(port_);
  UniqueFd lan_socket;
  if (settings_.lan) {
    lan_address_ =
        settings_.lan_address.empty() ? detail::pick_lan_address() : settings_.lan_address;
    if (!lan_address_.empty()) {
      lan_key_ = settings_.lan_key.empty() ? detail::new_lan_key() : settings_.lan_key;
      int lan_port = port_;
      lan_socket = listen_at(lan_address_, lan_port);
    }
  }

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd freed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid() || !freed.valid()) fail(errno, "cannot create an event for " + where);
  std::unique_ptr<detail::LiveReload> live;
  if (settings_.live_reload) live = detail::start_live_reload(directory_, settings_);
  listener_ = std::make_unique<Listener>(std::move(socket), std::move(wake), std::move(freed),
                                         settings_, std::move(live));
  if (lan_socket.valid()) {
    listener_->lan_socket = std::move(lan_socket);
    listener_->lan = std::make_unique<detail::LanAccess>(lan_address_, port_, lan_key_);
  }
}

PreviewServer::~PreviewServer() {
  stop();
}

void PreviewServer::stop() {
  stopping_.store(true);
  if (!listener_) return;
  signal_event(listener_->wake.get());
}

bool PreviewServer::live_reload_on() const {
  return listener_ && listener_->live != nullptr;
}

void PreviewServer::serve() {
  detail::ConnectionThreads connections;
  auto& registry = listener_->registry;
  const std::size_t cap = connection_cap(settings_.max_connections);
  // The LAN listener, when there is one, is watched beside the loopback one.
  pollfd fds[4] = {{listener_->wake.get(), POLLIN, 0},
                   {listener_->slot_freed.get(), POLLIN, 0},
                   {listener_->socket.get(), POLLIN, 0},
                   {listener_->lan_socket.get(), POLLIN, 0}};
  const nfds_t listening = listener_->lan_socket.valid() ? 4 : 3;
  bool lan_first = false;  // taken in turns when both have connections waiting
  // At the cap, new connections wait in the backlog until one of ours ends; one that serves
  // nobody right now is closed for a waiting one. Meanwhile the backlog is not watched.
  bool making_room = false;
  while (!stopping_.load()) {
    const bool watch_backlog = !making_room;
    fds[2].revents = 0;
    fds[3].revents = 0;
    const int ready = korimbel::base::retry_on_interrupt(
        [&] { return ::poll(fds, watch_backlog ? listening : 2, 1000); });
    connections.reap();
    if (ready < 0) fail(errno, "cannot wait for connections");
    if (ready == 0 || fds[1].revents) making_room = false;
    if (fds[1].revents) drain_event(fds[1].fd);
    if (fds[0].revents || !watch_backlog || !(fds[2].revents || fds[3].revents)) continue;
    if ((fds[2].revents | fds[3].revents) & (POLLERR | POLLNVAL)) {
      fail(EIO, "the listening socket failed");
    }
    const bool from_lan = fds[3].revents && (lan_first || !fds[2].revents);
    lan_first = !from_lan;
    const pollfd& ready_listener = from_lan ? fds[3] : fds[2];
    if (registry.size() >= cap) {
      registry.make_room();
      making_room = true;
      continue;
    }
    const auto accepted = detail::ConnectionRegistry::Clock::now();
    UniqueFd connection(::accept4(ready_listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      switch (errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for now: let open connections finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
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
    const auto write_timeout = settings_.write_timeout;
    timeval limit{static_cast<time_t>(write_timeout.count() / 1000),
                  static_cast<suseconds_t>((write_timeout.count() % 1000) * 1000)};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto slot = registry.add(connection.get());
    try {
      const detail::LanAccess* lan = from_lan ? listener_->lan.get() : nullptr;
      connections.start([this, slot, accepted, lan, socket = std::move(connection)]() mutable {
        bool event_stream = false;
        try {
          const auto handler = factory_();
          event_stream = listener_->processor.serve_connection(
              socket.get(), *handler, listener_->registry, slot, accepted, stopping_, lan);
        } catch (...) {
          if (settings_.output.trace) {
            settings_.output.trace(detail::stack_trace(detail::describe_current_exception()));
          }
        }
        listener_->registry.remove(slot);
        // An open page's event stream counts against no cap: its own thread keeps it.
        if (event_stream) listener_->live->adopt(std::move(socket));
        socket.reset();
        signal_event(listener_->slot_freed.get());
      });
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped, later ones get their turn.
      registry.remove(slot);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace host_and_show
