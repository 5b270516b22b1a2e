#include "without_capabilities.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "korimbel/base/files.h"
#include "korimbel/base/system_call.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel::testing {
namespace {

[[maybe_unused]] bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

std::optional<std::string> run_without_capabilities(const std::function<std::string()>& body) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's address sanitizer does not hold its allocator's locks across a fork: a child
  // forked while a fake server's thread allocates waits for that lock for ever. The plain and
  // thread-sanitizer builds run these cases.
  (void)body;
  return std::nullopt;
#else
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd reader(ends[0]);
  base::UniqueFd writer(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    reader.reset();
    if (!drop_capabilities()) ::_exit(3);
    int code = 0;
    try {
      base::write_all(writer.get(), body());
    } catch (const std::exception& e) {
      base::write_all(writer.get(), std::string("exception: ") + e.what());
      code = 1;
    }
    ::_exit(code);
  }
  writer.reset();
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n =
        base::retry_on_interrupt([&] { return ::read(reader.get(), chunk, sizeof chunk); });
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  base::retry_on_interrupt([&] { return ::waitpid(child, &status, 0); });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
#endif
}

}  // namespace korimbel::testing
