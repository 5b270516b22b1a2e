// Builds the export package of a folder, in memory or sent as a Netlify package deploy, and
// reports wall time, throughput and peak RSS.
//
//   export_package_bench FOLDER           the archive built whole in memory (_create_export_zip)
//   export_package_bench FOLDER URL       the package deploy of FOLDER to the server at URL, the
//                                         archive produced while it is sent, through the HTTP
//                                         client
//   export_package_bench serve [ARCHIVE]  a server on 127.0.0.1 that reads each request body and
//                                         throws it away (or writes it to ARCHIVE) and answers as
//                                         Netlify does a finished deploy; prints its URL, then runs
//                                         until standard input closes
//
// The first two print one line of key=value pairs for compare.py, then a readable summary. Sizes
// in MB of 1048576 bytes. Run each in a process of its own: peak RSS is the process's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korimbel/base/text.h"
#include "korimbel/base/unique_fd.h"
#include "site_publisher/site_publisher.h"

namespace {

// The peak resident set of this program: VmHWM belongs to the memory map that exec made, where
// getrusage's maximum also counts what the starting process had before it.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

std::uint64_t input_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// What the upload does with it: the bytes move out, no copy is made.
std::uint64_t build_in_memory(const std::string& folder) {
  const auto publisher = korimbel::create_site_publisher(folder, nullptr);
  korimbel::ExportArchive archive = publisher._create_export_zip();
  const std::vector<std::uint8_t> body = std::move(archive).take();
  return body.size();
}

// The package deploy as a publish runs it, to an existing site; returns the bytes sent.
std::uint64_t send_package(const std::string& folder, const std::string& url) {
  korimbel::PublisherSettings settings;
  settings.netlify_api_base_url = url;
  settings.network.proxy = korimbel::NetworkSettings::Proxy::none;  // the server is local
  korimbel::DeployOptions options;
  std::uint64_t sent = 0;
  options.on_progress = [&](const korimbel::DeployProgress& p) { sent = p.bytes_sent; };
  const auto publisher = korimbel::create_site_publisher(folder, nullptr, settings);
  const korimbel::DeployResult result =
      publisher.deploy("netlify", "bench-token", std::nullopt, false, "site-1", options);
  if (!result.success) throw std::runtime_error(result.message + "\n" + result.log);
  return sent;
}

// ---- the receiving end ----------------------------------------------------------------------
// Plain sockets and a 1 MiB buffer: the tests' fake services read a few KB per call, which on a
// busy machine drains the connection more slowly than the client fills it, so the fake would set
// the figures rather than the code measured.

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// One request: its body read to its announced end and thrown away, or appended to `archive`;
// answered as a finished deploy.
void answer(int fd, std::vector<char>& buffer, const std::string& archive) {
  std::string head;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const std::string lower = korimbel::base::ascii_lower(head.substr(0, end));
  const auto field = lower.find("\r\ncontent-length:");
  std::uint64_t left =
      field == std::string::npos ? 0 : std::strtoull(lower.c_str() + field + 17, nullptr, 10);
  std::ofstream saved;
  if (!archive.empty()) saved.open(archive, std::ios::binary | std::ios::trunc);
  const auto keep = [&](const char* data, std::size_t size) {
    if (saved.is_open()) saved.write(data, static_cast<std::streamsize>(size));
  };
  const std::size_t early = std::min<std::uint64_t>(left, head.size() - end - 4);
  keep(head.data() + end + 4, early);
  left -= early;
  while (left > 0) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
    if (n <= 0) return;
    keep(buffer.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  saved.close();
  const std::string body = R"({"id":"zip-deploy","url":"https://happy-cat.netlify.app"})";
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

int serve(const std::string& archive) {
  korimbel::base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  std::printf("http://127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (watched[1].revents) {
      char ignored[256];
      if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) return 0;
    }
    if (watched[0].revents & POLLIN) {
      korimbel::base::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) answer(client.get(), buffer, archive);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: %s FOLDER [URL] | serve [ARCHIVE]\n", argv[0]);
    return 2;
  }
  try {
    if (args[0] == "serve") return serve(args.size() == 2 ? args[1] : "");
    const std::string& folder = args[0];
    const bool streamed = args.size() == 2;
    const std::uint64_t input = input_bytes(folder);
    const double rss_before = peak_rss_mb();

    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t archive =
        streamed ? send_package(folder, args[1]) : build_in_memory(folder);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rss = peak_rss_mb();

    constexpr double kMB = 1048576.0;
    const double input_mb = static_cast<double>(input) / kMB;
    std::printf("input_bytes=%llu archive_bytes=%llu seconds=%.3f peak_rss_mb=%.1f\n",
                static_cast<unsigned long long>(input), static_cast<unsigned long long>(archive),
                seconds, rss);
    std::printf(
        "%s %.1f MB into %.1f MB in %.2f s: %.1f MB/s; peak RSS %.1f MB (%.1f MB "
        "before building)\n",
        streamed ? "sent" : "packed", input_mb, static_cast<double>(archive) / kMB, seconds,
        input_mb / seconds, rss, rss_before);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
