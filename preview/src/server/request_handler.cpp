/*
 * Each request is turned into one Reply, built up in a shared member and handed to the caller when
 * the request is finished. The base handler copies the request's fields into members, checks the
 * host, picks a method, maps the target to a file and fills the reply through send_response,
 * send_header and write_body, in that order, since send_response clears what was there. The two
 * derived handlers reuse these steps but differ in what they log, and one of them also answers
 * failures with a 500. Errors at any stage go through send_error, which replaces a half-built
 * reply with a small HTML page.
 */
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "host_and_show/handlers.h"
#include "korimbel/base/text.h"
#include "output.h"
#include "paths.h"
#include "server/file_response.h"
#include "server/host_guard.h"
#include "server/log_format.h"

namespace host_and_show {
namespace {

using detail::escape_control;
using korimbel::base::ascii_lower;

constexpr const char* kServerName = "korimbel-preview";

struct StatusText {
  int code;
  const char* reason;
  const char* explanation;
};

constexpr StatusText kStatusTexts[] = {
    {200, "OK", "The request was fulfilled."},
    {206, "Partial Content", "The requested part of the file follows."},
    {301, "Moved Permanently", "The page has moved for good."},
    {304, "Not Modified", "The copy the client holds is still current."},
    {400, "Bad Request", "The request could not be understood."},
    {403, "Forbidden", "This server answers only for its loopback address."},
    {404, "Not Found", "Nothing matches the given address."},
    {412, "Precondition Failed", "The file is not the copy the request was made for."},
    {414, "URI Too Long", "The request target is longer than the server reads."},
    {416, "Range Not Satisfiable", "The requested range cannot be served."},
    {431, "Request Header Fields Too Large", "The request head is larger than the server reads."},
    {500, "Internal Server Error", "The server could not complete the request."},
    {501, "Not Implemented", "The server does not support this method."},
    {505, "HTTP Version Not Supported", "The server does not support this HTTP version."},
};

// The result points into the static table, so it stays valid for the whole run. A code without an
// entry gives nullptr, which both callers turn into a fallback text.
const StatusText* status_text(int code) {
  for (const auto& entry : kStatusTexts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

std::string standard_reason(int code) {
  const auto* text = status_text(code);
  return text ? text->reason : "Unknown";
}

// Works byte by byte, so multi-byte UTF-8 text passes through unchanged. Both quote characters are
// replaced too, which keeps the result usable inside an attribute value.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The message is escaped because it can carry text from the request, such as the method name in a
// 501. The explanation comes from the fixed table and goes in as it is.
std::string error_page(int code, const std::string& message) {
  const auto* text = status_text(code);
  const std::string title = std::to_string(code) + " " + html_escape(message);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<p>" +
         (text ? text->explanation : "The request could not be served.") +
         "</p>\n</body>\n</html>\n";
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Type guessing of the base handler: by extension, in any letter case.
std::string guess_type(std::string_view fs_path) {
  // Each ending includes its dot, so a file named "xjs" does not match ".js". The path is lowered
  // before the comparison: "/a/PHOTO.JPG" gives image/jpeg, while "/a/data.bin" falls through to
  // application/octet-stream.
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},
      {".xml", "text/xml"},
      {".pdf", "application/pdf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  const std::string lower = ascii_lower(fs_path);
  for (const auto& [ending, type] : kTypes) {
    if (ends_with(lower, ending)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

// Unlike guess_type, this compares the path as given, so "a.png" is image/png but "a.PNG" is
// application/octet-stream. The list is also shorter, and ".js" maps to application/javascript
// here rather than text/javascript.
std::string robust_content_type(std::string_view fs_path) {
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},  {".js", "application/javascript"},
      {".css", "text/css"},    {".json", "application/json"},
      {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".svg", "image/svg+xml"},
  };
  for (const auto& [ending, type] : kTypes) {
    if (ends_with(fs_path, ending)) return type;
  }
  return "application/octet-stream";
}

// ---------------------------------------------------------------------------------------------
// StaticFileHandler

StaticFileHandler::StaticFileHandler(std::string directory, Output output)
    : directory_(std::move(directory)), output_(std::move(output)) {}

// The request's fields are copied into members first because the methods called below take no
// arguments and read them from there. Starting from an empty Reply keeps anything of an earlier
// request out of this one.
Reply StaticFileHandler::handle(const RequestHead& request) {
  reply_ = Reply{};
  command = request.command;
  path = request.target;
  request_version = request.version;
  requestline = request.requestline;
  headers = request.headers;
  try {
    // Only GET and HEAD reach the folder, so only they need the host check. Any other method gets
    // its 501 whatever host it names.
    if ((command == "GET" || command == "HEAD") && !detail::allowed_host(request.headers, extra_host_)) {
      // A page of another site that rebinds its name to this address must not read the folder.
      send_error(403, "Host not allowed");
    } else if (command == "GET") {
      do_GET();
    } else if (command == "HEAD") {
      do_HEAD();
    } else {
      send_error(501, "Unsupported method (" + detail::quote_name(command) + ")");
    }
  } catch (...) {
    // An error that escapes a method ends the connection without an answer.
    write_trace(detail::stack_trace(detail::describe_current_exception()));
    // Drops whatever the failed method had already put into the reply, so no partial answer goes
    // out with the close flag.
    reply_ = Reply{};
    reply_.close_connection = true;
  }
  return std::exchange(reply_, Reply{});
}

// Serves requests whose head could not be read in full. The fields that were read are still
// copied, because the log line uses requestline and send_error looks at command to decide whether
// a body is sent.
Reply StaticFileHandler::handle_unreadable(const RequestHead& partial, int code,
                                           const std::string& message) {
  reply_ = Reply{};
  command = partial.command;
  path = partial.target;
  request_version = partial.version;
  requestline = partial.requestline;
  headers = partial.headers;
  send_error(code, message);
  return std::exchange(reply_, Reply{});
}

Reply StaticFileHandler::handle_send_failure(const std::string&) {
  return Reply{};
}

void StaticFileHandler::log_message(std::string_view format, const std::vector<LogArg>& args) {
  try {
    write_trace("[HTTP] " + escape_control(detail::format_log(format, args)));
  } catch (...) {
    // A template that does not fit its values is not worth a failed request.
  }
}

void StaticFileHandler::do_GET() {
  serve_file(true);
}
void StaticFileHandler::do_HEAD() {
  serve_file(false);
}

// Shared by GET and HEAD, so both take the same path and differ only in the flag passed to
// send_file. An exception from translate_path other than invalid_argument is not caught here and
// ends up in the catch of handle.
void StaticFileHandler::serve_file(bool with_body) {
  std::string fs_path;
  try {
    fs_path = translate_path(path);
  } catch (const std::invalid_argument&) {
    send_error(404, "File not found");
    return;
  }
  if (detail::is_directory(fs_path)) {
    // The slash test must look at the path alone, and the query has to survive the redirect. For
    // "/docs?x=1" target is "/docs", and Location becomes "/docs/" followed by "?x=1". Without the
    // final slash, a browser would resolve relative links in the index page against the parent
    // folder.
    const std::string_view target = std::string_view(path).substr(0, path.find_first_of("?#"));
    if (target.empty() || target.back() != '/') {
      send_response(301);
      send_header("Location", std::string(target) + "/" + path.substr(target.size()));
      send_header("Content-Length", "0");
      end_headers();
      return;
    }
    bool found = false;
    // The order is the preference: index.htm is tried only when index.html does not exist.
    for (const char* index : {"index.html", "index.htm"}) {
      const std::string candidate = detail::join_path(fs_path, index);
      if (detail::path_exists(candidate)) {
        fs_path = candidate;
        found = true;
        break;
      }
    }
    // Folders are never listed.
    if (!found) {
      send_error(404, "File not found");
      return;
    }
  }
  try {
    // Directories were dealt with above, so a path that still ends in a slash names no folder. The
    // throw leads to the same 404 as a file that cannot be sent.
    if (!fs_path.empty() && fs_path.back() == '/') throw std::runtime_error("not a folder");
    send_file(fs_path, guess_type(fs_path), with_body);
  } catch (const std::exception&) {
    // If send_file had already set a status or headers before it threw, send_response inside
    // send_error clears them.
    send_error(404, "File not found");
  }
}

std::string StaticFileHandler::translate_path(std::string_view target) const {
  return detail::map_target(directory_, target);
}

// Begins a reply, so it has to come before any send_header or write_body call: headers, body and
// file set earlier are discarded. An empty message is replaced by the standard reason, for example
// "Not Found" for 404.
void StaticFileHandler::send_response(int code, const std::string& message) {
  log_request(code);
  reply_.status = code;
  reply_.message = message.empty() ? standard_reason(code) : message;
  reply_.headers.clear();
  reply_.body.clear();
  reply_.file.reset();
  send_header("Server", kServerName);
  send_header("Date", detail::http_date(std::time(nullptr)));
}

void StaticFileHandler::send_header(const std::string& name, const std::string& value) {
  reply_.headers.emplace_back(name, value);
}

void StaticFileHandler::write_body(std::string bytes) {
  if (reply_.body.empty()) {
    reply_.body = std::move(bytes);
  } else {
    reply_.body += bytes;
  }
}

// Builds a complete error reply and marks the connection for closing, so callers only have to
// return afterwards.
void StaticFileHandler::send_error(int code, const std::string& message) {
  const std::string shown = message.empty() ? standard_reason(code) : message;
  log_error("code %d, message %s", {std::int64_t{code}, shown});
  send_response(code, shown);
  send_header("Connection", "close");
  std::string body;
  // These codes carry no body in HTTP, so they get neither a page nor the two headers describing
  // one.
  if (code >= 200 && code != 204 && code != 205 && code != 304) {
    body = error_page(code, shown);
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
  }
  end_headers();
  // HEAD keeps the Content-Length of the page it would have received, but the page itself is left
  // out.
  if (command != "HEAD" && !body.empty()) write_body(std::move(body));
  reply_.close_connection = true;
}

void StaticFileHandler::log_request(int code) {
  // The dash fills the place of the response size, which is not known when the status is logged.
  log_message("\"%s\" %s %s", {requestline, std::to_string(code), std::string("-")});
}

void StaticFileHandler::write_line(std::string_view line) const {
  if (output_.line) output_.line(line);
}

void StaticFileHandler::write_trace(std::string_view text) const {
  if (output_.trace) output_.trace(text);
}

// ---------------------------------------------------------------------------------------------
// RobustHTTPHandler

void RobustHTTPHandler::log_message(std::string_view format, const std::vector<LogArg>& args) {
  try {
    const std::string message = detail::format_log(format, args);
    // The finished message is searched, values included, so a request line such as "GET /code.js
    // HTTP/1.1" is enough to have it written. "code" must match in lower case; "error" matches in
    // any case.
    if (message.find("code") != std::string::npos ||
        ascii_lower(message).find("error") != std::string::npos) {
      write_line("[HTTP] " + escape_control(message));
    }
  } catch (...) {
    // A template that does not fit its values is dropped silently.
  }
}

void RobustHTTPHandler::do_GET() {
  serve(true);
}

// HEAD answers what GET would, without the body, so the two never disagree.
void RobustHTTPHandler::do_HEAD() {
  serve(false);
}

// Any exception on the way, including one for a target that cannot be mapped, becomes a 500
// through fail. A folder is served through its index.html directly, with no redirect to add a
// slash.
void RobustHTTPHandler::serve(bool with_body) {
  try {
    std::string fs_path = translate_path(path);
    auto kind = detail::path_kind(fs_path);
    if (kind == detail::PathKind::directory) {
      std::string index = detail::join_path(fs_path, "index.html");
      if (detail::path_exists(index)) {
        fs_path = std::move(index);
        // The path now names the index file, so the kind must no longer say directory.
        kind = detail::PathKind::other;
        // Trailing slashes are cut before the name is added, so that path, which fail writes to
        // the log, names the file served. "/docs//" becomes "/docs/index.html", and "/" has
        // nothing left to keep and becomes "/index.html".
        const auto kept = path.find_last_not_of('/');
        path =
            (kept == std::string::npos ? std::string() : path.substr(0, kept + 1)) + "/index.html";
      }
    }
    if (kind == detail::PathKind::missing) {
      send_error(404, "File not found");
      return;
    }
    send_file(fs_path, robust_content_type(fs_path), with_body);
  } catch (...) {
    fail(detail::describe_current_exception());
  }
}

// Writes its line directly instead of through log_message, so the filter there cannot drop it. The
// path and the error are escaped first, which keeps control characters out of the output.
void RobustHTTPHandler::fail(const std::string& error) {
  write_line("✗ Error in " + std::string(command == "HEAD" ? "do_HEAD" : "do_GET") + " for " +
             escape_control(path) + ": " + escape_control(error));
  try {
    send_error(500, error);
  } catch (...) {
    // Nothing more can be done for this request.
  }
}

Reply RobustHTTPHandler::handle_send_failure(const std::string& error) {
  // Other methods never go through serve, so they keep the base behaviour.
  if (command != "GET" && command != "HEAD") return StaticFileHandler::handle_send_failure(error);
  fail(error);
  Reply attempt;
  // send_error left the 500 in the reply under construction; hand it over for one attempt.
  std::swap(attempt, reply());
  return attempt;
}

// ---------------------------------------------------------------------------------------------
// QuietHTTPHandler

void QuietHTTPHandler::log_message(std::string_view format, const std::vector<LogArg>& args) {
  try {
    const std::string lower = ascii_lower(format);
    // The template is tested rather than the finished text, so words in a requested path have no
    // effect. "code %d, message %s" passes, while the access line's template, made only of
    // placeholders, is dropped before any formatting is done.
    if (format.find("code") != std::string_view::npos || lower.find("error") != std::string::npos ||
        lower.find("exception") != std::string::npos) {
      write_line("[HTTP] " + escape_control(detail::format_log(format, args)));
    }
  } catch (...) {
    // A template that does not fit its values is dropped silently.
  }
}

}  // namespace host_and_show
