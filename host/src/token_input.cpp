#include "token_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "korimbel/base/system_call.h"
#include "korimbel/base/text.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel::host {
namespace {

std::string trim(std::string_view text) {
  return std::string(base::trim(text));
}

TokenInput failed(std::string error) {
  return TokenInput{std::nullopt, std::move(error), 0};
}

// Any token or credentials text is far smaller; more is the wrong file, or one without end
// (/dev/zero), which must not fill the memory.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;

std::string too_large(const std::string& what) {
  return what + " is larger than 64 KiB, more than any token or credentials; stopped reading it";
}

// Reads `fd` to its end, at most kMaxTokenBytes; nothing (and errno) on a read error, and
// `over` set when there was more.
std::optional<std::string> read_capped(int fd, bool& over) {
  std::string text;
  char chunk[4096];
  over = false;
  for (;;) {
    const ssize_t got = base::retry_on_interrupt([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxTokenBytes) {
      over = true;
      return text;
    }
  }
}

// Reads the whole file; a pipe (`--token-file <(pass show netlify)`) is fine too.
TokenInput read_token_file(const std::string& path, std::ostream& warnings) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    return failed("cannot read the token file " + path + ": " + std::strerror(errno));
  }
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IRGRP | S_IROTH))) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    warnings << "korimbel-site publish: warning: the token file " << path
             << " can be read by other users (mode " << mode << "); 'chmod 600 " << path
             << "' keeps it private\n";
  }
  bool over = false;
  const auto text = read_capped(fd.get(), over);
  if (!text) return failed("cannot read the token file " + path + ": " + std::strerror(errno));
  if (over) return failed(too_large("the token file " + path));
  return TokenInput{trim(*text), "", 0};
}

// Turns echo off on a terminal for as long as it lives. The newline the user types is still
// echoed, so the next output starts on a line of its own.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH drops what was typed ahead while it still echoed.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Holds back the signals that end a program at a terminal and makes them readable from a
// descriptor instead, so a Ctrl-C during the prompt returns through the destructors (which give
// the terminal its echo back) rather than ending the process on the spot.
class SignalsAsInput {
 public:
  SignalsAsInput() {
    sigemptyset(&caught_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&caught_, sig);
    ::pthread_sigmask(SIG_BLOCK, &caught_, &previous_);
    fd_.reset(::signalfd(-1, &caught_, SFD_CLOEXEC));
  }
  ~SignalsAsInput() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsAsInput(const SignalsAsInput&) = delete;
  SignalsAsInput& operator=(const SignalsAsInput&) = delete;

  int fd() const { return fd_.get(); }
  // The signal that arrived, taken off the queue.
  int take() const {
    signalfd_siginfo info{};
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t caught_{};
  sigset_t previous_{};
  base::UniqueFd fd_;
};

// One line from the terminal on standard input, not echoed.
TokenInput prompt_for_token(const std::string& provider) {
  SignalsAsInput signals;
  EchoOff quiet(STDIN_FILENO);
  std::cerr << (base::ascii_iequal(provider, "netlify")    ? "Netlify token: "
                : base::ascii_iequal(provider, "bunnynet") ? "Bunny.net credentials (JSON): "
                                                           : "Token: ")
            << std::flush;
  std::string line;
  for (;;) {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (base::retry_on_interrupt([&] { return ::poll(waits, signals.fd() >= 0 ? 2 : 1, -1); }) <
        0) {
      return failed(std::string("cannot read the token: ") + std::strerror(errno));
    }
    if (waits[1].revents) return TokenInput{std::nullopt, "interrupted", signals.take()};
    char chunk[512];
    const ssize_t got =
        base::retry_on_interrupt([&] { return ::read(STDIN_FILENO, chunk, sizeof chunk); });
    if (got < 0) return failed(std::string("cannot read the token: ") + std::strerror(errno));
    line.append(chunk, static_cast<std::size_t>(got));
    if (line.size() > kMaxTokenBytes) return failed(too_large("the token typed"));
    // The terminal hands over whole lines; none at all is the end of input (Ctrl-D).
    if (got == 0 || line.find('\n') != std::string::npos) break;
  }
  return TokenInput{trim(line.substr(0, line.find('\n'))), "", 0};
}

}  // namespace

TokenInput read_token(const std::optional<std::string>& token_file, const std::string& provider,
                      std::ostream& warnings) {
  if (token_file) return read_token_file(*token_file, warnings);
  // The variable the service's own tooling reads, so users who have it set need nothing more.
  if (base::ascii_iequal(provider, "netlify")) {
    const char* from_environment = std::getenv("NETLIFY_AUTH_TOKEN");
    if (from_environment && *from_environment) return TokenInput{trim(from_environment), "", 0};
  }
  if (::isatty(STDIN_FILENO)) return prompt_for_token(provider);
  bool over = false;
  const auto text = read_capped(STDIN_FILENO, over);
  if (!text) return failed(std::string("cannot read the token: ") + std::strerror(errno));
  if (over) return failed(too_large("the token on standard input"));
  return TokenInput{trim(*text), "", 0};
}

}  // namespace korimbel::host
