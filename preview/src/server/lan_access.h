// Access from the local network: every request that arrives on the LAN address carries the
// server's random key, first in its URL and then in a cookie, or it is turned away. A page of
// another site cannot guess the key, and a device on the network that never saw the URL gets
// nothing.
#pragma once

#include <string>
#include <string_view>

#include "host_and_show/handlers.h"

namespace host_and_show::detail {

// The query parameter that carries the key in the first URL.
inline constexpr std::string_view kLanKeyParameter = "lan_key";

// 128 random bits from the system's cryptographic source, as 32 lower-case hex digits. Throws
// std::system_error when the source fails.
std::string new_lan_key();

// Whether `key` has the form new_lan_key() gives.
bool well_formed_lan_key(std::string_view key);

// Whether `target` names something below a name publishing never sends (the project file, a
// .git folder): the local network gets no more of the folder than the published site would
// show. Letter case is ignored, as some file systems of removable drives do.
bool withheld_from_lan(std::string_view target);

class LanAccess {
 public:
  // For requests to `address` (an IPv4 address) at `port`; `key` as new_lan_key() gives it.
  LanAccess(std::string address, int port, std::string key);

  const std::string& address() const { return address_; }
  const std::string& key() const { return key_; }
  // The cookie's name holds the port: cookies are kept per host, not per port, so two
  // previews on one address keep their keys apart.
  const std::string& cookie_name() const { return cookie_name_; }

  enum class Verdict {
    allowed,    // the cookie carries the key
    redirect,   // the URL carries the key: set the cookie and send the page without it
    forbidden,  // no key, a wrong one, or a Host that is not the LAN address
  };
  struct Decision {
    Verdict verdict;
    std::string reason;    // for forbidden: what was wrong, for the error page and the log
    std::string location;  // for redirect: the request target without the key
  };
  Decision check(const RequestHead& request) const;

  // The answer to a request whose URL carried the key: 303 to `location`, setting the cookie.
  Reply redirect(const std::string& location) const;

 private:
  std::string address_;
  std::string key_;
  std::string cookie_name_;
};

}  // namespace host_and_show::detail
