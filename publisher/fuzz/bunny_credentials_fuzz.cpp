// Fuzz target: the Bunny.net credentials reader, fed any text as the token.
// Beyond not crashing, it checks that a rejection never repeats any of the text (which holds
// the keys), and that what it accepts reads back the same.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "bunny/bunny_flow.h"
#include "json_input.h"

namespace {

// Every message the reader may give, built from fixed words, key names, type names and numbers
// only: a message outside these forms could carry part of a key.
bool is_known_message(const std::string& message) {
  static const std::regex forms(
      "the text is empty, expected a JSON object"
      "|the JSON text ends early \\(after byte [0-9]+\\)"
      "|invalid JSON at byte [0-9]+ of [0-9]+"
      "|unusable JSON: (nested deeper than [0-9]+ levels|number out of range)"
      "|Credentials must be a JSON object, not [a-z]+"
      "|Credential (storageZone|apiKey|accountKey) must be text, not [a-z]+");
  return std::regex_match(message, forms);
}

bool trimmed(const std::string& value) {
  static const std::string blanks = " \t\n\r\f\v";
  return value.empty() || (blanks.find(value.front()) == std::string::npos &&
                           blanks.find(value.back()) == std::string::npos);
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// What reading one token gave: the credentials, or the message of the rejection.
struct Outcome {
  bool accepted = false;
  korimbel::bunny::Credentials read;
  std::string message;

  bool operator==(const Outcome& other) const {
    return accepted == other.accepted && read.storage_zone == other.read.storage_zone &&
           read.api_key == other.read.api_key &&
           read.account_api_key == other.read.account_api_key && message == other.message;
  }
};

Outcome read_token(const nlohmann::json& token) {
  Outcome outcome;
  try {
    outcome.read = korimbel::bunny::read_credentials(token);
    outcome.accepted = true;
  } catch (const std::exception& e) {
    outcome.message = e.what();
    if (!is_known_message(outcome.message)) {
      std::fprintf(stderr, "message: %s\n", e.what());
      fail("a rejection gave a message outside its known forms");
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Outcome from_text = read_token(nlohmann::json(text));

  // Text that decodes gives the same outcome as its decoded value handed over directly (but for
  // a JSON string, which handed over is itself read as credentials text).
  std::optional<nlohmann::json> decoded;
  try {
    decoded = korimbel::parse_json_input(text);
  } catch (const korimbel::JsonInputError&) {
    if (from_text.accepted) fail("text the reader accepted does not decode");
  }
  if (decoded && !decoded->is_string() && !(read_token(*decoded) == from_text))
    fail("a decoded value read differently from its text");
  if (!from_text.accepted) return 0;

  const auto& read = from_text.read;
  if (!trimmed(read.storage_zone) || !trimmed(read.api_key) || !trimmed(read.account_api_key))
    fail("a value kept blanks around it");
  // Written out and read again, as text and as an object, the same credentials come back.
  const nlohmann::json record = {{"storageZone", read.storage_zone},
                                 {"apiKey", read.api_key},
                                 {"accountKey", read.account_api_key}};
  for (const auto& token : {nlohmann::json(record.dump()), record})
    if (!(read_token(token) == from_text)) fail("credentials read back differently");
  return 0;
}
