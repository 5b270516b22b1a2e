/*
 * Probes a port by binding a short-lived socket to it, and finds its holder through socket inodes:
 * the kernel's TCP tables give the inodes listening on the port, then the descriptor links under
 * /proc are searched for a process that has one of them open. Both answers describe the moment of
 * the call and can be outdated when the caller uses them.
 */
#include "server/port_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "korimbel/base/unique_fd.h"

namespace host_and_show::detail {

using korimbel::base::UniqueFd;

namespace {

// Inodes of the sockets listening on the port, from one of the kernel's TCP tables.
void listening_inodes(const char* table, int port, std::vector<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
    // The port follows the last colon in hex: a local address ending in :1F90 means port 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
  }
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool port_bindable(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  const int yes = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The probe does not listen and is closed on return, which leaves the port free for the real
  // listener.
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string port_holder(int port) {
  std::vector<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  const std::unique_ptr<DIR, CloseDir> processes(::opendir("/proc"));
  while (processes && !inodes.empty()) {
    const dirent* entry = ::readdir(processes.get());
    if (!entry) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    // Null when the process has ended or its descriptors may not be read; the search then goes on
    // with the next process.
    const std::unique_ptr<DIR, CloseDir> fds(::opendir(fd_dir.c_str()));
    while (fds) {
      const dirent* fd = ::readdir(fds.get());
      if (!fd) break;
      char target[64];
      const ssize_t n = ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      // The entries . and .. are directories, not links, so readlink fails on them.
      if (n <= 0) continue;
      // readlink writes no terminator, so the length has to come from its result.
      const std::string link(target, static_cast<std::size_t>(n));
      for (const auto& inode : inodes) {
        if (link == "socket:[" + inode + "]") {
          std::string name;
          std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
          return (name.empty() ? "a program" : name) + " (process " + pid + ")";
        }
      }
    }
  }
  return "another program";
}

}  // namespace host_and_show::detail
