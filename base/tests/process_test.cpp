// Child processes run through the one runner: arguments, input, output, time-outs, descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "korimbel/base/process.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel::base {
namespace {

using std::chrono::milliseconds;
using Failure = ProcessResult::Failure;

Command make_command(std::vector<std::string> argv) {
  Command command;
  command.argv = std::move(argv);
  return command;
}

Command sh(const std::string& script) {
  return make_command({"sh", "-c", script});
}

TEST(Process, ArgumentsInputOutputAndExitCodes) {
  struct Case {
    Command command;
    int exit_code;
    std::string out;
    std::string err;
  };
  Command fed = sh("tr a-z A-Z; echo done >&2");
  fed.input = Command::Input::data;
  fed.input_data = std::string(1 << 20, 'x');  // more than a pipe holds
  Command in_folder = sh("pwd");
  in_folder.working_dir = "/usr";
  const Case cases[] = {
      {make_command({"printf", "%s|", "a b", "$HOME", ";rm -rf /"}), 0, "a b|$HOME|;rm -rf /|", ""},
      {sh("echo out; echo err >&2; exit 3"), 3, "out\n", "err\n"},
      {sh("kill -TERM $$"), -SIGTERM, "", ""},
      {sh("cat"), 0, "", ""},  // standard input is empty, not the caller's
      {fed, 0, std::string(1 << 20, 'X'), "done\n"},
      {in_folder, 0, "/usr\n", ""},
  };
  for (const auto& c : cases) {
    const auto result = run(c.command);
    ASSERT_TRUE(result.ran()) << result.error;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.command.argv.back();
    EXPECT_EQ(result.out, c.out) << c.command.argv.back();
    EXPECT_EQ(result.err, c.err) << c.command.argv.back();
    EXPECT_GT(result.usage.ru_maxrss, 0) << c.command.argv.back();
  }
}

TEST(Process, MissingProgramsAndBadFoldersAreFailuresNotThrows) {
  auto missing = run(make_command({"korimbel-no-such-program"}));
  EXPECT_EQ(missing.failure, Failure::not_found);
  EXPECT_EQ(failure_text(missing.failure), "program not found");
  EXPECT_EQ(run(make_command({})).failure, Failure::not_found);

  Command bad_folder = sh("true");
  bad_folder.working_dir = "/no/such/folder";
  const auto result = run(bad_folder);
  EXPECT_EQ(result.failure, Failure::not_started);
  EXPECT_NE(result.error.find("No such file"), std::string::npos) << result.error;
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
  // The grandchild writes its pid, then outlives the child unless its group is killed.
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("grandchild-" + std::to_string(::getpid())))
          .string();
  Command command = sh("sleep 30 & echo $! > " + pid_file + "; wait");
  command.timeout = milliseconds(500);
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(command);
  EXPECT_EQ(result.failure, Failure::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  std::string text;
  {
    FILE* f = std::fopen(pid_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buffer[32] = {0};
    ASSERT_NE(std::fgets(buffer, sizeof buffer, f), nullptr);
    std::fclose(f);
    text = buffer;
  }
  std::filesystem::remove(pid_file);
  const pid_t grandchild = static_cast<pid_t>(std::stol(text));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {  // it is reaped by init a moment later
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(Process, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // A descriptor deliberately left without close-on-exec, numbered above any that ls opens for
  // itself: in a process that had only the standard three, it would be 3, ls's own listing.
  const UniqueFd null_file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd open_file(::fcntl(null_file.get(), F_DUPFD, 100));
  ASSERT_TRUE(open_file.valid());
  const auto result = run(make_command({"ls", "/proc/self/fd"}));
  ASSERT_TRUE(result.succeeded()) << result.error;
  // ls itself holds one descriptor for the listing.
  std::size_t lines = 0;
  for (char c : result.out) lines += c == '\n';
  EXPECT_LE(lines, 4u) << result.out;
  EXPECT_EQ(result.out.find(std::to_string(open_file.get()) + "\n"), std::string::npos)
      << result.out;
}

TEST(Process, HandedDescriptorsArriveAtTheirNumbersAndNoOthers) {
  // A file and a pipe's write end, each handed on at the number the other has here: placing
  // one must not overwrite the other before it is placed.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd read_end(ends[0]), write_end(ends[1]);
  const UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));  // any regular file
  ASSERT_TRUE(file.valid());
  const UniqueFd stray(::fcntl(file.get(), F_DUPFD, 100));  // no close-on-exec, not handed
  ASSERT_TRUE(stray.valid());
  const int file_at = write_end.get(), pipe_at = file.get();
  Command command = sh("head -c 4 /proc/self/fd/$1 > /proc/self/fd/$2 && exec ls /proc/self/fd");
  command.argv.push_back("sh");
  command.argv.push_back(std::to_string(file_at));
  command.argv.push_back(std::to_string(pipe_at));
  command.passed = {{file.get(), file_at}, {write_end.get(), pipe_at}};
  const auto result = run(command);
  ASSERT_TRUE(result.succeeded()) << result.error << result.err;
  char head[8] = {};
  ASSERT_EQ(::read(read_end.get(), head, sizeof head), 4);
  EXPECT_EQ(std::string(head, 4),
            "\x7f"
            "ELF");
  // 0, 1, 2, the two handed on, and the one ls reads the listing through.
  std::size_t lines = 0;
  for (char c : result.out) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << result.out;
  for (int fd : {file_at, pipe_at})
    EXPECT_NE(result.out.find(std::to_string(fd) + "\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(std::to_string(stray.get()) + "\n"), std::string::npos) << result.out;

  Command low = make_command({"true"});
  low.passed = {{file.get(), 2}};
  EXPECT_EQ(run(low).failure, Failure::not_started);
}

TEST(Process, AChildOnATerminalHasItForItsOwnAndTakesItsKeys) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const UniqueFd far_end(master), near_end(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  Command command = sh("echo \"on $(tty)\"; exec cat");
  command.terminal = ::ttyname(slave);
  auto spawned = spawn(command);
  ASSERT_TRUE(spawned.child) << spawned.failure.error;
  std::string shown;
  char buffer[256];
  const std::string wanted = "on " + command.terminal;
  while (shown.find(wanted) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0) << shown;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << shown;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  // Ctrl-C reaches it only if the terminal is its controlling one and it is in the foreground.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  std::optional<int> end;
  for (int i = 0; i < 1000 && !end; ++i) {
    end = spawned.child->try_wait();
    if (!end) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(end, -SIGINT);  // one still running is killed with its owner
}

TEST(Process, FindsProgramsOnPathOnly) {
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", "/nonexistent::/bin", 1);
  EXPECT_EQ(find_program("sh"), "/bin/sh");
  EXPECT_EQ(find_program("korimbel-no-such-program"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(find_program("/etc/passwd"), std::nullopt);  // not executable
  EXPECT_EQ(find_program("/bin"), std::nullopt);         // a folder
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(Process, SpawnedChildrenTalkTakeSignalsAndDieWithTheirOwner) {
  Command command = sh("echo \"$GREETING\"; read line; echo \"got $line\"; exec sleep 30");
  command.input = Command::Input::data;
  command.environment = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  auto spawned = spawn(command);
  ASSERT_TRUE(spawned.child) << spawned.failure.error;
  Child& child = *spawned.child;
  ASSERT_EQ(::write(child.input.get(), "ping\n", 5), 5);
  std::string out;
  char buffer[256];
  while (out.find("got ping\n") == std::string::npos) {
    const ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, "hello\ngot ping\n");
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), -SIGTERM);

  pid_t left_running = -1;
  {
    auto other = spawn(make_command({"sleep", "30"}));
    ASSERT_TRUE(other.child);
    left_running = other.child->pid();
  }
  EXPECT_NE(::kill(left_running, 0), 0);  // killed and reaped with its owner

  EXPECT_EQ(spawn(make_command({"korimbel-no-such-program"})).failure.failure, Failure::not_found);
}

TEST(Process, DetachedLaunchHandsOverOrReportsTheEnd) {
  const auto quick = launch_detached({"/bin/sh", "-c", "exit 4"}, milliseconds(5'000));
  EXPECT_FALSE(quick.still_running);
  EXPECT_EQ(quick.exit_code, 4);
  EXPECT_FALSE(quick.succeeded());

  const auto slow = launch_detached({"/bin/sleep", "2"}, milliseconds(100));
  EXPECT_TRUE(slow.still_running);
  EXPECT_TRUE(slow.succeeded());

  const auto missing = launch_detached({"/no/such/program"}, milliseconds(2'000));
  EXPECT_EQ(missing.exit_code, 127);

  // The same meaning as a waited child's: minus the signal's number.
  const auto killed = launch_detached({"/bin/sh", "-c", "kill -TERM $$"}, milliseconds(5'000));
  EXPECT_FALSE(killed.still_running);
  EXPECT_EQ(killed.exit_code, -SIGTERM);
}

// A set-up step that fails must stop the start, not give a child without it. With no descriptor
// above the standard three allowed, closing the rest cannot be arranged.
TEST(Process, ChildIsNotStartedWhenItsSetUpFails) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    const struct rlimit three { 3, 3 };
    if (::setrlimit(RLIMIT_NOFILE, &three) != 0) ::_exit(3);
    Command command = make_command({"/bin/true"});
    command.input = Command::Input::inherit;
    command.output = Command::Output::inherit;
    const auto spawned = spawn(command);
    const bool refused = !spawned.child &&
                         spawned.failure.failure == ProcessResult::Failure::not_started &&
                         spawned.failure.error.find("cannot set up the child") != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korimbel::base
