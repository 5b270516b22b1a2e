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

// Walks `work_dir` top-down: a directory's files come before anything below its subdirectories,
// both in the order the file system lists them. Names in `excluded` are passed over, files and
// directories alike; linked directories are not entered, so the walk cannot loop or leave the
// tree; a directory that cannot be listed has no entries. Everything else that is not a
// directory is listed, so that each caller decides what to do with what cannot be read.
std::vector<SiteFile> walk_site(const std::string& work_dir, const std::set<std::string>& excluded);

// Descriptors and file bytes are the platform layer's.
using FileDescriptor = base::UniqueFd;
using FileBytes = base::Bytes;

// Reads the whole file at `path` into `into`, reusing its memory when it is large enough, and
// returns the file's status. Throws std::runtime_error naming the file when it cannot be read or
// is not a regular file (a pipe or a device could block the reader for good).
struct stat read_whole_file(const std::string& path, FileBytes& into);

}  // namespace korimbel
