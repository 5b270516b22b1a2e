// DeployResult: the record every publish operation returns, and its JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_publisher/export.h"

namespace korimbel {

// A value that may be missing ("null" in JSON).
using MaybeText = std::optional<std::string>;

// A file that did not arrive, and why: an HTTP status with its meaning, or the connection or
// file error.
struct FailedFile {
  std::string path;
  std::string reason;
};

struct SITE_PUBLISHER_API DeployResult {
  bool success = false;
  std::string message;
  // Outer optional: the key is present at all. Inner: text, or null.
  std::optional<MaybeText> url;
  std::optional<MaybeText> site_id;
  std::optional<MaybeText> site_name;
  std::string log;
  // Only when asked for (DeployOptions::report_failed_files); empty when every file arrived.
  std::optional<std::vector<FailedFile>> failed_files;
  // Only when asked for (DeployOptions::report_unpurged_urls): URLs changed on the service whose
  // old content the CDN may still serve; empty when every one was purged.
  std::optional<std::vector<std::string>> unpurged_urls;

  // Keys in the order success, message, url, site_id, site_name, log, failed_files,
  // unpurged_urls; absent keys left out.
  nlohmann::ordered_json to_json() const;
  // to_json() as one line of text. Bytes that are not UTF-8 (a file name from an old disk, say)
  // become U+FFFD rather than making the whole result unwritable.
  std::string to_json_text() const;

  static DeployResult failure(std::string message, std::string log);
};

}  // namespace korimbel
