/*
 * Writes single lines to stdout or stderr and turns a caught error into text, either its message
 * or a trace of the calling thread's stack.
 */
#include "output.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host_and_show/settings.h"

namespace host_and_show {
namespace {

void write_line_to(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  // One call for the whole line: stdio locks the stream for it.
  std::fwrite(text.data(), 1, text.size(), stream);
  // A stream that is not a terminal is usually block-buffered, so without this a line could stay
  // unseen for long.
  std::fflush(stream);
}

}  // namespace

void write_stdout_line(std::string_view line) {
  write_line_to(stdout, line);
}
void write_stderr_line(std::string_view line) {
  write_line_to(stderr, line);
}

namespace detail {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string stack_trace(const std::string& error) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // The strings and the array pointing to them are one malloc block, so a single free releases
  // them all.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string text = "Stack trace (most recent call first):";
  // Frame 0 is this function itself. If no symbols could be allocated, only the heading and the
  // error remain.
  for (int i = 1; i < count && symbols; ++i) {
    text += "\n  ";
    text += symbols.get()[i];
  }
  text += "\nError: " + error;
  return text;
}

}  // namespace detail
}  // namespace host_and_show
