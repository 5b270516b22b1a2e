// Fuzz target: the Bunny.net credentials reader, fed any text as the token.
// Beyond not crashing, it checks that a rejection never repeats any of the text (which holds
// the keys), and that what it accepts reads back the same.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "bunny_flow.h"

namespace {

// Every message the reader may give, built from fixed words, key names, type names and numbers
// only: a message outside these forms could carry part of a key.
bool is_known_message(const std::string& message) {
  static const std::regex forms(
      "the text is empty, expected a JSON object"
      "|the JSON text ends early \\(after byte [0-9]+\\)"
      "|invalid JSON at byte [0-9]+ of [0-9]+"
      "|JSON nested deeper than [0-9]+ levels"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korimbel::bunny::Credentials read;
  try {
    read = korimbel::bunny::read_credentials(nlohmann::json(text));
  } catch (const std::exception& e) {
    if (!is_known_message(e.what())) {
      std::fprintf(stderr, "message: %s\n", e.what());
      fail("a rejection gave a message outside its known forms");
    }
    return 0;
  }
  if (!trimmed(read.storage_zone) || !trimmed(read.api_key) || !trimmed(read.account_api_key))
    fail("a value kept blanks around it");
  // Written out and read again, as text and as an object, the same credentials come back.
  const nlohmann::json record = {{"storageZone", read.storage_zone},
                                 {"apiKey", read.api_key},
                                 {"accountKey", read.account_api_key}};
  for (const auto& token : {nlohmann::json(record.dump()), record}) {
    const auto again = korimbel::bunny::read_credentials(token);
    if (again.storage_zone != read.storage_zone || again.api_key != read.api_key ||
        again.account_api_key != read.account_api_key)
      fail("credentials read back differently");
  }
  return 0;
}
