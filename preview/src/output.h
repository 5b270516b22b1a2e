// Report helpers: the text of a stack trace for a caught error.
#pragma once

#include <exception>
#include <string>

namespace host_and_show::detail {

// The description of the error being handled (inside a catch block), or "unknown error".
std::string describe_current_exception();

// A stack trace of the calling thread, headed by the error it is written for.
std::string stack_trace(const std::string& error);

}  // namespace host_and_show::detail
