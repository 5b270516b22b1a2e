#include "server/lan_access.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "korimbel/base/never_published.h"
#include "korimbel/base/system_call.h"
#include "korimbel/base/text.h"
#include "paths.h"
#include "server/file_response.h"
#include "server/host_guard.h"

namespace host_and_show::detail {
namespace {

using korimbel::base::ascii_iequal;
using korimbel::base::trim;

constexpr std::size_t kKeyBytes = 16;

// Compares in time that depends only on the lengths, so that a guesser learns nothing from how
// long a wrong key took to turn down.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ key[i]);
  }
  return difference == 0;
}

struct KeyInQuery {
  bool present = false;
  std::string value;
  std::string rest;  // the query without the key's parameter, "?" included when anything is left
};

// Takes the key's parameter out of the query of `target`.
KeyInQuery key_in_query(std::string_view target, std::string& path) {
  KeyInQuery found;
  const auto question = target.find('?');
  path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return found;
  std::string_view query = target.substr(question + 1);
  std::string kept;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto equals = part.find('=');
    if (part.substr(0, equals) == kLanKeyParameter) {
      found.present = true;
      found.value = equals == std::string_view::npos ? "" : std::string(part.substr(equals + 1));
    } else if (!part.empty()) {
      kept += (kept.empty() ? "" : "&") + std::string(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) found.rest = "?" + kept;
  return found;
}

// `path` as a path of this origin. Browsers read a backslash like "/" and drop tabs and line
// breaks, so a leading run of any of them ("//name", "/\\name", "/\t/name") would name another
// host: the run becomes one "/". A target that is not a path (absolute form, "*") goes to "/".
std::string same_origin_path(std::string_view path) {
  if (!path.starts_with('/')) return "/";
  const auto first = path.find_first_not_of("/\\\t\n\r");
  return "/" + std::string(first == std::string_view::npos ? "" : path.substr(first));
}

// The values of every cookie named `name` in the request's Cookie headers.
std::vector<std::string_view> cookie_values(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [header, text] : headers) {
    if (!ascii_iequal(header, "Cookie")) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      const std::string_view pair = trim(rest.substr(0, semicolon));
      const auto equals = pair.find('=');
      if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name) {
        values.push_back(trim(pair.substr(equals + 1)));
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return values;
}

}  // namespace

std::string new_lan_key() {
  std::array<unsigned char, kKeyBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = korimbel::base::retry_on_interrupt(
        [&] { return ::getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot make a random access key");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0x0f];
  }
  return key;
}

bool well_formed_lan_key(std::string_view key) {
  if (key.size() != 2 * kKeyBytes) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool withheld_from_lan(std::string_view target) {
  for (const auto& segment : target_segments(target)) {
    for (const std::string_view name : korimbel::base::kNeverPublishedNames) {
      if (ascii_iequal(segment, name)) return true;
    }
  }
  return false;
}

LanAccess::LanAccess(std::string address, int port, std::string key)
    : address_(std::move(address)),
      key_(std::move(key)),
      cookie_name_("korimbel_lan_" + std::to_string(port)) {
  if (!well_formed_lan_key(key_)) {
    throw std::invalid_argument("a LAN access key is 32 lower-case hex digits");
  }
}

LanAccess::Decision LanAccess::check(const RequestHead& request) const {
  // Names other than the address itself could only come from a page that rebinds its own name.
  if (!allowed_host(request.headers, address_)) {
    return {Verdict::forbidden, "Host not allowed", ""};
  }
  std::string path;
  const KeyInQuery in_query = key_in_query(request.target, path);
  if (in_query.present) {
    if (!same_key(in_query.value, key_)) return {Verdict::forbidden, "Wrong access key", ""};
    return {Verdict::redirect, "", same_origin_path(path) + in_query.rest};
  }
  for (const auto value : cookie_values(request.headers, cookie_name_)) {
    if (same_key(value, key_)) return {Verdict::allowed, "", ""};
  }
  return {Verdict::forbidden, "Access key missing: open the URL the preview printed", ""};
}

Reply LanAccess::redirect(const std::string& location) const {
  Reply reply;
  reply.status = 303;
  reply.message = "See Other";
  reply.headers = {
      {"Server", "korimbel-preview"},
      {"Date", http_date(std::time(nullptr))},
      {"Location", location},
      // Held by this browser for this origin only and never readable by scripts. Lax, not
      // Strict: a phone opens the first address from its camera or another app, a navigation
      // some browsers count as coming from another site, and the redirect that follows must
      // still carry the cookie. Other sites' embedded requests and posts never get it, and the
      // preview only answers reads.
      {"Set-Cookie", cookie_name_ + "=" + key_ + "; Path=/; HttpOnly; SameSite=Lax"},
      // Neither the address with the key nor this answer is kept or passed on.
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Length", "0"},
  };
  return reply;
}

}  // namespace host_and_show::detail
