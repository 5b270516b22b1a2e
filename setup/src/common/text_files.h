// Whole-file reads and writes with the operating system's error text on failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korimbel::setup {

// Creates or replaces the file and gives it `mode` whatever the umask; with `exclusive` the file
// must not exist yet and a symbolic link in its place is refused. Returns the error, if any.
std::optional<std::string> write_text_file(const std::filesystem::path& path,
                                           const std::string& text, mode_t mode,
                                           bool exclusive = false);

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& text);

// "{path}: {system error text}"
std::string path_error(const std::filesystem::path& path, int error_number);

}  // namespace korimbel::setup
