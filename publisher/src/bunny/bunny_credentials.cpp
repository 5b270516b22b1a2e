// Credentials of a Bunny.net publish, and the small helpers the Bunny.net files share.
#include <cstdio>
#include <filesystem>

#include "bunny/bunny_flow.h"
#include "json_input.h"
#include "text_format.h"

namespace korimbel::bunny {
namespace {

// Where parsing stopped, in words of our own: the parser's message quotes the input.
std::string describe(const JsonInputError& error, const std::string& text) {
  // Only a syntax error is described by its byte position; other kinds bring their own message.
  if (error.kind() != JsonInputError::Kind::syntax)
    return std::string("unusable JSON: ") + error.what();
  if (base::trim(text).empty()) return "the text is empty, expected a JSON object";
  // A position past the last byte means the input ran out: for a text of 6 bytes, byte 7 gives
  // "ends early (after byte 6)".
  if (error.byte() > text.size())
    return "the JSON text ends early (after byte " + std::to_string(text.size()) + ")";
  return "invalid JSON at byte " + std::to_string(error.byte()) + " of " +
         std::to_string(text.size());
}

// A missing key reads as empty text, which the caller judges. A key that is there with another
// type, null included, throws; the message names the key and the type, not the value.
std::string text_value(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return "";
  if (!it->is_string())
    throw std::runtime_error(std::string("Credential ") + key + " must be text, not " +
                             it->type_name());
  return std::string(base::trim(it->get<std::string>()));
}

}  // namespace

// Takes either a JSON object or a text that holds one. Text that does not parse throws
// CredentialsFormatError, while a wrong shape or field type throws std::runtime_error;
// load_credentials catches the first and lets the second pass.
Credentials read_credentials(const nlohmann::json& token) {
  // Declared outside the branch because `record` may point at it until the return.
  nlohmann::json parsed;
  const nlohmann::json* record = &token;
  if (token.is_string()) {
    const auto& text = token.get_ref<const std::string&>();
    try {
      parsed = parse_json_input(text);
    } catch (const JsonInputError& e) {
      throw CredentialsFormatError(describe(e, text));
    }
    record = &parsed;
  }
  if (!record->is_object())
    throw std::runtime_error(std::string("Credentials must be a JSON object, not ") +
                             record->type_name());
  // The region is lowered because region_endpoint compares exactly: "DE" has to arrive as "de".
  return {text_value(*record, "storageZone"), text_value(*record, "apiKey"),
          text_value(*record, "accountKey"), ascii_lower(text_value(*record, "storageRegion"))};
}

// An empty region means the same endpoint as "de". Other regions get a host name only if they are
// in kStorageRegions; load_credentials relies on the empty result to refuse the rest.
std::optional<std::string> region_endpoint(std::string_view region) {
  if (region.empty() || region == "de") return "https://storage.bunnycdn.com";
  for (std::string_view known : kStorageRegions)
    if (region == known) return "https://" + std::string(region) + ".storage.bunnycdn.com";
  return std::nullopt;
}

// A base URL already in the settings wins over the region. An unknown region falls back to the
// default endpoint, which region_endpoint("") always returns.
std::string storage_base_url(const PublisherSettings& settings, std::string_view region) {
  if (!settings.storage_api_base_url.empty()) return settings.storage_api_base_url;
  return region_endpoint(region).value_or(*region_endpoint(""));
}

// `base` must come without a trailing slash, or the URL gets two in a row.
std::string zone_root_url(const std::string& base, const std::string& storage_zone) {
  return base + "/" + http::encode_path_segment(storage_zone) + "/";
}

// Null and zero, and empty text, arrays, objects and binaries, count as false. Text is judged by
// length alone, so "0" and "false" are true.
bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return value != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:  // json::empty() is false for every text
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    case nlohmann::json::value_t::binary:
      return !value.get_binary().empty();
    default:
      return false;
  }
}

// Text comes back without the quotes dump() would put around it; the number 42 becomes "42".
std::string as_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Encodes each segment by itself so that the slashes between them stay slashes. The platform's own
// separator also ends a segment and is written as '/'.
std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + path.size() / 4);
  constexpr char separator = std::filesystem::path::preferred_separator;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != separator) ++end;
    out += http::encode_path_segment(path.substr(start, end - start));
    // Tested after the segment is added: for "a/" the last round adds an empty segment and
    // returns, so the trailing slash is kept.
    if (end == path.size()) return out;
    out += '/';
    start = end + 1;
  }
}

}  // namespace korimbel::bunny
