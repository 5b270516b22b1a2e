// FakeServer: an HTTP server on 127.0.0.1 that stands in for a remote service in tests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korimbel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, percent-escapes kept
  std::string query;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// A certificate and its key, PEM files.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// A fresh self-signed certificate for the address 127.0.0.1, written into `folder`.
TlsFiles make_self_signed_certificate(const std::filesystem::path& folder);

class FakeServer {
 public:
  FakeServer();
  // Speaks HTTPS with the given identity instead of plain HTTP.
  explicit FakeServer(const TlsFiles& tls);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes are added before start(). Requests are recorded as they arrive; their bodies only
  // for routes added through these wrappers, before the handler runs.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);
  void Put(const std::string& pattern, Handler handler);
  void Patch(const std::string& pattern, Handler handler);
  void Delete(const std::string& pattern, Handler handler);
  httplib::Server& server() { return *server_; }
  void start();
  void stop();

  int port() const { return port_; }
  std::string base_url() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  explicit FakeServer(std::unique_ptr<httplib::Server> server);
  Handler recorded(Handler handler);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace korimbel::testing
