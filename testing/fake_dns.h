// FakeDns: a DNS server on 127.0.0.1 (UDP) that answers from a table, for tests of our own DNS
// checks. It answers as a recursive resolver would: a CNAME chain followed inside the table,
// then the records of the asked type at its end; NXDOMAIN for a name it does not hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korimbel/base/unique_fd.h"

namespace korimbel::testing {

class FakeDns {
 public:
  struct Record {
    std::string type;   // "A", "AAAA", "CNAME" or "SOA"
    std::string value;  // an address, or a host name (for SOA: the zone's primary server)
  };

  FakeDns();
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", as the resolver setting takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The records of `name` (any letter case, no closing dot), replacing what it had.
  void set(const std::string& name, std::vector<Record> records);
  void remove(const std::string& name);
  // After `queries` more questions about `name`, its records become `records`: a record that
  // appears while someone waits for it.
  void set_after(const std::string& name, std::size_t queries, std::vector<Record> records);
  // Answers SERVFAIL for every question.
  void fail_all(bool fail) { fail_all_ = fail; }

  // Questions received about `name`, of any type.
  std::size_t queries(const std::string& name) const;

 private:
  std::string answer(const std::string& query);
  void serve();

  base::UniqueFd socket_;
  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  int port_ = 0;
  std::atomic<bool> fail_all_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Record>> table_;
  struct Pending {
    std::size_t after = 0;
    std::vector<Record> records;
  };
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::size_t> queries_;
  std::thread thread_;
};

}  // namespace korimbel::testing
