// Desktop entry files ("Korimbel.desktop") that register the application with the desktop.
#pragma once

#include <filesystem>
#include <string>

#include "setup_settings.h"

namespace korimbel::setup {

// The entry the installer writes after a successful install: it starts the installed copy.
std::string installed_desktop_entry(const SetupSettings& settings = {});

// An entry for an application that lies at `korimbel_executable_path`. Without an icon the
// user-level icon "{home}/.local/share/icons/Korimbel.png" is named. Writes nothing.
std::string generate_desktop_file(const std::string& korimbel_executable_path,
                                  const std::string& icon_path = {},
                                  const std::filesystem::path& home = default_home_dir());

// Exec value for one program path: quoted only when the path holds characters that the entry
// format reserves, with every escape the format asks for.
std::string desktop_exec_value(const std::string& program, bool always_quote = false);

// A value of string type: backslashes and control characters escaped.
std::string desktop_string_value(const std::string& text);

}  // namespace korimbel::setup
