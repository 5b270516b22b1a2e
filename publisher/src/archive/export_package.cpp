// The export package: which files of the working directory it holds, and the whole archive in
// memory for hosts that want it so. The Netlify upload streams the same archive instead.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/export_zip_writer.h"
#include "archive/site_files.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"

namespace korimbel {
namespace {

struct Filters {
  std::set<std::string> video_extensions;
  bool exclude_videos = false;
};

// The extension from the last dot on; dots that begin the name start none (".mp4" has none).
std::string extension_of(const std::string& name) {
  const auto first = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  if (first == std::string::npos || dot == std::string::npos || dot < first) return {};
  return name.substr(dot);
}

bool skip_video(const std::string& name, const Filters& filters) {
  if (!filters.exclude_videos) return false;
  return filters.video_extensions.count(ascii_lower(extension_of(name))) > 0;
}

}  // namespace

std::vector<SiteFile> package_files(const std::string& work_dir, bool exclude_smal,
                                    bool exclude_videos) {
  struct stat top {};
  if (::stat(work_dir.c_str(), &top) != 0) {
    throw std::runtime_error("Working directory not found: " + work_dir);
  }

  std::set<std::string> excluded = base_excluded_names();
  if (exclude_smal) excluded.insert("smal");
  Filters filters;
  filters.video_extensions = {".mp4", ".webm", ".mov", ".avi", ".mkv", ".flv", ".m4v"};
  filters.exclude_videos = exclude_videos;

  std::vector<SiteFile> files = walk_site(work_dir, excluded);
  std::erase_if(files, [&](const SiteFile& f) {
    return skip_video(f.rel_path.substr(f.rel_path.rfind('/') + 1), filters);
  });
  return files;
}

ExportArchive SitePublisher::_create_export_zip(bool exclude_smal, bool exclude_videos) const {
  ZipStream stream(package_files(work_dir_, exclude_smal, exclude_videos));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stream.size()));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t n = stream.read(std::span(bytes).subspan(filled));
    if (n == 0) throw std::runtime_error("The archive ended before its announced size");
    filled += n;
  }
  return ExportArchive(std::move(bytes));
}

}  // namespace korimbel
