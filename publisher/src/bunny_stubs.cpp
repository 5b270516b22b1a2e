// Placeholder until the Bunny.net flow lands.
#include "site_publisher/site_publisher.h"

namespace korimbel {

// Refuses every token alike, without reading it, as an ordinary failed result and not an
// exception.
DeployResult SitePublisher::deploy_bunnynet(const nlohmann::json&) const {
  return DeployResult::failure("Bunny.net deployment error: not built yet",
                               "[ERROR] not built yet");
}
UploadResult SitePublisher::_bunny_upload_file(const std::string&, const std::string&,
                                               const std::string& rel_path,
                                               std::span<const std::uint8_t>) const {
  // The file data is not read; rel_path goes back in the result, so a caller with several uploads
  // can match each to its file.
  return {false, 0, rel_path};
}
bool SitePublisher::_bunny_clean_storage(const std::string&, const std::string&, LogLines&) const {
  return false;
}
PullZoneInfo SitePublisher::_bunny_ensure_pull_zone(const std::string&, const std::string&,
                                                    LogLines&) const {
  // Empty braces give a value-initialised result, and the log gets no line.
  return {};
}
bool SitePublisher::_bunny_purge_cache(const std::optional<nlohmann::json>&, const std::string&,
                                       LogLines&) const {
  return false;
}

}  // namespace korimbel
