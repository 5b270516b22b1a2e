#include "server/http_connection.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "korimbel/base/system_call.h"
#include "korimbel/base/text.h"
#include "server/host_guard.h"
#include "server/request_head_parser.h"

namespace host_and_show::detail {
namespace {

using Clock = ConnectionRegistry::Clock;
using State = ConnectionRegistry::State;
using korimbel::base::ascii_iequal;
using korimbel::base::retry_on_interrupt;
using korimbel::base::trim;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 16 * 1024;
// Largest piece handed to one sendfile call, so that a slow reader is waited for in steps.
constexpr std::size_t kSendfileChunk = 4 * 1024 * 1024;

// sendfile has no MSG_NOSIGNAL: a client that is gone raises SIGPIPE on the sending thread,
// which a library must not let reach the host's handler. Connection threads keep it blocked
// and take the one raised.
sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

void block_sigpipe() {
  const sigset_t set = sigpipe_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_pending_sigpipe() {
  const sigset_t set = sigpipe_set();
  const timespec none{};
  ::sigtimedwait(&set, nullptr, &none);
}

// Whether a comma-separated header value holds `token`, in any letter case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (ascii_iequal(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A reason phrase must stay on its status line.
std::string printable_reason(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return out;
}

std::string serialize_head(const Reply& reply, std::string_view connection) {
  std::string text =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + printable_reason(reply.message) + "\r\n";
  bool has_connection = false;
  for (const auto& [name, value] : reply.headers) {
    has_connection = has_connection || ascii_iequal(name, "Connection");
    text += name + ": " + value + "\r\n";
  }
  if (!has_connection && !connection.empty())
    text += "Connection: " + std::string(connection) + "\r\n";
  text += "\r\n";
  return text;
}

// What reading a request head came to.
struct Head {
  enum class Outcome { request, unreadable, gone } outcome = Outcome::gone;
  RequestHead request;
  std::optional<std::uint64_t> body_length;  // for a request; none for a chunked body
  int code = 0;                              // for an unreadable head
  std::string message;
};

// The socket of one connection: buffered reads with deadlines, whole writes.
class Connection {
 public:
  // What goes out is reported to `registry` under `slot`, so that a slow reader can be told.
  Connection(int fd, const PreviewSettings& settings, ConnectionRegistry& registry,
             ConnectionRegistry::Handle slot)
      : fd_(fd), settings_(settings), registry_(registry), slot_(slot) {}

  // Waits for the next request of a kept-alive connection.
  bool wait_for_request(const std::atomic<bool>& stopping) {
    if (in_pos_ < in_.size()) return true;
    if (stopping.load()) return false;
    // A busy client has often sent it already; a closed or broken connection ends here too.
    switch (receive(MSG_DONTWAIT)) {
      case Received::bytes:
        return true;
      case Received::end:
        return false;
      case Received::nothing_yet:
        break;
    }
    const auto deadline = Clock::now() + settings_.keep_alive_timeout;
    while (!stopping.load()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (wait(POLLIN, std::min(left, milliseconds(50)))) return true;
    }
    return false;
  }

  // Reads one request head, which must be complete by `deadline`.
  Head read_head(Clock::time_point deadline) {
    RequestHeadParser parser(HeadLimits{kMaxRequestLineBytes, settings_.max_request_head_bytes});
    Head head;
    for (;;) {
      auto step = parser.feed(std::string_view(in_).substr(in_pos_));
      in_pos_ += step.consumed;
      switch (step.outcome) {
        case RequestHeadParser::Outcome::head:
          head.outcome = Head::Outcome::request;
          head.body_length = parser.content_length();
          head.request = parser.take_request();
          return head;
        case RequestHeadParser::Outcome::error:
          head.outcome = Head::Outcome::unreadable;
          head.request = parser.take_request();
          head.code = step.status;
          head.message = std::move(step.message);
          return head;
        case RequestHeadParser::Outcome::need_more:
          break;
      }
      // The parser keeps an unfinished line itself.
      compact();
      if (!fill(deadline)) return head;
    }
  }

  // Drops what was read for earlier requests.
  void compact() {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }

  // Writes a response: the head, then the body (its part in memory, then its part from the
  // file) with `insert` before the body's byte `at` (when the live script goes into it).
  bool send_reply(std::string_view head, const Reply& reply, std::string_view insert = {},
                  std::uint64_t at = 0) {
    const std::string_view body = reply.body;
    const std::uint64_t from_file = reply.file.empty() ? 0 : reply.file.length();
    if (insert.empty() || at <= body.size()) {
      const auto split = static_cast<std::size_t>(std::min<std::uint64_t>(at, body.size()));
      const std::array<std::string_view, 4> parts{head, body.substr(0, split), insert,
                                                  body.substr(split)};
      return send_all(parts, from_file > 0) &&
             send_file(reply.file.fd(), reply.file.offset(), from_file);
    }
    // The insert goes between two parts of the file.
    const std::uint64_t before = std::min(at - body.size(), from_file);
    const std::uint64_t after = from_file - before;
    return send_all({head, body, {}, {}}, true) &&
           send_file(reply.file.fd(), reply.file.offset(), before) &&
           send_all({insert, {}, {}, {}}, after > 0) &&
           send_file(reply.file.fd(), reply.file.offset() + before, after);
  }

  // One try, without waiting; its outcome does not matter.
  void send_attempt(std::string_view bytes) const {
    [[maybe_unused]] const auto ignored =
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  bool wait(short events, milliseconds timeout) const {
    pollfd fd{fd_, events, 0};
    const int wait_ms = static_cast<int>(std::max<milliseconds::rep>(0, timeout.count()));
    return retry_on_interrupt([&] { return ::poll(&fd, 1, wait_ms); }) > 0;
  }

  enum class Received { bytes, nothing_yet, end };

  // One read of what the client sent, into the input buffer.
  Received receive(int flags) {
    std::array<char, kReadChunk> chunk;
    const ssize_t n =
        retry_on_interrupt([&] { return ::recv(fd_, chunk.data(), chunk.size(), flags); });
    if (n > 0) {
      in_.append(chunk.data(), static_cast<std::size_t>(n));
      return Received::bytes;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::nothing_yet
                                                              : Received::end;
  }

  // Reads more input. False when the client is gone, or was silent past the read time-out or
  // the deadline.
  bool fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // What is there already is taken without a wait.
    const Received now = receive(MSG_DONTWAIT);
    if (now != Received::nothing_yet) return now == Received::bytes;
    if (!wait(POLLIN, std::min(left, settings_.read_timeout))) return false;
    return receive(0) == Received::bytes;
  }

  bool fail(int error) {
    failed_ = true;
    error_ = error == EAGAIN || error == EWOULDBLOCK ? "timed out writing to the client"
                                                     : std::strerror(error);
    return false;
  }

  // Writes every byte of `parts` with as few calls as the socket takes.
  bool send_all(const std::array<std::string_view, 4>& parts, bool more) {
    std::array<iovec, 4> vectors{};
    std::size_t count = 0;
    for (const auto part : parts) {
      if (!part.empty()) vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    std::size_t index = 0;
    while (index < count) {
      msghdr message{};
      message.msg_iov = &vectors[index];
      message.msg_iovlen = count - index;
      const ssize_t n = retry_on_interrupt(
          [&] { return ::sendmsg(fd_, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0)); });
      if (n < 0) return fail(errno);
      registry_.add_sent(slot_, static_cast<std::uint64_t>(n));
      auto left = static_cast<std::size_t>(n);
      while (index < count && left >= vectors[index].iov_len) {
        left -= vectors[index].iov_len;
        ++index;
      }
      if (index < count) {
        vectors[index].iov_base = static_cast<char*>(vectors[index].iov_base) + left;
        vectors[index].iov_len -= left;
      }
    }
    return true;
  }

  // Sends the file's part straight from the page cache: memory does not grow with the file's
  // size or with the number of readers.
  bool send_file(int file, std::uint64_t from, std::uint64_t length) {
    auto offset = static_cast<off_t>(from);
    std::uint64_t left = length;
    while (left > 0) {
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileChunk));
      const ssize_t n = retry_on_interrupt([&] { return ::sendfile(fd_, file, &offset, chunk); });
      if (n < 0) {
        if (errno == EPIPE) take_pending_sigpipe();
        return fail(errno);
      }
      if (n == 0) {
        failed_ = true;
        error_ = "the file became shorter while it was sent";
        return false;
      }
      left -= static_cast<std::uint64_t>(n);
      registry_.add_sent(slot_, static_cast<std::uint64_t>(n));
    }
    return true;
  }

  int fd_;
  const PreviewSettings& settings_;
  ConnectionRegistry& registry_;
  ConnectionRegistry::Handle slot_;
  std::string in_;
  std::size_t in_pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

std::string header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return {};
}

// Whether the connection may carry another request after this one.
bool keeps_alive(const RequestHead& request) {
  const std::string connection = header_value(request.headers, "Connection");
  if (has_token(connection, "close")) return false;
  if (request.version == "HTTP/1.0") return has_token(connection, "keep-alive");
  return true;
}

// Bytes left unread after a GET or HEAD with a body would be taken for the next request.
bool has_body(const Head& head) {
  return !head.body_length || *head.body_length > 0;
}

void close_gracefully(int fd) {
  // Let the last response reach the client before the socket goes: closing with unread input
  // would reset the connection and could take the response with it.
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink;
  const auto deadline = Clock::now() + milliseconds(200);
  for (int i = 0; i < 64 && Clock::now() < deadline; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    if (::recv(fd, sink.data(), sink.size(), 0) <= 0) break;
  }
}

}  // namespace

bool RequestProcessor::serve_connection(int socket, StaticFileHandler& handler,
                                        ConnectionRegistry& registry,
                                        ConnectionRegistry::Handle slot, Clock::time_point start,
                                        const std::atomic<bool>& stopping,
                                        const LanAccess* lan) const {
  block_sigpipe();
  const std::string extra_host = lan ? lan->address() : std::string();
  if (lan) handler.set_extra_host(extra_host);
  Connection connection(socket, settings_, registry, slot);
  const std::size_t limit = std::max<std::size_t>(1, settings_.max_requests_per_connection);
  for (std::size_t served = 0; served < limit; ++served) {
    if (served > 0) {
      registry.set_state(slot, State::idle);
      if (!connection.wait_for_request(stopping)) break;
      registry.set_state(slot, State::waiting);
      start = Clock::now();
    }
    connection.compact();
    Head head = connection.read_head(start + settings_.head_timeout);
    // A head read whole just as the connection was closed to make room is not answered.
    if (head.outcome == Head::Outcome::gone || !registry.closed_because(slot).empty()) break;
    registry.set_state(slot, State::busy);

    Reply reply;
    std::optional<std::uint64_t> script_at;
    bool close = true;
    const auto access = lan && head.outcome == Head::Outcome::request
                            ? lan->check(head.request)
                            : LanAccess::Decision{LanAccess::Verdict::allowed, "", ""};
    if (head.outcome == Head::Outcome::unreadable) {
      reply = handler.handle_unreadable(head.request, head.code, head.message);
    } else if (access.verdict == LanAccess::Verdict::forbidden) {
      reply = handler.handle_unreadable(head.request, 403, access.reason);
    } else if (access.verdict == LanAccess::Verdict::redirect) {
      reply = lan->redirect(access.location);
      close = !keeps_alive(head.request) || has_body(head) || served + 1 == limit;
    } else if (lan && withheld_from_lan(head.request.target)) {
      reply = handler.handle_unreadable(head.request, 404, "File not found");
    } else if (const auto live_target =
                   live_ ? LiveReload::target_of(head.request.target) : LiveReload::Target::none;
               live_target != LiveReload::Target::none &&
               (head.request.command == "GET" || head.request.command == "HEAD") &&
               allowed_host(head.request.headers, extra_host)) {
      if (live_target == LiveReload::Target::stream && head.request.command == "GET") {
        return true;
      }
      reply = LiveReload::answer(head.request.command, live_target);
      close = reply.close_connection || !keeps_alive(head.request) || has_body(head) ||
              served + 1 == limit;
    } else {
      reply = handler.handle(head.request);
      if (live_) script_at = add_live_script(head.request.command, reply);
      close = reply.close_connection || !keeps_alive(head.request) || has_body(head) ||
              served + 1 == limit;
    }
    if (reply.status == 0) break;
    std::string_view connection_header;
    if (close) {
      connection_header = "close";
    } else if (head.request.version == "HTTP/1.0") {
      connection_header = "keep-alive";
    }
    if (!connection.send_reply(serialize_head(reply, connection_header), reply,
                               script_at ? live_script() : std::string_view{},
                               script_at.value_or(0))) {
      // A connection closed to make room says so rather than what the socket said.
      const std::string closed = registry.closed_because(slot);
      const Reply attempt =
          handler.handle_send_failure(closed.empty() ? connection.error() : closed);
      if (attempt.status != 0) {
        connection.send_attempt(serialize_head(attempt, "close") + attempt.body);
      }
      break;
    }
    if (close) break;
  }
  if (!connection.failed()) close_gracefully(socket);
  return false;
}

}  // namespace host_and_show::detail
