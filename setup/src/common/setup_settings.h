// Fixed places the setup programs look at and write to. The defaults are the real system's;
// tests point every path into a folder of their own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "resources.h"

namespace korimbel::setup {

// $HOME, else the home directory of the user's account.
std::filesystem::path default_home_dir();

// `text` as a user id: decimal digits only, naming an account the system knows.
std::optional<uid_t> account_id(const char* text);

// The user the setup programs act for. Run as root through pkexec or sudo, the user who asked
// for it (PKEXEC_UID, else SUDO_UID, when it is a valid account id): root's own real id would
// make root the only owner a program to install may have. Otherwise the real user.
uid_t default_caller_id();

struct SetupSettings {
  std::filesystem::path install_dir = "/opt/korimbel";
  std::filesystem::path installed_executable = "/opt/korimbel/Korimbel";
  std::filesystem::path installed_icon = "/opt/korimbel/web/logo.png";
  std::filesystem::path terminal_command = "/usr/local/bin/korimbel";
  // Only tested for existence: its presence selects graphical authentication.
  std::filesystem::path pkexec_probe = "/usr/bin/pkexec";
  // The shell that runs the privileged scripts, by absolute path: pkexec and sudo would
  // otherwise look "bash" up on the caller's PATH.
  std::filesystem::path shell = "/bin/bash";
  // Kept with its trailing slash: this is the text handed to the database update.
  std::string system_entry_dir = "/usr/share/applications/";
  std::filesystem::path home_dir = default_home_dir();
  std::filesystem::path temp_dir;  // empty: the system's temporary directory
  std::filesystem::path resource_dir = default_resource_dir();
  std::filesystem::path start_dir;  // empty: the process's current working directory
  bool running_as_root = ::geteuid() == 0;
  // The user who runs the installer: besides root, the only owner a program to install may have.
  uid_t user_id = default_caller_id();
  // Started by root, pkexec and sudo name root as the caller; the scripts are told the user above
  // through this program instead.
  std::filesystem::path env_program = "/usr/bin/env";

  std::filesystem::path system_entry() const {
    return std::filesystem::path(system_entry_dir) / "Korimbel.desktop";
  }
  // The user the scripts must be told of: the one the programs act for, when they run as root
  // for another user.
  std::optional<uid_t> script_caller() const {
    if (!running_as_root || user_id == 0) return std::nullopt;
    return user_id;
  }
  std::filesystem::path user_entry_dir() const {
    return home_dir / ".local" / "share" / "applications";
  }
};

}  // namespace korimbel::setup
