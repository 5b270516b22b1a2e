// Pieces shared by the Bunny.net publish: credentials, URL paths, JSON helpers, the upload call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_publisher/publisher_settings.h"
#include "site_publisher/site_publisher.h"
#include "transport/http_client.h"

namespace korimbel {
class HashedFileBody;
class RunLog;
}  // namespace korimbel

namespace korimbel::bunny {

struct Credentials {
  std::string storage_zone;
  std::string api_key;          // the storage zone's password
  std::string account_api_key;  // may be empty
  std::string storage_region;   // lower-cased; empty for the default region
};

// The storage regions by code, in the order they are listed to the user.
inline constexpr std::string_view kStorageRegions[] = {"de", "uk", "ny", "la", "sg",
                                                       "se", "br", "jh", "syd"};

// The storage API endpoint for `region` ("" or "de": storage.bunnycdn.com, otherwise
// {region}.storage.bunnycdn.com), nothing for an unknown code.
std::optional<std::string> region_endpoint(std::string_view region);

// The storage endpoint of a run: the explicitly set one, else the region's (the default
// region's when `region` is unknown).
std::string storage_base_url(const PublisherSettings& settings, std::string_view region = "");

// The zone's root URL on `base`, with its closing "/".
std::string zone_root_url(const std::string& base, const std::string& storage_zone);

// The credentials text is not JSON. The message tells where parsing stopped but never
// repeats any of the text, which holds the keys.
class CredentialsFormatError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads "storageZone", "apiKey", "accountKey" and "storageRegion" (blanks around them removed,
// the region lower-cased, unchecked) from JSON text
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

// The upload request of one file: PUT with the zone password and the body's SHA-256 in the
// Checksum header, so that the service refuses a body damaged on the way. `base` is the
// storage endpoint. `file_data` must outlive the request.
http::Request upload_request(const PublisherSettings& settings, const std::string& base,
                             const std::string& storage_zone, const std::string& api_key,
                             const std::string& rel_path, std::span<const std::uint8_t> file_data);

// The same streamed from the file: `sha256_hex` from a first pass over it, `body` read again
// while it is sent and checked against it. `body` must outlive the request.
http::Request upload_request(const PublisherSettings& settings, const std::string& base,
                             const std::string& storage_zone, const std::string& api_key,
                             const std::string& rel_path, const std::string& sha256_hex,
                             HashedFileBody& body);

// The pull zone in front of `storage_zone`, when the account has one; never creates one. Problems
// only add warning lines.
std::optional<PullZoneInfo> find_pull_zone(const PublisherSettings& settings,
                                           const std::string& storage_zone,
                                           const std::string& account_api_key, RunLog& log);

// Purges the whole pull zone's cache; true when the service confirmed it. Problems only add
// warning lines.
bool purge_pull_zone(const PublisherSettings& settings, const nlohmann::json& pull_zone_id,
                     const std::string& account_api_key, RunLog& log);

// The upload request on a given session, so that a worker can keep its connection open.
UploadResult upload_file(http::Session& session, const PublisherSettings& settings,
                         const std::string& storage_zone, const std::string& api_key,
                         const std::string& rel_path, std::span<const std::uint8_t> file_data);

}  // namespace korimbel::bunny
