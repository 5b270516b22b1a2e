#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace korimbel::setup {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = UniqueFd(fds[0]);
  p.write_end = UniqueFd(fds[1]);
  return true;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// A started child that has not been waited for yet is killed and reaped when this goes.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  // Blocks until the child ends; returns its exit code (minus the signal's number when killed).
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }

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
  const sigset_t& previous() const { return previous_; }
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

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; closes the descriptor at end of file.
void drain(UniqueFd& fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

ProcessOutcome failed(ProcessOutcome::Failure kind, std::string error) {
  ProcessOutcome outcome;
  outcome.failure = kind;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

std::string failure_kind(ProcessOutcome::Failure failure) {
  switch (failure) {
    case ProcessOutcome::Failure::none:
      return "ran";
    case ProcessOutcome::Failure::not_found:
      return "program not found";
    case ProcessOutcome::Failure::timed_out:
      return "time-out";
    case ProcessOutcome::Failure::not_started:
      return "could not start";
  }
  return "unknown";
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  using Failure = ProcessOutcome::Failure;
  const auto path = find_program(program);
  if (!path) return failed(Failure::not_found, program + ": " + errno_text(ENOENT));

  Pipe in, out, err;
  if ((options.stdin_data && !make_pipe(in)) || !make_pipe(out) || !make_pipe(err)) {
    return failed(Failure::not_started, program + ": " + errno_text(errno));
  }

  SpawnActions actions;
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(actions.get(), in.read_end.get(), STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str());
  }

  SigpipeBlock sigpipe_block;
  SpawnAttributes attributes;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(attributes.get(), &sigpipe_block.previous());
  posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error =
      posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (spawn_error != 0) {
    return failed(Failure::not_started, program + ": " + errno_text(spawn_error));
  }
  ChildGuard child(pid);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = !exit_fd.open();  // without a pidfd the end is awaited after the pipes close

  const std::string stdin_bytes = options.stdin_data.value_or("");
  size_t written = 0;
  if (in.write_end.open()) set_nonblocking(in.write_end.get());
  if (in.write_end.open() && stdin_bytes.empty()) in.write_end.reset();
  set_nonblocking(out.read_end.get());
  set_nonblocking(err.read_end.get());

  using Clock = std::chrono::steady_clock;
  const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point{};
  ProcessOutcome outcome;

  while (out.read_end.open() || err.read_end.open() || in.write_end.open() || !exited) {
    std::vector<pollfd> fds;
    auto watch = [&fds](const UniqueFd& fd, short events) {
      if (fd.open()) fds.push_back(pollfd{fd.get(), events, 0});
    };
    watch(out.read_end, POLLIN);
    watch(err.read_end, POLLIN);
    watch(in.write_end, POLLOUT);
    if (!exited) watch(exit_fd, POLLIN);

    int wait_ms = -1;
    if (options.timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int poll_error = errno;
      child.kill_and_reap();
      return failed(Failure::not_started, program + ": " + errno_text(poll_error));
    }
    if (ready == 0) {
      child.kill_and_reap();
      return failed(Failure::timed_out, program + ": timed out after " +
                                            std::to_string(options.timeout->count()) + " ms");
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out.read_end.get()) {
        drain(out.read_end, outcome.out);
      } else if (p.fd == err.read_end.get()) {
        drain(err.read_end, outcome.err);
      } else if (p.fd == in.write_end.get()) {
        const ssize_t n =
            ::write(in.write_end.get(), stdin_bytes.data() + written, stdin_bytes.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno == EPIPE) sigpipe_block.note_raised();
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_bytes.size()) {
          in.write_end.reset();
        }
      } else if (p.fd == exit_fd.get()) {
        exited = true;
      }
    }
  }
  outcome.exit_code = child.reap();
  return outcome;
}

}  // namespace korimbel::setup
