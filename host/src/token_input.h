// The token of a publish: from a file, from the environment (Netlify) or from standard input,
// never from the command line, where other users could read it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace korimbel::host {

struct TokenInput {
  std::optional<std::string> token;  // blanks around it removed
  std::string error;                 // when there is no token: why
  int signal = 0;                    // the signal that ended a prompt (Ctrl-C), else 0
};

// --token-file when given; else, for Netlify, NETLIFY_AUTH_TOKEN when set; else standard input,
// read with a prompt and without echo when it is a terminal. A token file that other users may
// read earns a warning on `warnings`.
TokenInput read_token(const std::optional<std::string>& token_file, const std::string& provider,
                      std::ostream& warnings);

}  // namespace korimbel::host
