/*
 * Refuses a publish whose options cannot be carried out, before the token is read or the service
 * is contacted. The provider's name is settled first, then the folder, since the later tests
 * depend on the provider; contradictory pairs come last. The first problem found is returned as
 * text, which the publish command reports as a usage error.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "korimbel/base/text.h"
#include "publish_options.h"

namespace korimbel::host {

std::optional<std::string> usage_problem(const PublishOptions& options) {
  const std::string provider = base::ascii_lower(options.provider);
  if (provider != "netlify" && provider != "bunnynet")
    return "unknown provider '" + options.provider + "'; use netlify or bunnynet";
  struct stat info {};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(options.work_dir.c_str(), &info) != 0)
    return "cannot use the folder " + options.work_dir + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return options.work_dir + " is not a folder";
  if (provider == "bunnynet") {
    if (options.draft) return "--draft is for netlify only; Bunny.net has no draft deploys";
    // Being given is what counts, not the value: an empty --site-name is refused for bunnynet too.
    for (const auto& [given, name] : {std::pair{options.site_name.has_value(), "--site-name"},
                                      std::pair{options.site_id.has_value(), "--site-id"},
                                      std::pair{options.force_new, "--force-new"}})
      if (given)
        return std::string(name) +
               " is for netlify only; a Bunny.net publish goes to the zone its credentials name";
  }
  if (options.site_id && options.force_new)
    return "--site-id and --force-new contradict each other: publish to that site, or to a new one";
  if (options.full && options.draft)
    return "--full and --draft contradict each other: a draft is always sent as digests";
  if (options.full && options.incremental) return "--full and --incremental contradict each other";
  return std::nullopt;
}

}  // namespace korimbel::host
