// Placeholder until the Netlify flow lands.
#include "site_publisher/site_publisher.h"

#include <stdexcept>

namespace korimbel {

// A token that is not a JSON string throws; a text token gives a failure result at once, whatever
// the other three arguments hold.
DeployResult SitePublisher::deploy_netlify(const nlohmann::json& token, const MaybeText&, bool,
                                           const MaybeText&) const {
  if (!token.is_string()) throw std::invalid_argument("Netlify token must be text");
  return DeployResult::failure("Netlify deployment error: not built yet", "[ERROR] not built yet");
}

}  // namespace korimbel
