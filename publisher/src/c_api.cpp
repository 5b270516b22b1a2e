/*
 * Offers the publisher to C callers: JSON text goes in, and JSON text comes out in a malloc'd
 * string the caller must give to korimbel_free_result. The simpler publish calls end in
 * korimbel_publish_ex, which has the request checked, turned into options and deployed; the custom
 * domain call parses its own request. Exceptions stop at this boundary: a refused request comes
 * back as a failure in the same JSON form, and null means that not even that could be built. A
 * cancel flag is shared with a running publish and must outlive it.
 */
#include "site_publisher/c_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "json_input.h"
#include "run_log.h"
#include "site_publisher/custom_domain.h"
#include "site_publisher/site_publisher.h"

struct korimbel_cancel_flag {
  std::atomic<bool> set{false};
};
// A signal handler could deadlock on an atomic that uses a lock, if it interrupted the thread
// holding it.
static_assert(std::atomic<bool>::is_always_lock_free, "korimbel_cancel must be signal-safe");

namespace {

// Uses malloc because korimbel_free_result calls free. The extra byte holds the closing zero; when
// memory runs out, null goes to the caller.
char* copy_out(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

korimbel::MaybeText optional_text(const nlohmann::json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be text");
  return it->get<std::string>();
}

// A missing key and null both mean false, but 1 or "true" throws instead of being taken as a yes.
bool optional_flag(const nlohmann::json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return false;
  if (!it->is_boolean())
    throw std::invalid_argument(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

korimbel::DeployResult publish(const char* work_dir, const char* request_json,
                               const korimbel_publish_hooks& hooks) {
  const korimbel_progress_fn on_progress = hooks.on_progress;
  void* const user_data = hooks.user_data;
  if (!work_dir) throw std::invalid_argument("work_dir is missing");
  if (!request_json) throw std::invalid_argument("request is missing");
  nlohmann::json request;
  try {
    request = korimbel::parse_json_input(request_json);
  } catch (const korimbel::JsonInputError& e) {
    // The request carries the token: never repeat its text.
    throw std::invalid_argument(e.describe("request"));
  }
  if (!request.is_object()) throw std::invalid_argument("request must be a JSON object");
  auto provider = request.find("provider");
  if (provider == request.end() || !provider->is_string())
    throw std::invalid_argument("\"provider\" must be text");
  // Any JSON type is passed on, and a missing token becomes null, so deploy has to judge it.
  const nlohmann::json token = request.value("token", nlohmann::json());
  const bool force_new = optional_flag(request, "force_new");
  korimbel::DeployOptions options;
  options.incremental = optional_flag(request, "incremental");
  options.draft = optional_flag(request, "draft");
  options.unlock = optional_flag(request, "unlock");
  options.alias = optional_text(request, "alias");
  options.dry_run = optional_flag(request, "dry_run");
  options.guard_deletions = optional_flag(request, "guard_deletions");
  options.strip_location = optional_flag(request, "strip_location");
  options.report_failed_files = optional_flag(request, "failed_files");
  // Points into the caller's flag instead of copying it, so that a cancel made during the deploy
  // is seen.
  if (hooks.cancel) options.cancel = &hooks.cancel->set;
  if (const korimbel_log_fn on_log = hooks.on_log) {
    options.on_log = [on_log, user_data](const std::string& line) {
      on_log(line.c_str(), user_data);
    };
  }
  if (on_progress) {
    options.on_progress = [on_progress, user_data](const korimbel::DeployProgress& progress) {
      // Lives only for this call: a hook that wants the numbers later must copy them.
      const korimbel_progress out{progress.files_done, progress.files_total, progress.bytes_sent,
                                  progress.bytes_total};
      on_progress(&out, user_data);
    };
  }
  auto publisher = korimbel::create_site_publisher(work_dir, nullptr);
  return publisher.deploy(provider->get<std::string>(), token, optional_text(request, "site_name"),
                          force_new, optional_text(request, "site_id"), options);
}

}  // namespace

extern "C" char* korimbel_publish(const char* work_dir, const char* request_json) {
  return korimbel_publish_with_progress(work_dir, request_json, nullptr, nullptr);
}

extern "C" char* korimbel_publish_with_progress(const char* work_dir, const char* request_json,
                                                korimbel_progress_fn on_progress, void* user_data) {
  const korimbel_publish_hooks hooks{on_progress, nullptr, nullptr, user_data};
  return korimbel_publish_ex(work_dir, request_json, &hooks);
}

extern "C" korimbel_cancel_flag* korimbel_cancel_flag_new(void) {
  // The nothrow form returns null when memory runs out, where plain new would throw into C code.
  return new (std::nothrow) korimbel_cancel_flag;
}

// Does no more than one atomic store, so it may be called from another thread while a publish
// runs. Nothing here clears the flag again.
extern "C" void korimbel_cancel(korimbel_cancel_flag* flag) {
  if (flag) flag->set.store(true);
}

// Call it only once the publish using the flag has returned; null is accepted.
extern "C" void korimbel_cancel_flag_free(korimbel_cancel_flag* flag) {
  delete flag;
}

extern "C" char* korimbel_publish_ex(const char* work_dir, const char* request_json,
                                     const korimbel_publish_hooks* hooks) {
  try {
    const korimbel_publish_hooks none{};
    return copy_out(publish(work_dir, request_json, hooks ? *hooks : none).to_json_text());
  } catch (const std::exception& e) {
    // Building the failure text allocates too and may throw in turn, hence the second try.
    try {
      korimbel::RunLog log;
      log.error(e.what());
      return copy_out(log.fail(std::string("Invalid request: ") + e.what()).to_json_text());
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

extern "C" char* korimbel_custom_domain(const char* request_json) {
  try {
    // The inner try turns a bad request into a refusal; the outer one catches what building that
    // refusal throws, and exceptions not derived from std::exception.
    try {
      if (!request_json) throw std::invalid_argument("request is missing");
      nlohmann::json request;
      try {
        request = korimbel::parse_json_input(request_json);
      } catch (const korimbel::JsonInputError& e) {
        throw std::invalid_argument(e.describe("request"));  // never the token's text
      }
      if (!request.is_object()) throw std::invalid_argument("request must be a JSON object");
      korimbel::DomainRequest asked;
      asked.provider = optional_text(request, "provider").value_or("");
      asked.token = optional_text(request, "token").value_or("");
      asked.hostname = optional_text(request, "hostname").value_or("");
      asked.site_id = optional_text(request, "site_id").value_or("");
      asked.remove = optional_flag(request, "remove");
      if (auto wait = request.find("wait_seconds"); wait != request.end() && !wait->is_null()) {
        // Refuses -5, 2.5 and "30", as none is an unsigned number. The limit is compared before
        // the signed conversion below, so a huge value cannot turn negative.
        if (!wait->is_number_unsigned() || wait->get<std::uint64_t>() > 86'400)
          throw std::invalid_argument("\"wait_seconds\" must be a number from 0 to 86400");
        asked.wait = std::chrono::seconds(wait->get<std::int64_t>());
      }
      korimbel::DomainSettings domain;
      domain.resolver = optional_text(request, "resolver").value_or("");
      // With the default handler, dump throws on invalid UTF-8; replace puts a substitute
      // character there and keeps the result.
      return copy_out(korimbel::set_up_custom_domain(korimbel::PublisherSettings{}, domain, asked)
                          .to_json()
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
      korimbel::DomainResult refused;
      refused.message = std::string("Invalid request: ") + e.what();
      refused.log = "[ERROR] " + std::string(e.what());
      return copy_out(
          refused.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  } catch (...) {
    return nullptr;
  }
}

extern "C" void korimbel_free_result(char* result) {
  std::free(result);
}
