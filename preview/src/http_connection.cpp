/*
 * Serves one client connection from its first request to its close, with httplib parsing requests
 * and formatting responses and a StaticFileHandler deciding the answers. For each request
 * serve_connection waits, resets the stream's per-request state and calls process_request. The
 * hooks installed by the RequestProcessor constructor run inside that call and find the stream and
 * handler through the thread-local current_exchange. Output is gathered in the ConnectionStream
 * until it grows too large or is flushed; the logger hook flushes it and tells the handler when
 * sending failed.
 */
#include "http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

namespace host_and_show::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Head and body go out in one send when they fit together.
constexpr std::size_t kCoalesceBytes = 64 * 1024;

// poll takes a negative timeout as "wait forever", so negatives become 0.
int poll_timeout(milliseconds timeout) {
  return static_cast<int>(std::max<milliseconds::rep>(0, timeout.count()));
}

// A connection's socket as an httplib stream. Reads are buffered (httplib reads the head byte
// by byte) and bounded by the head limit; writes are gathered so that a response head and a
// small body leave in one send.
class ConnectionStream final : public httplib::Stream {
 public:
  // Borrows both arguments: the descriptor is closed by its owner in serve_connection, and the
  // settings must outlive the stream.
  ConnectionStream(int fd, const PreviewSettings& settings) : fd_(fd), settings_(settings) {}

  bool is_readable() const override {
    // Buffered bytes must be checked first, since poll knows only what is still in the kernel.
    return in_pos_ < in_len_ || wait(POLLIN, settings_.read_timeout);
  }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    // The socket is read only when the buffer is empty, so a call may return fewer bytes than
    // asked for. On end of file or error the indexes stay as they are and the buffer remains
    // empty.
    if (in_pos_ == in_len_) {
      if (!wait(POLLIN, settings_.read_timeout)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, in_.data(), in_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      in_pos_ = 0;
      in_len_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, in_len_ - in_pos_);
    // Counts what the parser has taken since begin_request. With a limit of 65536, the read that
    // would bring the count to 65537 fails, and the flag lets the error hook answer 431.
    if (head_bytes_ + take > settings_.max_request_head_bytes) {
      head_too_large_ = true;
      return -1;
    }
    std::memcpy(ptr, in_.data() + in_pos_, take);
    in_pos_ += take;
    head_bytes_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Claims success so that httplib finishes the response normally although nothing is sent.
    if (discard_) return static_cast<ssize_t>(size);
    if (failed_) return -1;
    std::string_view data(ptr, size);
    // Declared outside the if because data may view it until the end of the function.
    std::string head;
    if (reason_ && data.starts_with("HTTP/1.1 ")) {
      head = with_reason(data);
      data = head;
    }
    // A head of 300 bytes and a body of 60000 fit and wait for flush. With a body of 70000 the
    // gathered head and the body go out together at once, in order.
    if (out_.size() + data.size() <= kCoalesceBytes) {
      out_.append(data);
      // Reports the size the caller passed in, not the size after the reason was swapped, since
      // the caller compares it with its own count.
      return static_cast<ssize_t>(size);
    }
    const bool sent = send_all(out_, data);
    out_.clear();
    return sent ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits for the next request of a kept-alive connection.
  bool wait_for_request(const std::atomic<bool>& stopping) const {
    // A client may send several requests without waiting; the next one can already be in the
    // buffer, where poll would not see it.
    if (in_pos_ < in_len_) return true;
    const auto deadline = Clock::now() + settings_.keep_alive_timeout;
    while (!stopping.load()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // Waits in slices of at most 50 ms, so that an idle connection soon notices that the server
      // is stopping.
      if (wait(POLLIN, std::min(left, milliseconds(50)))) return true;
    }
    return false;
  }

  // Must run before each request. The input buffer is kept, as it may already hold this request's
  // first bytes, and so is failed_, since a broken connection stays broken.
  void begin_request() {
    head_bytes_ = 0;
    head_too_large_ = false;
    reason_.reset();
    discard_ = false;
  }

  // The status line of the next response carries `reason` instead of httplib's standard one.
  void set_reason(int status, std::string reason) { reason_.emplace(status, std::move(reason)); }
  // Nothing of the current response goes out.
  void discard_output() {
    discard_ = true;
    out_.clear();
  }

  // Also returns false when an earlier write failed, so the logger hook learns of a failure
  // whichever write met it.
  bool flush() {
    if (failed_) return false;
    if (out_.empty()) return true;
    const bool sent = send_all(out_, {});
    out_.clear();
    return sent;
  }

  // One try, without waiting; its outcome does not matter.
  void send_attempt(std::string_view bytes) const {
    [[maybe_unused]] const auto ignored =
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  bool head_too_large() const { return head_too_large_; }

 private:
  bool wait(short events, milliseconds timeout) const {
    pollfd fd{fd_, events, 0};
    int r;
    do {
      r = ::poll(&fd, 1, poll_timeout(timeout));
    } while (r < 0 && errno == EINTR);
    // True also for a hang-up or socket error; the next recv then reports it.
    return r > 0;
  }

  // Applies the stored reason once: it is cleared here, so later data that happens to begin like a
  // status line is left alone. If httplib's status is not the expected one, the head stays
  // unchanged.
  std::string with_reason(std::string_view head) {
    const auto [status, reason] = *reason_;
    reason_.reset();
    const std::string expected = "HTTP/1.1 " + std::to_string(status) + " ";
    const auto line_end = head.find("\r\n");
    if (!head.starts_with(expected) || line_end == std::string_view::npos) return std::string(head);
    return expected + reason + std::string(head.substr(line_end));
  }

  // Sends both pieces in order and carries on after partial sends. With pieces of 100 and 1000
  // bytes and 300 sent, the first is done and the second continues at its byte 200 with 800 left.
  bool send_all(std::string_view first, std::string_view second) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                               iovec{const_cast<char*>(second.data()), second.size()}};
    std::size_t index = first.empty() ? 1 : 0;
    while (index < parts.size()) {
      msghdr message{};
      message.msg_iov = &parts[index];
      message.msg_iovlen = parts.size() - index;
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
      // end the whole process.
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        // On a blocking socket these codes mean that its send timeout ran out, which strerror
        // would describe misleadingly.
        error_ = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out writing to the client"
                                                         : std::strerror(errno);
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (index < parts.size() && left >= parts[index].iov_len) {
        left -= parts[index].iov_len;
        ++index;
      }
      if (index < parts.size()) {
        parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
        parts[index].iov_len -= left;
      }
    }
    return true;
  }

  // Query is getpeername or getsockname. On failure or for an address other than IPv4, ip and port
  // keep the caller's values.
  template <class Query>
  void address_of(Query query, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(address.sin_port);
  }

  int fd_;
  const PreviewSettings& settings_;
  std::array<char, 16 * 1024> in_{};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  std::string out_;
  std::optional<std::pair<int, std::string>> reason_;
  bool discard_ = false;
  // Never reset: once a write has failed, the connection is given up.
  bool failed_ = false;
  std::string error_;
};

// The request being served on this thread; httplib's hooks see only the request and response.
struct Exchange {
  ConnectionStream& stream;
  StaticFileHandler& handler;
  bool answered = false;  // the handler answered a request it could read
  bool close_after = false;
};

// Set only while a ScopedExchange lives. The hooks run on the thread that called process_request,
// so connections on different threads do not see each other's exchange.
thread_local Exchange* current_exchange = nullptr;

class ScopedExchange {
 public:
  explicit ScopedExchange(Exchange& exchange) { current_exchange = &exchange; }
  ~ScopedExchange() { current_exchange = nullptr; }
  ScopedExchange(const ScopedExchange&) = delete;
  ScopedExchange& operator=(const ScopedExchange&) = delete;
};

// Header names are compared without regard to case. The casts are needed because tolower is
// undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A reason phrase must stay on its status line.
std::string printable_reason(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return out;
}

std::string join_request_line(const httplib::Request& req) {
  std::string line;
  // Parts the parser did not fill are skipped, so an unreadable request leaves no stray spaces.
  for (const std::string* part : {&req.method, &req.target, &req.version}) {
    if (part->empty()) continue;
    if (!line.empty()) line += ' ';
    line += *part;
  }
  return line;
}

// Bytes left unread after a GET or HEAD with a body would be taken for the next request.
bool has_body(const httplib::Request& req) {
  const auto length = req.get_header_value("Content-Length");
  // Only the exact text "0" counts as an empty body. Another spelling such as "00" is taken for a
  // body, which merely costs the client its kept-alive connection.
  return req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
}

// `routed`: httplib adds Content-Length itself for a body of a handled request.
void apply_reply(Exchange& exchange, Reply reply, httplib::Response& res, bool routed) {
  // Status 0 means that the handler wants nothing sent. The 500 only gives httplib a valid status
  // to work with; the stream discards the output.
  if (reply.status == 0) {
    exchange.stream.discard_output();
    exchange.close_after = true;
    res.status = 500;
    return;
  }
  res.status = reply.status;
  exchange.stream.set_reason(reply.status, printable_reason(reply.message));
  for (const auto& [name, value] : reply.headers) {
    // Skipped so that the length does not appear twice. A reply without a body, such as one to
    // HEAD, keeps the length the handler set.
    if (routed && !reply.body.empty() && same_name(name, "Content-Length")) continue;
    res.set_header(name.c_str(), value);
  }
  res.body = std::move(reply.body);
  exchange.close_after = exchange.close_after || reply.close_connection;
}

// Builds the response text by hand for the logger hook, where httplib has already finished
// writing.
std::string serialize(const Reply& reply, bool with_body) {
  std::string text =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + printable_reason(reply.message) + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  if (with_body) text += reply.body;
  return text;
}

std::string unreadable_message(int code) {
  switch (code) {
    case 400:
      return "Bad request syntax";
    case 414:
      return "Request-URI Too Long";
    default:
      return "";
  }
}

void close_gracefully(int fd) {
  // Let the last response reach the client before the socket goes: closing with unread input
  // would reset the connection and could take the response with it.
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink;
  // Three bounds keep a client that goes on sending from holding the thread: 200 ms in all, 64
  // reads of 4096 bytes (256 KiB), and 50 ms of silence.
  const auto deadline = Clock::now() + milliseconds(200);
  for (int i = 0; i < 64 && Clock::now() < deadline; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    if (::recv(fd, sink.data(), sink.size(), 0) <= 0) break;
  }
}

}  // namespace

RequestProcessor::RequestProcessor(const PreviewSettings& settings) : settings_(settings) {
  using httplib::Request;
  using httplib::Response;
  using Handled = httplib::Server::HandlerResponse;

  set_keep_alive_max_count(settings_.max_requests_per_connection);
  // httplib counts whole seconds here, so 500 ms would round down to 0 and is raised to 1. The
  // pause between requests is measured in milliseconds by wait_for_request.
  set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(settings_.keep_alive_timeout).count()));

  set_pre_routing_handler([](const Request& req, Response& res) {
    if (!current_exchange) return Handled::Unhandled;
    Exchange& exchange = *current_exchange;
    Reply reply = exchange.handler.handle(
        RequestHead{req.method, req.target, req.version, join_request_line(req)});
    // Set only after the handler has returned. The error hook relies on it to tell the handler's
    // own error answers from those httplib made.
    exchange.answered = true;
    if (has_body(req)) reply.close_connection = true;
    apply_reply(exchange, std::move(reply), res, true);
    return Handled::Handled;
  });

  // Called for every response from 400 up; only those httplib made itself need a page.
  set_error_handler(HandlerWithResponse([](const Request& req, Response& res) {
    if (!current_exchange || current_exchange->answered) return Handled::Unhandled;
    Exchange& exchange = *current_exchange;
    int code = res.status;
    std::string message = unreadable_message(code);
    // The parser saw just a failed read; the stream knows that the size limit caused it, so its
    // flag overrides httplib's code.
    if (exchange.stream.head_too_large()) {
      code = 431;
      message = "Request header fields too large";
    }
    Reply reply = exchange.handler.handle_unreadable(
        RequestHead{req.method, req.target, req.version, join_request_line(req)}, code, message);
    apply_reply(exchange, std::move(reply), res, false);
    // Unhandled keeps httplib from compressing the page or applying ranges to it.
    return Handled::Unhandled;
  }));

  set_post_routing_handler([](const Request&, Response& res) {
    if (!current_exchange) return;
    // Ranges are not served, so none are offered.
    res.headers.erase("Accept-Ranges");
    // The headers are a multimap: without the erasures the new Connection line would stand beside
    // the old one and contradict it.
    if (current_exchange->close_after) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.headers.emplace("Connection", "close");
    }
  });

  // httplib calls the logger once the response was written: the moment to find out whether it
  // reached the client.
  set_logger([](const Request& req, const Response&) {
    if (!current_exchange) return;
    Exchange& exchange = *current_exchange;
    // A small response is still in the buffer at this point, so flushing is what shows whether it
    // can be sent. Failures of answers the handler did not give are not reported to it.
    if (exchange.stream.flush() || !exchange.answered) return;
    exchange.close_after = true;
    const Reply attempt = exchange.handler.handle_send_failure(exchange.stream.error());
    if (attempt.status != 0) exchange.stream.send_attempt(serialize(attempt, req.method != "HEAD"));
  });
}

// Takes over the socket, which is closed when this returns. It returns when the client leaves or
// stays idle too long, the request limit is reached, the server stops, or an answer asks for the
// connection to close.
void RequestProcessor::serve_connection(UniqueFd socket, StaticFileHandler& handler,
                                        const std::atomic<bool>& stopping) {
  ConnectionStream stream(socket.get(), settings_);
  // At least one request is served even if the setting is 0.
  const std::size_t limit = std::max<std::size_t>(1, settings_.max_requests_per_connection);
  for (std::size_t served = 0; served < limit; ++served) {
    if (!stream.wait_for_request(stopping)) break;
    stream.begin_request();
    // A fresh exchange per request starts with both flags false. The scope is declared after it
    // and therefore clears the pointer before the exchange goes.
    Exchange exchange{stream, handler};
    const ScopedExchange scope(exchange);
    bool connection_closed = false;
    const bool ok =
        process_request(stream, served + 1 == limit, connection_closed, [](httplib::Request& req) {
          // No ranges and no compression: files go out whole.
          req.ranges.clear();
          req.headers.erase("Accept-Encoding");
        });
    // Sends whatever is still gathered; after a flush in the logger hook there is nothing left to
    // do.
    stream.flush();
    if (!ok || connection_closed || exchange.close_after || stream.failed()) break;
  }
  // After a failed write there is no response left to protect, so the socket is closed without
  // draining.
  if (!stream.failed()) close_gracefully(socket.get());
}

}  // namespace host_and_show::detail
