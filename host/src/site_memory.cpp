#include "site_memory.h"

#include <fcntl.h>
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
namespace {

nlohmann::json load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return nlohmann::json::object();
  // A damaged record is started afresh rather than stopping every publish.
  nlohmann::json records = nlohmann::json::parse(in, nullptr, false);
  if (!records.is_object() || !records.contains("sites") || !records["sites"].is_array())
    return nlohmann::json{{"sites", nlohmann::json::array()}};
  return records;
}

std::string text_of(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<std::filesystem::path> SiteMemory::default_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::filesystem::path(state) / "korimbel" / "sites.json";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "state" / "korimbel" / "sites.json";
}

std::optional<RememberedSite> SiteMemory::find(const std::string& folder,
                                               const std::string& provider) const {
  const nlohmann::json records = load(file_);
  if (!records.contains("sites")) return std::nullopt;
  for (const nlohmann::json& entry : records["sites"]) {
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

  nlohmann::json records = load(file_);
  nlohmann::json kept = nlohmann::json::array();
  if (records.contains("sites"))
    for (const nlohmann::json& entry : records["sites"])
      if (entry.is_object() &&
          !(text_of(entry, "folder") == folder && text_of(entry, "provider") == provider))
        kept.push_back(entry);
  kept.push_back({{"folder", folder},
                  {"provider", provider},
                  {"site_id", site.site_id},
                  {"site_name", site.site_name},
                  {"url", site.url}});
  if (!site.domain.empty()) kept.back()["domain"] = site.domain;
  if (!site.pending_purges.empty()) kept.back()["pending_purges"] = site.pending_purges;
  records["sites"] = std::move(kept);
  const std::string text = records.dump(2) + "\n";

  // Written beside the record and renamed over it: a reader never sees half a file.
  std::string temp = (dir / ".sites.json.XXXXXX").string();
  base::UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
  if (!fd) return "cannot write in " + dir.string() + ": " + std::strerror(errno);
  int write_error = base::write_all(fd.get(), text);
  if (write_error == 0 && ::fchmod(fd.get(), 0600) != 0) write_error = errno;
  if (write_error != 0) {
    ::unlink(temp.c_str());
    return "cannot write " + temp + ": " + std::strerror(write_error);
  }
  if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), file_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return "cannot write " + file_.string() + ": " + why;
  }
  return std::nullopt;
}

}  // namespace korimbel::host
