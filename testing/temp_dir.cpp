/*
 * Makes a private folder on construction, writes files below it on request and removes the whole
 * tree on destruction.
 */
#include "temp_dir.h"

#include <fstream>
#include <stdexcept>

#include "korimbel/base/files.h"

namespace korimbel::testing {

TempDir::TempDir() {
  auto made = base::make_private_dir(std::filesystem::temp_directory_path(), "korimbel-test-");
  if (made.error) throw std::runtime_error("cannot make a folder in " + made.error->message());
  path_ = made.path;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, std::string_view content) const {
  // `rel` must be relative: an absolute path would replace path_ instead of extending it.
  auto target = path_ / rel;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + target.string());
  return target;
}

}  // namespace korimbel::testing
