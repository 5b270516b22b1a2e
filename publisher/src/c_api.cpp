#include "site_publisher/c_api.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "site_publisher/site_publisher.h"

namespace {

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

korimbel::DeployResult publish(const char* work_dir, const char* request_json) {
  if (!work_dir) throw std::invalid_argument("work_dir is missing");
  if (!request_json) throw std::invalid_argument("request is missing");
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(request_json);
  } catch (const nlohmann::json::parse_error& e) {
    // The request carries the token: never repeat its text.
    throw std::invalid_argument("request is not valid JSON (error at byte " +
                                std::to_string(e.byte) + ")");
  }
  if (!request.is_object()) throw std::invalid_argument("request must be a JSON object");
  auto provider = request.find("provider");
  if (provider == request.end() || !provider->is_string())
    throw std::invalid_argument("\"provider\" must be text");
  const nlohmann::json token = request.value("token", nlohmann::json());
  bool force_new = false;
  if (auto it = request.find("force_new"); it != request.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("\"force_new\" must be true or false");
    force_new = it->get<bool>();
  }
  auto publisher = korimbel::create_site_publisher(work_dir, nullptr);
  return publisher.deploy(provider->get<std::string>(), token, optional_text(request, "site_name"),
                          force_new, optional_text(request, "site_id"));
}

}  // namespace

extern "C" char* korimbel_publish(const char* work_dir, const char* request_json) {
  try {
    return copy_out(publish(work_dir, request_json).to_json_text());
  } catch (const std::exception& e) {
    try {
      auto result = korimbel::DeployResult::failure(std::string("Invalid request: ") + e.what(),
                                                    std::string("[ERROR] ") + e.what());
      return copy_out(result.to_json_text());
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

extern "C" void korimbel_free_result(char* result) {
  std::free(result);
}
