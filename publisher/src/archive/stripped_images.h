// What a publish sends in place of images that tell where they were taken: copies without the
// position and the camera's serial numbers, in a private folder that lives as long as the run.
// Every flow hashes, announces and sends the files a walk lists by their full_path, so pointing
// an image's entry at its copy makes digests, checksums, sizes and bodies agree, while the file
// on disk is never written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/site_files.h"
#include "run_log.h"

namespace korimbel {

class StrippedImages {
 public:
  // Does nothing unless `enabled` (DeployOptions::strip_location).
  explicit StrippedImages(bool enabled) : enabled_(enabled) {}
  ~StrippedImages();  // removes the copies and their folder
  StrippedImages(const StrippedImages&) = delete;
  StrippedImages& operator=(const StrippedImages&) = delete;

  // Points each image of `files` whose metadata holds a GPS position or a serial number at a
  // stripped copy (full_path and size); other files are sent byte for byte. An image of which no
  // clean copy can be made (format not rewritable, metadata unreadable, several pictures) logs an
  // "[ERROR] " line and returns the run's failure message: it is never sent as it is.
  std::optional<std::string> substitute(std::vector<SiteFile>& files, RunLog& log);

 private:
  std::string copy_without_location(const SiteFile& file);

  bool enabled_;
  std::optional<std::string> folder_;  // made for the first copy
  std::size_t copies_ = 0;
};

}  // namespace korimbel
