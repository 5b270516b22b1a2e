// Fuzz target: the reader of DNS answers, fed any bytes as a server's reply. Beyond not
// crashing, what it accepts must be records of the kinds it keeps, with names in the form the
// checks compare (lower case, no closing dot) and addresses that read back as addresses.
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "domain/dns_lookup.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool plain_name(const std::string& name) {
  if (name.ends_with('.')) return false;
  for (const char c : name)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<korimbel::domain::AnswerRecord> records;
  try {
    records = korimbel::domain::parse_answer({data, size});
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const auto& r : records) {
    if (!plain_name(r.name)) fail("an owner name kept its case or closing dot");
    unsigned char address[16];
    switch (r.type) {
      case ns_t_a:
        if (::inet_pton(AF_INET, r.value.c_str(), address) != 1) fail("an A value is no address");
        break;
      case ns_t_aaaa:
        if (::inet_pton(AF_INET6, r.value.c_str(), address) != 1)
          fail("an AAAA value is no address");
        break;
      case ns_t_cname:
      case ns_t_soa:
        if (!plain_name(r.value)) fail("a target name kept its case or closing dot");
        break;
      default:
        fail("a record of a kind the reader does not keep");
    }
  }
  return 0;
}
