// Small pieces the two privileged runs share.
#pragma once

#include <QString>
#include <filesystem>
#include <string>

namespace korimbel::setup {

// Bytes captured from a child, read as UTF-8 text with "\r\n" and "\r" turned into "\n".
QString captured_text(const std::string& bytes);

QString path_text(const std::filesystem::path& path);

// True when anything (file, folder, target of a link) is there; errors count as absent.
bool something_exists(const std::filesystem::path& path);

// How the script gets administrator rights: graphical authentication when `pkexec_probe` exists,
// else sudo in a terminal.
struct Elevation {
  std::string program;
  QString status_line;
};
Elevation choose_elevation(const std::filesystem::path& pkexec_probe);

}  // namespace korimbel::setup
