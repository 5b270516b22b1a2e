/*
 * Picks the IPv4 address to offer to the local network by joining two sources: the routing table
 * names the interface of the default route, and the interface list supplies the addresses. The
 * list is walked once: an address on the routed interface ends the walk, and the first other
 * usable one is kept as the fallback. A routing table that cannot be read therefore only costs the
 * preference.
 */
#include "server/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace host_and_show::detail {
namespace {

// The interface of the first IPv4 default route that is up, from the kernel's routing table.
std::string default_route_interface() {
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, mask, ignored;
    unsigned flags = 0;
    // The flags are printed in hex, so 0003 has the RTF_UP bit set.
    fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> ignored >>
        ignored >> ignored >> mask;
    if (fields && destination == "00000000" && mask == "00000000" && (flags & RTF_UP)) {
      return name;
    }
  }
  return "";
}

struct FreeAddresses {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::string pick_lan_address() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return "";
  const std::unique_ptr<ifaddrs, FreeAddresses> list(raw);
  const std::string routed = default_route_interface();
  std::string first_up;
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test comes first.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = "";
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    if (!routed.empty() && routed == entry->ifa_name) return text;
    if (first_up.empty()) first_up = text;
  }
  return first_up;
}

}  // namespace host_and_show::detail
