// Which Host a request may name: the same test for files and for the live reload paths, so a
// page of another site that rebinds its name to this address reaches neither.
#pragma once

#include "host_and_show/handlers.h"

namespace host_and_show::detail {

// Only names of this machine's loopback address: 127.0.0.1, localhost or [::1], with or
// without a port. A request without Host comes from an HTTP/1.0 client and is let through.
bool allowed_host(const HeaderList& headers);

}  // namespace host_and_show::detail
