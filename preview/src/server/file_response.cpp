// The answer with a file's content, shared by the handlers: validators for revalidation,
// single byte ranges, and large bodies sent from the file itself.
#include "server/file_response.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include "host_and_show/handlers.h"
#include "korimbel/base/text.h"
#include "paths.h"
#include "server/log_format.h"

namespace host_and_show {
namespace detail {

// By calendar arithmetic: gmtime_r takes the process's time zone lock, which every request's
// Date header would contend for.
std::string http_date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds moment{seconds(when)};
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace detail

namespace {

// Files up to this size are read and leave with their head in one send; larger ones are sent
// from the file, so memory does not grow with file size times readers.
constexpr std::uint64_t kInMemoryFileBytes = 64 * 1024;

std::string hex(std::uint64_t value) {
  char buffer[17];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, end);
}

// Strong: it changes with the size, the modification time (to the nanosecond) and the file
// itself, as when an export replaces a file by a new one.
std::string entity_tag(const struct stat& info) {
  const auto nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  return "\"" + hex(static_cast<std::uint64_t>(info.st_size)) + "-" + hex(nanoseconds) + "-" +
         hex(static_cast<std::uint64_t>(info.st_ino)) + "\"";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// If-None-Match: "*" or a list of tags, compared weakly.
bool none_match_hits(std::string_view list, const std::string& tag) {
  if (trim(list) == "*") return true;
  const std::string_view bare = std::string_view(tag);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == bare) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> number(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

struct ByteRange {
  enum class Kind { none, one, unsatisfiable } kind = Kind::none;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// A Range header against a file of `size` bytes. Anything but one well-formed byte range
// (several ranges, other units, bad syntax) is answered with the whole file.
ByteRange byte_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (header.size() < 6 || korimbel::base::ascii_lower(header.substr(0, 6)) != "bytes=") return {};
  const std::string_view wanted = trim(header.substr(6));
  if (wanted.find(',') != std::string_view::npos) return {};
  const auto dash = wanted.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = wanted.substr(0, dash);
  const std::string_view to = wanted.substr(dash + 1);
  ByteRange range;
  if (trim(from).empty()) {
    // The last n bytes.
    const auto last = number(to);
    if (!last) return {};
    if (*last == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    range.length = std::min(*last, size);
    range.first = size - range.length;
  } else {
    const auto first = number(from);
    if (!first) return {};
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!trim(to).empty()) {
      const auto given = number(to);
      if (!given || *given < *first) return {};
      end = std::min(end, *given);
    }
    if (*first >= size) return {ByteRange::Kind::unsatisfiable};
    range.first = *first;
    range.length = end - *first + 1;
  }
  range.kind = ByteRange::Kind::one;
  return range;
}

}  // namespace

FileBody::FileBody(FileBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

void FileBody::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = 0;
  length_ = 0;
}

std::string StaticFileHandler::header(std::string_view name) const {
  const std::string wanted = korimbel::base::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (korimbel::base::ascii_lower(key) == wanted) return value;
  }
  return {};
}

void StaticFileHandler::send_file(const std::string& fs_path, const std::string& ctype,
                                  bool with_body) {
  auto file = detail::open_regular_file(fs_path);
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  const std::string tag = entity_tag(file.info);
  const std::string modified = detail::http_date(file.info.st_mtim.tv_sec);
  const auto validators = [&] {
    send_header("ETag", tag);
    send_header("Last-Modified", modified);
    // The browser asks again each time, so a changed file is never shown stale.
    send_header("Cache-Control", "no-cache");
  };

  // If-Modified-Since counts only without If-None-Match.
  const std::string none_match = header("If-None-Match");
  bool unchanged = false;
  if (!none_match.empty()) {
    unchanged = none_match_hits(none_match, tag);
  } else if (const auto since = detail::parse_http_date(header("If-Modified-Since"))) {
    unchanged = file.info.st_mtim.tv_sec <= *since;
  }
  if (unchanged) {
    send_response(304);
    validators();
    end_headers();
    return;
  }

  ByteRange range;
  if (const std::string wanted = header("Range"); !wanted.empty()) {
    // If-Range: the range only of the copy the client holds; otherwise the whole new file.
    const std::string if_range = std::string(trim(header("If-Range")));
    if (if_range.empty() || if_range == tag || if_range == modified) {
      range = byte_range(wanted, size);
    }
  }
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    send_error(416);
    send_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }

  const bool partial = range.kind == ByteRange::Kind::one;
  std::uint64_t first = partial ? range.first : 0;
  std::uint64_t length = partial ? range.length : size;
  // Small bodies are read before anything is built; a whole one to the file's real end.
  std::string content;
  const bool in_memory = with_body && length <= kInMemoryFileBytes;
  if (in_memory && partial) {
    content.resize(static_cast<std::size_t>(length));
    content.resize(detail::read_at(file, fs_path, first, content.data(), content.size()));
    length = content.size();
  } else if (in_memory) {
    content = detail::read_to_end(file, fs_path);
    length = content.size();
  }
  send_response(partial ? 206 : 200);
  send_header("Content-type", ctype);
  send_header("Content-Length", std::to_string(length));
  if (partial) {
    send_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                     std::to_string(first + length - 1) + "/" +
                                     std::to_string(size));
    send_header("Accept-Ranges", "bytes");
  }
  validators();
  end_headers();
  if (in_memory) {
    write_body(std::move(content));
  } else if (with_body) {
    reply().file = FileBody(file.fd.release(), first, length);
  }
}

}  // namespace host_and_show
