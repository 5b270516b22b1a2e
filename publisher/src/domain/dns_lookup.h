// DNS lookups through the system's resolver library, asking one chosen server or the system's.
#pragma once

#include <resolv.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "site_publisher/custom_domain.h"

namespace korimbel::domain {

// One resource record of an answer section; names without the closing dot, lower case.
struct AnswerRecord {
  std::string name;
  int type = 0;       // ns_t_a, ns_t_aaaa, ns_t_cname, ns_t_soa...
  std::string value;  // address text, or the target name (for SOA: the zone's primary server)
};

// The answer section of DNS message `message`. Throws std::runtime_error for a message that
// cannot be read; records of other classes are passed over.
std::vector<AnswerRecord> parse_answer(std::span<const std::uint8_t> message);

struct Resolution {
  enum class State { found, missing, failed };
  State state = State::failed;
  bool exists = false;                 // the name is in DNS, even with nothing that points anywhere
  std::vector<std::string> cnames;     // the CNAME chain from the name, each target in turn
  std::vector<std::string> addresses;  // A then AAAA of the chain's end
  std::string error;                   // with State::failed
};

// "ADDRESS[:PORT]" as an IPv4 socket address; the error text when it is not one.
struct ResolverAddress {
  std::string address;
  int port = 53;
};
std::optional<ResolverAddress> parse_resolver_address(const std::string& text, std::string& error);

class Resolver {
 public:
  // Throws std::invalid_argument for a resolver setting that is not an address, or
  // std::runtime_error when the resolver cannot be set up.
  explicit Resolver(const DomainSettings& settings);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // A and AAAA of `name`, following CNAMEs.
  Resolution resolve(const std::string& name);
  // Whether `name` is the apex of a zone (has its own SOA); nothing when DNS did not say.
  std::optional<bool> is_zone_apex(const std::string& name);

 private:
  struct Query {
    int status = 0;  // bytes of the answer, or -1
    int h_error = 0;
    std::vector<AnswerRecord> records;
  };
  Query query(const std::string& name, int type);

  struct __res_state state_ {};
};

}  // namespace korimbel::domain
