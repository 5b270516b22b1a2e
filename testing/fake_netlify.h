// FakeNetlify: the digest deploy of Netlify's API on 127.0.0.1, with a memory of the contents
// it holds across deploys, the site's live deploy and its lock, branch aliases, scripted
// failures and a delay for every request.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korimbel::testing {

class FakeNetlify {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers = {};
    bool after_creating = false;  // for deploy creation (or restore): done first, then so answered
  };
  struct Call {
    std::string method;
    std::string target;  // as sent, percent-escapes kept
    std::string path;    // decoded
    std::uint64_t body_bytes = 0;
    std::string content_type;
  };

  FakeNetlify();
  ~FakeNetlify();
  FakeNetlify(const FakeNetlify&) = delete;
  FakeNetlify& operator=(const FakeNetlify&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Settings, before the first request.
  std::chrono::milliseconds delay{0};  // before every answer
  std::string only_site;               // when set, GET of any other site is answered 404
  int preparing_polls = 0;   // polls answered "preparing" (the creation then answers "new")
  int processing_polls = 0;  // polls answered "processing" once nothing is missing
  std::string processing_state = "processing";  // the state those polls answer
  std::string deploy_site_name = "happy-cat";   // the site's name as deploy answers give it
  std::string fail_with;  // when set, the deploy ends in "error" with this message
  // The live deploy gets locked as a deploy is created, as if someone stopped auto publishing
  // in the middle of a run.
  bool lock_on_deploy_creation = false;
  // Called as a digest deploy is created, before it is answered.
  std::function<void()> on_create;
  // Called as a site is read (GET /api/v1/sites/{id}), before it is answered.
  std::function<void()> on_site_read;

  // Answers used, one each, before the real ones: for uploads and for deploy creation.
  void script_uploads(std::vector<Answer> answers);
  void script_create(std::vector<Answer> answers);
  void script_site_reads(std::vector<Answer> answers);

  // The site's deploy history, newest last: every deploy the fake made, and those added here.
  struct HistoryEntry {
    std::string id;
    std::string state = "ready";
    std::string title;
    bool draft = false;
    // As the list gives it; empty: a time long before any test runs, or the time the fake made
    // the deploy.
    std::string created_at = {};
  };
  // Adds a deploy to the history (made live when `live`), as if an earlier run had made it.
  void add_history(const HistoryEntry& entry, bool live = false);
  std::vector<HistoryEntry> history() const;
  bool restore_ignored = false;  // restores are answered 200 but leave the live deploy as it is
  // Answers to the next restores, one each; `after_creating`: restored first, then so answered.
  void script_restore(std::vector<Answer> answers);

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(const std::string& method) const;
  // The last digest deploy's request body, and the title its query carried.
  std::string last_create_body() const;
  std::string last_create_title() const;
  // Bytes of request bodies received.
  std::uint64_t body_bytes() const;
  // Contents held, by SHA-1.
  std::set<std::string> held() const;
  // The bodies of the digest uploads it took, by deploy path ("/img/a.jpg").
  std::map<std::string, std::string> uploaded() const;
  // Keep the next archives' bytes (set before the deploy); the last one kept, else empty.
  bool keep_archives = false;
  std::string last_archive() const;

  // The site's published deploy (GET /api/v1/sites/{id} names it). A deploy that becomes ready,
  // neither a draft nor under a branch, is published unless the live one is locked; a package
  // deploy, at once. POST /api/v1/deploys/{id}/unlock takes the lock off.
  void set_live_deploy(const std::string& id, bool locked);
  std::string live_deploy() const;  // empty while none
  bool live_locked() const;
  // The deploy a branch alias serves, the last one created under that branch; empty if none.
  std::string alias_deploy(const std::string& branch) const;
  // The live site's files (path -> SHA-1): those of the last deploy published (see
  // set_live_deploy). GET /api/v1/sites/{id}/files lists them.
  std::map<std::string, std::string> live_files() const;
  void reset_calls();

  // Custom domains (fake_netlify_domains.cpp). PATCH /api/v1/sites/{id} sets the site's
  // custom_domain and domain_aliases, which GET of the site shows; a name in `taken_domains`
  // (held by another account) is refused with 422. POST /api/v1/sites/{id}/ssl issues the
  // certificate for them, or refuses with 422 and `certificate_refusal` when that is set;
  // GET /api/v1/sites/{id}/ssl reads its state, "pending" for the first
  // `certificate_pending_reads` reads after a request.
  std::set<std::string> taken_domains;
  std::string certificate_refusal;
  int certificate_pending_reads = 0;
  void set_custom_domain(const std::string& domain, std::vector<std::string> aliases = {});
  std::string custom_domain() const;
  std::vector<std::string> domain_aliases() const;
  std::string certificate_state() const;  // empty while none was requested

 private:
  struct Deploy {
    std::map<std::string, std::string> files;  // path -> digest
    std::set<std::string> required;
    bool draft = false;
    std::string branch;
    int preparing = 0;   // polls still to answer "preparing"
    int processing = 0;  // polls still to answer "processing" once nothing is missing
  };
  void record(const httplib::Request& req, std::uint64_t body_bytes);
  std::string deploy_json(const std::string& id, Deploy& deploy, bool poll);
  // The site's deploy list and the restore of a deploy; in fake_netlify_history.cpp.
  void add_history_routes();
  // Called with mutex_ held when a deploy is created.
  void remember_deploy(const std::string& id, const std::string& title, bool draft);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, Deploy> deploys_;  // listed by the site's deploys, newest last
  std::set<std::string> held_;
  std::map<std::string, std::string> uploaded_;
  std::string last_archive_;
  std::map<std::string, std::string> live_files_;
  std::deque<Answer> upload_script_;
  std::deque<Answer> create_script_;
  std::deque<Answer> restore_script_;
  std::deque<Answer> site_read_script_;
  std::string last_create_body_;
  std::string last_create_title_;
  std::string live_deploy_;
  bool live_locked_ = false;
  std::map<std::string, std::string> aliases_;
  std::uint64_t body_bytes_ = 0;
  int next_id_ = 1;
  int next_zip_ = 1;
  std::vector<HistoryEntry> history_;
  void add_domain_routes();
  // The site's fields for its custom domains, under mutex_.
  void add_domain_fields(nlohmann::json& site) const;
  std::string custom_domain_;
  std::vector<std::string> domain_aliases_;
  std::string certificate_state_;
  std::vector<std::string> certificate_domains_;
  int certificate_reads_ = 0;
};

}  // namespace korimbel::testing
