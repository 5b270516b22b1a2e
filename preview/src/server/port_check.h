// A port asked for by number: whether the server could bind it, and what holds it when not.
#pragma once

#include <string>

namespace host_and_show::detail {

// Whether a listener could bind `host`:`port` now (with address reuse, as the server binds).
bool port_bindable(const std::string& host, int port);

// What listens on the TCP port, as "NAME (process PID)", from the system's socket tables;
// "another program" when it cannot be told (a process of another user, say).
std::string port_holder(int port);

}  // namespace host_and_show::detail
