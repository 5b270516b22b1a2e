// TempDir: a fresh folder under the system's temporary directory, removed with its contents.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korimbel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` below the folder, creating parent folders.
  std::filesystem::path write(const std::string& rel, std::string_view content = "") const;

 private:
  std::filesystem::path path_;
};

}  // namespace korimbel::testing
