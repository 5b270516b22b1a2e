#include "korimbel/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korimbel/base/unique_fd.h"

extern char** environ;

namespace korimbel::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool is_runnable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  // errno, or 0
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
  }
};

// A started child not yet waited for is killed with its group and reaped when this goes, so no
// path out of run() leaves a process behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) kill_group_and_reap();
  }
  // Blocks until the child ends: its exit code, or minus the signal's number.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }
  void kill_group_and_reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it had not become a group leader yet
    reap();
  }

 private:
  pid_t pid_;
};

// Writing into a pipe whose reader is gone must fail with EPIPE, not end this program. SIGPIPE
// is blocked for this thread only, and one raised meanwhile is taken off before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_raised() { raised_ = true; }

 private:
  sigset_t previous_{};
  bool raised_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; closes the descriptor at its end.
void drain(UniqueFd& fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

ProcessResult failed(ProcessResult::Failure kind, std::string error) {
  ProcessResult result;
  result.failure = kind;
  result.error = std::move(error);
  return result;
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Default dispositions and an empty mask in the child, whatever the caller has set up.
void reset_signals(SpawnAttributes& attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_runnable(name)) return name;
    return std::nullopt;
  }
  const char* path_variable = std::getenv("PATH");
  const std::string search = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_runnable(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::string failure_text(ProcessResult::Failure failure) {
  switch (failure) {
    case ProcessResult::Failure::none:
      return "ran";
    case ProcessResult::Failure::not_found:
      return "program not found";
    case ProcessResult::Failure::timed_out:
      return "time-out";
    case ProcessResult::Failure::not_started:
      return "could not start";
  }
  return "unknown";
}

ProcessResult run(const ProcessSpec& spec) {
  using Failure = ProcessResult::Failure;
  if (spec.argv.empty()) return failed(Failure::not_found, "no program given");
  const std::string& program = spec.argv[0];
  const auto path = find_program(program);
  if (!path) return failed(Failure::not_found, program + ": " + std::strerror(ENOENT));

  const bool feed = spec.input == ProcessSpec::Input::data;
  Pipe in, out, err;
  UniqueFd null;
  if (int e = (feed ? in.open() : 0); e != 0)
    return failed(Failure::not_started, program + ": " + std::strerror(e));
  if (int e = out.open(); e != 0)
    return failed(Failure::not_started, program + ": " + std::strerror(e));
  if (int e = err.open(); e != 0)
    return failed(Failure::not_started, program + ": " + std::strerror(e));
  if (spec.input == ProcessSpec::Input::null) {
    null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null)
      return failed(Failure::not_started, std::string("/dev/null: ") + std::strerror(errno));
  }

  SpawnActions actions;
  if (feed) posix_spawn_file_actions_adddup2(actions.get(), in.read_end.get(), STDIN_FILENO);
  if (null) posix_spawn_file_actions_adddup2(actions.get(), null.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
  // Descriptors the caller left without close-on-exec (a listening socket, say) stay here.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (!spec.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), spec.working_dir.c_str());

  SigpipeBlock sigpipe_block;
  SpawnAttributes attributes;
  reset_signals(attributes);
  // A group of its own, so that a time-out ends whatever the child started as well.
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = spec.argv;
  auto argv = c_argv(args);
  pid_t pid = -1;
  if (const int e =
          posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
      e != 0) {
    return failed(Failure::not_started, program + ": " + std::strerror(e));
  }
  ChildGuard child(pid);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  null.reset();

  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = !exit_fd;  // without a pidfd the end is awaited once the pipes close

  std::size_t written = 0;
  if (in.write_end) set_nonblocking(in.write_end.get());
  if (in.write_end && spec.input_data.empty()) in.write_end.reset();
  set_nonblocking(out.read_end.get());
  set_nonblocking(err.read_end.get());

  const auto deadline = spec.timeout ? Clock::now() + *spec.timeout : Clock::time_point{};
  ProcessResult result;
  while (out.read_end || err.read_end || in.write_end || !exited) {
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(out.read_end, POLLIN);
    watch(err.read_end, POLLIN);
    watch(in.write_end, POLLOUT);
    if (!exited) watch(exit_fd, POLLIN);

    int wait_ms = -1;
    if (spec.timeout) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int error = errno;
      child.kill_group_and_reap();
      return failed(Failure::not_started, program + ": " + std::strerror(error));
    }
    if (ready == 0) {
      child.kill_group_and_reap();
      return failed(Failure::timed_out,
                    program + ": timed out after " + std::to_string(spec.timeout->count()) + " ms");
    }
    for (nfds_t i = 0; i < count; ++i) {
      const pollfd& p = fds[i];
      if (p.revents == 0) continue;
      if (p.fd == out.read_end.get()) {
        drain(out.read_end, result.out);
      } else if (p.fd == err.read_end.get()) {
        drain(err.read_end, result.err);
      } else if (p.fd == in.write_end.get()) {
        const ssize_t n = ::write(in.write_end.get(), spec.input_data.data() + written,
                                  spec.input_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno == EPIPE) sigpipe_block.note_raised();
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input_data.size())
          in.write_end.reset();
      } else if (p.fd == exit_fd.get()) {
        exited = true;
      }
    }
  }
  result.exit_code = child.reap();
  return result;
}

Handover launch_detached(const std::vector<std::string>& argv, milliseconds wait) {
  Handover outcome;
  if (argv.empty()) {
    outcome.error = "no program given";
    return outcome;
  }
  std::vector<std::string> args = argv;
  auto c_args = c_argv(args);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    outcome.error = std::string("/dev/null: ") + std::strerror(errno);
    return outcome;
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const long wait_ns =
      static_cast<long>(std::min<milliseconds::rep>(wait.count(), 600'000)) * 1'000'000L;

  // The intermediate child watches the program and reports by its own exit status; when it
  // leaves, the program is handed to init and never becomes a zombie of this process. Only
  // async-signal-safe calls happen after fork.
  constexpr int kStillRunning = 250;
  constexpr int kSignalled = 251;
  constexpr int kNoFork = 252;
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    outcome.error = argv[0] + ": " + std::strerror(errno);
    return outcome;
  }
  if (watcher == 0) {
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
      ::sigaction(sig, &standard, nullptr);
    const pid_t program = ::fork();
    if (program < 0) ::_exit(kNoFork);
    if (program == 0) {
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
      }
      ::execve(c_args[0], c_args.data(), environ);
      ::_exit(127);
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
          (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
      if (elapsed >= wait_ns) ::_exit(kStillRunning);
      const timespec pause{0, 5'000'000L};
      ::nanosleep(&pause, nullptr);
    }
  }
  ChildGuard child(watcher);
  const int status = child.reap();
  if (status == kStillRunning) {
    outcome.still_running = true;
  } else if (status == kNoFork) {
    outcome.error = argv[0] + ": cannot start a process";
  } else {
    outcome.exit_code = status == kSignalled || status < 0 ? -1 : status;
  }
  return outcome;
}

}  // namespace korimbel::base
