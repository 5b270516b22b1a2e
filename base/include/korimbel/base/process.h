// Child processes: the one way this tool set starts another program. Arguments go one by one
// (no shell), the child gets only the standard three descriptors and those handed to it, and a
// child that overruns its
// time-out is killed together with everything it started.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korimbel/base/unique_fd.h"

namespace korimbel::base {

// The first executable regular file called `name` in the folders of PATH ("." for an empty
// entry); a name holding "/" is taken as it is. Nothing for an empty or unknown name.
std::optional<std::string> find_program(const std::string& name);

// What to run and how: the program, its folder, input, output, environment and time-out.
struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string working_dir;        // empty: the caller's
  // Input::data: run() writes input_data; spawn() hands the caller the pipe's write end.
  enum class Input { null, inherit, data };
  Input input = Input::null;
  std::string input_data;
  // Output::capture: run() collects both outputs; spawn() hands the caller the read ends.
  enum class Output { capture, inherit, null };
  Output output = Output::capture;
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; nothing: the caller's
  std::optional<std::chrono::milliseconds> timeout;     // run() only; nothing: no limit
  // The caller's descriptor `fd` handed to the child as its descriptor `number` (3 or more),
  // for a program that expects a channel at a fixed number. Numbers may be any, even one
  // another entry's `fd` has in the caller.
  struct Passed {
    int fd;
    int number;
  };
  std::vector<Passed> passed;
  // A terminal device (a pseudo-terminal's far end, say) that becomes the child's standard three
  // and its controlling terminal, in a session of its own; input and output are not used then.
  std::string terminal;
};

struct ProcessResult {
  enum class Failure { none, not_found, not_started, timed_out };
  Failure failure = Failure::none;
  std::string error;   // what went wrong, when failure is not none
  int exit_code = -1;  // minus the signal's number for a child killed by a signal
  std::string out;
  std::string err;
  // What it and the children it waited for used (times, peak memory), when it ran to its end.
  struct rusage usage {};

  bool ran() const { return failure == Failure::none; }
  bool succeeded() const { return ran() && exit_code == 0; }
};

// Short words for a failure kind, for status lines: "program not found", "time-out", ...
std::string failure_text(ProcessResult::Failure failure);

// A started child, leading a process group of its own. One still running when its owner goes
// is killed with its group and reaped, so no path out of a caller leaves a process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The caller's ends of the pipes (Input::data, Output::capture); invalid otherwise.
  UniqueFd input;
  UniqueFd output;
  UniqueFd error_output;

  void signal(int sig) const;  // to the child alone
  void kill_group() const;     // SIGKILL to the child and everything it started
  // Blocks until it ends: its exit code, or minus the signal's number. With `usage`, what it
  // and the children it waited for used (times, peak memory).
  int wait(struct rusage* usage = nullptr);
  // Its end once it has ended; nothing while it runs.
  std::optional<int> try_wait();

 private:
  pid_t pid_ = -1;
};

// Starts the program and returns at once; a failure to start is `failure` (not_found or
// not_started) with no child.
struct Spawned {
  std::optional<Child> child;
  ProcessResult failure;
};
Spawned spawn(const Command& command);

// Runs the program to its end, feeding its input and capturing both outputs. Never throws for a
// program that cannot run: that is the result's failure. On a time-out the child's whole
// process group is killed (the child leads a group of its own).
ProcessResult run(const Command& command);

struct Handover {
  bool still_running = false;  // had not ended after the wait: it took over
  int exit_code = -1;          // when it ended: its exit status, minus the signal's number
  std::string error;           // not empty when it could not be started at all
  bool succeeded() const { return error.empty() && (still_running || exit_code == 0); }
};

// Starts argv (argv[0] a full path) in a session of its own with no input or output, for a
// program that is meant to outlive the caller (a browser). Watches it for up to `wait`; one
// still running then is left alone, no child of this process, and is never killed.
Handover launch_detached(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

}  // namespace korimbel::base
