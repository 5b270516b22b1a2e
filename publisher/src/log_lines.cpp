/*
 * Joins the stored log lines into one text.
 */
#include "site_publisher/log_lines.h"

namespace korimbel {

std::string LogLines::joined() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // Skipped at index 0, so no newline leads or trails.
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

}  // namespace korimbel
