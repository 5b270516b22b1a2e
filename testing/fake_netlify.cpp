/*
 * Plays the deploy API over HTTP on a loopback port, with its state in memory. The constructor
 * registers the routes, binds and starts the listening thread; handlers then run on pool threads,
 * log the request and work on the shared state under mutex_. Creating a digest deploy works out
 * which digests are not yet in held_, the file uploads add them, and reading the deploy goes
 * through deploy_json, which moves it from state to state and publishes it once ready. Queued
 * scripted answers come before the real ones.
 */
#include "fake_netlify.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

#include "archive/digest.h"
#include "transport/http_client.h"

namespace korimbel::testing {
namespace {

// Puts a scripted answer in place of the status and body res holds, so it also works after a real
// answer was set. set_content comes last and makes the content type JSON, whatever the headers
// said.
void answer_with(const FakeNetlify::Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(answer.body, "application/json");
}

}  // namespace

FakeNetlify::FakeNetlify() {
  // Eight upload workers keep their connections open beside the client's API connection, with
  // room for the other calls; eight handler threads would leave one upload waiting for a free
  // thread until the idle API connection times out. The server owns the pool it is handed.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_payload_max_length(std::size_t{8} << 30);
  // Runs before routing, on the request's own pool thread and without mutex_, so delayed requests
  // wait side by side. Unhandled lets the normal routes answer.
  server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    if (delay.count()) std::this_thread::sleep_for(delay);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_.Post("/api/v1/sites", [this](const httplib::Request& req, httplib::Response& res) {
    record(req, req.body.size());
    res.status = 201;
    res.set_content(R"({"id":"site-1","name":"happy-cat"})", "application/json");
  });

  // Digest deploys as JSON; archives are read and thrown away, so that a large one costs
  // no memory.
  server_.Post(R"(/api/v1/sites/([^/]+)/deploys)",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
                 // Stays empty for an archive unless keep_archives is set; bytes counts what
                 // arrived either way.
                 std::string body;
                 std::uint64_t bytes = 0;
                 const bool archive = req.get_header_value("Content-Type") == "application/zip";
                 reader([&](const char* data, std::size_t size) {
                   bytes += size;
                   if (!archive || keep_archives) body.append(data, size);
                   return true;
                 });
                 // record locks mutex_ itself, and the mutex is not recursive, so this has to come
                 // before the locks below.
                 record(req, bytes);
                 // The inner scope releases the lock before on_create runs, so the callback can
                 // read the title and call the public methods that lock.
                 if (!archive) {
                   std::lock_guard lock(mutex_);
                   last_create_title_ = req.get_param_value("title");
                 }
                 if (!archive && on_create) on_create();
                 std::lock_guard lock(mutex_);
                 if (archive) {
                   if (keep_archives) last_archive_ = body;
                   if (lock_on_deploy_creation) live_locked_ = true;
                   const int zip_number = next_zip_++;
                   const std::string id =
                       zip_number == 1 ? "zip-deploy" : "zip-deploy-" + std::to_string(zip_number);
                   remember_deploy(id, req.get_param_value("title"), false);
                   // Published at once unless locked, which the answer then shows.
                   nlohmann::json answer = {{"id", id}, {"url", "https://happy-cat.netlify.app"}};
                   if (live_locked_) {
                     answer["locked"] = true;
                   } else {
                     live_deploy_ = id;
                   }
                   res.set_content(answer.dump(), "application/json");
                   return;
                 }
                 last_create_body_ = body;
                 std::optional<Answer> scripted;
                 // One scripted answer is used per creation. Without after_creating it ends the
                 // request here, with no id taken and no deploy stored: if the very first creation
                 // fails this way, the retry still becomes "deploy-1".
                 if (!create_script_.empty()) {
                   scripted = create_script_.front();
                   create_script_.pop_front();
                   if (!scripted->after_creating) {
                     answer_with(*scripted, res);
                     return;
                   }
                 }
                 const auto request = nlohmann::json::parse(body);
                 const std::string id = "deploy-" + std::to_string(next_id_++);
                 Deploy& deploy = deploys_[id];
                 for (const auto& [path, digest] : request.at("files").items()) {
                   deploy.files[path] = digest.get<std::string>();
                   // required is a set of digests, not paths: /a and /b with the same contents
                   // need one upload. Contents held from earlier deploys are left out.
                   if (!held_.count(digest.get<std::string>()))
                     deploy.required.insert(digest.get<std::string>());
                 }
                 deploy.draft = request.value("draft", false);
                 deploy.branch = request.value("branch", "");
                 if (!deploy.branch.empty()) aliases_[deploy.branch] = id;
                 // Has to come before deploy_json, which may publish: a deploy that lacks nothing
                 // could otherwise go live in its own creation answer.
                 if (lock_on_deploy_creation) live_locked_ = true;
                 remember_deploy(id, req.get_param_value("title"), deploy.draft);
                 deploy.preparing = preparing_polls;
                 deploy.processing = processing_polls;
                 res.set_content(deploy_json(id, deploy, false), "application/json");
                 // With after_creating the deploy exists by now, but the client sees the scripted
                 // answer, such as a 500 for work that was done.
                 if (scripted) answer_with(*scripted, res);
               });

  server_.Get(R"(/api/v1/deploys/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                record(req, 0);
                std::lock_guard lock(mutex_);
                auto it = deploys_.find(req.matches[1]);
                if (it == deploys_.end()) {
                  res.status = 404;
                  return;
                }
                res.set_content(deploy_json(it->first, it->second, true), "application/json");
              });

  server_.Get(R"(/api/v1/sites/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                record(req, 0);
                // Called without mutex_, so the callback may change the live deploy through
                // set_live_deploy, and this same answer shows it.
                if (on_site_read) on_site_read();
                std::lock_guard lock(mutex_);
                if (!site_read_script_.empty()) {
                  answer_with(site_read_script_.front(), res);
                  site_read_script_.pop_front();
                  return;
                }
                if (!only_site.empty() && req.matches[1] != only_site) {
                  res.status = 404;
                  res.set_content(R"({"message":"Not Found"})", "application/json");
                  return;
                }
                nlohmann::json site = {{"id", std::string(req.matches[1])},
                                       {"name", "happy-cat"},
                                       {"url", "https://happy-cat.netlify.app"},
                                       {"ssl_url", "https://happy-cat.netlify.app"},
                                       {"published_deploy", nullptr}};
                if (!live_deploy_.empty())
                  site["published_deploy"] = {{"id", live_deploy_}, {"locked", live_locked_}};
                add_domain_fields(site);
                res.set_content(site.dump(), "application/json");
              });

  server_.Post(R"(/api/v1/deploys/([^/]+)/unlock)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 record(req, req.body.size());
                 std::lock_guard lock(mutex_);
                 if (req.matches[1] != live_deploy_) {
                   res.status = 404;
                   return;
                 }
                 // Publishes nothing by itself: a production deploy that became ready under the
                 // lock goes live the next time its state is polled.
                 live_locked_ = false;
                 res.set_content(nlohmann::json{{"id", live_deploy_}, {"locked", false}}.dump(),
                                 "application/json");
               });

  server_.Get(R"(/api/v1/sites/([^/]+)/files)",
              [this](const httplib::Request& req, httplib::Response& res) {
                record(req, 0);
                std::lock_guard lock(mutex_);
                nlohmann::json files = nlohmann::json::array();
                for (const auto& [path, sha] : live_files_)
                  files.push_back({{"id", path}, {"path", path}, {"sha", sha}});
                res.set_content(files.dump(), "application/json");
              });

  server_.Put(R"(/api/v1/deploys/([^/]+)/files/(.*))",
              [this](const httplib::Request& req, httplib::Response& res) {
                record(req, req.body.size());
                std::lock_guard lock(mutex_);
                // A scripted answer, even a 200, stores nothing, so the content still counts as
                // missing until it is uploaded again.
                if (!upload_script_.empty()) {
                  answer_with(upload_script_.front(), res);
                  upload_script_.pop_front();
                  return;
                }
                auto it = deploys_.find(req.matches[1]);
                const std::string path = "/" + std::string(req.matches[2]);
                const std::string digest = digest::hex(
                    digest::Algorithm::sha1,
                    {reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()});
                // The order matters: it may be end(), and at(path) throws for an unknown path. The
                // hash is of the bytes received, so a cut-off body is refused. required does not
                // shrink, so sending the same file twice is accepted.
                if (it == deploys_.end() || !it->second.files.count(path) ||
                    it->second.files.at(path) != digest || !it->second.required.count(digest)) {
                  res.status = 422;
                  res.set_content(R"({"message":"unexpected upload"})", "application/json");
                  return;
                }
                // held_ outlives the deploy: the digest now counts for other deploys waiting for
                // it, and later ones do not ask for it.
                held_.insert(digest);
                uploaded_[path] = req.body;
                res.set_content("{}", "application/json");
              });

  add_history_routes();
  add_domain_routes();

  // Binding here rather than in the thread makes port_ known before the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind the fake Netlify");
  // The wait below matters for the destructor too: stop() has no effect on a server not yet
  // running, and the join would then never end.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

// Stopping the server lets the thread's function return, so the join ends. Handlers use members
// declared after server_ and thread_, which are destroyed before them, so both steps have to
// happen here.
FakeNetlify::~FakeNetlify() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Builds the deploy's JSON and, as a side effect, moves it on; the caller holds mutex_. poll marks
// a status read, which uses up the counters; a creation or a listing does not. With preparing 1,
// processing 1 and one missing file, the creation says new, the first poll preparing, the next
// ones prepared until the upload, then one says processing and the last ready.
std::string FakeNetlify::deploy_json(const std::string& id, Deploy& deploy, bool poll) {
  nlohmann::json out = {{"id", id},
                        {"site_id", "site-1"},
                        {"name", deploy_site_name},
                        {"url", "https://happy-cat.netlify.app"},
                        {"ssl_url", "https://happy-cat.netlify.app"},
                        {"deploy_url", "http://" + id + "--happy-cat.netlify.app"},
                        {"deploy_ssl_url", "https://" + id + "--happy-cat.netlify.app"}};
  // Comes first, so a failing deploy neither uses up polls nor goes live.
  if (!fail_with.empty()) {
    out["state"] = "error";
    out["error_message"] = fail_with;
    return out.dump();
  }
  if (deploy.preparing > 0) {
    // Announced as new, then preparing for as many polls as asked.
    if (!poll) {
      out["state"] = "new";
      return out.dump();
    }
    --deploy.preparing;
    out["state"] = "preparing";
    return out.dump();
  }
  bool missing = false;
  // Compared with held_ on each call, so contents uploaded for another deploy count as well. The
  // answer lists the whole required set, including digests already uploaded.
  for (const auto& d : deploy.required) missing = missing || !held_.count(d);
  out["required"] = deploy.required;
  if (missing) {
    out["state"] = "prepared";
  } else if (poll && deploy.processing > 0) {
    --deploy.processing;
    out["state"] = processing_state;
  } else {
    out["state"] = "ready";
    // Drafts and branch deploys reach ready without touching the live site. The check is made on
    // each ready answer, not just the first.
    if (!deploy.draft && deploy.branch.empty() && !live_locked_) {
      live_deploy_ = id;
      live_files_ = deploy.files;
    }
  }
  return out.dump();
}

// Locks mutex_ itself, so callers must not hold it. The size is passed in because the deploy route
// reads its body in pieces, outside req.body.
void FakeNetlify::record(const httplib::Request& req, std::uint64_t body_bytes) {
  std::lock_guard lock(mutex_);
  calls_.push_back(
      {req.method, req.target, req.path, body_bytes, req.get_header_value("Content-Type")});
  body_bytes_ += body_bytes;
}

// Replaces answers still queued rather than adding to them; an empty vector clears the queue.
void FakeNetlify::script_uploads(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  upload_script_.assign(answers.begin(), answers.end());
}

void FakeNetlify::script_site_reads(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  site_read_script_.assign(answers.begin(), answers.end());
}

void FakeNetlify::script_create(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  create_script_.assign(answers.begin(), answers.end());
}

std::vector<FakeNetlify::Call> FakeNetlify::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeNetlify::Call> FakeNetlify::calls_of(const std::string& method) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.method == method) out.push_back(c);
  return out;
}

std::string FakeNetlify::last_create_body() const {
  std::lock_guard lock(mutex_);
  return last_create_body_;
}

std::string FakeNetlify::last_create_title() const {
  std::lock_guard lock(mutex_);
  return last_create_title_;
}

std::uint64_t FakeNetlify::body_bytes() const {
  std::lock_guard lock(mutex_);
  return body_bytes_;
}

std::set<std::string> FakeNetlify::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::map<std::string, std::string> FakeNetlify::uploaded() const {
  std::lock_guard lock(mutex_);
  return uploaded_;
}

std::string FakeNetlify::last_archive() const {
  std::lock_guard lock(mutex_);
  return last_archive_;
}

void FakeNetlify::set_live_deploy(const std::string& id, bool locked) {
  std::lock_guard lock(mutex_);
  live_deploy_ = id;
  live_locked_ = locked;
}

std::string FakeNetlify::live_deploy() const {
  std::lock_guard lock(mutex_);
  return live_deploy_;
}

bool FakeNetlify::live_locked() const {
  std::lock_guard lock(mutex_);
  return live_locked_;
}

std::string FakeNetlify::alias_deploy(const std::string& branch) const {
  std::lock_guard lock(mutex_);
  auto it = aliases_.find(branch);
  return it == aliases_.end() ? "" : it->second;
}

std::map<std::string, std::string> FakeNetlify::live_files() const {
  std::lock_guard lock(mutex_);
  return live_files_;
}

// Clears the call log and the byte count only; deploys, held contents and scripted answers stay,
// so a second deploy can be measured alone.
void FakeNetlify::reset_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  body_bytes_ = 0;
}

}  // namespace korimbel::testing
