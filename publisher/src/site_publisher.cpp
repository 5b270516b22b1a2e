/*
 * Keeps a working directory, its state data and the settings, moved in once, and hands each deploy
 * to one of two provider flows. An unknown provider comes back as a failed DeployResult, not an
 * exception.
 */
#include "site_publisher/site_publisher.h"

#include "text_format.h"

namespace korimbel {

SitePublisher::SitePublisher(std::string work_dir, nlohmann::json state_data,
                             PublisherSettings settings)
    : work_dir_(std::move(work_dir)),
      state_data_(std::move(state_data)),
      settings_(std::move(settings)) {}

SitePublisher create_site_publisher(std::string work_dir, nlohmann::json state_data,
                                    PublisherSettings settings) {
  return SitePublisher(std::move(work_dir), std::move(state_data), std::move(settings));
}

DeployResult SitePublisher::deploy(const std::string& provider, const nlohmann::json& token,
                                   const MaybeText& site_name, bool force_new,
                                   const MaybeText& site_id, const DeployOptions& options) const {
  // Letter case is folded but blanks are not trimmed: "Netlify" matches, " netlify" ends as
  // unknown.
  const std::string name = ascii_lower(provider);
  if (name == "netlify") return deploy_netlify(token, site_name, force_new, site_id, options);
  // site_name, force_new and site_id are not passed on to this flow.
  if (name == "bunnynet") return deploy_bunnynet(token, options);
  return DeployResult::failure("Unknown provider: " + provider,
                               "Provider '" + provider + "' is not supported.");
}

}  // namespace korimbel
