// EventStreams: the open Server-Sent Events streams of one server. Streams live for as long as
// a page stays open, so they are taken off their connection threads and kept by one thread of
// their own, which never blocks on a client: the server's connection handling is not held up by
// open pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_and_show/settings.h"
#include "korimbel/base/unique_fd.h"

namespace host_and_show::detail {

class EventStreams {
 public:
  // At most `max_streams` at once; idle streams get a comment every `keep_alive`, which also
  // finds the ones whose page has gone. `report` gets a line for every event sent.
  EventStreams(std::size_t max_streams, std::chrono::milliseconds keep_alive, LineSink report);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Takes over a connection whose request asked for the stream: answers it with the stream's
  // head and keeps it open, or with 503 when max_streams are open already.
  void adopt(korimbel::base::UniqueFd socket);
  // Sends the event to every open stream; `what` describes it in the report line.
  void publish(const std::string& event, const std::string& data, const std::string& what);

 private:
  struct Message {
    std::string text;
    std::string what;
  };
  void run();
  void send_to_all(const std::string& text);

  std::size_t max_streams_;
  std::chrono::milliseconds keep_alive_;
  LineSink report_;
  std::string instance_;  // names this server to its pages: a restarted one has a new one
  korimbel::base::UniqueFd wake_;
  std::mutex mutex_;  // guards incoming_, outgoing_, stopping_
  std::vector<korimbel::base::UniqueFd> incoming_;
  std::vector<Message> outgoing_;
  bool stopping_ = false;
  std::vector<korimbel::base::UniqueFd> streams_;  // only the stream thread touches these
  std::thread thread_;
};

}  // namespace host_and_show::detail
