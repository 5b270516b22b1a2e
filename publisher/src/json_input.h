// JSON text from outside the process: service answers, credentials, requests through the C
// interface.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korimbel {

// Deeper than any answer of the services we talk to. Writing out, copying and comparing a value
// recurse once a level, so a value nested without bound would overflow the stack.
inline constexpr int kMaxJsonDepth = 256;

// The text was refused. what() is in our own words, never quoting the text, which may hold keys.
class JsonInputError : public std::runtime_error {
 public:
  enum class Kind { syntax, too_deep, number_range };
  JsonInputError(Kind kind, std::size_t byte, const std::string& reason)
      : std::runtime_error(reason), kind_(kind), byte_(byte) {}
  Kind kind() const { return kind_; }
  // Where the syntax error was found (1-based, one past the end when the text ends early).
  std::size_t byte() const { return byte_; }
  // "<subject> is not valid JSON (error at byte 7)", or "not usable" for well-formed text that
  // is refused.
  std::string describe(const std::string& subject) const {
    return subject + (kind_ == Kind::syntax ? " is not valid JSON (" : " is not usable JSON (") +
           what() + ")";
  }

 private:
  Kind kind_;
  std::size_t byte_;
};

// Parses `text`, refusing arrays and objects nested deeper than kMaxJsonDepth while reading, so
// such a value is never built.
nlohmann::json parse_json_input(std::string_view text);

}  // namespace korimbel
