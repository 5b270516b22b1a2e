// The export package: the working directory as one ZIP archive in memory.
//
// The tree is walked once to learn the files and their sizes, so the archive's buffer can be
// reserved once at its largest possible size and never copied while it grows (reserved pages that
// are never written cost no memory). Then each file is read whole, compressed and appended; only
// one file is open at a time.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_zip_writer.h"
#include "site_files.h"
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

ExportArchive SitePublisher::_create_export_zip(bool exclude_smal, bool exclude_videos) const {
  struct stat top {};
  if (::stat(work_dir_.c_str(), &top) != 0) {
    throw std::runtime_error("Working directory not found: " + work_dir_);
  }

  std::set<std::string> excluded = base_excluded_names();
  if (exclude_smal) excluded.insert("smal");
  Filters filters;
  filters.video_extensions = {".mp4", ".webm", ".mov", ".avi", ".mkv", ".flv", ".m4v"};
  filters.exclude_videos = exclude_videos;

  std::vector<SiteFile> files = walk_site(work_dir_, excluded);
  std::erase_if(files, [&](const SiteFile& f) {
    return skip_video(f.rel_path.substr(f.rel_path.rfind('/') + 1), filters);
  });

  std::size_t capacity = MemoryZipWriter::kEndBound;
  for (const auto& f : files)
    capacity += MemoryZipWriter::member_bound(f.rel_path.size(), f.size.value_or(0));

  MemoryZipWriter writer(capacity);
  FileBytes content;
  for (const auto& f : files) {
    const struct stat st = read_whole_file(f.full_path, content);
    writer.add(f.rel_path, content.bytes(), st.st_mtime, st.st_mode);
  }
  return ExportArchive(writer.finish());
}

}  // namespace korimbel
