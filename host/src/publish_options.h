// What `korimbel-site publish` was asked to do, and the checks made before any prompt or request.
#pragma once

#include <optional>
#include <string>

#include "site_publisher/deploy_result.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel::host {

struct PublishOptions {
  std::string provider;
  std::string work_dir;
  MaybeText site_name;
  MaybeText site_id;
  bool force_new = false;
  std::optional<std::string> token_file;
  bool json = false;
  bool incremental = false;  // the default flow; kept so older scripts still run
  bool full = false;         // the desktop application's flows
  bool draft = false;
  bool dry_run = false;
  bool yes = false;  // confirms a sync that removes most of the zone
  PublisherSettings settings;
};

// The misuse in `options`, as one line for the user: an unknown provider, a folder that is
// missing or not a folder, options that contradict each other or do not apply to the provider.
std::optional<std::string> usage_problem(const PublishOptions& options);

}  // namespace korimbel::host
