// Whether a program found near the installer may be handed to the install script: another user
// must not have been able to put it there or replace it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korimbel::setup {

// Why `program` (absolute) could have been planted, or nullopt when it is safe. It is unsafe when
// it, or a folder on its path (as written or with links resolved), belongs to a user other than
// `caller` or root, or can be written by other users. A folder others may write to is fine when
// it is sticky (like /tmp): the entry in it then belongs to the caller or root, and nobody else
// can rename or replace it. The message names the entry at fault and its owner.
std::optional<std::string> planted_program_problem(const std::filesystem::path& program,
                                                   uid_t caller);

}  // namespace korimbel::setup
