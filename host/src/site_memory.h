// The sites a folder was published to, remembered between runs of korimbel-site so that the next
// publish of the same folder updates the same site. Kept in $XDG_STATE_HOME/korimbel/sites.json
// (~/.local/state by default), readable by the user alone; never a token. Publishes that end
// together each keep their update: every read-modify-rename holds a lock on a file beside it.
#pragma once

#include <filesystem>
#include <functional>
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

// The site a Netlify run created, as its log tells it ("[SUCCESS] Site created! ID: ..." and
// "[SUCCESS] Site subdomain: ..."): a failed result names it nowhere else. None when the run
// created no site.
std::optional<RememberedSite> created_site(const std::string& log, const std::string& site_suffix);

class SiteMemory {
 public:
  // Told, once, that a damaged record was set aside.
  using Warn = std::function<void(const std::string& text)>;

  // The record file from the environment; none when no home can be found.
  static std::optional<std::filesystem::path> default_file();

  explicit SiteMemory(std::filesystem::path file, Warn warn = {})
      : file_(std::move(file)), warn_(std::move(warn)) {}

  // The site last published from `folder` (its real path) to `provider` (lower case).
  std::optional<RememberedSite> find(const std::string& folder, const std::string& provider) const;
  // Records it, replacing what was there, with an atomic write. Returns an error text.
  std::optional<std::string> remember(const std::string& folder, const std::string& provider,
                                      const RememberedSite& site) const;

 private:
  struct Record;
  // The record as it is, a damaged one set aside as "sites.json.damaged" (told to warn_) and
  // read as empty. Called with the lock held.
  Record load() const;

  std::filesystem::path file_;
  Warn warn_;
};

}  // namespace korimbel::host
