// The content check: what a site would give away or get wrong once published, found before
// anything is sent. It reads the files the publish would send and changes none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_publisher/export.h"

namespace korimbel {

// What a finding is about; the order is the order of the report.
enum class CheckKind {
  gps_position,   // an image's metadata holds where it was taken
  serial_number,  // an image's metadata holds a camera or lens serial number
  owner_name,     // an image's metadata holds the camera owner's name
  // an image's metadata cannot be read: cut off, damaged, or laid out to exhaust the reader
  unreadable_metadata,
  url_breaking_name,  // "#" or "?" in a name: refused by Netlify, cut off in any URL
  control_character,  // a control character in a name
  long_path,          // a path longer than 255 bytes
  large_file,         // over Netlify's 10 MB a file
  broken_reference,   // a page or stylesheet points at a file the site does not have
  large_page,         // a page or stylesheet too large to read its references
  deep_page,          // a page whose elements nest too deeply to read its references
  left_out,           // what a publish cannot send: a pipe, a device, a link to nothing...
};

struct CheckFinding {
  CheckKind kind{};
  std::string path;    // the file concerned, relative to the site's folder
  std::string detail;  // e.g. the reference that leads nowhere; may be empty
};

// How much of a page the check reads. Pages past these are reported and their references not
// read: the parser's memory and time grow with a page's size and depth.
struct CheckSettings {
  std::uint64_t max_page_bytes = 10ull * 1048576;  // Netlify refuses larger pages anyway
  std::size_t max_page_depth = 512;                // elements nested in one another
};

// Which service's limits apply: both, or the one a publish goes to.
enum class CheckTarget { any, netlify, bunnynet };

struct SITE_PUBLISHER_API SiteCheckReport {
  std::vector<CheckFinding> findings;  // grouped by kind, in walk order within a kind
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t images_read = 0;  // images whose metadata could be read

  bool clean() const { return findings.empty(); }
  // The short report: one heading a kind with its count, then the first `examples` paths.
  std::vector<std::string> summary_lines(std::size_t examples = 5) const;
  // {"clean", "files", "bytes", "counts": {kind: n}, "findings": [{kind, path, detail}]}
  nlohmann::ordered_json to_json() const;
};

// The machine name of a kind, as the JSON report writes it (e.g. "gps_position").
SITE_PUBLISHER_API std::string check_kind_name(CheckKind kind);

// Checks the files of `work_dir` that a publish would send (the same walk and exclusions), and
// names what it cannot send. A folder that does not exist gives an empty, clean report.
SITE_PUBLISHER_API SiteCheckReport check_site(const std::string& work_dir,
                                              CheckTarget target = CheckTarget::any);
// The same within the limits of `settings`.
SITE_PUBLISHER_API SiteCheckReport check_site(const std::string& work_dir, CheckTarget target,
                                              const CheckSettings& settings);

}  // namespace korimbel
