// Placeholder until the preview library lands.
#include <iostream>

#include "commands.h"

namespace korimbel::host {

int run_preview(const std::vector<std::string>&) {
  std::cerr << "korimbel-site: preview is not available yet\n";
  return 1;
}

}  // namespace korimbel::host
