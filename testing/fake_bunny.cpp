/*
 * Answers a Bunny.net client's storage and account calls from memory, on two loopback HTTP
 * servers. A request first goes to canned(), where an answer prepared by the test wins, and
 * otherwise to handle_storage or handle_account, which act on the stored files, directories and
 * zones. Account bodies are recorded before either step, so they can be read back even when the
 * answer was canned. Handlers run on server threads while the test calls the public methods, so
 * both sides take mutex_ around the shared maps; the upload counters are atomics because uploads
 * wait on them without that lock.
 */
#include "fake_bunny.h"

#include "archive/digest.h"
#include "korimbel/base/text.h"
#include "transport/http_client.h"

#include <cctype>
#include <set>
#include <thread>

namespace korimbel::testing {
namespace {

// Cuts the query off the target as sent: "/a%20b?x=1" gives "/a%20b". Without a "?" find() returns
// npos and the whole target is kept. Keys of canned answers and account bodies are built from
// this, so tests must register paths with their escapes and without a query.
std::string raw_path(const httplib::Request& req) {
  return req.target.substr(0, req.target.find('?'));
}

std::string sha256(const std::string& content) {
  return digest::hex(digest::Algorithm::sha256, http::as_bytes(content));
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
  // Has to come before start() below, since httplib creates its pool when it begins to listen.
  for (FakeServer* server : {&storage_, &account_}) {
    // Eight upload workers keep their connections open, with room for the other calls.
    // The server takes ownership of the pool it is handed.
    server->server().new_task_queue = [] { return new httplib::ThreadPool(32); };
  }
  auto storage = [this](const httplib::Request& req, httplib::Response& res) {
    if (!canned(req, res)) handle_storage(req, res);
  };
  // The body is stored under a lock of its own, released before canned(), which locks the same
  // non-recursive mutex.
  auto account = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      account_bodies_[req.method + " " + raw_path(req)] = req.body;
    }
    if (!canned(req, res)) handle_account(req, res);
  };
  // One catch-all pattern per method: the choice by path is made in the handlers, so canned() sees
  // these requests whatever their path.
  storage_.server().Get(".*", storage).Put(".*", storage).Delete(".*", storage);
  account_.server().Get(".*", account).Post(".*", account);
  // Started last, because handlers may run from here on and need the routes and the state to be in
  // place.
  storage_.start();
  account_.start();
}

// The base URLs carry the ports the servers are listening on, and the CDN suffix is the one
// handle_account appends to a new pull zone's name, so host names the publisher derives can match.
PublisherSettings FakeBunny::settings() const {
  PublisherSettings settings;
  settings.storage_api_base_url = storage_.base_url();
  settings.account_api_base_url = account_.base_url();
  settings.cdn_hostname_suffix = kCdnSuffix;
  settings.bunny_upload_timeout = std::chrono::seconds(10);
  settings.bunny_list_timeout = std::chrono::seconds(5);
  settings.bunny_delete_timeout = std::chrono::seconds(5);
  settings.bunny_account_timeout = std::chrono::seconds(5);
  settings.network.proxy = NetworkSettings::Proxy::none;  // whatever the developer's shell says
  return settings;
}

std::string FakeBunny::credentials(bool with_account_key) {
  nlohmann::json json = {{"storageZone", kZone}, {"apiKey", kPassword}};
  if (with_account_key) json["accountKey"] = kAccountKey;
  return json.dump();
}

// Stays in force for each later request with this key until replaced. The key does not name a
// server, so the answer applies to both.
void FakeBunny::answer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[method + " " + path] = std::move(answer);
}

void FakeBunny::answer_first(const std::string& method, const std::string& path,
                             std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // Appends, so answers queued by an earlier call are used up first: a 500 queued before a 503 is
  // sent before it.
  auto& queue = first_answers_[method + " " + path];
  queue.insert(queue.end(), answers.begin(), answers.end());
}

std::map<std::string, std::string> FakeBunny::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void FakeBunny::add_file(const std::string& path, const std::string& content) {
  std::lock_guard lock(mutex_);
  files_[path] = content;
  // Kept in step with files_, because a listing looks the checksum up with at(), which throws for
  // a file that has none.
  checksums_[path] = storage_checksum(content);
  add_directories_of(path);
}

std::set<std::string> FakeBunny::directories() const {
  std::lock_guard lock(mutex_);
  return directories_;
}

void FakeBunny::set_upload_damage(std::function<bool(const std::string&)> damaged) {
  std::lock_guard lock(mutex_);
  upload_damage_ = std::move(damaged);
}

// Records each parent of a file, cutting at every slash: "a/b/c.txt" adds "a" and "a/b", while a
// file in the zone's root adds nothing. Known directories are left as they are by the set.
void FakeBunny::add_directories_of(const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    directories_.insert(path.substr(0, slash));
}

void FakeBunny::set_upload_status(std::function<int(const std::string&)> status) {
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

// An empty result means either that no such request came or that its body was empty.
std::string FakeBunny::account_body(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = account_bodies_.find(method + " " + path);
  return it == account_bodies_.end() ? std::string() : it->second;
}

// Returns false, with `res` untouched, when the test prepared nothing for this request. Queued
// first answers come before the standing one.
bool FakeBunny::canned(const httplib::Request& req, httplib::Response& res) {
  Answer found;
  {
    std::lock_guard lock(mutex_);
    const std::string key = req.method + " " + raw_path(req);
    // A used-up queue stays in the map, so being present is not enough; an empty one falls through
    // to answers_.
    if (auto first = first_answers_.find(key);
        first != first_answers_.end() && !first->second.empty()) {
      found = first->second.front();
      first->second.pop_front();
    } else if (auto it = answers_.find(key); it != answers_.end()) {
      found = it->second;
    } else {
      return false;
    }
  }
  // The answer was copied out and the lock released, so a long delay holds up this request alone.
  std::this_thread::sleep_for(found.delay);
  res.status = found.status;
  for (const auto& [name, value] : found.headers) res.set_header(name, value);
  if (found.trickle > std::chrono::milliseconds(0)) {
    // The provider runs after this function has returned, hence its own copy of the body. It waits
    // before every step, the closing one too: a body of 2 bytes takes three gaps, at offsets 0, 1
    // and 2, and the last ends the response.
    res.set_chunked_content_provider(
        "application/json",
        [body = found.body, gap = found.trickle](std::size_t offset, httplib::DataSink& sink) {
          std::this_thread::sleep_for(gap);
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset, 1);  // false once the client hung up
        });
    return true;
  }
  res.set_content(found.body, "application/json");
  return true;
}

void FakeBunny::handle_storage(const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = std::string("/") + kZone + "/";
  // A path outside the zone gets the same 401 as a wrong password, and the check runs before any
  // method is looked at.
  if (req.get_header_value("AccessKey") != kPassword || req.path.rfind(prefix, 0) != 0) {
    json_answer(res, 401, {{"HttpCode", 401}, {"Message", "Unauthorized"}});
    return;
  }
  const std::string path = req.path.substr(prefix.size());  // decoded

  if (req.method == "PUT") {
    const int now = ++in_flight_;
    // Raises the maximum to `now` without a lock. A failed exchange reloads `seen`, so the loop
    // ends once this thread has stored its value or another has stored one at least as high.
    for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);)
      ;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Compares the highest count so far, not the current one: once the gate has been reached,
    // later uploads pass at once. A gate of 0 never waits, as this upload already made the maximum
    // at least 1. mutex_ must stay free here, or the other uploads could not get through.
    while (max_in_flight_ < upload_gate_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(upload_hold_ms_.load()));
    int status = 0;
    bool mismatch = false;
    {
      // Both callbacks run under mutex_, so they must not call back into methods of this class
      // that lock it.
      std::lock_guard lock(mutex_);
      std::string body = req.body;
      // Damage comes before the checksum test, so an upload with a Checksum header is refused as a
      // mismatch, while one without it is stored damaged.
      if (upload_damage_ && upload_damage_(path) && !body.empty()) body[0] ^= 1;
      const std::string checksum = req.get_header_value("Checksum");
      mismatch = !checksum.empty() && base::ascii_lower(checksum) != sha256(body);
      // A status other than 0 wins over a mismatch and keeps the file from being stored, even if
      // it is a success code.
      if (upload_status_) status = upload_status_(path);
      if (status == 0 && !mismatch) {
        files_[path] = body;
        checksums_[path] = storage_checksum(body);
        add_directories_of(path);
      }
    }
    --in_flight_;
    if (mismatch && status == 0) {
      json_answer(res, 400, {{"HttpCode", 400}, {"Message", "Checksum and file hash mismatch"}});
      return;
    }
    json_answer(res, status ? status : 201, {{"HttpCode", status ? status : 201}});
    return;
  }

  std::lock_guard lock(mutex_);
  if (req.method == "GET" && (path.empty() || path.back() == '/')) {
    // The zone's root can be listed even when empty; other directories must be known, and are
    // stored without the closing slash.
    if (!path.empty() && !directories_.count(path.substr(0, path.size() - 1))) {
      json_answer(res, 404, {{"HttpCode", 404}, {"Message", "Object Not Found"}});
      return;
    }
    // Direct children only: files first, then directories, as the service lists them.
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& [name, content] : files_) {
      // For "css/", "css/a.css" is kept, while "css/img/b.png" is skipped because a slash follows
      // the prefix. With an empty path the same test keeps names without a slash.
      if (name.rfind(path, 0) != 0 || name.find('/', path.size()) != std::string::npos) continue;
      listing.push_back({{"ObjectName", name.substr(path.size())},
                         {"Path", prefix + path},
                         {"Length", content.size()},
                         {"Checksum", checksums_.at(name)},
                         {"IsDirectory", false}});
    }
    for (const auto& dir : directories_) {
      // The directory itself drops out too: "css" does not begin with "css/".
      if (dir.rfind(path, 0) != 0 || dir.find('/', path.size()) != std::string::npos) continue;
      listing.push_back({{"ObjectName", dir.substr(path.size())},
                         {"Path", prefix + path},
                         {"Length", 0},
                         {"Checksum", nullptr},
                         {"IsDirectory", true}});
    }
    json_answer(res, 200, listing);
    return;
  }
  if (req.method == "DELETE") {
    std::size_t removed = 0;
    // A closing slash deletes a whole tree: "css/" takes "css/a.css", "css" and "css/img", but not
    // "cssx/a.css". Without it one file goes and its directories stay.
    if (!path.empty() && path.back() == '/') {
      for (auto it = files_.begin(); it != files_.end();) {
        it = it->first.rfind(path, 0) == 0 ? (++removed, files_.erase(it)) : std::next(it);
      }
      const std::string dir = path.substr(0, path.size() - 1);
      for (auto it = directories_.begin(); it != directories_.end();) {
        const bool gone = *it == dir || it->rfind(path, 0) == 0;
        it = gone ? (++removed, directories_.erase(it)) : std::next(it);
      }
    } else {
      removed = files_.erase(path);
    }
    // An emptied directory still counts as one removal, so deleting it gives 200.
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
    // The new zone starts with one host name made from its name: "shop" gets "shop.cdn.test". The
    // id counter begins at 700, so the first zone created is 700 and the next 701.
    const std::string name = asked.at("Name");
    nlohmann::json created = {
        {"Id", next_pull_zone_id_++},
        {"Name", name},
        {"StorageZoneId", asked.at("StorageZoneId")},
        {"Hostnames", nlohmann::json::array({{{"Value", name + kCdnSuffix}}})}};
    pull_zones_.push_back(created);
    // The reply carries the id that later host-name calls put in their path.
    json_answer(res, 201, created);
  } else if (req.method == "POST" && req.path.ends_with("/purgeCache")) {
    res.status = 204;
  } else if (req.method == "POST" && req.path == "/purge" && req.has_param("url")) {
    // The time is taken on arrival under the lock, so the entries' order and their times agree.
    url_purges_.push_back({req.get_param_value("url"), std::chrono::steady_clock::now(),
                           req.get_param_value("exactPath") == "true"});
    // handle_hostnames relies on the lock taken above and must not take it again.
    res.status = 200;
  } else if (handle_hostnames(req, res)) {
    // A pull zone's host names.
  } else {
    json_answer(res, 404, {{"Message", "Not found"}});
  }
}

std::vector<FakeBunny::UrlPurge> FakeBunny::url_purges() const {
  std::lock_guard lock(mutex_);
  return url_purges_;
}

std::string storage_checksum(const std::string& content) {
  std::string hex = sha256(content);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace korimbel::testing
