// File-system paths as text: joining, base names, existence tests, reads of served files and
// the mapping of request targets onto a served folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korimbel/base/files.h"

namespace host_and_show::detail {

// `base` and `name` with one "/" between them ("dir/" + "" gives "dir/").
std::string join_path(std::string_view base, std::string_view name);
// What follows the last "/" ("" for "dir/").
std::string base_name(std::string_view path);

// Follow symbolic links, like stat(2); false for any error.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Both at once, with one look at the path.
enum class PathKind { missing, directory, other };
PathKind path_kind(const std::string& path);

// A regular file opened for reading, with its status at opening.
using RegularFile = korimbel::base::RegularFile;

// Opens a regular file. Throws std::runtime_error naming the path and the reason (a directory,
// a device or pipe, or an error of the system).
RegularFile open_regular_file(const std::string& path);

// Reads from the file's current position to its end; throws like open_regular_file.
std::string read_to_end(const RegularFile& file, const std::string& path);

// Reads up to `size` bytes from `offset` into `into`, fewer only at the file's end; returns
// the count. Throws like open_regular_file.
std::size_t read_at(const RegularFile& file, const std::string& path, std::uint64_t offset,
                    char* into, std::size_t size);

// Maps a request target onto `directory`: query and fragment dropped, escapes decoded, "." and
// ".." resolved lexically with ".." absorbed at the top, empty segments dropped; a trailing "/"
// stays. No target names anything outside `directory`. Throws std::invalid_argument when the
// decoded target holds a NUL byte, which no file name can.
std::string map_target(std::string_view directory, std::string_view target);

// The segments below the served folder that map_target joins for `target`, in order.
std::vector<std::string> target_segments(std::string_view target);

// The absolute, lexically normalised form of a path, without a trailing "/" (except for "/").
std::string absolute_normal(const std::string& path);

}  // namespace host_and_show::detail
