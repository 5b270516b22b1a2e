// What a sync changes: the site's files compared with the storage zone's listing. No I/O: the
// listing and the digests of the files come in, the plan goes out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bunny/bunny_upload.h"

namespace korimbel::bunny {

struct ZoneFile {
  std::uintmax_t length = 0;
  std::string checksum;  // lower-case hex; empty when the listing gave none
};

// The zone as listed.
struct ZoneListing {
  std::map<std::string, ZoneFile> files;  // by path
  std::vector<std::string> directories;   // without the closing "/"
};

struct SyncPlan {
  std::vector<UploadItem> to_upload;  // in the site's order
  std::uintmax_t upload_bytes = 0;
  std::set<std::string> unchanged;             // site paths the zone holds as they are
  std::vector<std::string> stale_files;        // zone files the site no longer has
  std::vector<std::string> stale_directories;  // zone directories the site no longer has
};

// The site files that may be unchanged, and so are worth hashing: those the zone holds at the
// same size and with a checksum.
std::vector<const UploadItem*> hash_candidates(const std::vector<UploadItem>& files,
                                               const ZoneListing& zone);

// `sha256` holds the lower-case hex digest of candidate files by path (a file missing there or
// with an empty digest differs). Without `incremental` every file is sent again.
SyncPlan plan_sync(const std::vector<UploadItem>& files, const ZoneListing& zone,
                   const std::map<std::string, std::string>& sha256, bool incremental);

}  // namespace korimbel::bunny
