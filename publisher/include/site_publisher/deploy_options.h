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
  // Netlify: the deploy's title, shown in the site's list of deploys; none: the service's own.
  std::optional<std::string> title;
  ProgressCallback on_progress;
};

}  // namespace korimbel
