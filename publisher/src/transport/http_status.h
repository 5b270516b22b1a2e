// HTTP status codes in words, for reasons a person reads.
#pragma once

#include <string>

namespace korimbel::http {

// "HTTP 503 Service Unavailable"; a code without a known phrase as "HTTP 599".
std::string status_in_words(long status);

// Why one file did not arrive: the answer's status in words when one came, else `error` (the
// connection or file error), else "no answer".
std::string failure_reason(long status, const std::string& error);

}  // namespace korimbel::http
