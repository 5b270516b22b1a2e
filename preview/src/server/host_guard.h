// Which Host a request may name: the same test for files and for the live reload paths, so a
// page of another site that rebinds its name to this address reaches neither.
#pragma once

#include <string_view>

#include "host_and_show/handlers.h"

namespace host_and_show::detail {

// Only names of this machine's loopback address: 127.0.0.1, localhost or [::1], with or
// without a port. A request without Host comes from an HTTP/1.0 client and is let through.
// `also` names one more address that counts as this server's (its LAN address), if any.
bool allowed_host(const HeaderList& headers, std::string_view also = {});

}  // namespace host_and_show::detail
