// A Netlify site's deploys: the last ones listed, and an earlier one made live again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_publisher/deploy_result.h"
#include "site_publisher/export.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel {

struct DeployEntry {
  std::string id;
  std::string created_at;  // as the service writes it (ISO 8601, UTC)
  std::string state;       // "ready", "error", "building"...
  std::string title;       // empty when the deploy has none
  std::string context;     // "production", "deploy-preview"...
  bool draft = false;
  bool live = false;  // the site's published deploy
};

struct SITE_PUBLISHER_API DeployHistory {
  bool success = false;
  std::string message;               // why the list could not be had; empty on success
  std::string live_deploy_id;        // empty when nothing is published
  std::vector<DeployEntry> deploys;  // newest first

  nlohmann::ordered_json to_json() const;
};

// The last `count` deploys of site `site_id`, and which one is live.
SITE_PUBLISHER_API DeployHistory list_netlify_deploys(const PublisherSettings& settings,
                                                      const std::string& token,
                                                      const std::string& site_id,
                                                      std::size_t count = 10);

// Makes `deploy_id` the site's live deploy again, or when it is empty the newest ready
// production deploy older than the live one, and then reads the site back to confirm that its
// published deploy is the one restored. The result's url is the site's; its site_id the site's.
SITE_PUBLISHER_API DeployResult rollback_netlify(const PublisherSettings& settings,
                                                 const std::string& token,
                                                 const std::string& site_id,
                                                 const std::string& deploy_id = {});

}  // namespace korimbel
