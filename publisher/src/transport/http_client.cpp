/*
 * Runs one HTTP exchange at a time through a libcurl easy handle and turns the outcome into a
 * Response or a typed exception. Session::send sets every option afresh, then lends libcurl
 * pointers to its own locals: the sink for the answer, the reader for a produced body and the
 * watch for deadlines and stop requests. The callbacks cannot throw through C code, so they leave
 * a flag, a reason or a stored exception there, and send reads these after the transfer to choose
 * what to throw. A status such as 404 or 500 is an answer, not an error.
 */
#include "transport/http_client.h"
#include "json_input.h"
#include "text_format.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

namespace korimbel::http {
namespace {

void global_init() {
  // Global set-up must not run twice at once, and sessions may be created on several threads;
  // call_once makes later callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Refers to the Response's own body, so the bytes land there without a second copy. libcurl
// reports a refused write only as a general write error; too_large tells send that the size limit
// was the cause.
struct BodySink {
  std::string& body;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Comparing with the room left cannot wrap, because the body never grows past the limit. With a
  // limit of 100 bytes and 90 held, a piece of 10 is taken and a piece of 11 ends the transfer.
  if (size * count > kMaxAnswerBytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, size * count);
  return size * count;
}

// Collects the header fields of the final answer; a new status line (after a 100 Continue or
// a redirect) starts the list again.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(ascii_lower(std::string(line.substr(0, colon))),
                         std::string(base::trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Watches a transfer as it goes. With the idle gap, ends it once no byte has moved either way
// for `idle` (so a large upload on a slow line is not cut off while it is still moving), or once
// its answer takes longer than `answer` after the body is sent (so a trickling answer cannot
// hold it). With a stop request, ends it `grace` after the request is seen.
struct TransferWatch {
  using Clock = std::chrono::steady_clock;
  // libcurl reports each of these endings as the same "aborted by callback" code; the reason kept
  // here lets send pick the right exception.
  enum class Ended { no, idle, answer, stopped };

  bool idle_gap = false;
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds answer{0};
  curl_off_t body_bytes = 0;
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds grace{0};

  // Starts when the watch is built, so time spent connecting without a byte moving counts towards
  // the idle gap.
  Clock::time_point last_activity = Clock::now();
  // Set once, at the first call that sees the whole body sent, and not moved afterwards.
  std::optional<Clock::time_point> sent;
  std::optional<Clock::time_point> stop_seen;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  Ended ended = Ended::no;
};

// libcurl calls it at least about once a second, also while nothing moves.
int watch_transfer(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<TransferWatch*>(user);
  const auto now = TransferWatch::Clock::now();
  // Checked before the idle_gap test, since a request with a whole-exchange deadline is watched
  // for its stop request alone. With a grace of 3 s, a stop first seen at 10.0 s ends the transfer
  // at the first call from 13.0 s on; a grace of zero ends it in the same call.
  if (watch->stop && watch->stop->load()) {
    if (!watch->stop_seen) watch->stop_seen = now;
    if (now - *watch->stop_seen >= watch->grace) {
      watch->ended = TransferWatch::Ended::stopped;
      return 1;  // aborts the transfer
    }
  }
  if (!watch->idle_gap) return 0;
  if (down != watch->last_down || up != watch->last_up) {
    watch->last_down = down;
    watch->last_up = up;
    watch->last_activity = now;
  } else if (now - watch->last_activity >= watch->idle) {
    watch->ended = TransferWatch::Ended::idle;
    return 1;
  }
  // An empty body counts as sent at the first call (0 >= 0), so the answer time then also covers
  // connecting.
  if (!watch->sent && up >= watch->body_bytes) watch->sent = now;
  if (watch->sent && now - *watch->sent >= watch->answer) {
    watch->ended = TransferWatch::Ended::answer;
    return 1;
  }
  return 0;
}

// Feeds a BodySource to libcurl. C callbacks: errors are kept and rethrown after the transfer.
struct SourceReader {
  const BodySource& source;
  std::uint64_t size;
  std::uint64_t offset = 0;
  std::exception_ptr error;
};

// Gives libcurl the next piece, never more than what is left of the announced size. For 1000000
// bytes and a buffer of 524288, a source that fills its room writes 524288, then 475712; a call
// after that returns 0, the end of the body. A source that writes nothing early, or claims more
// than its room, fails the request, since the Content-Length has already been announced.
size_t read_source(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<SourceReader*>(user);
  const std::uint64_t left = reader->size - reader->offset;
  if (left == 0) return 0;
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  try {
    const std::size_t n =
        reader->source(reader->offset, {reinterpret_cast<std::uint8_t*>(buffer), room});
    if (n == 0 || n > room)
      throw std::runtime_error("The request body ended " + std::to_string(left) +
                               " bytes before its announced size");
    reader->offset += n;
    return n;
  } catch (...) {
    reader->error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Asked for when a request must be sent again on a new connection.
int seek_source(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<SourceReader*>(user);
  // An offset equal to the size is allowed and means nothing is left to send. Moving the offset is
  // enough to rewind, because read_source passes it to the source on each call.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader->size)
    return CURL_SEEKFUNC_CANTSEEK;
  reader->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A time-out of whole seconds is named without a decimal.
std::string timeout_text(std::chrono::milliseconds timeout) {
  // 30000 ms gives "30", 2500 ms gives "2.5".
  const auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : seconds_text(timeout);
}

// Must run after curl_easy_reset, which would undo it.
void apply_network(CURL* curl, const NetworkSettings& network) {
  switch (network.proxy) {
    case NetworkSettings::Proxy::from_environment:
      break;  // libcurl reads the variables itself
    case NetworkSettings::Proxy::named:
      curl_easy_setopt(curl, CURLOPT_PROXY, network.proxy_url.c_str());
      // Left unset, a no_proxy variable could still send some hosts around the named proxy; an
      // empty list overrides it.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // no_proxy from the environment too
      break;
    case NetworkSettings::Proxy::none:
      // An empty string switches proxies off even when the environment names one; leaving the
      // option unset would not.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
  }
  if (!network.ca_file.empty()) {
    // Server and HTTPS proxy certificates are checked against separate settings, so the file is
    // given for both.
    curl_easy_setopt(curl, CURLOPT_CAINFO, network.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, network.ca_file.c_str());
  }
}

}  // namespace

// Owns the easy handle, and with it the connections kept alive between requests. Not copyable, as
// two owners would clean up the same handle.
struct Session::Handle {
  CURL* curl = nullptr;
  Handle() {
    global_init();
    curl = curl_easy_init();
    if (!curl) throw std::runtime_error("Could not create an HTTP handle");
  }
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Session::Session() : handle_(std::make_unique<Handle>()) {}
// Defaulted here rather than in the header, because unique_ptr needs the complete Handle to delete
// it.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

// The request, its body and its source must live until this returns, since libcurl reads them
// during the transfer. A moved-from session has no handle and must not be used here.
Response Session::send(const Request& request) {
  CURL* curl = handle_->curl;
  // Clears the options of the previous request, including its pointers to locals that are gone.
  curl_easy_reset(curl);  // keeps the connection cache

  Response response;
  char error_text[CURL_ERROR_SIZE] = {0};

  Slist headers;
  auto add_header = [&](const std::string& line) {
    // On failure append returns null and leaves the old list with its owner. On success the result
    // contains the old nodes, so ownership is released before the reset; otherwise the reset would
    // free the list just extended.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    headers.release();
    headers.reset(grown);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A line break would end this header and start another: never sent.
    if (name.find_first_of("\r\n:", 0) != std::string::npos ||
        name.find('\0') != std::string::npos ||
        value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos)
      throw std::runtime_error("Refused to send the header " +
                               name.substr(0, name.find_first_of("\r\n")) +
                               ": it holds a line break");
    if (ascii_lower(name) == "content-type") has_content_type = true;
    add_header(name + ": " + value);
  }
  // A waiting round trip for "100-continue" only slows large uploads down.
  add_header("Expect:");

  // Following redirects stays off, libcurl's default, so a 3xx answer is returned to the caller as
  // it is.
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not work with sessions on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  BodySink sink{response.body};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Refuses an announced size at once; the sink catches answers that do not announce one.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_network(curl, request.network);

  // Zero would mean "no limit" or a built-in default to libcurl, so zero and negative time-outs
  // become 1 ms.
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  const bool idle_gap = request.deadline == Deadline::idle_gap;
  const std::chrono::milliseconds answer_timeout =
      request.answer_timeout > std::chrono::milliseconds(0) ? request.answer_timeout
                                                            : std::chrono::milliseconds(timeout_ms);
  TransferWatch watch;
  watch.idle_gap = idle_gap;
  watch.idle = std::chrono::milliseconds(timeout_ms);
  watch.answer = answer_timeout;
  watch.body_bytes =
      static_cast<curl_off_t>(request.source ? request.source_size : request.body.size());
  watch.stop = request.stop;
  watch.grace = std::max(request.stop_grace, std::chrono::milliseconds(0));
  // This limit covers the exchange from connecting to the last byte, so it is left out for
  // idle_gap, where a long upload may run as long as it moves.
  if (!idle_gap) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (idle_gap || request.stop) {
    // Progress calls are off by default; without this line watch_transfer would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  }

  // A POST or PUT without bytes still sends an empty body with length 0, while a DELETE without
  // bytes sends none. A body given with GET or HEAD is not sent.
  const bool has_body = request.method != "GET" && request.method != "HEAD" &&
                        (!request.body.empty() || request.method != "DELETE");
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Changes only the verb on the wire; whether a body goes with it is settled by the options
    // below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  SourceReader reader{request.source, request.source_size, 0, nullptr};
  if (request.source) {
    // Sent as read, with the size announced up front: never chunked.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_source);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_source);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.source_size));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // A header with nothing after the colon removes the form content type libcurl would add by
    // itself to a POST.
    if (!has_content_type) add_header("Content-Type:");
  } else if (has_body) {
    // POSTFIELDS sends the caller's bytes in place, without a copy.
    static const char empty = 0;
    // An empty span may hold a null pointer, and null here tells libcurl to fetch the body through
    // the read callback; the static byte avoids that while the size stays 0.
    curl_easy_setopt(
        curl, CURLOPT_POSTFIELDS,
        request.body.empty() ? &empty : reinterpret_cast<const char*>(request.body.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (!has_content_type) add_header("Content-Type:");
  }
  // The list is not copied, so it has to stay alive until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(curl);
  // The handle outlives this call, while the list and the error buffer do not.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Comes first because a failed source also makes libcurl report an abort, and the source's own
  // exception says what went wrong.
  if (reader.error) std::rethrow_exception(reader.error);
  if (code != CURLE_OK) {
    // Two ways to the same error: the sink stopped an answer that outgrew the limit, or libcurl
    // refused the size announced.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      throw AnswerTooLargeError("Answer larger than " + std::to_string(kMaxAnswerBytes >> 20) +
                                " MiB; request stopped");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.ended == TransferWatch::Ended::stopped)
      throw TransferStopped("Stopped under way: the publish was cancelled");
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.ended == TransferWatch::Ended::answer)
      throw TimeoutError("Request timed out: no whole answer within " +
                         timeout_text(answer_timeout) + " s of sending it");
    // libcurl's own code covers connecting and the whole-exchange limit; the watch covers the idle
    // gap.
    if (code == CURLE_OPERATION_TIMEDOUT ||
        (code == CURLE_ABORTED_BY_CALLBACK && watch.ended == TransferWatch::Ended::idle))
      throw TimeoutError("Request timed out after " + timeout_text(request.timeout) + " s");
    // The buffer was zeroed before the transfer, so an empty text means libcurl wrote no details
    // and its general wording is used.
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    // The system's own words ("Connection refused") say more than curl's summary.
    long os_error = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
      const std::string cause = std::strerror(static_cast<int>(os_error));
      // Added only when libcurl's text does not already contain it, so the cause is not named
      // twice.
      if (text.find(cause) == std::string::npos) text += " (" + cause + ")";
    }
    throw ConnectionError(text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// The session ends with the call, so no connection is reused; repeated requests to one host gain
// from keeping a Session.
Response send(const Request& request) {
  Session session;
  return session.send(request);
}

nlohmann::json Response::json() const {
  try {
    return parse_json_input(body);
  } catch (const JsonInputError& e) {
    throw std::runtime_error(e.describe("Response"));
  }
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Only the wanted name needs lowering, as stored names already are. When a field came more than
  // once, the first one received wins.
  const std::string wanted = ascii_lower(std::string(name));
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

std::string Response::body_prefix(std::size_t n) const {
  return utf8_prefix(body, n);
}

std::string encode_path_segment(std::string_view segment) {
  // "." and ".." would be folded away by URL normalisation and reach another resource.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned, so bytes from 0x80 up give table positions 0 to 15 and not negative ones. "/" is
  // 0x2F: c >> 4 is 2 and c & 15 is 15, giving "%2F". A two-byte character such as C3 BC becomes
  // "%C3%BC". A "%" is encoded too, so a segment that is already encoded would be encoded twice.
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace korimbel::http
