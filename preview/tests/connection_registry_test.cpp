// Which connection the registry closes to make room at the cap, with times given rather than
// waited for: idle ones first, then answers whose reader is too slow or that passed their
// deadline, then heads still being read; an answer that goes well never.
#include "server/connection_registry.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace host_and_show::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRegistry::Clock;
using State = ConnectionRegistry::State;

// A connected pair of sockets: the registry holds one end, the test watches the other.
struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // Whether the registry's end was shut down.
  bool shut_down() const {
    char byte;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
};

// A connection as the case sets it up: its state, when that began (for an idle one, its last
// request), and for an answer the bytes it sent each second since then.
struct Connection {
  State state;
  std::chrono::seconds began_ago;
  std::uint64_t bytes_per_second = 0;
};

struct Case {
  const char* name;
  std::vector<Connection> connections;
  int closed;  // index of the one closed; -1 for none
  std::string why = {};
};

TEST(ConnectionRegistryTest, MakeRoomClosesIdleThenSlowAnswersThenWaitingHeads) {
  // A floor of 10 KB/s over 10 s, and answers of at most 60 s.
  const ConnectionRegistry::SlowAnswer slow{10 * 1024, 10s, 60s};
  const Case cases[] = {
      {"an answer that goes well is kept", {{State::busy, 30s, 50 * 1024}}, -1},
      {"a reader below the floor",
       {{State::busy, 30s, 2 * 1024}},
       0,
       "closed to make room: the client read too slowly"},
      {"a stalled reader",
       {{State::busy, 30s, 0}},
       0,
       "closed to make room: the client read too slowly"},
      {"an answer younger than the window", {{State::busy, 5s, 0}}, -1},
      {"an answer past its deadline though fast",
       {{State::busy, 90s, 1024 * 1024}},
       0,
       "closed to make room: the answer took too long"},
      {"idle before a slow answer",
       {{State::busy, 30s, 0}, {State::idle, 1s}, {State::idle, 3s}},
       2,
       "closed to make room"},
      {"a slow answer before a waiting head",
       {{State::waiting, 20s}, {State::busy, 20s, 100}},
       1,
       "closed to make room: the client read too slowly"},
      {"of two slow answers the one begun first",
       {{State::busy, 20s, 100}, {State::busy, 40s, 200}, {State::busy, 30s, 0}},
       1},
      {"a waiting head when every answer goes well",
       {{State::busy, 30s, 50 * 1024}, {State::waiting, 2s}, {State::waiting, 4s}},
       2,
       "closed to make room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ConnectionRegistry registry(event, slow);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<ConnectionRegistry::Handle> handles;
    const auto now = Clock::now();
    for (const auto& connection : c.connections) {
      pairs.push_back(std::make_unique<Pair>());
      const auto handle = registry.add(pairs.back()->fds[0]);
      handles.push_back(handle);
      const auto began = now - connection.began_ago;
      // An idle connection counts from the start of its last request.
      if (connection.state == State::idle) registry.set_state(handle, State::busy, began);
      registry.set_state(handle, connection.state, began);
      if (connection.state != State::busy) continue;
      // What went out, reported once a second as a sender does.
      for (auto at = began + 1s; at <= now; at += 1s) {
        registry.add_sent(handle, connection.bytes_per_second, at);
      }
    }
    registry.make_room(now);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const bool closed = static_cast<int>(i) == c.closed;
      EXPECT_EQ(pairs[i]->shut_down(), closed) << "connection " << i;
      if (closed && !c.why.empty()) {
        EXPECT_EQ(registry.closed_because(handles[i]), c.why);
      }
      if (!closed) {
        EXPECT_EQ(registry.closed_because(handles[i]), "");
      }
    }
    for (const auto handle : handles) registry.remove(handle);
    ::close(event);
  }
}

}  // namespace
}  // namespace host_and_show::detail
