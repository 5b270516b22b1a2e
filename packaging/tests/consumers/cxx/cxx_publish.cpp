// Publishes a folder to a Netlify-compatible API and names the content type the preview server
// gives an HTML page: both libraries linked through the installed CMake package.
#include <iostream>

#include "host_and_show/handlers.h"
#include "site_publisher/site_publisher.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: cxx_publish WORK_DIR NETLIFY_API TOKEN\n";
    return 2;
  }
  korimbel::PublisherSettings settings;
  settings.netlify_api_base_url = argv[2];
  const auto publisher =
      korimbel::create_site_publisher(argv[1], nlohmann::json::object(), settings);
  const auto result = publisher.deploy("netlify", argv[3], "consumer-site");
  std::cout << result.to_json_text() << "\n"
            << host_and_show::robust_content_type("page.html") << "\n";
  return result.success ? 0 : 1;
}
