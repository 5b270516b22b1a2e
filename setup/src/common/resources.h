// Where the setup programs find the files shipped with them.
#pragma once

#include <filesystem>

namespace korimbel::setup {

// The programs are not packed into an archive: their resources lie beside them, so the resource
// directory is the absolute directory holding the running program.
std::filesystem::path default_resource_dir();

std::filesystem::path get_resource_path(
    const std::filesystem::path& relative_path,
    const std::filesystem::path& resource_dir = default_resource_dir());

}  // namespace korimbel::setup
