// The addresses a preview serves its page on: the loopback one for this machine, and with
// settings.lan the one for other devices of the local network, with its access key.
#pragma once

#include <string>

#include "host_and_show/settings.h"

namespace host_and_show::detail {

struct SiteUrls {
  std::string url;  // http://127.0.0.1:{port}/{page}
  // http://{lan address}:{port}/{page, escaped}?lan_key={key}; empty without one
  std::string lan_url;
};

// host_and_show_site, with both addresses.
SiteUrls show_site(const std::string& export_dir, const std::string& index_path,
                   const PreviewSettings& settings);

}  // namespace host_and_show::detail
