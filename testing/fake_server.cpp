/*
 * Runs an httplib server on a background thread and keeps a list of the requests it receives for
 * the test to inspect. A request enters the list in the pre-routing handler, with its method,
 * path, query and headers; the wrapper around its route then adds the body and calls the test's
 * handler. An index carried on the response links the two steps. The list is shared by the
 * server's threads and the test, so it is read and changed under mutex_. base_url() is usable
 * after start(), which sets the port.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "program_runner.h"

namespace korimbel::testing {
namespace {
// Carries a request's index in requests_ from the pre-routing handler to the route wrapper, on the
// response object that both are given.
constexpr const char* kRecordHeader = "X-Fake-Record";
}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // httplib's header map ignores the case of names and can hold a name more than once; this
  // returns one value, and an empty string for a missing header.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TlsFiles make_self_signed_certificate(const std::filesystem::path& folder) {
  TlsFiles files{(folder / "certificate.pem").string(), (folder / "key.pem").string()};
  // -nodes leaves the key without a passphrase, as the FakeServer constructor passes none. The
  // address is in subjectAltName because clients check an IP address against that.
  const auto run = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", files.key, "-out", files.certificate});
  // An openssl that could not be started ends here too: run_process() reports it as status 127.
  if (run.exit_status != 0) throw std::runtime_error("openssl req failed: " + run.err);
  return files;
}

FakeServer::FakeServer(const TlsFiles& tls)
    : FakeServer(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str())) {
  tls_ = true;
  // SSLServer does not throw on a certificate or key it cannot load; it becomes invalid.
  if (!server_->is_valid()) throw std::runtime_error("fake server could not load its certificate");
}

FakeServer::FakeServer() : FakeServer(std::make_unique<httplib::Server>()) {}

FakeServer::FakeServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
  // Method, path and headers are recorded before the handler runs, so that a test sees a
  // request even while its handler is still held up. The body is read after this point; the
  // route wrappers below fill it in.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest copy;
    copy.method = req.method;
    // "/a%20b?x=1" gives the path "/a%20b" and the query "x=1". Without a '?', find() returns npos
    // and substr() takes the whole target.
    copy.path = req.target.substr(0, req.target.find('?'));
    if (auto q = req.target.find('?'); q != std::string::npos)
      copy.query = req.target.substr(q + 1);
    copy.headers = req.headers;
    std::lock_guard lock(mutex_);
    // The index is read under the same lock as the push_back, so concurrent requests get different
    // ones.
    res.set_header(kRecordHeader, std::to_string(requests_.size()));
    requests_.push_back(std::move(copy));
    // Unhandled lets httplib go on to the matching route; Handled would end the request here.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_payload_max_length(std::size_t{2} << 30);
}

FakeServer::Handler FakeServer::recorded(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (res.has_header(kRecordHeader)) {
      const auto index = std::stoul(res.get_header_value(kRecordHeader));
      // Removed before the handler runs, so that neither the handler nor the client sees it.
      res.headers.erase(kRecordHeader);
      std::lock_guard lock(mutex_);
      // An index past the end means that the list was cleared after it was given out; the body is
      // then dropped. The lock ends with this block, so a handler that is held up does not block
      // requests().
      if (index < requests_.size()) requests_[index].body = req.body;
    }
    handler(req, res);
  };
}

void FakeServer::Get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, recorded(std::move(handler)));
}
void FakeServer::Post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, recorded(std::move(handler)));
}
void FakeServer::Put(const std::string& pattern, Handler handler) {
  server_->Put(pattern, recorded(std::move(handler)));
}
void FakeServer::Patch(const std::string& pattern, Handler handler) {
  server_->Patch(pattern, recorded(std::move(handler)));
}
void FakeServer::Delete(const std::string& pattern, Handler handler) {
  server_->Delete(pattern, recorded(std::move(handler)));
}

FakeServer::~FakeServer() {
  stop();
}

void FakeServer::start() {
  // Binding happens before the thread exists, so port_ is known and a failure is thrown to the
  // caller.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

void FakeServer::stop() {
  // Lets stop() be called by the test and again by the destructor, where a thread still joinable
  // would end the program.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port, which getsockname() then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, then released: connecting is refused
  return ntohs(addr.sin_port);
}

}  // namespace korimbel::testing
