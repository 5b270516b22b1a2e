// The Bunny.net storage API: uploading one file, and emptying the zone before a deploy.
#include <exception>
#include <stdexcept>

#include "archive/digest.h"
#include "archive/hashed_file_body.h"
#include "bunny/bunny_flow.h"
#include "bunny/bunny_upload.h"
#include "run_log.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

// The zone's root URL, with its closing "/".
std::string zone_url(const PublisherSettings& settings, const std::string& storage_zone) {
  return bunny::zone_root_url(bunny::storage_base_url(settings), storage_zone);
}

}  // namespace

namespace {

// Builds everything of an upload but its body, so that both upload_request overloads and the
// unhashed path of upload_file send the same URL, headers and timeouts. The caller must add the
// body, or a source with its size.
http::Request upload_head(const PublisherSettings& settings, const std::string& base,
                          const std::string& storage_zone, const std::string& api_key,
                          const std::string& rel_path, const std::string& sha256_hex) {
  http::Request request;
  request.method = "PUT";
  request.url = bunny::zone_root_url(base, storage_zone) + bunny::encode_path(rel_path);
  request.headers = {{"AccessKey", api_key}, {"Content-Type", "application/octet-stream"}};
  // An empty digest means that no Checksum header is sent at all. Otherwise the hex goes out in
  // capitals, so "9f3a..." becomes "9F3A...".
  if (!sha256_hex.empty()) request.headers.emplace_back("Checksum", ascii_upper(sha256_hex));
  request.timeout = settings.bunny_upload_timeout;
  request.deadline = http::Deadline::idle_gap;
  request.network = settings.network;
  return request;
}

}  // namespace

// For content already in memory: the digest is taken from the same span that becomes the body, so
// the Checksum matches the bytes as they are at this moment.
http::Request bunny::upload_request(const PublisherSettings& settings, const std::string& base,
                                    const std::string& storage_zone, const std::string& api_key,
                                    const std::string& rel_path,
                                    std::span<const std::uint8_t> file_data) {
  http::Request request = upload_head(settings, base, storage_zone, api_key, rel_path,
                                      digest::hex(digest::Algorithm::sha256, file_data));
  request.body = file_data;
  return request;
}

// For a file streamed from disk: the digest comes from an earlier pass, and the body is read piece
// by piece while it is sent. The source keeps a reference to `body`, which must therefore outlive
// the request and every send of it; sync_upload declares the body before the request for that
// reason.
http::Request bunny::upload_request(const PublisherSettings& settings, const std::string& base,
                                    const std::string& storage_zone, const std::string& api_key,
                                    const std::string& rel_path, const std::string& sha256_hex,
                                    HashedFileBody& body) {
  http::Request request = upload_head(settings, base, storage_zone, api_key, rel_path, sha256_hex);
  request.source_size = body.size();
  request.source = [&body](std::uint64_t offset, std::span<std::uint8_t> out) {
    return body.read(offset, out);
  };
  return request;
}

// Makes one attempt, with no retry here. A failure comes back in the result and not as an
// exception: a status other than 0 means the service answered, while status 0 with an error text
// means that an exception ended the attempt.
UploadResult bunny::upload_file(http::Session& session, const PublisherSettings& settings,
                                const std::string& storage_zone, const std::string& api_key,
                                const std::string& rel_path,
                                std::span<const std::uint8_t> file_data) {
  try {
    // With the checksum setting off, the file is not hashed and the empty digest leaves the header
    // out.
    http::Request request = settings.bunny_clean_upload_checksum
                                ? upload_request(settings, storage_base_url(settings), storage_zone,
                                                 api_key, rel_path, file_data)
                                : upload_head(settings, storage_base_url(settings), storage_zone,
                                              api_key, rel_path, "");
    // Needed for the request from upload_head, which has no body yet; the other branch already set
    // this same span.
    request.body = file_data;
    const http::Response response = session.send(request);
    // Only 201 counts as stored, so even a 200 is reported as a failure. An answer of 401 gives ok
    // false, status 401 and no error text.
    return {response.status == 201, static_cast<int>(response.status), rel_path, {}};
  } catch (const std::exception& e) {
    return {false, 0, rel_path, e.what()};
  }
}

UploadResult SitePublisher::_bunny_upload_file(const std::string& storage_zone,
                                               const std::string& api_key,
                                               const std::string& rel_path,
                                               std::span<const std::uint8_t> file_data) const {
  // upload_file catches its own exceptions; this handler is for a session that cannot be opened,
  // reported in the same form.
  try {
    http::Session session;
    return bunny::upload_file(session, settings_, storage_zone, api_key, rel_path, file_data);
  } catch (const std::exception& e) {
    return {false, 0, rel_path, e.what()};
  }
}

// False means only that the key was turned down. True does not promise an empty zone: a failed
// listing or failed deletions give it too. With no cancel flag passed, the cleanup cannot end as
// cancelled.
bool SitePublisher::_bunny_clean_storage(const std::string& storage_zone,
                                         const std::string& api_key, LogLines& log_lines) const {
  std::size_t removed = 0;
  std::size_t count = 0;
  RunLog log(log_lines);
  return bunny::clean_storage(settings_, storage_zone, api_key, log, nullptr, removed, count) !=
         bunny::CleanOutcome::refused;
}

// Lists the zone's root once, then deletes its entries one after another. Only a 401 on the
// listing gives `refused`; other failures are logged and end as `done`, since the cleanup is not
// meant to hold up the upload. `removed` and `count` keep what was reached on every way out.
bunny::CleanOutcome bunny::clean_storage(const PublisherSettings& settings,
                                         const std::string& storage_zone,
                                         const std::string& api_key, RunLog& log,
                                         const std::atomic<bool>* cancel, std::size_t& removed,
                                         std::size_t& count) {
  removed = 0;
  count = 0;
  try {
    const std::string root = zone_url(settings, storage_zone);
    http::Request listing;
    listing.method = "GET";
    listing.url = root;
    listing.headers = {{"AccessKey", api_key}};
    listing.timeout = settings.bunny_list_timeout;
    listing.network = settings.network;
    const http::Response response = http::send(listing);

    if (response.status == 401) {
      log.error("Authentication failed during cleanup");
      return CleanOutcome::refused;
    }
    if (response.status != 200) {
      log.warning("Could not list storage zone (HTTP " + std::to_string(response.status) +
                  "), skipping cleanup");
      return CleanOutcome::done;
    }
    const nlohmann::json items = response.json();
    // Comes before the array check, so an answer that truthy turns down ends as an empty zone,
    // whatever its JSON type.
    if (!bunny::truthy(items)) {
      log.info("Storage zone is empty, no cleanup needed");
      return CleanOutcome::done;
    }
    // Thrown to the handler at the end of this function, which logs it and returns `done`; `count`
    // is still 0 then.
    if (!items.is_array()) throw std::runtime_error("Storage zone listing is not a JSON array");

    count = items.size();
    log.info("Removing " + std::to_string(count) + " existing items from storage zone...");
    for (const nlohmann::json& item : items) {
      // Looked at before each deletion, so one under way is finished first and `removed` stays
      // exact. A stop that arrives during the last deletion still ends as `done`.
      if (cancel && cancel->load()) return CleanOutcome::cancelled;
      if (!item.is_object())
        throw std::runtime_error("Storage zone listing holds an entry that is not an object");
      std::string name;
      if (const auto it = item.find("ObjectName"); it != item.end()) {
        if (!it->is_string())
          throw std::runtime_error("Storage zone listing holds an ObjectName that is not text");
        name = it->get<std::string>();
      }
      // A missing flag means a file. An entry "css" with IsDirectory true becomes "css/", without
      // it the path stays "css".
      const auto is_dir = item.find("IsDirectory");
      // A directory goes with one request; the service removes its contents with it.
      const std::string path = is_dir != item.end() && bunny::truthy(*is_dir) ? name + "/" : name;

      http::Request removal;
      removal.method = "DELETE";
      removal.url = root + bunny::encode_path(path);
      removal.headers = {{"AccessKey", api_key}};
      removal.timeout = settings.bunny_delete_timeout;
      removal.network = settings.network;
      http::Response answer;
      // Only a timeout or a lost connection skips to the next item. Any other exception leaves the
      // loop for the outer handler, and the remaining items are not tried.
      try {
        answer = http::send(removal);
      } catch (const http::TimeoutError& e) {
        log.warning("Error deleting " + path + ": " + e.what());
        continue;
      } catch (const http::ConnectionError& e) {
        log.warning("Error deleting " + path + ": " + e.what());
        continue;
      }
      if (answer.status == 200 || answer.status == 204 || answer.status == 404) {
        ++removed;  // 404: already gone
      } else {
        // Not counted and not retried: of 3 items with one answered by 500, the closing line says
        // 2/3.
        log.warning("Failed to delete " + path + ": HTTP " + std::to_string(answer.status));
      }
    }
    log.success("Cleanup complete (" + std::to_string(removed) + "/" + std::to_string(count) +
                " items removed)");
    return CleanOutcome::done;
  } catch (const std::exception& e) {
    log.warning(std::string("Cleanup error: ") + e.what() + ", continuing with upload...");
    return CleanOutcome::done;
  }
}

}  // namespace korimbel
