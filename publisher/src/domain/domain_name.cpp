// The host-name check that runs before any request: what a user pastes is often a URL, an
// address or a wildcard, and the services answer those with errors that do not say why.
#include <arpa/inet.h>
#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "site_publisher/custom_domain.h"
#include "text_format.h"

namespace korimbel {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

struct FreeIdn {
  void operator()(char* text) const { idn2_free(text); }
};
using IdnText = std::unique_ptr<char, FreeIdn>;

DomainNameCheck refused(std::string why) {
  return {std::nullopt, std::move(why)};
}

bool is_ascii(std::string_view text) {
  for (const unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool is_ldh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The shapes that are not a host name at all, told apart so the message can say what to drop.
std::optional<std::string> shape_problem(std::string_view name) {
  if (name.find("://") != std::string_view::npos)
    return "give a host name, not a URL: leave out the scheme (\"https://\")";
  if (name.find('/') != std::string_view::npos)
    return "give a host name, not a URL: leave out the path";
  if (name.find('@') != std::string_view::npos) return "a host name has no \"@\"";
  if (name.find('*') != std::string_view::npos)
    return "wildcard names are not supported: give one host name";
  in6_addr v6{};
  if (name.find(':') != std::string_view::npos) {
    const std::string text(
        name.starts_with('[') && name.ends_with(']') ? name.substr(1, name.size() - 2) : name);
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
      return "an IP address is not a host name: give the name that should point at the site";
    return "give a host name without a port";
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1)
    return "an IP address is not a host name: give the name that should point at the site";
  for (const unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return "a host name has no spaces or control characters";
  return std::nullopt;
}

// The RFC 1035/1123 rules on the ASCII form.
std::optional<std::string> ascii_problem(const std::string& name) {
  if (name.size() > kMaxNameLength)
    return "the name is longer than " + std::to_string(kMaxNameLength) + " characters";
  std::size_t labels = 0;
  std::size_t start = 0;
  std::string last;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty()) return "the name has an empty label (two dots in a row, or a dot first)";
    if (label.size() > kMaxLabelLength)
      return "the label \"" + label + "\" is longer than " + std::to_string(kMaxLabelLength) +
             " characters";
    for (const char c : label)
      if (!is_ldh(c))
        return "the label \"" + label + "\" may hold only letters, digits and hyphens";
    if (label.front() == '-' || label.back() == '-')
      return "the label \"" + label + "\" may not start or end with a hyphen";
    ++labels;
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels < 2) return "give a full host name, such as photos.example.com";
  if (last.find_first_not_of("0123456789") == std::string::npos)
    return "the last label of a host name is not all digits";
  return std::nullopt;
}

}  // namespace

DomainNameCheck check_domain_name(std::string_view input) {
  std::string_view name = base::trim(input);
  if (name.empty()) return refused("the host name is empty");
  if (auto problem = shape_problem(name)) return refused(*problem);
  // A fully qualified name may end with its root dot.
  if (name.ends_with('.')) name.remove_suffix(1);

  std::string ascii;
  if (is_ascii(name)) {
    ascii = ascii_lower(name);
  } else {
    char* converted = nullptr;
    const std::string text(name);
    const int rc =
        idn2_to_ascii_8z(text.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    IdnText owned(converted);
    if (rc != IDN2_OK)
      return refused(std::string("the name cannot be converted for DNS: ") + idn2_strerror(rc));
    ascii = owned.get();
  }
  if (auto problem = ascii_problem(ascii)) return refused(*problem);

  // Decoding checks A-labels typed as they are ("xn--...") and gives the form people read.
  char* decoded = nullptr;
  const int rc = idn2_to_unicode_8z8z(ascii.c_str(), &decoded, 0);
  IdnText unicode(decoded);
  if (rc != IDN2_OK)
    return refused(std::string("the name holds an invalid international label: ") +
                   idn2_strerror(rc));
  if (ascii.find("xn--") != std::string::npos) {
    // Round trip: an A-label must be the one its Unicode form converts to.
    char* again = nullptr;
    const int back = idn2_to_ascii_8z(unicode.get(), &again, IDN2_NONTRANSITIONAL);
    IdnText back_text(again);
    if (back != IDN2_OK || ascii != back_text.get())
      return refused("the name holds an invalid international label");
  }
  return {DomainName{ascii, unicode.get()}, {}};
}

}  // namespace korimbel
