// Runs a piece of a test as an ordinary user would: in a forked child that has given up every
// capability, so that file permissions bind it even when the tests run as root.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korimbel::testing {

// Runs `body` in the child and returns the text it returned; nothing when the child could not
// give up its capabilities or ended abnormally, and always in an address-sanitizer build. Another
// thread's services (a fake server) keep running in this process and answer the child over the
// loopback.
std::optional<std::string> run_without_capabilities(const std::function<std::string()>& body);

}  // namespace korimbel::testing
