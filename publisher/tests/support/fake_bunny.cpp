/*
 * Plays a storage service and an account service from memory, each on its own local HTTP server,
 * both running once the constructor returns. A request first meets the canned answers a test has
 * set; without a match it goes on to a handler that works on the stored files or the zone lists.
 * Server threads and the test share these under one mutex, while the upload counters are handled
 * outside it so that uploads can overlap.
 */
#include "fake_bunny.h"

#include <set>
#include <thread>

namespace korimbel::testing {
namespace {

// Keeps percent-escapes: "/zone/a%20b.txt?x=1" gives "/zone/a%20b.txt". Canned answers and
// recorded account bodies are keyed by this form, whereas the handlers compare the decoded
// req.path. Without a query, find gives npos and the whole target is returned.
std::string raw_path(const httplib::Request& req) {
  return req.target.substr(0, req.target.find('?'));
}

void json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

FakeBunny::FakeBunny()
    : storage_zones_(nlohmann::json::array({
          {{"Id", 17}, {"Name", "other-zone"}},
          {{"Id", kZoneId}, {"Name", kZone}, {"Region", "DE"}},
      })) {
  for (FakeServer* server : {&storage_, &account_}) {
    // Eight upload workers keep their connections open, with room for the other calls.
    // The server takes ownership of the pool it is handed.
    server->server().new_task_queue = [] { return new httplib::ThreadPool(32); };
  }
  // Canned answers come first, so they also win over the handlers' access key check.
  auto storage = [this](const httplib::Request& req, httplib::Response& res) {
    if (!canned(req, res)) handle_storage(req, res);
  };
  auto account = [this](const httplib::Request& req, httplib::Response& res) {
    {
      // Recorded before any answer, so the bodies of canned and refused requests are kept too. The
      // block ends the lock before canned() takes the same mutex.
      std::lock_guard lock(mutex_);
      account_bodies_[req.method + " " + raw_path(req)] = req.body;
    }
    if (!canned(req, res)) handle_account(req, res);
  };
  // The pattern takes any path, which leaves the routing to the two handlers. Pools and routes are
  // in place before start().
  storage_.server().Get(".*", storage).Put(".*", storage).Delete(".*", storage);
  account_.server().Get(".*", account).Post(".*", account);
  storage_.start();
  account_.start();
}

PublisherSettings FakeBunny::settings() const {
  PublisherSettings settings;
  // The base URLs hold the ports of the running servers, which the constructor has started.
  settings.storage_api_base_url = storage_.base_url();
  settings.account_api_base_url = account_.base_url();
  settings.cdn_hostname_suffix = kCdnSuffix;
  settings.bunny_upload_timeout = std::chrono::seconds(10);
  settings.bunny_list_timeout = std::chrono::seconds(5);
  settings.bunny_delete_timeout = std::chrono::seconds(5);
  settings.bunny_account_timeout = std::chrono::seconds(5);
  return settings;
}

std::string FakeBunny::credentials(bool with_account_key) {
  nlohmann::json json = {{"storageZone", kZone}, {"apiKey", kPassword}};
  if (with_account_key) json["accountKey"] = kAccountKey;
  return json.dump();
}

void FakeBunny::answer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[method + " " + path] = std::move(answer);
}

std::map<std::string, std::string> FakeBunny::files() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so a test can go through it while uploads still arrive.
  return files_;
}

void FakeBunny::add_file(const std::string& path, const std::string& content) {
  std::lock_guard lock(mutex_);
  files_[path] = content;
}

void FakeBunny::set_upload_status(std::function<int(const std::string&)> status) {
  // The function gets the decoded path below the zone and returns 0 to accept the upload, or the
  // HTTP status to refuse it with. It is called with the mutex held, so calls do not overlap.
  std::lock_guard lock(mutex_);
  upload_status_ = std::move(status);
}

void FakeBunny::set_storage_zones(nlohmann::json zones) {
  std::lock_guard lock(mutex_);
  storage_zones_ = std::move(zones);
}

void FakeBunny::set_pull_zones(nlohmann::json zones) {
  std::lock_guard lock(mutex_);
  pull_zones_ = std::move(zones);
}

nlohmann::json FakeBunny::pull_zones() const {
  std::lock_guard lock(mutex_);
  return pull_zones_;
}

std::string FakeBunny::account_body(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = account_bodies_.find(method + " " + path);
  // The last body sent with this method and path, or an empty string if there was none.
  return it == account_bodies_.end() ? std::string() : it->second;
}

bool FakeBunny::canned(const httplib::Request& req, httplib::Response& res) {
  Answer found;
  {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(req.method + " " + raw_path(req));
    if (it == answers_.end()) return false;
    // Copied out so that the delay below passes without the lock and other requests go on
    // meanwhile.
    found = it->second;
  }
  std::this_thread::sleep_for(found.delay);
  res.status = found.status;
  res.set_content(found.body, "application/json");
  return true;
}

void FakeBunny::handle_storage(const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = std::string("/") + kZone + "/";
  if (req.get_header_value("AccessKey") != kPassword || req.path.rfind(prefix, 0) != 0) {
    json_answer(res, 401, {{"HttpCode", 401}, {"Message", "Unauthorized"}});
    return;
  }
  // What follows the zone, such as "img/a.jpg"; a request for the zone's root leaves an empty
  // string.
  const std::string path = req.path.substr(prefix.size());  // decoded

  if (req.method == "PUT") {
    const int now = ++in_flight_;
    // Raises the recorded maximum to this upload's count. A failed exchange reloads seen, so the
    // loop ends as soon as another thread has stored a value at least as high.
    for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);)
      ;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Holds uploads until upload_gate_ of them have been under way at once. The test is on the
    // maximum, not the present count, so once it is reached later uploads pass straight through.
    // The deadline lets a client with fewer parallel uploads go on after ten seconds.
    while (max_in_flight_ < upload_gate_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(upload_hold_ms_.load()));
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      if (upload_status_) status = upload_status_(path);
      // A refused upload leaves the file's earlier content, if any, as it was.
      if (status == 0) files_[path] = req.body;
    }
    // Counted down before the answer is sent, so an upload the client starts after this answer is
    // not counted together with this one.
    --in_flight_;
    json_answer(res, status ? status : 201, {{"HttpCode", status ? status : 201}});
    return;
  }

  std::lock_guard lock(mutex_);
  if (req.method == "GET" && path.empty()) {
    nlohmann::json listing = nlohmann::json::array();
    // Only the top level is listed, and the set folds files into their folder: "img/a.jpg" and
    // "img/b.jpg" give one entry, "img".
    std::set<std::string> folders;
    for (const auto& [name, content] : files_) {
      const auto slash = name.find('/');
      if (slash != std::string::npos) {
        folders.insert(name.substr(0, slash));
      } else {
        listing.push_back({{"ObjectName", name},
                           {"Path", prefix},
                           {"Length", content.size()},
                           {"IsDirectory", false}});
      }
    }
    for (const auto& folder : folders)
      listing.push_back({{"ObjectName", folder}, {"Path", prefix}, {"IsDirectory", true}});
    json_answer(res, 200, listing);
    return;
  }
  if (req.method == "DELETE") {
    std::size_t removed = 0;
    // A trailing slash removes everything below the folder: "img/" takes "img/a.jpg" and
    // "img/x/b.jpg" but not "img.txt". Other paths must match a file exactly. If nothing was
    // removed, the answer is 404.
    if (!path.empty() && path.back() == '/') {
      for (auto it = files_.begin(); it != files_.end();) {
        it = it->first.rfind(path, 0) == 0 ? (++removed, files_.erase(it)) : std::next(it);
      }
    } else {
      removed = files_.erase(path);
    }
    json_answer(res, removed ? 200 : 404, {{"HttpCode", removed ? 200 : 404}});
    return;
  }
  json_answer(res, 404, {{"HttpCode", 404}});
}

void FakeBunny::handle_account(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("AccessKey") != kAccountKey) {
    json_answer(res, 401, {{"Message", "Unauthorized"}});
    return;
  }
  std::lock_guard lock(mutex_);
  if (req.method == "GET" && req.path == "/storagezone") {
    json_answer(res, 200, storage_zones_);
  } else if (req.method == "GET" && req.path == "/pullzone") {
    json_answer(res, 200, pull_zones_);
  } else if (req.method == "POST" && req.path == "/pullzone") {
    const auto asked = nlohmann::json::parse(req.body);
    const std::string name = asked.at("Name");
    // The new zone takes the next Id and a host name made of its name and the CDN suffix, and
    // joins the list that later GET requests return.
    nlohmann::json created = {
        {"Id", next_pull_zone_id_++},
        {"Name", name},
        {"StorageZoneId", asked.at("StorageZoneId")},
        {"Hostnames", nlohmann::json::array({{{"Value", name + kCdnSuffix}}})}};
    pull_zones_.push_back(created);
    json_answer(res, 201, created);
  } else if (req.method == "POST" && req.path.ends_with("/purgeCache")) {
    // Any path with this ending is accepted, with no body and no change to the stored state.
    res.status = 204;
  } else {
    json_answer(res, 404, {{"Message", "Not found"}});
  }
}

}  // namespace korimbel::testing
