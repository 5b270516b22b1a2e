/*
 * Starts other programs and follows them to their end. spawn() finds the program, opens the pipes
 * asked for, gathers the child's descriptors and signal settings in posix_spawn objects, and
 * returns a Child that owns the process and the caller's pipe ends. run() builds on it with one
 * poll loop that feeds the input, drains both outputs and watches for the end and the time-out;
 * leaving that loop early lets Child's destructor kill and reap the group. launch_detached() takes
 * its own way with two forks, so that the program can outlive this process.
 */
#include "korimbel/base/process.h"

#include "korimbel/base/system_call.h"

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
#include <utility>

#include "korimbel/base/unique_fd.h"

extern char** environ;

namespace korimbel::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A folder may carry the execute bit as well, so access alone would not do; stat follows links, so
// a link to a program counts.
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
    // Close-on-exec from the start keeps both ends out of programs that other threads start
    // meanwhile. The child still gets its end, because dup2 makes a copy without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
  }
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
    // Without a noted EPIPE a pending SIGPIPE came from elsewhere and is left for the caller. The
    // zero time-out makes sigtimedwait return at once when none is pending, which ends the loop.
    if (raised_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    // Puts back the whole former mask rather than unblocking SIGPIPE, which the caller may have
    // had blocked already.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_raised() { raised_ = true; }

 private:
  sigset_t previous_{};
  bool raised_ = false;
};

// The first failed step of setting up a child, so that a child is never started with half of
// its set-up: every posix_spawn_* call reports through `check`.
struct SpawnSetup {
  int error = 0;
  const char* step = nullptr;
  // The posix_spawn_* functions return their error number and do not set errno. Later failures do
  // not replace the first, so `error` and `step` stay a matching pair.
  void check(int result, const char* what) {
    if (result != 0 && error == 0) {
      error = result;
      step = what;
    }
  }
  bool failed() const { return error != 0; }
};

// Owns the list of steps the child carries out before exec, in the order they were added. When the
// list could not be initialised, the methods add nothing and the destructor leaves it alone; the
// failure is already in `setup`, which must outlive this object.
class SpawnActions {
 public:
  explicit SpawnActions(SpawnSetup& setup) : setup_(setup) {
    initialised_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!initialised_) setup_.check(ENOMEM, "file actions");
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (initialised_) posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }
  void dup2(int fd, int number) {
    if (initialised_)
      setup_.check(posix_spawn_file_actions_adddup2(&actions_, fd, number), "descriptor placement");
  }
  void open(int number, const char* path, int flags) {
    if (initialised_)
      setup_.check(posix_spawn_file_actions_addopen(&actions_, number, path, flags, 0),
                   "terminal opening");
  }
  void close(int fd) {
    if (initialised_) setup_.check(posix_spawn_file_actions_addclose(&actions_, fd), "closing");
  }
  void close_from(int fd) {
    if (initialised_)
      setup_.check(posix_spawn_file_actions_addclosefrom_np(&actions_, fd), "closing");
  }
  void chdir(const char* dir) {
    if (initialised_)
      setup_.check(posix_spawn_file_actions_addchdir_np(&actions_, dir), "working folder");
  }

 private:
  SpawnSetup& setup_;
  bool initialised_ = false;
  posix_spawn_file_actions_t actions_;
};

// Owns the spawn attributes in the same manner as SpawnActions. A value set by mask, defaults or
// group takes effect only if flags() also names it.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(SpawnSetup& setup) : setup_(setup) {
    initialised_ = posix_spawnattr_init(&attributes_) == 0;
    if (!initialised_) setup_.check(ENOMEM, "attributes");
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (initialised_) posix_spawnattr_destroy(&attributes_);
  }
  posix_spawnattr_t* get() { return &attributes_; }
  void mask(const sigset_t& set) {
    if (initialised_) setup_.check(posix_spawnattr_setsigmask(&attributes_, &set), "signal mask");
  }
  void defaults(const sigset_t& set) {
    if (initialised_)
      setup_.check(posix_spawnattr_setsigdefault(&attributes_, &set), "signal dispositions");
  }
  void group(pid_t group_id) {
    if (initialised_) setup_.check(posix_spawnattr_setpgroup(&attributes_, group_id), "group");
  }
  void flags(int value) {
    if (initialised_)
      setup_.check(posix_spawnattr_setflags(&attributes_, static_cast<short>(value)), "flags");
  }

 private:
  SpawnSetup& setup_;
  bool initialised_ = false;
  posix_spawnattr_t attributes_;
};

// Adds to the flags already set. The two ends of a pipe have separate flags, so the child's end
// stays blocking as programs expect.
void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; closes the descriptor at its end.
void drain(UniqueFd& fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = retry_on_interrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Empty for now but still open at the other end: the descriptor is kept for the next poll. The
    // end of the stream, or another error, closes it below, which takes it out of the poll set.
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

// The pointers lead into `args`, which must stay alive and unchanged while the result is in use.
// The null at the end is how exec finds the end of the list; an environment has the same form.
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
  // Exec resets signal handlers by itself, but a signal the caller ignores would stay ignored in
  // the new program.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  // The mask is inherited too: run() blocks SIGPIPE before it spawns, and without this the child
  // would start with it blocked.
  attributes.mask(none);
  attributes.defaults(defaults);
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
    // With PATH "/a::/b" the rounds give "/a", then an empty entry taken as ".", then "/b", where
    // no colon is left and the search ends. A colon at the very end gives one last empty entry.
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

// Kills before waiting, as wait() would otherwise block until the child ended by itself. Until it
// is reaped its number cannot go to another process, so the signals hit the right one.
Child::~Child() {
  if (pid_ > 0) {
    kill_group();
    wait();
  }
}

// Takes the process over and leaves -1 behind, so that only one owner ever kills and reaps it.
Child::Child(Child&& other) noexcept
    : input(std::move(other.input)),
      output(std::move(other.output)),
      error_output(std::move(other.error_output)),
      pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far gets the same end as in the destructor; overwriting pid_ alone would
    // leave it running with no owner.
    if (pid_ > 0) {
      kill_group();
      wait();
    }
    input = std::move(other.input);
    output = std::move(other.output);
    error_output = std::move(other.error_output);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::kill_group() const {
  // With pid_ at -1 the calls below would become kill(1) and kill(-1), and the second reaches
  // every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it had not become a group leader yet
}

int Child::wait(struct rusage* usage) {
  if (pid_ <= 0) return -1;
  int status = 0;
  retry_on_interrupt([&] { return ::wait4(pid_, &status, 0, usage); });
  // The number may be reused once the child is reaped, so it is forgotten here; later signals and
  // the destructor then do nothing.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::optional<int> Child::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // WNOHANG gives 0 while the child runs. Its end is reported once: pid_ is cleared with it, and
  // later calls return nothing.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

Spawned spawn(const Command& command) {
  using Failure = ProcessResult::Failure;
  if (command.argv.empty()) return {std::nullopt, failed(Failure::not_found, "no program given")};
  const std::string& program = command.argv[0];
  const auto path = find_program(program);
  if (!path)
    return {std::nullopt, failed(Failure::not_found, program + ": " + std::strerror(ENOENT))};
  auto not_started = [&](int error) {
    return Spawned{std::nullopt,
                   failed(Failure::not_started, program + ": " + std::strerror(error))};
  };

  // A terminal takes the place of all three standard descriptors, so it switches off each of the
  // input and output choices below.
  const bool on_terminal = !command.terminal.empty();
  const bool feed = !on_terminal && command.input == Command::Input::data;
  const bool capture = !on_terminal && command.output == Command::Output::capture;
  const bool null_in = !on_terminal && command.input == Command::Input::null;
  const bool null_out = !on_terminal && command.output == Command::Output::null;
  Pipe in, out, err;
  if (int e = feed ? in.open() : 0; e != 0) return not_started(e);
  if (int e = capture ? out.open() : 0; e != 0) return not_started(e);
  if (int e = capture ? err.open() : 0; e != 0) return not_started(e);
  // Copies of the handed descriptors above every number they go to, so that placing one never
  // overwrites another that is still to be placed.
  int highest = STDERR_FILENO;
  for (const auto& passed : command.passed) {
    // Numbers 0 to 2 belong to the input, output and terminal settings.
    if (passed.number <= STDERR_FILENO) return not_started(EBADF);
    highest = std::max(highest, passed.number);
  }
  std::vector<UniqueFd> lifted;
  for (const auto& passed : command.passed) {
    // With fd 5 going to 3 and fd 3 going to 5, `highest` is 5 and the copies land at 6 or above.
    // Placing the first on 3 then cannot destroy the second, and both are copied down to their
    // numbers in the child.
    lifted.emplace_back(::fcntl(passed.fd, F_DUPFD_CLOEXEC, highest + 1));
    if (!lifted.back()) return not_started(errno);
  }
  UniqueFd null;
  if (null_in || null_out) {
    null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return not_started(errno);
  }

  SpawnSetup setup;
  SpawnActions actions(setup);
  if (feed) actions.dup2(in.read_end.get(), STDIN_FILENO);
  if (null_in) actions.dup2(null.get(), STDIN_FILENO);
  if (capture) {
    actions.dup2(out.write_end.get(), STDOUT_FILENO);
    actions.dup2(err.write_end.get(), STDERR_FILENO);
  } else if (null_out) {
    actions.dup2(null.get(), STDOUT_FILENO);
    actions.dup2(null.get(), STDERR_FILENO);
  }
  if (on_terminal) {
    // Opened after the new session began, so it becomes the controlling terminal.
    actions.open(STDIN_FILENO, command.terminal.c_str(), O_RDWR);
    // Follows the opening, since it copies the terminal just placed on descriptor 0.
    actions.dup2(STDIN_FILENO, STDOUT_FILENO);
    actions.dup2(STDIN_FILENO, STDERR_FILENO);
  }
  for (std::size_t i = 0; i < lifted.size(); ++i)
    actions.dup2(lifted[i].get(), command.passed[i].number);
  // Descriptors the caller left without close-on-exec (a listening socket, say) stay here.
  for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd) {
    // Descriptors between the handed numbers are closed one by one: with 3 and 5 handed over, 4
    // goes here and 6 upwards in close_from. This comes after all the placing, because the lifted
    // copies lie in the range that close_from clears.
    const bool handed = std::any_of(command.passed.begin(), command.passed.end(),
                                    [fd](const Command::Passed& p) { return p.number == fd; });
    if (!handed) actions.close(fd);
  }
  actions.close_from(highest + 1);
  if (!command.working_dir.empty()) actions.chdir(command.working_dir.c_str());

  SpawnAttributes attributes(setup);
  reset_signals(attributes);
  // A group of its own (or a session, which leads one), so that a time-out ends whatever the
  // child started as well.
  attributes.group(0);
  // group(0) counts only with SETPGROUP. On a terminal SETSID takes its place: a session leader
  // already leads a group, and setpgid refuses to move it.
  attributes.flags(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                   (on_terminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  if (setup.failed()) {
    return Spawned{std::nullopt, failed(Failure::not_started,
                                        program + ": cannot set up the child (" + setup.step +
                                            "): " + std::strerror(setup.error))};
  }

  // The argument list wants pointers to writable text, which the const command cannot give. The
  // copies must live until posix_spawn returns.
  std::vector<std::string> args = command.argv;
  auto argv = c_argv(args);
  std::vector<std::string> environment_text;
  std::vector<char*> environment;
  // An environment that is given but empty starts the child with no variables at all; only an
  // absent one passes on the caller's.
  if (command.environment) {
    environment_text = *command.environment;
    environment = c_argv(environment_text);
  }
  pid_t pid = -1;
  // Runs the path that was found, while the program sees argv[0] as the caller wrote it.
  if (const int e = posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(),
                                command.environment ? environment.data() : environ);
      e != 0) {
    return not_started(e);
  }
  Spawned spawned{Child(pid), {}};
  // Only the caller's ends move into the Child. The child's ends close here as spawn returns; if
  // this process kept a write end open, the outputs would never come to their end.
  spawned.child->input = std::move(in.write_end);
  spawned.child->output = std::move(out.read_end);
  spawned.child->error_output = std::move(err.read_end);
  return spawned;
}

ProcessResult run(const Command& command) {
  using Failure = ProcessResult::Failure;
  // Declared before `spawned`, so it is destroyed after it and SIGPIPE stays blocked until the
  // child has been dealt with.
  SigpipeBlock sigpipe_block;
  auto spawned = spawn(command);
  if (!spawned.child) return spawned.failure;
  Child& child = *spawned.child;
  // argv has a first element here, since spawn returns no child for an empty one.
  const std::string& program = command.argv[0];

  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  bool exited = !exit_fd;  // without a pidfd the end is awaited once the pipes close

  std::size_t written = 0;
  if (child.input) set_nonblocking(child.input.get());
  // With nothing to send, closing the pipe now gives the child the end of its input at once.
  if (child.input && command.input_data.empty()) child.input.reset();
  if (child.output) set_nonblocking(child.output.get());
  if (child.error_output) set_nonblocking(child.error_output.get());

  const auto deadline = command.timeout ? Clock::now() + *command.timeout : Clock::time_point{};
  ProcessResult result;
  // Goes on until the pipes are done and the process has ended. A child that closes its outputs
  // but runs on is still held to the time-out through the pidfd; a grandchild that keeps an output
  // open holds the loop after the child's end.
  while (child.output || child.error_output || child.input || !exited) {
    // Room for the three pipes and the pidfd; those already closed are left out in each round.
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(child.output, POLLIN);
    watch(child.error_output, POLLIN);
    watch(child.input, POLLOUT);
    if (!exited) watch(exit_fd, POLLIN);

    int wait_ms = -1;
    if (command.timeout) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a wait of 0. The clamp
      // turns a passed deadline into 0 and keeps a very long one within an int.
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Saved first, because building the message may change errno.
      const int error = errno;
      return failed(Failure::not_started, program + ": " + std::strerror(error));
    }
    if (ready == 0) {
      // Returning destroys `spawned`, which kills the group and reaps the child. What was captured
      // so far is not part of the result.
      return failed(Failure::timed_out, program + ": timed out after " +
                                            std::to_string(command.timeout->count()) + " ms");
    }
    for (nfds_t i = 0; i < count; ++i) {
      const pollfd& p = fds[i];
      // A hang-up or error sets revents as well, so the branches below also meet closed pipes and
      // close our end.
      if (p.revents == 0) continue;
      if (p.fd == child.output.get()) {
        drain(child.output, result.out);
      } else if (p.fd == child.error_output.get()) {
        drain(child.error_output, result.err);
      } else if (p.fd == child.input.get()) {
        // The pipe may take only part of the data; `written` marks where the next round goes on.
        const ssize_t n = ::write(child.input.get(), command.input_data.data() + written,
                                  command.input_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // The child has closed its input, which is no failure of the run: the pipe is closed, the
        // rest is not sent, and its outputs are still collected.
        if (n < 0 && errno == EPIPE) sigpipe_block.note_raised();
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == command.input_data.size())
          child.input.reset();
      } else if (p.fd == exit_fd.get()) {
        exited = true;
      }
    }
  }
  // The pidfd only tells that the child has ended; this reaps it and fetches its exit code and
  // usage.
  result.exit_code = child.wait(&result.usage);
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
  // Capped at 600000 ms, which keeps the nanoseconds well inside a 64-bit long; a wait of 1000 ms
  // becomes 1000000000.
  const long wait_ns =
      static_cast<long>(std::min<milliseconds::rep>(wait.count(), 600'000)) * 1'000'000L;

  // The intermediate child watches the program and reports by its own exit status; when it
  // leaves, the program is handed to init and never becomes a zombie of this process. Only
  // async-signal-safe calls happen after fork.
  constexpr int kStillRunning = 250;
  // These codes are the watcher's own. A program that itself exits with 250 comes back as kEnded
  // with its real status in the pipe, so the two cannot be confused.
  constexpr int kEnded = 251;
  constexpr int kNoFork = 252;
  // The program's own wait status goes back through this pipe, so that its end reads as a
  // child's end does everywhere else: the exit status, or minus the signal's number.
  Pipe status_pipe;
  if (const int e = status_pipe.open(); e != 0) {
    outcome.error = argv[0] + ": " + std::strerror(e);
    return outcome;
  }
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
    // SIGCHLD matters to the watcher itself: were it ignored, the system would reap the program
    // unasked and the waitpid below would never see its end.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
      ::sigaction(sig, &standard, nullptr);
    const pid_t program = ::fork();
    if (program < 0) ::_exit(kNoFork);
    // A failed execve ends as exit status 127, so the caller finds it in exit_code and not in
    // `error`.
    if (program == 0) {
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      // Where close_range is not available, descriptors are closed one by one up to the limit
      // asked for before the fork.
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
      // Looked at before the time is checked, so even a wait of 0 gets one look at the program.
      if (::waitpid(program, &status, WNOHANG) == program) {
        const ssize_t sent = ::write(status_pipe.write_end.get(), &status, sizeof status);
        ::_exit(sent == static_cast<ssize_t>(sizeof status) ? kEnded : kNoFork);
      }
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // The second part may be negative: from 1.9 s to 2.1 s it is 1000000000 - 800000000, which
      // gives 200000000 ns.
      const long elapsed =
          (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
      if (elapsed >= wait_ns) ::_exit(kStillRunning);
      const timespec pause{0, 5'000'000L};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Must go before the read below. When the watcher leaves without writing, the read returns 0
  // only once no write end is open, and this copy would keep it waiting for ever.
  status_pipe.write_end.reset();
  Child child(watcher);
  // Waiting before reading cannot block the watcher, as one int fits into an empty pipe.
  const int watcher_end = child.wait();
  int status = 0;
  const ssize_t got = retry_on_interrupt(
      [&] { return ::read(status_pipe.read_end.get(), &status, sizeof status); });
  if (watcher_end == kStillRunning) {
    outcome.still_running = true;
  } else if (watcher_end == kEnded && got == static_cast<ssize_t>(sizeof status)) {
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  } else {
    // Covers a fork or status write that failed, and a watcher that was itself killed, whose end
    // is then negative.
    outcome.error = argv[0] + ": cannot start a process";
  }
  return outcome;
}

}  // namespace korimbel::base
