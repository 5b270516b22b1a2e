// The fake Netlify's deploy history: the list of deploys newest first, and the restore that
// makes an earlier deploy live again.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "fake_netlify.h"

namespace korimbel::testing {
namespace {

// Turns a history entry into a list item. Without a created_at, the index becomes the minute, so
// entry 5 gets 10:05 and order in time follows order in the history; index 60 starts at 10:00
// again.
nlohmann::json entry_json(const FakeNetlify::HistoryEntry& entry, std::size_t index) {
  char created[32];
  std::snprintf(created, sizeof created, "2020-12-01T10:%02zu:00.000Z", index % 60);
  return {{"id", entry.id},
          {"site_id", "site-1"},
          {"state", entry.state},
          {"title", entry.title.empty() ? nlohmann::json() : nlohmann::json(entry.title)},
          {"context", entry.draft ? "deploy-preview" : "production"},
          {"draft", entry.draft},
          {"created_at", entry.created_at.empty() ? std::string(created) : entry.created_at}};
}

}  // namespace

// The caller holds mutex_. Appending at the end keeps history_ newest last. The stored state is
// "ready" from the start; the list shows a digest deploy's current state by asking deploy_json.
void FakeNetlify::remember_deploy(const std::string& id, const std::string& title, bool draft) {
  // Published when it becomes ready (see deploy_json), or at once for a package deploy.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The time_t above holds whole seconds, so the milliseconds come from the same clock reading:
  // 5123 ms since the epoch give 5 s and 123.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char created[40];
  std::snprintf(created, sizeof created, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<int>(millis));
  history_.push_back({id, "ready", title, draft, created});
}

void FakeNetlify::script_restore(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  restore_script_.assign(answers.begin(), answers.end());
}

// live changes only which deploy is live; the lock and live_files_ stay as they were.
void FakeNetlify::add_history(const HistoryEntry& entry, bool live) {
  std::lock_guard lock(mutex_);
  history_.push_back(entry);
  if (live) live_deploy_ = entry.id;
}

std::vector<FakeNetlify::HistoryEntry> FakeNetlify::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

void FakeNetlify::add_history_routes() {
  server_.Get(R"(/api/v1/sites/([^/]+)/deploys)", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
    record(req, 0);
    std::lock_guard lock(mutex_);
    const std::size_t per_page =
        req.has_param("per_page") ? std::stoul(req.get_param_value("per_page")) : 100;
    nlohmann::json list = nlohmann::json::array();
    // Testing i before lowering it walks from the newest entry down to index 0 without the
    // unsigned index wrapping: with 3 entries and per_page 2, entries 2 and 1 are listed.
    for (std::size_t i = history_.size(); i-- > 0 && list.size() < per_page;) {
      nlohmann::json entry = entry_json(history_[i], i);
      // A digest deploy is listed in the state it is in, with what it still lacks.
      // Listing publishes nothing, so what reading a state would make live is put back.
      if (auto made = deploys_.find(history_[i].id); made != deploys_.end()) {
        const auto live = live_deploy_;
        const auto files = live_files_;
        // The deploy's fields replace those of the same name, such as state, while title and
        // created_at stay. poll is false, so listing uses up no polls.
        entry.update(nlohmann::json::parse(deploy_json(made->first, made->second, false)));
        live_deploy_ = live;
        live_files_ = files;
      }
      list.push_back(std::move(entry));
    }
    res.set_content(list.dump(), "application/json");
  });

  server_.Post(R"(/api/v1/sites/([^/]+)/deploys/([^/]+)/restore)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 record(req, 0);
                 std::lock_guard lock(mutex_);
                 std::optional<Answer> scripted;
                 // Taken off the queue before the deploy is looked up, so with after_creating it
                 // is used up even when the restore then ends in 422 or 404.
                 if (!restore_script_.empty()) {
                   scripted = restore_script_.front();
                   restore_script_.pop_front();
                   if (!scripted->after_creating) {
                     res.status = scripted->status;
                     res.set_content(scripted->body, "application/json");
                     return;
                   }
                 }
                 for (std::size_t i = 0; i < history_.size(); ++i) {
                   if (history_[i].id != req.matches[2]) continue;
                   if (history_[i].state != "ready") {
                     res.status = 422;
                     res.set_content(R"({"message":"Deploy is not ready"})", "application/json");
                     return;
                   }
                   // The lock is not consulted: a restore goes live even while live_locked_ is
                   // set, and leaves it set.
                   if (!restore_ignored) live_deploy_ = history_[i].id;
                   res.set_content(entry_json(history_[i], i).dump(), "application/json");
                   // The restore step is done by now; only the answer is replaced.
                   if (scripted) {
                     res.status = scripted->status;
                     res.set_content(scripted->body, "application/json");
                   }
                   return;
                 }
                 res.status = 404;
                 res.set_content(R"({"message":"Not Found"})", "application/json");
               });
}

}  // namespace korimbel::testing
