// What the digest and sync flows make of the walk's findings: they publish what the preview
// shows, so a linked folder is followed, and they refuse to publish a site they cannot read
// whole, since publishing it would remove what they could not read from the service.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/site_files.h"
#include "run_log.h"

namespace korimbel {

// Folders one walk enters at most, so that links cannot fan it out without end.
inline constexpr std::size_t kMaxSiteFolders = 100'000;

// The files of `work_dir` for the digest and sync flows: linked folders followed (each at
// most once on a chain), dangling links left out. Writes one line for each finding to `log`
// and, when something could not be read or the walk was cut short, the "[ERROR] " lines and
// the failure message in `failure`.
std::vector<SiteFile> walk_site_following(const std::string& work_dir,
                                          const std::set<std::string>& excluded, RunLog& log,
                                          std::optional<std::string>& failure);

// One line each for what a walk that does not follow links leaves out of a publish: folders
// and files that cannot be read, and linked folders.
std::vector<std::string> describe_left_out(const WalkFindings& findings);

}  // namespace korimbel
