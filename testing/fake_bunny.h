// FakeBunny: the Bunny.net storage API and account API on two loopback ports, for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel::testing {

class FakeBunny {
 public:
  static constexpr const char* kZone = "my-zone";
  static constexpr const char* kPassword = "zone-password-0123";
  static constexpr const char* kAccountKey = "account-key-4567";
  static constexpr int kZoneId = 4242;
  static constexpr const char* kCdnSuffix = ".cdn.test";

  // Both services running; the account knows kZone (id kZoneId) and no pull zone yet.
  FakeBunny();

  // Settings pointing at this fake, with time-outs short enough for tests.
  PublisherSettings settings() const;
  // Credentials JSON for kZone; without the account key when `with_account_key` is false.
  static std::string credentials(bool with_account_key = true);

  FakeServer& storage() { return storage_; }
  FakeServer& account() { return account_; }
  const FakeServer& storage() const { return storage_; }
  const FakeServer& account() const { return account_; }

  // A canned answer for one method and request path (as sent, escapes kept) on either
  // server, in place of the fake's own behaviour.
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::map<std::string, std::string> headers = {};
    // Above zero: the body is sent a byte at a time, this long apart.
    std::chrono::milliseconds trickle{0};
  };
  void answer(const std::string& method, const std::string& path, Answer answer);
  // Answers given, one each, to the next requests of this method and path, before the fake
  // (or a canned answer) answers as usual.
  void answer_first(const std::string& method, const std::string& path,
                    std::vector<Answer> answers);

  // Storage: stored files by their decoded path inside the zone. A listing of a directory
  // (GET of its path with a closing "/") gives its files with "Length" and "Checksum" (upper-
  // case SHA-256) and its subdirectories; an upload with a "Checksum" header that does not
  // match the body gets 400, as the service answers.
  std::map<std::string, std::string> files() const;
  void add_file(const std::string& path, const std::string& content);
  // Directories of the zone (without the closing "/"): made by an upload or add_file below
  // them, gone only when deleted themselves, so an emptied directory stays listed.
  std::set<std::string> directories() const;
  // Uploads for which `damaged` is true arrive with their first byte changed.
  void set_upload_damage(std::function<bool(const std::string& path)> damaged);
  // Status for an upload of `path` (decoded), 0 to store it normally.
  void set_upload_status(std::function<int(const std::string& path)> status);
  // How long every upload is held before its answer.
  void set_upload_hold(std::chrono::milliseconds hold) { upload_hold_ms_ = hold.count(); }
  // Holds every upload until `count` uploads have been in flight at once (at most 10 s), so
  // that a busy machine cannot hide concurrency.
  void set_upload_gate(int count) { upload_gate_ = count; }
  int max_uploads_in_flight() const { return max_in_flight_; }

  // Account: the storage zone and pull zone lists as the API returns them.
  void set_storage_zones(nlohmann::json zones);
  void set_pull_zones(nlohmann::json zones);
  nlohmann::json pull_zones() const;
  // The body of the last account request with this method and path, kept before it is
  // answered.
  std::string account_body(const std::string& method, const std::string& path) const;
  // URL purges (POST /purge?url=...), in the order they arrived, with the time of arrival.
  // Without exactPath=true the service purges a URL ending in "/" as a prefix: everything
  // below it.
  struct UrlPurge {
    std::string url;
    std::chrono::steady_clock::time_point at;
    bool exact = false;  // exactPath=true was sent
    bool prefix() const { return !exact && url.ends_with('/'); }
  };
  std::vector<UrlPurge> url_purges() const;

  // Pull zone host names (fake_bunny_hostnames.cpp): GET /pullzone/{id}, and
  // addHostname, removeHostname, setForceSSL and loadFreeCertificate acting on the zone's
  // "Hostnames". A name another account holds is refused with 400; the free certificate is
  // refused with 400 and `message` while one is set (as when DNS does not point at the CDN).
  void add_taken_hostname(const std::string& hostname);
  void refuse_free_certificate(std::string message);

 private:
  // Answers the host-name routes; false for any other request. Called with mutex_ held.
  bool handle_hostnames(const httplib::Request& req, httplib::Response& res);
  std::set<std::string> taken_hostnames_;
  std::string certificate_refusal_;
  bool canned(const httplib::Request& req, httplib::Response& res);
  void add_directories_of(const std::string& path);  // under mutex_
  void handle_storage(const httplib::Request& req, httplib::Response& res);
  void handle_account(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::deque<Answer>> first_answers_;
  std::set<std::string> directories_;
  std::function<bool(const std::string&)> upload_damage_;
  std::map<std::string, std::string> account_bodies_;
  std::map<std::string, std::string> files_;
  // Each stored file's Checksum, taken when it is stored, as the service keeps it: a listing
  // then costs no hashing of every byte held.
  std::map<std::string, std::string> checksums_;
  std::function<int(const std::string&)> upload_status_;
  nlohmann::json storage_zones_;
  nlohmann::json pull_zones_ = nlohmann::json::array();
  int next_pull_zone_id_ = 700;
  std::vector<UrlPurge> url_purges_;
  std::atomic<long long> upload_hold_ms_{0};
  std::atomic<int> upload_gate_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  // Servers last: they stop, and finish their handlers, before the state above goes.
  FakeServer storage_;
  FakeServer account_;
};

// The storage's checksum of `content`: its SHA-256 in upper-case hex, as listings show it and
// uploads carry it.
std::string storage_checksum(const std::string& content);

}  // namespace korimbel::testing
