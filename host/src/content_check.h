// The content check as the command line runs it: on its own (`korimbel-site check`) and before
// every publish, where its findings are warnings, or with --strict a reason to send nothing.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "site_publisher/deploy_result.h"

namespace korimbel::host {

// Checks `work_dir` for a publish to `provider`. Findings become "[WARNING] " lines: written to
// `out` while the publish goes on (nothing returned), or with `strict` the log of the failed
// result returned, which is all the caller prints. With `strip_location` the positions and
// serial numbers are no finding: the publish sends the images without them.
std::optional<DeployResult> check_before_publish(const std::string& work_dir,
                                                 const std::string& provider, bool strict,
                                                 bool strip_location, std::ostream& out);

}  // namespace korimbel::host
