/*
 * Asks DNS through the system's resolver library and turns the raw answers into plain records.
 * Resolver::query sends one question and passes the bytes to parse_answer; resolve builds on it to
 * follow CNAME chains to their addresses, and is_zone_apex to look for an SOA record. Parsed names
 * are in lower case without the final dot, which lets the lookups compare them exactly. The parser
 * and the constructor throw on bad input, while resolve and is_zone_apex turn exceptions into a
 * failed state or no answer.
 */
#include "domain/dns_lookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "text_format.h"

namespace korimbel::domain {
namespace {

// Hops of a CNAME chain followed at most; longer chains are loops in practice.
constexpr int kMaxHops = 8;

std::string without_root_dot(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  return ascii_lower(name);
}

// inet_ntop takes no length and reads 4 or 16 bytes by family, so callers must check the record's
// size first.
std::string address_text(int family, const unsigned char* data) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, data, text, sizeof text)) throw std::runtime_error("bad address");
  return text;
}

// The records of `type` owned by `name`, and the chain's next CNAME target.
std::vector<std::string> values_of(const std::vector<AnswerRecord>& records,
                                   const std::string& name, int type) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.type == type && r.name == name) out.push_back(r.value);
  return out;
}

}  // namespace

std::vector<AnswerRecord> parse_answer(std::span<const std::uint8_t> message) {
  if (message.size() > INT_MAX) throw std::runtime_error("DNS answer too large");
  ns_msg handle{};
  if (::ns_initparse(message.data(), static_cast<int>(message.size()), &handle) != 0)
    throw std::runtime_error("unreadable DNS answer");
  std::vector<AnswerRecord> records;
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr{};
    if (::ns_parserr(&handle, ns_s_an, i, &rr) != 0)
      throw std::runtime_error("unreadable DNS answer record");
    // Only Internet-class records matter here; others are passed over without an error.
    if (ns_rr_class(rr) != ns_c_in) continue;
    AnswerRecord record;
    record.name = without_root_dot(ns_rr_name(rr));
    record.type = ns_rr_type(rr);
    const unsigned char* data = ns_rr_rdata(rr);
    const auto length = ns_rr_rdlen(rr);
    switch (record.type) {
      case ns_t_a:
        if (length != 4) throw std::runtime_error("A record of the wrong size");
        record.value = address_text(AF_INET, data);
        break;
      case ns_t_aaaa:
        if (length != 16) throw std::runtime_error("AAAA record of the wrong size");
        record.value = address_text(AF_INET6, data);
        break;
      case ns_t_cname:
      case ns_t_soa: {
        // An SOA record's data begins with a name, the zone's primary server, so it can be read
        // like a CNAME's. The name may be compressed and point back into the message, which is why
        // the message's start and end are passed along.
        char target[NS_MAXDNAME] = {};
        if (::ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), data, target,
                                 sizeof target) < 0)
          throw std::runtime_error("unreadable name in a DNS record");
        record.value = without_root_dot(target);
        break;
      }
      default:
        // Continues the for loop, not the switch, so records of other types are never added.
        continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<ResolverAddress> parse_resolver_address(const std::string& text, std::string& error) {
  ResolverAddress out;
  std::string host = text;
  // Without a colon the default port stays. With one, the text is split at the last colon, so IPv6
  // text does not pass the IPv4 check below.
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // The length and digit tests come first, so std::stoi gets at most five digits and can't
    // throw.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      error = "the resolver's port must be a number from 1 to 65535";
      return std::nullopt;
    }
    out.port = std::stoi(port);
  }
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    error = "the resolver must be an IPv4 address, with an optional :PORT";
    return std::nullopt;
  }
  out.address = host;
  return out;
}

}  // namespace korimbel::domain

namespace korimbel {

// Returns empty text when the address is usable; only the error is of interest, so the parsed
// value is dropped.
std::string resolver_address_problem(const std::string& text) {
  std::string error;
  domain::parse_resolver_address(text, error);
  return error;
}

}  // namespace korimbel

namespace korimbel::domain {

Resolver::Resolver(const DomainSettings& settings) {
  ResolverAddress chosen;
  // Checked before res_ninit: a constructor that throws gets no destructor call, so the state must
  // not be open yet.
  if (!settings.resolver.empty()) {
    std::string error;
    const auto parsed = parse_resolver_address(settings.resolver, error);
    if (!parsed) throw std::invalid_argument(error);
    chosen = *parsed;
  }
  if (::res_ninit(&state_) != 0) throw std::runtime_error("the resolver could not be set up");
  // A name is asked as it is: never completed with the local search domains.
  state_.options &= ~static_cast<unsigned long>(RES_DEFNAMES | RES_DNSRCH);
  // The resolver counts in whole seconds, so the timeout is rounded up: 1500 gives 2499 / 1000 =
  // 2, and 0 is raised to 1.
  state_.retrans = std::max(1, static_cast<int>((settings.dns_timeout.count() + 999) / 1000));
  state_.retry = std::max(1, settings.dns_attempts);
  if (!settings.resolver.empty()) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(chosen.port));
    ::inet_pton(AF_INET, chosen.address.c_str(), &server.sin_addr);
    // Replaces the system's first server and cuts the list to one, so no other server is asked.
    state_.nsaddr_list[0] = server;
    state_.nscount = 1;
  }
}

Resolver::~Resolver() {
  ::res_nclose(&state_);
}

Resolver::Query Resolver::query(const std::string& name, int type) {
  std::array<std::uint8_t, 4096> answer{};
  Query out;
  out.status = ::res_nquery(&state_, name.c_str(), ns_c_in, type, answer.data(),
                            static_cast<int>(answer.size()));
  out.h_error = state_.res_h_errno;
  // The status is the answer's full length, which can exceed the buffer, so the span is cut to the
  // bytes that are there. A negative status leaves the records empty and h_error tells why.
  if (out.status > 0)
    out.records =
        parse_answer({answer.data(),
                      std::min<std::size_t>(static_cast<std::size_t>(out.status), answer.size())});
  return out;
}

// Makes one pass for A and one for AAAA, each starting again from the name. A query failure other
// than "no such name" or "no data" ends both.
Resolution Resolver::resolve(const std::string& name) {
  Resolution result;
  try {
    for (const int type : {ns_t_a, ns_t_aaaa}) {
      std::string current = ascii_lower(name);
      std::vector<std::string> chain;
      for (int hop = 0; hop < kMaxHops; ++hop) {
        const Query q = query(current, type);
        if (q.status < 0) {
          // Only the first question can show that the name itself is missing. Further on, it is a
          // CNAME's target that does not exist, and the chain found so far is kept.
          if (q.h_error == HOST_NOT_FOUND) {
            // The name itself, or the end of its chain, does not exist.
            if (type == ns_t_a && hop == 0) {
              result.state = Resolution::State::missing;
              return result;
            }
            break;
          }
          // The name exists but has no record of this type, so the other type is still tried.
          if (q.h_error == NO_DATA) break;
          result.state = Resolution::State::failed;
          result.error = q.h_error == TRY_AGAIN ? "no answer from the DNS server"
                                                : "the DNS server could not answer";
          return result;
        }
        bool moved = false;
        // Follows the chain inside one answer without asking again: if it holds www to a and a to
        // b, current ends at b. A target seen before ends the walk, which stops loops.
        for (auto next = values_of(q.records, current, ns_t_cname); !next.empty();
             next = values_of(q.records, current, ns_t_cname)) {
          if (std::find(chain.begin(), chain.end(), next.front()) != chain.end()) break;
          chain.push_back(next.front());
          current = next.front();
          moved = true;
          if (chain.size() > kMaxHops) break;
        }
        const int wanted = type;
        auto found = values_of(q.records, current, wanted);
        result.addresses.insert(result.addresses.end(), found.begin(), found.end());
        // The server gave the chain but not its end's addresses: ask for the end itself.
        if (!found.empty() || !moved || chain.size() > kMaxHops) break;
      }
      // Taken from the A pass alone, so that the hops aren't listed twice.
      if (type == ns_t_a) result.cnames = chain;
    }
  } catch (const std::exception& e) {
    result.state = Resolution::State::failed;
    result.error = e.what();
    return result;
  }
  result.exists = true;
  // A CNAME that leads to no address still counts as found. With neither, the state is missing
  // while exists is true, which separates a name without useful records from one that does not
  // exist.
  result.state = result.addresses.empty() && result.cnames.empty() ? Resolution::State::missing
                                                                   : Resolution::State::found;
  return result;
}

std::optional<bool> Resolver::is_zone_apex(const std::string& name) {
  try {
    const std::string wanted = ascii_lower(name);
    const Query q = query(wanted, ns_t_soa);
    // "No such name" and "no data" are definite answers that the name is no apex. Other errors
    // leave the question open, and the caller has to decide.
    if (q.status < 0)
      return q.h_error == HOST_NOT_FOUND || q.h_error == NO_DATA ? std::optional<bool>(false)
                                                                 : std::nullopt;
    // The SOA must belong to the name itself; one in the answer for a CNAME's target does not make
    // this name an apex.
    return !values_of(q.records, wanted, ns_t_soa).empty();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace korimbel::domain
