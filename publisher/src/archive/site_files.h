// The site's files: the walk over a working directory and whole-file reads, shared by the
// export package and the Bunny.net upload.
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "korimbel/base/files.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel {

// Names never published, wherever they stand: the project file and tool folders.
std::set<std::string> base_excluded_names();

struct SiteFile {
  std::string rel_path;               // relative to the working directory, "/" between components
  std::string full_path;              // the working directory joined with rel_path
  bool regular = false;               // a regular file, or a link to one
  std::optional<std::uint64_t> size;  // missing when the file could not be looked at
};

// What a walk met besides the files it lists, by path relative to the working directory
// (folders with their closing "/"), in walk order.
struct WalkFindings {
  std::vector<std::string> unreadable;      // folders that could not be listed, files not read
  std::vector<std::string> linked_folders;  // links to folders: entered only when following
  std::vector<std::string>
      outside_links;                  // followed links that leave the site folder: "img/ -> /x"
  std::vector<std::string> loops;     // links back to a folder on the current chain
  std::vector<std::string> dangling;  // links to nothing
  bool too_many_folders = false;      // the walk stopped at WalkOptions::max_folders
};

struct WalkOptions {
  // Enter links to folders (each folder on the current chain at most once) and leave dangling
  // links and unreadable files out of the list, as the preview serves the tree.
  bool follow_linked_folders = false;
  std::size_t max_folders = 0;  // folders entered at most; 0: no cap
};

// Walks `work_dir` top-down: a directory's files come before anything below its subdirectories,
// both in the order the file system lists them. Names in `excluded` are passed over, files and
// directories alike. By default linked directories are not entered, so the walk cannot loop or
// leave the tree, a directory that cannot be listed has no entries, and everything else that is
// not a directory is listed, so that each caller decides what to do with what cannot be read.
// `findings` tells what was passed over or could not be read.
std::vector<SiteFile> walk_site(const std::string& work_dir, const std::set<std::string>& excluded,
                                const WalkOptions& options, WalkFindings& findings);
std::vector<SiteFile> walk_site(const std::string& work_dir, const std::set<std::string>& excluded);

// Opens the regular file at `path` for reading, non-blocking (a file swapped for a pipe cannot
// stall the reader). Throws std::runtime_error: "Cannot open {path}: {reason}", or "Cannot read
// {path}: not a regular file".
base::RegularFile open_for_reading(const std::string& path);

// Reads the whole file at `path` into `into`, reusing its memory when it is large enough, and
// returns the file's status. Throws std::runtime_error naming the file when it cannot be read or
// is not a regular file (a pipe or a device could block the reader for good).
struct stat read_whole_file(const std::string& path, base::Bytes& into);

}  // namespace korimbel
