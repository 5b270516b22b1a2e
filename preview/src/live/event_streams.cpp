/*
 * Keeps event streams open on a single thread. Other threads only queue sockets and messages under
 * the mutex and then write to an eventfd; run() wakes from poll, takes both queues and does the
 * sending itself, which is why streams_ needs no lock. A stream is dropped when its client closes
 * it or cannot take a message at once. The destructor sets the stop flag, wakes the thread and
 * joins it.
 */
#include "live/event_streams.h"
#include "korimbel/base/system_call.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace host_and_show::detail {

using korimbel::base::retry_on_interrupt;
using korimbel::base::UniqueFd;

namespace {

// A page whose stream broke asks again after a second. The first message names the server: a
// page that heard another one before was served by a preview since restarted, and reloads.
std::string stream_head(const std::string& instance) {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/event-stream\r\n"
         "Cache-Control: no-cache\r\n"
         "Connection: keep-alive\r\n"
         "\r\n"
         "retry: 1000\ndata: " +
         instance + "\n\n";
}

std::string random_instance() {
  std::random_device random;
  // Two numbers of eight hex digits each, leading zeros kept, and the closing null: 17 characters.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

// Content-Length counts the last line with its line end, 28 + 1 = 29, and has to change with the
// text.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 29\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many live reload streams\n";

// One try without waiting: a stream that cannot take a few bytes at once is not being read.
bool send_now(int fd, std::string_view bytes) {
  const ssize_t n = retry_on_interrupt(
      [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  // A partial send counts as failure too: the next message would otherwise start in the middle of
  // the cut one. MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace

EventStreams::EventStreams(std::size_t max_streams, std::chrono::milliseconds keep_alive,
                           LineSink report)
    : max_streams_(max_streams),
      keep_alive_(keep_alive),
      report_(std::move(report)),
      instance_(random_instance()),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "cannot make event");
  // Started last, once the eventfd is known to be valid and the members that run() uses are set
  // up.
  thread_ = std::thread([this] { run(); });
}

EventStreams::~EventStreams() {
  {
    const std::lock_guard lock(mutex_);
    // Set before the wake-up: run() looks at the flag only after one, so a flag set later could be
    // missed and the join would wait on.
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void EventStreams::adopt(UniqueFd socket) {
  {
    const std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(socket));
  }
  const std::uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full leaves the eventfd
  // readable, so the thread wakes anyway.
  [[maybe_unused]] const auto ignored = ::write(wake_.get(), &one, sizeof one);
}

void EventStreams::publish(const std::string& event, const std::string& data,
                           const std::string& what) {
  {
    const std::lock_guard lock(mutex_);
    // "reload" with "{}" becomes "event: reload", "data: {}" and an empty line, which ends the
    // event. The data must be a single line, or its rest would be read as further fields.
    outgoing_.push_back({"event: " + event + "\ndata: " + data + "\n\n", what});
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_.get(), &one, sizeof one);
}

void EventStreams::send_to_all(const std::string& text) {
  std::erase_if(streams_, [&](const UniqueFd& stream) { return !send_now(stream.get(), text); });
}

void EventStreams::run() {
  std::vector<pollfd> fds;
  std::array<char, 4096> sink;
  for (;;) {
    // Built anew each round, as streams_ changes. The eventfd always has slot 0, so the streams
    // are checked from 1 on.
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    for (const auto& stream : streams_) fds.push_back({stream.get(), POLLIN, 0});
    const int ready = retry_on_interrupt(
        [&] { return ::poll(fds.data(), fds.size(), static_cast<int>(keep_alive_.count())); });
    if (ready < 0) return;
    if (ready == 0) {
      // A line starting with a colon is a comment to the page. It is sent only after a whole
      // keep_alive without any activity.
      send_to_all(": keep-alive\n\n");
      continue;
    }
    // A page sends nothing on its stream: input means it closed or broke the connection.
    std::vector<int> gone;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (fds[i].revents & POLLERR)) {
        gone.push_back(fds[i].fd);
      }
    }
    // Done before new sockets are taken in, so that a page just closed frees its place under
    // max_streams.
    std::erase_if(streams_, [&](const UniqueFd& stream) {
      return std::find(gone.begin(), gone.end(), stream.get()) != gone.end();
    });
    if (!fds[0].revents) continue;

    std::uint64_t count;
    // Reading sets the counter back to zero, however many wake-ups it holds. It comes before the
    // queues are taken: anything queued later raises it again, so no entry is left waiting.
    [[maybe_unused]] const auto ignored = ::read(wake_.get(), &count, sizeof count);
    std::vector<UniqueFd> incoming;
    std::vector<Message> outgoing;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Swapping keeps the lock short; sending and reporting happen without it.
      incoming.swap(incoming_);
      outgoing.swap(outgoing_);
    }
    // New sockets go before the messages, so a page that joins in this round also gets the events
    // queued with it.
    for (auto& socket : incoming) {
      if (streams_.size() >= max_streams_) {
        send_now(socket.get(), kTooMany);
        ::shutdown(socket.get(), SHUT_WR);
        continue;
      }
      if (send_now(socket.get(), stream_head(instance_))) streams_.push_back(std::move(socket));
    }
    for (const auto& message : outgoing) {
      send_to_all(message.text);
      if (report_) {
        // Counted after sending, so streams that this message found dead are left out.
        report_("✓ Live reload: " + message.what + " (" + std::to_string(streams_.size()) +
                " open page" + (streams_.size() == 1 ? "" : "s") + ")");
      }
    }
  }
}

}  // namespace host_and_show::detail
