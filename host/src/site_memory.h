// The sites a folder was published to, remembered between runs of korimbel-site so that the next
// publish of the same folder updates the same site. Kept in $XDG_STATE_HOME/korimbel/sites.json
// (~/.local/state by default), readable by the user alone; never a token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korimbel::host {

struct RememberedSite {
  std::string site_id;  // empty for Bunny.net, whose target is in its credentials
  std::string site_name;
  std::string url;
  std::string domain;  // the custom host name the site is served at over HTTPS, if any
  // Bunny.net: URLs a publish changed but could not purge from the CDN cache, for the next
  // publish to purge.
  std::vector<std::string> pending_purges;
};

class SiteMemory {
 public:
  // The record file from the environment; none when no home can be found.
  static std::optional<std::filesystem::path> default_file();

  explicit SiteMemory(std::filesystem::path file) : file_(std::move(file)) {}

  // The site last published from `folder` (its real path) to `provider` (lower case).
  std::optional<RememberedSite> find(const std::string& folder, const std::string& provider) const;
  // Records it, replacing what was there, with an atomic write. Returns an error text.
  std::optional<std::string> remember(const std::string& folder, const std::string& provider,
                                      const RememberedSite& site) const;

 private:
  std::filesystem::path file_;
};

}  // namespace korimbel::host
