/*
 * Serves DNS over UDP on a loopback port, from a table that tests change while it runs. One thread
 * waits in serve() for a datagram or a stop signal, hands each query to answer() and sends back
 * the packet that returns. answer() reads the question, counts it, applies a scheduled change that
 * is due, follows CNAMEs and encodes the result. Names are lower-cased wherever they serve as
 * keys, so lookups ignore case, and mutex_ guards the table, the counts and the scheduled changes
 * between that thread and the test.
 */
#include "fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "korimbel/base/text.h"

namespace korimbel::testing {
namespace {

constexpr std::size_t kHeaderSize = 12;

// High byte first, as DNS wants it whatever the machine's order: 300 becomes 1, 44.
void put16(std::string& out, unsigned value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

void put_name(std::string& out, const std::string& name) {
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    if (label.empty()) continue;
    out += static_cast<char>(label.size());
    out += label;
  }
  out += '\0';
}

unsigned type_code(const std::string& type) {
  if (type == "A") return 1;
  if (type == "CNAME") return 5;
  if (type == "SOA") return 6;
  if (type == "AAAA") return 28;
  throw std::invalid_argument("FakeDns: unknown record type " + type);
}

// Gives a record's data without its length, which answer() writes in front. Addresses are packed
// by inet_pton, and text it cannot read throws. The last branch takes SOA: two names, then five
// 32-bit fields.
std::string rdata(const FakeDns::Record& record) {
  std::string out;
  if (record.type == "A") {
    std::array<unsigned char, 4> bytes{};
    if (::inet_pton(AF_INET, record.value.c_str(), bytes.data()) != 1)
      throw std::invalid_argument("FakeDns: bad address " + record.value);
    out.assign(bytes.begin(), bytes.end());
  } else if (record.type == "AAAA") {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, record.value.c_str(), bytes.data()) != 1)
      throw std::invalid_argument("FakeDns: bad address " + record.value);
    out.assign(bytes.begin(), bytes.end());
  } else if (record.type == "CNAME") {
    put_name(out, record.value);
  } else {
    put_name(out, record.value);
    put_name(out, "hostmaster." + record.value);
    for (std::uint32_t field : {1u, 3600u, 600u, 86400u, 60u}) put32(out, field);
  }
  return out;
}

}  // namespace

FakeDns::FakeDns() {
  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) throw std::runtime_error("FakeDns: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one and getsockname() reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("FakeDns: cannot bind");
  socklen_t length = sizeof address;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("FakeDns: no pipe");
  stop_read_.reset(pipe_ends[0]);
  stop_write_.reset(pipe_ends[1]);
  // Started last, since serve() uses the socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

// The byte makes the pipe readable, which wakes poll() in serve(). The join must finish before the
// descriptors and the table are destroyed.
FakeDns::~FakeDns() {
  const char stop = 's';
  [[maybe_unused]] const auto written = ::write(stop_write_.get(), &stop, 1);
  thread_.join();
}

// Replaces all records of the name. An empty list keeps the name known, so queries get a success
// with no answers, whereas remove() makes them fail as a missing name.
void FakeDns::set(const std::string& name, std::vector<Record> records) {
  std::lock_guard lock(mutex_);
  table_[base::ascii_lower(name)] = std::move(records);
}

void FakeDns::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  table_.erase(base::ascii_lower(name));
}

void FakeDns::set_after(const std::string& name, std::size_t queries, std::vector<Record> records) {
  std::lock_guard lock(mutex_);
  const std::string key = base::ascii_lower(name);
  // Counts from now: after 3 queries, `queries` = 2 sets the mark at 5, so the 4th still sees the
  // old records and the 5th the new. A second call for the name replaces the first.
  pending_[key] = {queries_[key] + queries, std::move(records)};
}

// Counts queries of every type together, so a client asking for both A and AAAA adds two.
std::size_t FakeDns::queries(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = queries_.find(base::ascii_lower(name));
  return it == queries_.end() ? 0 : it->second;
}

void FakeDns::serve() {
  std::array<char, 1500> buffer{};
  while (true) {
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    // Looked at before the socket, so waiting queries cannot delay the stop.
    if (watched[1].revents) return;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const auto got = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) continue;
    const std::string reply = answer(std::string(buffer.data(), static_cast<std::size_t>(got)));
    // An empty reply marks a query that could not be read; it is dropped and the client hears
    // nothing.
    if (reply.empty()) continue;
    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
             from_length);
  }
}

std::string FakeDns::answer(const std::string& query) {
  // The shortest question is the root name, one zero byte, plus two bytes each for type and class.
  if (query.size() < kHeaderSize + 5) return {};
  // The question: labels, then type and class.
  std::size_t at = kHeaderSize;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    // Lengths above 63 are no plain labels, which also turns away compression pointers; the second
    // test keeps the read inside the packet.
    if (length > 63 || at + 1 + length > query.size()) return {};
    name += (name.empty() ? "" : ".") + query.substr(at + 1, length);
    at += 1 + length;
  }
  // The loop also stops at the end of the packet, so the zero byte and the four bytes after it
  // must be shown to exist.
  if (at + 5 > query.size()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(query[i]); };
  const unsigned qtype = (byte(at + 1) << 8) | byte(at + 2);
  // Copied raw, so the reply repeats the question in the client's own spelling.
  const std::string question = query.substr(kHeaderSize, at + 5 - kHeaderSize);
  name = base::ascii_lower(name);

  std::vector<std::pair<std::string, Record>> answers;
  bool exists = false;
  {
    std::lock_guard lock(mutex_);
    // Counted before the comparison, so the query that reaches the mark already gets the new
    // records.
    const std::size_t asked = ++queries_[name];
    if (auto it = pending_.find(name); it != pending_.end() && asked >= it->second.after) {
      table_[name] = std::move(it->second.records);
      pending_.erase(it);
    }
    // Only the name asked for decides this; a CNAME whose target is not in the table still
    // succeeds, with the CNAME as the answer.
    exists = table_.count(name) > 0;
    std::string current = name;
    // The limit ends a loop such as a to b to a, after ten CNAMEs.
    for (int hop = 0; hop < 10; ++hop) {
      const auto found = table_.find(current);
      if (found == table_.end()) break;
      const Record* cname = nullptr;
      for (const Record& r : found->second)
        if (r.type == "CNAME") cname = &r;
      // A query for the CNAME itself (type 5) is not followed but answered by the type match
      // below.
      if (cname && qtype != 5) {
        answers.emplace_back(current, *cname);
        current = base::ascii_lower(cname->value);
        continue;
      }
      for (const Record& r : found->second)
        if (type_code(r.type) == qtype) answers.emplace_back(current, r);
      break;
    }
  }

  // 2 is a server failure, 3 a name that does not exist, 0 success. Failing everything still
  // counts queries and applies scheduled changes.
  const unsigned rcode = fail_all_ ? 2 : exists ? 0 : 3;
  if (rcode != 0) answers.clear();
  std::string reply;
  reply += query.substr(0, 2);  // the id
  const unsigned rd = byte(2) & 0x01;
  reply += static_cast<char>(0x80 | rd);     // a response, recursion desired copied
  // The low bits carry the result: a missing name gives 0x83.
  reply += static_cast<char>(0x80 | rcode);  // recursion available
  put16(reply, 1);
  put16(reply, static_cast<unsigned>(answers.size()));
  put16(reply, 0);
  put16(reply, 0);
  reply += question;
  for (const auto& [owner, record] : answers) {
    // The owner is the name at that step of the chain, not always the one asked for.
    put_name(reply, owner);
    put16(reply, type_code(record.type));
    put16(reply, 1);  // IN
    put32(reply, 60);
    // Built apart, because its length has to be written before it.
    const std::string data = rdata(record);
    put16(reply, static_cast<unsigned>(data.size()));
    reply += data;
  }
  return reply;
}

}  // namespace korimbel::testing
