/*
 * Keeps the last recorded site of each pair of folder and provider in one JSON file, and picks a
 * newly created site out of a publish log. Looking up and recording both take the lock on a
 * neighbouring file first and then load the whole record, because loading may itself rename a
 * damaged one. Recording rewrites the full list into a temporary file and renames it into place.
 */
#include "site_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "korimbel/base/files.h"
#include "korimbel/base/system_call.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel::host {

struct SiteMemory::Record {
  nlohmann::json sites = nlohmann::json::array();
};

namespace {

// A missing key or a value that is not a string reads as empty, so an entry stored without
// "domain" gives an empty domain.
std::string text_of(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// Holds an exclusive lock on `lock_file` for as long as it lives; an error text when it could not.
class RecordLock {
 public:
  explicit RecordLock(const std::filesystem::path& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_) {
      error_ = "cannot open " + lock_file.string() + ": " + std::strerror(errno);
      // Leaves before flock, which would fail on the missing descriptor and replace this error
      // with its own.
      return;
    }
    if (base::retry_on_interrupt([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0)
      error_ = "cannot lock " + lock_file.string() + ": " + std::strerror(errno);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  base::UniqueFd fd_;  // closing it lets go of the lock
  std::optional<std::string> error_;
};

// Appends to the whole file name: "sites.json" with ".lock" gives "sites.json.lock" in the same
// folder. The lock needs its own file because a rename replaces the record, and a lock on the old
// one would not keep out whoever opens the new one.
std::filesystem::path beside(const std::filesystem::path& file, const char* suffix) {
  return file.parent_path() / (file.filename().string() + suffix);
}

}  // namespace

std::optional<RememberedSite> created_site(const std::string& log, const std::string& site_suffix) {
  static const std::string id_line = "[SUCCESS] Site created! ID: ";
  static const std::string name_line = "[SUCCESS] Site subdomain: ";
  std::optional<RememberedSite> site;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // A later id line starts afresh and drops the name and URL found before; a subdomain line
    // ahead of any id is ignored.
    if (line.starts_with(id_line)) {
      site = RememberedSite{line.substr(id_line.size()), "", ""};
    } else if (site && line.starts_with(name_line)) {
      const std::string host = line.substr(name_line.size());
      // With the suffix ".def", the host "abc.def" gives the name "abc"; ".def" alone or a host
      // with another ending leaves the name empty, while the URL is still set.
      if (!site_suffix.empty() && host.ends_with(site_suffix) && host.size() > site_suffix.size())
        site->site_name = host.substr(0, host.size() - site_suffix.size());
      site->url = "https://" + host;
    }
  }
  if (site && site->site_id.empty()) return std::nullopt;
  return site;
}

std::optional<std::filesystem::path> SiteMemory::default_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::filesystem::path(state) / "korimbel" / "sites.json";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "state" / "korimbel" / "sites.json";
}

SiteMemory::Record SiteMemory::load() const {
  std::ifstream in(file_);
  if (!in) return {};
  // With exceptions turned off, broken JSON comes back as a discarded value, which is not an
  // object and so falls through to the damaged case.
  nlohmann::json records = nlohmann::json::parse(in, nullptr, false);
  if (records.is_object() && records.contains("sites") && records["sites"].is_array())
    return {std::move(records["sites"])};
  // Kept for the user to mend rather than overwritten: it may hold every folder's site. A
  // publish still goes on, with a record started afresh.
  in.close();
  const auto aside = beside(file_, ".damaged");
  std::error_code error;
  std::filesystem::rename(file_, aside, error);
  if (warn_)
    warn_(file_.string() + " could not be read (not the JSON it should hold); " +
          (error ? "it is left as it is" : "it is kept as " + aside.string()) +
          " and a new record is started");
  return {};
}

std::optional<RememberedSite> SiteMemory::find(const std::string& folder,
                                               const std::string& provider) const {
  std::error_code error;
  // Tested before locking: opening the lock file would create it, or fail where its folder does
  // not exist yet.
  if (!std::filesystem::exists(file_, error)) return std::nullopt;
  // Locked too: a damaged record is set aside only while no publish is writing it.
  const RecordLock lock(beside(file_, ".lock"));
  if (lock.error()) return std::nullopt;
  for (const nlohmann::json& entry : load().sites) {
    if (!entry.is_object() || text_of(entry, "folder") != folder ||
        text_of(entry, "provider") != provider)
      continue;
    RememberedSite site{text_of(entry, "site_id"), text_of(entry, "site_name"),
                        text_of(entry, "url"), text_of(entry, "domain")};
    if (const auto pending = entry.find("pending_purges");
        pending != entry.end() && pending->is_array())
      for (const nlohmann::json& url : *pending)
        if (url.is_string()) site.pending_purges.push_back(url.get<std::string>());
    return site;
  }
  return std::nullopt;
}

std::optional<std::string> SiteMemory::remember(const std::string& folder,
                                                const std::string& provider,
                                                const RememberedSite& site) const {
  std::error_code error;
  const auto dir = file_.parent_path();
  std::filesystem::create_directories(dir, error);
  if (error) return "cannot create " + dir.string() + ": " + error.message();
  ::chmod(dir.c_str(), 0700);

  // From the read to the rename: a publish ending at the same time waits, then reads this one's
  // record, so that neither update is lost.
  const RecordLock lock(beside(file_, ".lock"));
  if (lock.error()) return lock.error();

  // Every entry for this pair is left out and one new entry is added at the end, so a domain or
  // purge list not passed in again is gone.
  nlohmann::json kept = nlohmann::json::array();
  for (nlohmann::json& entry : load().sites)
    if (entry.is_object() &&
        !(text_of(entry, "folder") == folder && text_of(entry, "provider") == provider))
      kept.push_back(std::move(entry));
  kept.push_back({{"folder", folder},
                  {"provider", provider},
                  {"site_id", site.site_id},
                  {"site_name", site.site_name},
                  {"url", site.url}});
  if (!site.domain.empty()) kept.back()["domain"] = site.domain;
  if (!site.pending_purges.empty()) kept.back()["pending_purges"] = site.pending_purges;
  const std::string text = nlohmann::json{{"sites", std::move(kept)}}.dump(2) + "\n";

  // Written beside the record and renamed over it: a reader never sees half a file.
  std::string temp = (dir / ".sites.json.XXXXXX").string();
  // mkstemp fills in the X's, so temp then names the real file; being in the record's folder keeps
  // the rename within one file system.
  base::UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
  if (!fd) return "cannot write in " + dir.string() + ": " + std::strerror(errno);
  int write_error = base::write_all(fd.get(), text);
  if (write_error == 0 && ::fchmod(fd.get(), 0600) != 0) write_error = errno;
  if (write_error != 0) {
    ::unlink(temp.c_str());
    return "cannot write " + temp + ": " + std::strerror(write_error);
  }
  // Synced first, so that a crash after the rename does not leave the record's name on data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), file_.c_str()) != 0) {
    // Copied before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return "cannot write " + file_.string() + ": " + why;
  }
  return std::nullopt;
}

}  // namespace korimbel::host
