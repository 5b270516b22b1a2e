// DeployOptions: the choices of one publish beyond its target, and the progress it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korimbel {

// Progress of the whole run: files sent so far and their bytes, against the run's totals.
struct DeployProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_total = 0;
};

// Called on the thread that called deploy, never concurrently; must not throw.
using ProgressCallback = std::function<void(const DeployProgress&)>;

struct DeployOptions {
  // Send only what the service lacks (Netlify: file digests; Bunny.net: sync against the zone).
  bool incremental = false;
  // Netlify, with incremental: a draft deploy that leaves the live site untouched.
  bool draft = false;
  // Netlify, a deploy meant for the live site: when the site's live deploy is locked, unlock it
  // and publish, rather than stop before the upload. Drafts and alias deploys never read the
  // lock, so it does nothing for them.
  bool unlock = false;
  // Netlify: a deploy under this branch alias, served at https://ALIAS--SITENAME and never as
  // the live site; publishing again with the same alias moves that address to the new deploy.
  // Always the digest deploy. The name must pass is_valid_netlify_alias (netlify_alias.h).
  std::optional<std::string> alias;
  ProgressCallback on_progress;
};

}  // namespace korimbel
