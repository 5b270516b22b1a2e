// Request handlers of the preview server.
//
// StaticFileHandler is the base: it maps request targets onto one folder, answers errors with
// the standard error page, answers HEAD and turns down other methods, and raises the two log
// events of a response (the error event "code %d, message %s" and the access event
// "\"%s\" %s %s" with the request line, the status code and "-"). RobustHTTPHandler replaces
// GET handling and the log filter; QuietHTTPHandler replaces the log filter only.
//
// A handler object serves the requests of one connection, one after the other. It builds each
// response as a Reply that the server writes; when writing fails, the server reports it back
// with handle_send_failure().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host_and_show/export.h"
#include "host_and_show/settings.h"

namespace host_and_show {

// A value for a placeholder of a log template: %d takes a number, %s either.
using LogArg = std::variant<std::int64_t, std::string>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string command;      // method, e.g. GET
  std::string target;       // request target as sent, e.g. /page.html?v=2
  std::string version;      // e.g. HTTP/1.1
  std::string requestline;  // the request line without its line end
  HeaderList headers;       // in the order sent, names as sent
};

// A response body that is sent from an open file: `length` bytes from `offset`. Owns the
// descriptor.
class HOST_AND_SHOW_API FileBody {
 public:
  FileBody() = default;
  FileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody() { reset(); }
  FileBody(FileBody&& other) noexcept;
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  bool empty() const { return fd_ < 0; }
  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  void reset();

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

struct Reply {
  int status = 0;
  std::string message;  // reason phrase of the status line
  HeaderList headers;
  std::string body;
  FileBody file;  // sent after `body` when set
  bool close_connection = false;
};

class HOST_AND_SHOW_API StaticFileHandler {
 public:
  StaticFileHandler(std::string directory, Output output);
  virtual ~StaticFileHandler() = default;
  StaticFileHandler(const StaticFileHandler&) = delete;
  StaticFileHandler& operator=(const StaticFileHandler&) = delete;

  const std::string& directory() const { return directory_; }

  // Answers one request. Never throws.
  Reply handle(const RequestHead& request);
  // Answers a request the server could not read (bad syntax, head too large).
  Reply handle_unreadable(const RequestHead& partial, int code, const std::string& message);
  // Writing the reply of the last request failed with `error`; the connection ends after this.
  // Returns what is to be attempted on the connection in its place, if anything.
  virtual Reply handle_send_failure(const std::string& error);

  // Revalidation (ETag, Last-Modified, 304), preconditions (412), single byte ranges and
  // Accept-Ranges for file answers. Off, a file is answered with 200, its type, its length and
  // the whole file, whatever the request asks.
  void set_conditional_and_range_requests(bool on) { conditional_and_range_requests_ = on; }

  // One more Host name that counts as this server's besides the loopback names: the LAN address
  // for a connection that came in there, after its access key was checked.
  void set_extra_host(std::string name) { extra_host_ = std::move(name); }

  // Writes at most one line for a log event; `format` takes %s, %d and %% placeholders.
  virtual void log_message(std::string_view format, const std::vector<LogArg>& args);

 protected:
  virtual void do_GET();
  virtual void do_HEAD();

  // Maps a request target onto a file-system path below directory(). Query and fragment are
  // dropped, percent-escapes decoded, the path normalised lexically with ".." absorbed at the
  // top, and empty, "." and ".." segments dropped; a trailing "/" stays. Throws
  // std::invalid_argument for a target that decodes to a NUL byte.
  std::string translate_path(std::string_view target) const;

  // Response building, in the order a response is written.
  void send_response(int code, const std::string& message = "");
  void send_header(const std::string& name, const std::string& value);
  void end_headers() {}
  void write_body(std::string bytes);
  // Replaces whatever was built so far by the standard error response.
  void send_error(int code, const std::string& message = "");
  // The reply under construction.
  Reply& reply() { return reply_; }

  // Sends an existing regular file as the answer: status, "Content-type" `ctype`, length and,
  // when `with_body`, its bytes (large files straight from the file). Throws
  // std::runtime_error when the file cannot be opened or read, before anything is built.
  void send_file(const std::string& fs_path, const std::string& ctype, bool with_body);

  // Value of the request's header `name` in any letter case; empty when absent.
  std::string header(std::string_view name) const;

  void log_request(int code);
  void log_error(std::string_view format, const std::vector<LogArg>& args) {
    log_message(format, args);
  }
  void write_line(std::string_view line) const;
  void write_trace(std::string_view text) const;

  // The request being handled.
  std::string command;
  std::string path;  // the request target; do_GET may replace it
  std::string request_version;
  std::string requestline;
  HeaderList headers;

 private:
  void serve_file(bool with_body);

  std::string directory_;
  Output output_;
  Reply reply_;
  bool conditional_and_range_requests_ = false;
  std::string extra_host_;
};

class HOST_AND_SHOW_API RobustHTTPHandler : public StaticFileHandler {
 public:
  using StaticFileHandler::StaticFileHandler;

  // Prints "[HTTP] " and the filled-in message when it contains "code" or, in any case, "error".
  void log_message(std::string_view format, const std::vector<LogArg>& args) override;
  Reply handle_send_failure(const std::string& error) override;

 protected:
  void do_GET() override;
  void do_HEAD() override;

 private:
  void serve(bool with_body);
  void fail(const std::string& error);
};

class HOST_AND_SHOW_API QuietHTTPHandler : public StaticFileHandler {
 public:
  using StaticFileHandler::StaticFileHandler;

  // Tests the template: prints when it contains "code" or, in any case, "error" or "exception".
  void log_message(std::string_view format, const std::vector<LogArg>& args) override;
};

// Content type of a mapped path for RobustHTTPHandler: a case-sensitive test of its ending.
HOST_AND_SHOW_API std::string robust_content_type(std::string_view fs_path);

}  // namespace host_and_show
