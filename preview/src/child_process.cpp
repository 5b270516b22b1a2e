/*
 * Finds executables and starts them in two ways: run_tool collects a tool's output and exit status
 * under a deadline, while launch_detached watches a program briefly and then lets it go. Both
 * prepare the ExecPlan and the /dev/null descriptor before fork, because the child of a threaded
 * process must not allocate memory. On the parent's side a ChildProcess holds the pid, so that
 * leaving by an exception still kills and reaps the child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "unique_fd.h"

// POSIX leaves this declaration to the program. Children get the parent's environment unchanged.
extern char** environ;

namespace host_and_show::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a child needs, prepared before fork: after it, only async-signal-safe calls are allowed.
struct ExecPlan {
  // The file to execute. It is kept apart from args[0], which stays the name the caller gave, as
  // the tool will see it.
  std::string path;
  std::vector<std::string> args;
  // Points into the strings of args, so args must not change once this is filled, and a copy of
  // the plan would still point into the original.
  std::vector<char*> argv;
  // Upper bound for the descriptor loop in close_on_exec_from_3; 1024 remains when sysconf reports
  // no limit.
  int max_fd = 1024;

  ExecPlan(std::string program, const std::vector<std::string>& arguments)
      : path(std::move(program)), args(arguments) {
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    if (open_max > 0) max_fd = static_cast<int>(std::min<long>(open_max, INT_MAX));
  }
};

// In a child: default signal handling and no descriptors beyond the standard three at exec.
void prepare_child() {
  // The signal mask and ignored signals survive exec, unlike handlers. Without this reset a tool
  // could start with signals blocked or ignored just because the calling thread had them so.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
    ::sigaction(sig, &standard, nullptr);
  }
}

// Marks the descriptors instead of closing them, because run_tool's child still needs the status
// pipe if execve fails. The loop is the fallback for kernels that do not support the call or its
// flag.
void close_on_exec_from_3(int max_fd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void exec_child(const ExecPlan& plan) {
  ::execve(plan.path.c_str(), plan.argv.data(), environ);
  ::_exit(127);
}

// Both ends are close-on-exec from creation. A program started by another thread at the same
// moment would otherwise inherit a write end and hold back the end of file the reader waits for.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

UniqueFd open_null() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
  return fd;
}

// Owns a started child: one that is still running when the owner goes is killed with its
// process group, and reaped.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    // Once the child has been reaped pid_ is -1. Its number may then belong to another process, so
    // nothing may be signalled any more.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_blocking();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status, -1 for a signal. Blocks.
  int wait_blocking() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Exit status once it ended; nothing while it runs.
  std::optional<int> try_wait() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill_group() const { ::kill(-pid_, SIGKILL); }

 private:
  pid_t pid_;
};

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

// A name with a slash is tested as it stands; any other is looked up in the PATH directories in
// order. The regular-file test matters because directories usually have execute permission too.
std::optional<std::string> find_program(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return runnable(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* path_variable = std::getenv("PATH");
  const std::string search = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty PATH entry means the current directory: "/usr/bin::/bin" tries "./name" second.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

// Throws ToolError when the tool is not found, cannot be executed or runs out of time. A non-zero
// exit status is no error here and is returned with the output. argv must hold at least the
// program name.
ToolResult run_tool(const std::vector<std::string>& argv, milliseconds timeout) {
  const auto program = find_program(argv.at(0));
  if (!program) throw ToolError("cannot run " + argv[0] + ": command not found");
  const ExecPlan plan(*program, argv);
  const UniqueFd null = open_null();
  Pipe out, err, exec_status;

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0]);
  if (pid == 0) {
    ::setpgid(0, 0);
    prepare_child();
    ::dup2(null.get(), 0);
    ::dup2(out.write_end.get(), 1);
    ::dup2(err.write_end.get(), 2);
    close_on_exec_from_3(plan.max_fd);
    ::execve(plan.path.c_str(), plan.argv.data(), environ);
    // errno is saved before the next call can change it. The parent reads it from the status pipe;
    // a successful exec closes that pipe instead, and the parent reads zero bytes.
    const int error = errno;
    [[maybe_unused]] const auto ignored =
        ::write(exec_status.write_end.get(), &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that a kill of the group cannot come too early
  ChildProcess child(pid);
  // The parent must drop its own write ends, or its reads would never see the end of file.
  out.write_end.reset();
  err.write_end.reset();
  exec_status.write_end.reset();

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_status.read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    child.wait_blocking();
    throw ToolError("cannot run " + argv[0] + ": " + std::strerror(exec_error));
  }

  ToolResult result;
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = Clock::now() + timeout;
  // Kills the whole group, so helpers the tool started go as well, and returns the error for the
  // caller to throw. Unwinding then reaps the child through its destructor.
  auto timed_out = [&] {
    child.kill_group();
    return ToolError("command '" + command_text(argv) + "' timed out after " +
                     std::to_string(timeout.count()) + " ms");
  };
  // Both outputs are polled together: a tool that fills one pipe while only the other is being
  // read would block forever.
  while (out.read_end.valid() || err.read_end.valid()) {
    pollfd fds[2];
    UniqueFd* owners[2];
    nfds_t n = 0;
    for (UniqueFd* fd : {&out.read_end, &err.read_end}) {
      if (!fd->valid()) continue;
      fds[n] = {fd->get(), POLLIN, 0};
      owners[n++] = fd;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw timed_out();
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot read from " + argv[0]);
    }
    for (nfds_t i = 0; i < n; ++i) {
      // After an interrupted poll revents is still the 0 set above, so nothing is read. A hang-up
      // counts as an event too; the read then returns 0 and closes that end, which finally ends
      // the outer loop.
      if (!fds[i].revents) continue;
      char buffer[16384];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        owners[i]->reset();
        continue;
      }
      (owners[i] == &out.read_end ? result.out : result.err).append(buffer, r);
    }
  }
  // Both outputs are closed; the tool normally has ended too.
  for (;;) {
    // The status is tried before the clock, so a tool that has ended is reported as a success even
    // if the deadline has just passed.
    if (auto status = child.try_wait()) {
      result.exit_status = *status;
      return result;
    }
    if (Clock::now() >= deadline) throw timed_out();
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Blocks until the program ends or the wait is over. argv[0] is executed as a path without a PATH
// search, so callers resolve it first.
Handover launch_detached(const std::vector<std::string>& argv, milliseconds wait) {
  const ExecPlan plan(argv.at(0), argv);
  const UniqueFd null = open_null();
  // The cap of 600000 ms keeps the product at 6e11 ns at most, well within a 64-bit long.
  const long wait_ns =
      static_cast<long>(std::min<milliseconds::rep>(wait.count(), 600000)) * 1000000L;

  // The intermediate child watches the program and reports by its own exit status; when it
  // leaves, the program is handed to init and never becomes a zombie of this process.
  constexpr int kStillRunning = 250;
  // The watcher has only its exit status to report with, so 250 to 252 are reserved. A program
  // that itself exits with one of them is reported as 1.
  constexpr int kSignalled = 251;
  constexpr int kNoFork = 252;
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0]);
  }
  if (watcher == 0) {
    ::setsid();
    prepare_child();
    const pid_t program = ::fork();
    if (program < 0) ::_exit(kNoFork);
    if (program == 0) {
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      close_on_exec_from_3(plan.max_fd);
      exec_child(plan);
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      int status = 0;
      if (::waitpid(program, &status, WNOHANG) == program) {
        if (!WIFEXITED(status)) ::_exit(kSignalled);
        const int code = WEXITSTATUS(status);
        ::_exit(code >= kStillRunning && code <= kNoFork ? 1 : code);
      }
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long elapsed =
          (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
      if (elapsed >= wait_ns) ::_exit(kStillRunning);
      const timespec pause{0, 5000000L};
      ::nanosleep(&pause, nullptr);
    }
  }
  ChildProcess child(watcher);
  Handover outcome;
  const int status = child.wait_blocking();
  if (status == kStillRunning) {
    outcome.still_running = true;
  } else {
    // -1 stands for a program or watcher ended by a signal. Other codes pass through, including
    // 127 for a failed exec and 252 when the watcher could not fork.
    outcome.exit_status = status == kSignalled || status < 0 ? -1 : status;
  }
  return outcome;
}

}  // namespace host_and_show::detail
