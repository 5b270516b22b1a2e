// What `korimbel-site publish` was asked to do, and the checks made before any prompt or request.
#pragma once

#include <optional>
#include <string>

#include "korimbel/base/browser.h"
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
  // Netlify: unlock a locked live deploy, then publish.
  bool unlock = false;
  // Netlify: a deploy at https://ALIAS--SITENAME.
  std::optional<std::string> alias;
  // The printed address in the browser once published, through `launcher`.
  bool open = false;
  base::UrlLauncher launcher;
  bool strict = false;                 // a finding of the content check stops the publish
  bool strip_location = false;         // images sent without GPS position and serial numbers
  std::optional<std::string> message;  // Netlify: the deploy's title
  bool rehash = false;                 // read every file again, whatever the digest store keeps
  PublisherSettings settings;
};

// The misuse in `options`, as one line for the user: an unknown provider, a folder that is
// missing or not a folder, options that contradict each other or do not apply to the provider.
std::optional<std::string> usage_problem(const PublishOptions& options);

}  // namespace korimbel::host
