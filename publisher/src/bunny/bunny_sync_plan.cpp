/*
 * Sorts the site's files and the zone's listing into uploads, unchanged paths and stale leftovers:
 * plan_sync reruns hash_candidates, so that a digest counts only for a file whose size and
 * checksum made it a candidate, then passes once over the site and once over the zone.
 */
#include "bunny/bunny_sync_plan.h"

namespace korimbel::bunny {

std::vector<const UploadItem*> hash_candidates(const std::vector<UploadItem>& files,
                                               const ZoneListing& zone) {
  // Holds pointers into `files`, so that vector must outlive the result and not be resized
  // meanwhile.
  std::vector<const UploadItem*> candidates;
  for (const UploadItem& item : files) {
    const auto found = zone.files.find(item.rel_path);
    if (found != zone.files.end() && found->second.length == item.fsize &&
        !found->second.checksum.empty())
      candidates.push_back(&item);
  }
  return candidates;
}

SyncPlan plan_sync(const std::vector<UploadItem>& files, const ZoneListing& zone,
                   const std::map<std::string, std::string>& sha256, bool incremental) {
  SyncPlan plan;
  if (incremental) {
    for (const UploadItem* item : hash_candidates(files, zone)) {
      const auto digest = sha256.find(item->rel_path);
      if (digest != sha256.end() && !digest->second.empty() &&
          digest->second == zone.files.at(item->rel_path).checksum)
        plan.unchanged.insert(item->rel_path);
    }
  }
  std::set<std::string> site_paths;
  std::set<std::string> site_directories;
  for (const UploadItem& item : files) {
    site_paths.insert(item.rel_path);
    // Takes each parent folder of the path: "a/b/c.html" gives "a" and "a/b", without a closing
    // slash, the form zone.directories uses.
    for (auto slash = item.rel_path.find('/'); slash != std::string::npos;
         slash = item.rel_path.find('/', slash + 1))
      site_directories.insert(item.rel_path.substr(0, slash));
    if (plan.unchanged.count(item.rel_path)) continue;
    plan.to_upload.push_back(item);
    plan.upload_bytes += item.fsize;
  }
  for (const auto& [path, file] : zone.files)
    if (!site_paths.count(path)) plan.stale_files.push_back(path);
  for (const std::string& dir : zone.directories)
    if (!site_directories.count(dir)) plan.stale_directories.push_back(dir);
  return plan;
}

}  // namespace korimbel::bunny
