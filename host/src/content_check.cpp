/*
 * Runs the site check ahead of a publish and decides from its findings whether the publish goes
 * on: no findings or a lenient run return nothing, a strict run with findings returns a failure.
 */
#include "content_check.h"

#include <ostream>
#include <vector>

#include "korimbel/base/text.h"
#include "site_publisher/site_check.h"

namespace korimbel::host {

std::optional<DeployResult> check_before_publish(const std::string& work_dir,
                                                 const std::string& provider, bool strict,
                                                 bool strip_location, std::ostream& out) {
  // Letter case is ignored, and an unknown provider is not refused here but checked as `any`.
  const std::string lower = base::ascii_lower(provider);
  const CheckTarget target = lower == "netlify"    ? CheckTarget::netlify
                             : lower == "bunnynet" ? CheckTarget::bunnynet
                                                   : CheckTarget::any;
  SiteCheckReport report = check_site(work_dir, target);
  // This must come before clean() is asked, so that a site whose only findings are positions and
  // serial numbers passes even with `strict`.
  if (strip_location)
    std::erase_if(report.findings, [](const CheckFinding& finding) {
      return finding.kind == CheckKind::gps_position || finding.kind == CheckKind::serial_number;
    });
  if (report.clean()) return std::nullopt;
  std::string log;
  for (const std::string& line : report.summary_lines())
    log += (log.empty() ? "" : "\n") + ("[WARNING] " + line);
  if (!strict) {
    out << log << std::endl;
    return std::nullopt;
  }
  const std::size_t n = report.findings.size();
  return DeployResult::failure("The content check found " + std::to_string(n) +
                                   (n == 1 ? " problem" : " problems") +
                                   " and --strict is given; nothing was sent",
                               log);
}

}  // namespace korimbel::host
