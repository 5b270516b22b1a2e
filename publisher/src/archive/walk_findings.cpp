/*
 * Turns what a walk of the site folder found into log lines and, where the site must be read
 * whole, a failure message. walk_site_following walks with linked folders entered, logs the
 * findings, and sets `failure` when a path was unreadable or the folder limit was passed.
 * describe_left_out words the findings of a walk that leaves linked folders out, and
 * full_publish_omissions runs such a walk just to feed it. Paths go through terminal_text before
 * they enter a line or message.
 */
#include "archive/walk_findings.h"

#include "korimbel/base/terminal_text.h"
#include "run_log.h"
#include "site_publisher/site_publisher.h"

namespace korimbel {

// The list is returned even when `failure` is set and may then be incomplete, so check `failure`
// before using it. It is set here but never cleared.
std::vector<SiteFile> walk_site_following(const std::string& work_dir,
                                          const std::set<std::string>& excluded, RunLog& log,
                                          std::optional<std::string>& failure) {
  WalkFindings found;
  WalkOptions options;
  options.follow_linked_folders = true;
  options.max_folders = kMaxSiteFolders;
  std::vector<SiteFile> files = walk_site(work_dir, excluded, options, found);
  using base::terminal_text;
  for (const std::string& link : found.outside_links)
    log.info("Following a linked folder that points outside the site folder: " +
             terminal_text(link));
  for (const std::string& loop : found.loops)
    log.warning("Not entering linked folder " + terminal_text(loop) +
                " again: it leads back to a folder that holds it");
  for (const std::string& link : found.dangling)
    log.warning("Skipping " + terminal_text(link) + ": a link to nothing");
  for (const std::string& path : found.unreadable) log.error("Cannot read " + terminal_text(path));
  // The limit wins over unreadable paths: with both, `failure` names the limit, and the paths have
  // their own log lines already.
  if (found.too_many_folders) {
    const std::string limit = std::to_string(kMaxSiteFolders);
    log.error("The site holds more than " + limit + " folders (linked folders counted)");
    failure = "The site holds more than " + limit + " folders; nothing was published";
  } else if (!found.unreadable.empty()) {
    // With three unreadable paths the message names the first "and 2 more"; with one, the suffix
    // is dropped.
    const std::size_t n = found.unreadable.size();
    failure = "Cannot read " + terminal_text(found.unreadable.front()) +
              (n > 1 ? " and " + std::to_string(n - 1) + " more" : std::string()) +
              "; nothing was changed (publishing would remove what could not be read)";
  }
  return files;
}

std::vector<std::string> describe_left_out(const WalkFindings& findings) {
  std::vector<std::string> lines;
  // A trailing slash is what tells an unreadable folder from an unreadable file here.
  for (const std::string& path : findings.unreadable)
    lines.push_back((path.ends_with("/") ? "cannot read folder " : "cannot read file ") +
                    base::terminal_text(path));
  for (const std::string& link : findings.linked_folders)
    lines.push_back("linked folder " + base::terminal_text(link) + " is not entered");
  return lines;
}

std::vector<std::string> SitePublisher::full_publish_omissions() const {
  WalkFindings found;
  // The file list is dropped: only `found` matters.
  walk_site(work_dir_, base_excluded_names(), WalkOptions{}, found);
  return describe_left_out(found);
}

}  // namespace korimbel
