// SitePublisher: publishes one project's working directory to Netlify or Bunny.net.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_publisher/deploy_options.h"
#include "site_publisher/deploy_result.h"
#include "site_publisher/export.h"
#include "site_publisher/export_archive.h"
#include "site_publisher/log_lines.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel {

// Outcome of one Bunny.net file upload.
struct UploadResult {
  bool success = false;
  int status = 0;  // HTTP status, or 0 when no answer came
  std::string rel_path;
  std::string error;  // with status 0: why no answer came
};

// A pull zone found or created for a storage zone; either part may be missing.
struct PullZoneInfo {
  MaybeText hostname;
  std::optional<nlohmann::json> id;  // as the service wrote it, normally a number
};

class SITE_PUBLISHER_API SitePublisher {
 public:
  SitePublisher(std::string work_dir, nlohmann::json state_data, PublisherSettings settings = {});

  const std::string& work_dir() const { return work_dir_; }
  const nlohmann::json& state_data() const { return state_data_; }
  const PublisherSettings& settings() const { return settings_; }

  // Runs the flow for `provider` (any letter case). Throws std::invalid_argument only for a
  // token of the wrong kind; every other failure comes back as a result.
  DeployResult deploy(const std::string& provider, const nlohmann::json& token,
                      const MaybeText& site_name = std::nullopt, bool force_new = false,
                      const MaybeText& site_id = std::nullopt,
                      const DeployOptions& options = {}) const;

  // `token` must be text; anything else throws std::invalid_argument.
  DeployResult deploy_netlify(const nlohmann::json& token,
                              const MaybeText& site_name = std::nullopt, bool force_new = false,
                              const MaybeText& provided_site_id = std::nullopt,
                              const DeployOptions& options = {}) const;

  // `token`: the credentials as JSON text, or an already decoded object.
  DeployResult deploy_bunnynet(const nlohmann::json& token,
                               const DeployOptions& options = {}) const;

  // What a publish of the whole site (the package deploy, the clean Bunny.net deploy) leaves
  // out, one line each: folders and files it cannot read, and linked folders, which it does not
  // enter. Empty when nothing is left out.
  std::vector<std::string> full_publish_omissions() const;

  // The working directory as a ZIP archive in memory. Throws std::runtime_error
  // ("Working directory not found: ...") or whatever reading a file raises.
  ExportArchive _create_export_zip(bool exclude_smal = false, bool exclude_videos = false) const;

  // Bunny.net service operations. None of them throws: failures are results and log lines.
  // Upload: one PUT on a connection of its own; writes no log line.
  UploadResult _bunny_upload_file(const std::string& storage_zone, const std::string& api_key,
                                  const std::string& rel_path,
                                  std::span<const std::uint8_t> file_data) const;
  // False only when the zone password was refused while listing the zone.
  bool _bunny_clean_storage(const std::string& storage_zone, const std::string& api_key,
                            LogLines& log_lines) const;
  // Both parts empty when no pull zone could be found or made. `storage_api_key` is only hidden
  // from what the service's messages put into the log.
  PullZoneInfo _bunny_ensure_pull_zone(const std::string& storage_zone,
                                       const std::string& account_api_key, LogLines& log_lines,
                                       const std::string& storage_api_key = {}) const;
  // Does nothing without an id or a key; problems only add warning lines.
  void _bunny_purge_cache(const std::optional<nlohmann::json>& pull_zone_id,
                          const std::string& account_api_key, LogLines& log_lines) const;

 private:
  std::string work_dir_;
  nlohmann::json state_data_;
  PublisherSettings settings_;
};

SITE_PUBLISHER_API SitePublisher create_site_publisher(std::string work_dir,
                                                       nlohmann::json state_data,
                                                       PublisherSettings settings = {});

}  // namespace korimbel
