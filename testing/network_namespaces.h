// Network namespaces that a test makes for itself, so that traffic "from another address" never
// touches the machine's own network: the preview's namespace and a phone's, joined by a veth
// pair (10.213.7.1/24 and 10.213.7.2/24, the preview's default route through the phone's end),
// and a third with loopback alone. Needs root; removed again with the object.
#pragma once

#include <future>
#include <string>
#include <vector>

namespace korimbel::testing {

inline constexpr const char* kNamespaceServerAddress = "10.213.7.1";
inline constexpr const char* kNamespaceClientAddress = "10.213.7.2";

class NetworkNamespaces {
 public:
  NetworkNamespaces();
  ~NetworkNamespaces();
  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

  // Makes them; empty when done, else why not (for a skip message).
  std::string make();

  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }
  const std::string& alone() const { return alone_; }

  // Runs `body` on a thread that has entered the namespace `name`, and returns its result: the
  // sockets it makes, and the processes it starts, belong to that namespace.
  template <class Body>
  static auto inside(const std::string& name, Body body) {
    return std::async(std::launch::async,
                      [name, body]() {
                        enter(name);
                        return body();
                      })
        .get();
  }

 private:
  // Moves the calling thread into the namespace; throws std::runtime_error when it cannot.
  static void enter(const std::string& name);

  std::string server_;
  std::string client_;
  std::string alone_;
  std::vector<std::string> made_;
};

}  // namespace korimbel::testing

// Makes the namespaces or skips the test, saying why.
#define KORIMBEL_MAKE_NAMESPACES_OR_SKIP(namespaces)                                   \
  if (const std::string problem = (namespaces).make(); !problem.empty()) {             \
    GTEST_SKIP() << "skipped: the test makes network namespaces of its own and could " \
                    "not: "                                                            \
                 << problem;                                                           \
  }
