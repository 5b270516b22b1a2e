/*
 * Decides whether someone other than the caller or root could have placed or swapped a program,
 * and explains the first problem found. The check walks from the program up to the root folder and
 * looks at the owner and write permissions of each entry. It runs twice, first on the path as
 * written and then with the links among its folders resolved. A path that cannot be inspected
 * counts as a problem too.
 */
#include "program_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

namespace korimbel::setup {

namespace fs = std::filesystem;

namespace {

struct Account {
  std::string name;
  gid_t group = 0;
};

std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return Account{entry.pw_name, entry.pw_gid};
}

std::string owner_name(uid_t uid) {
  if (auto account = account_of(uid)) return account->name;
  return "user id " + std::to_string(uid);
}

// The owner's primary group with nobody else named as a member: group write gives no one else
// a way in.
bool private_group(uid_t owner, gid_t group) {
  // Both the account and its group must be found; a failed lookup counts as not private, so doubt
  // leads to refusal.
  const auto account = account_of(owner);
  if (!account || account->group != group) return false;
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (account->name != *member) return false;
  }
  return true;
}

// `program` and every folder above it, program first.
std::vector<fs::path> entries_of(const fs::path& program) {
  std::vector<fs::path> entries;
  // For /opt/k/K this gives /opt/k/K, /opt/k, /opt and /. The test for an empty path ends the loop
  // for a relative one.
  for (fs::path entry = program;; entry = entry.parent_path()) {
    entries.push_back(entry);
    if (entry == entry.root_path() || entry.empty()) break;
  }
  return entries;
}

std::optional<std::string> problem_on_path(const fs::path& program, uid_t caller) {
  for (const fs::path& entry : entries_of(program)) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      return "cannot inspect " + entry.string() + ": " + std::strerror(errno);
    }
    if (info.st_uid != 0 && info.st_uid != caller) {
      return entry.string() + " belongs to " + owner_name(info.st_uid) +
             ", not to you or root: another user could have put " + program.string() + " there";
    }
    // The mode bits of a link itself say nothing about who may change it, so only its owner is
    // checked.
    if (S_ISLNK(info.st_mode)) continue;
    const bool others_write =
        (info.st_mode & S_IWOTH) != 0 ||
        ((info.st_mode & S_IWGRP) != 0 && !private_group(info.st_uid, info.st_gid));
    // The sticky bit limits renaming and deleting inside a folder; on the program file it gives no
    // such protection, so that entry is left out.
    const bool sticky_folder = entry != program && (info.st_mode & S_ISVTX) != 0;
    if (others_write && !sticky_folder) {
      return entry.string() + " (owner " + owner_name(info.st_uid) +
             ") can be changed by other users: " + program.string() +
             " could have been replaced by someone else";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> planted_program_problem(const fs::path& program, uid_t caller) {
  if (auto problem = problem_on_path(program, caller)) return problem;
  // Links among the folders above lead elsewhere: the folders they lead to count as well.
  std::error_code ec;
  const fs::path real_parent = fs::canonical(program.parent_path(), ec);
  if (ec) return "cannot resolve " + program.parent_path().string() + ": " + ec.message();
  // Only the folder part is resolved; the file name is put back as it was.
  return problem_on_path(real_parent / program.filename(), caller);
}

}  // namespace korimbel::setup
