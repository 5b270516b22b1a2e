// Placeholder until the archive writer lands.
#include "site_publisher/site_publisher.h"

#include <stdexcept>

namespace korimbel {

ExportArchive SitePublisher::_create_export_zip(bool, bool) const {
  throw std::runtime_error("not built yet");
}

}  // namespace korimbel
