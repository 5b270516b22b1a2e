/*
 * Builds three network namespaces by running the ip command, and moves a thread into one of them
 * on request. make() stops at the first step that fails and returns its message. Each namespace
 * added is noted in made_, so the destructor also cleans up after a make() that stopped half way.
 * The names contain the process id, which keeps test processes running side by side apart.
 */
#include "network_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "program_runner.h"

namespace korimbel::testing {
namespace {

// Empty when `ip` with these arguments succeeded, else what failed.
std::string ip(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "ip");
  const auto result = run_process(arguments);
  if (result.exit_status == 0) return "";
  std::string command;
  for (const auto& argument : arguments) command += argument + " ";
  return command + "failed: " + result.err;
}

}  // namespace

NetworkNamespaces::NetworkNamespaces()
    : server_("korimbel-lan-s" + std::to_string(::getpid())),
      client_("korimbel-lan-c" + std::to_string(::getpid())),
      alone_("korimbel-lan-a" + std::to_string(::getpid())) {}

NetworkNamespaces::~NetworkNamespaces() {
  // The veth pair goes with its namespaces.
  for (const auto& name : made_) ip({"netns", "delete", name});
}

std::string NetworkNamespaces::make() {
  if (::geteuid() != 0) return "network namespaces need root";
  // Linux allows an interface name 15 characters; with a seven-digit pid this one has 12.
  const std::string a = "klan" + std::to_string(::getpid()) + "a";
  const std::string b = "klan" + std::to_string(::getpid()) + "b";
  for (const auto& name : {server_, client_, alone_}) {
    if (const auto problem = ip({"netns", "add", name}); !problem.empty()) return problem;
    // Noted after the add succeeded, so a namespace that already had this name is not deleted by
    // the destructor.
    made_.push_back(name);
  }
  const std::string server_address = std::string(kNamespaceServerAddress) + "/24";
  const std::string client_address = std::string(kNamespaceClientAddress) + "/24";
  // The order matters: moving an interface to another namespace drops its addresses, so they are
  // set after the move, and the default route needs its gateway reachable through an address and a
  // link that is up.
  const std::vector<std::vector<std::string>> steps{
      {"link", "add", a, "type", "veth", "peer", "name", b},
      {"link", "set", a, "netns", server_},
      {"link", "set", b, "netns", client_},
      {"-n", server_, "addr", "add", server_address, "dev", a},
      {"-n", client_, "addr", "add", client_address, "dev", b},
      {"-n", server_, "link", "set", a, "up"},
      {"-n", client_, "link", "set", b, "up"},
      {"-n", server_, "link", "set", "lo", "up"},
      {"-n", client_, "link", "set", "lo", "up"},
      {"-n", alone_, "link", "set", "lo", "up"},
      {"-n", server_, "route", "add", "default", "via", kNamespaceClientAddress},
  };
  for (const auto& step : steps) {
    if (const auto problem = ip(step); !problem.empty()) return problem;
  }
  return "";
}

void NetworkNamespaces::enter(const std::string& name) {
  // `ip netns add` leaves a handle for each namespace under /run/netns.
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
  // setns() changes the calling thread alone, which is why inside() starts a new one for it.
  const int entered = ::setns(fd, CLONE_NEWNET);
  // Saved because close() may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (entered != 0) throw std::runtime_error("cannot enter " + name + ": " + std::strerror(error));
}

}  // namespace korimbel::testing
