// Which address of this machine other devices of the local network reach it on.
#pragma once

#include <string>

namespace host_and_show::detail {

// The IPv4 address of the interface that carries the default route; else the first
// non-loopback IPv4 address of an interface that is up; else empty. Reads the routing table
// and the interfaces of the network namespace the process runs in; sends nothing.
std::string pick_lan_address();

}  // namespace host_and_show::detail
