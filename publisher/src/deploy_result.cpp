/*
 * Turns a deploy's outcome into ordered JSON or one-line text, and builds the outcome of a deploy
 * that failed.
 */
#include "site_publisher/deploy_result.h"

namespace korimbel {
namespace {

nlohmann::ordered_json maybe_text(const MaybeText& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json DeployResult::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  out["message"] = message;
  // Two layers of optional: an unset outer value leaves the key out, while a set one holding an
  // empty inner value writes null.
  if (url) out["url"] = maybe_text(*url);
  if (site_id) out["site_id"] = maybe_text(*site_id);
  if (site_name) out["site_name"] = maybe_text(*site_name);
  out["log"] = log;
  if (failed_files) {
    auto& list = out["failed_files"] = nlohmann::ordered_json::array();
    for (const FailedFile& file : *failed_files)
      list.push_back({{"path", file.path}, {"reason", file.reason}});
  }
  if (unpurged_urls) out["unpurged_urls"] = *unpurged_urls;
  return out;
}

std::string DeployResult::to_json_text() const {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DeployResult DeployResult::failure(std::string message, std::string log) {
  DeployResult result;
  result.message = std::move(message);
  result.log = std::move(log);
  return result;
}

}  // namespace korimbel
