// korimbel-site: command-line host of the publishing and preview libraries.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace {

void print_usage(std::ostream& out) {
  out << "Usage:\n"
         "  korimbel-site publish PROVIDER WORK_DIR [--site-name NAME] [--site-id ID]\n"
         "                [--force-new] [--token-file FILE] [--json] [--netlify-api URL]\n"
         "                [--storage-api URL] [--account-api URL] [--cdn-suffix SUFFIX]\n"
         "  korimbel-site preview EXPORT_DIR [INDEX_PATH]\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    print_usage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? korimbel::host::kUsageError : 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "publish") return korimbel::host::run_publish(args);
  if (command == "preview") return korimbel::host::run_preview(args);
  std::cerr << "korimbel-site: unknown command '" << command << "'\n";
  print_usage(std::cerr);
  return korimbel::host::kUsageError;
}
