// Pieces shared by the Bunny.net publish: credentials, URL paths, JSON helpers, the upload call.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "site_publisher/publisher_settings.h"
#include "site_publisher/site_publisher.h"

namespace korimbel::bunny {

struct Credentials {
  std::string storage_zone;
  std::string api_key;          // the storage zone's password
  std::string account_api_key;  // may be empty
};

// The credentials text is not JSON. The message tells where parsing stopped but never
// repeats any of the text, which holds the keys.
class CredentialsFormatError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads "storageZone", "apiKey" and "accountKey" (blanks around them removed) from JSON text
// or from an already decoded object. Throws CredentialsFormatError for text that is not JSON,
// std::runtime_error for anything else that is not an object of text values.
Credentials read_credentials(const nlohmann::json& token);

// Truth of a JSON value the way the services' own clients judge it: null, false, 0, "", [] and
// {} are false.
bool truthy(const nlohmann::json& value);

// Text as it is; any other value written as JSON.
std::string as_text(const nlohmann::json& value);

// A path inside a storage zone as it goes into a URL: every segment percent-encoded, the "/"
// between them kept, so a name cannot become a query or reach another path.
std::string encode_path(std::string_view path);

// The upload request on a given session, so that a worker can keep its connection open.
UploadResult upload_file(http::Session& session, const PublisherSettings& settings,
                         const std::string& storage_zone, const std::string& api_key,
                         const std::string& rel_path, std::span<const std::uint8_t> file_data);

}  // namespace korimbel::bunny
