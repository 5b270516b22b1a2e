#include "json_input.h"

namespace korimbel {

nlohmann::json parse_json_input(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // `depth` counts the containers already open around the one starting.
  const auto guard = [](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth)
      throw JsonInputError(JsonInputError::Kind::too_deep, 0,
                           "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return true;
  };
  try {
    return nlohmann::json::parse(text, guard);
  } catch (const nlohmann::json::parse_error& e) {
    throw JsonInputError(JsonInputError::Kind::syntax, e.byte,
                         "error at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for a double; the library's message would quote it.
    throw JsonInputError(JsonInputError::Kind::number_range, 0, "number out of range");
  }
}

}  // namespace korimbel
