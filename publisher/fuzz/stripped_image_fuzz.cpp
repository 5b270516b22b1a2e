// Fuzz target: any bytes as a photo to publish without its location. Beyond not crashing, an
// image that comes out as a copy holds no GPS position and no serial number, one sent as it is
// tells nothing and can be read (every picture of it), the photo itself is left as it was, and
// no copy outlives the run. The seeds include nested boxes and multi-picture JPEGs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/stripped_images.h"
#include "check/image_privacy.h"
#include "korimbel/base/files.h"
#include "run_log.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korimbel;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto folder =
      base::make_private_dir(std::filesystem::temp_directory_path().string(), "strip-fuzz-");
  if (folder.error) fail("no temporary folder");
  const std::string photo = folder.path + "/photo.jpg";
  if (base::write_file(photo, bytes, 0600)) fail("cannot write the photo");
  std::string copy_path;
  {
    std::vector<SiteFile> files{{"photo.jpg", photo, true, size}};
    RunLog log;
    StrippedImages stripped(true);
    const auto failure = stripped.substitute(files, log);
    if (!failure && files[0].full_path != photo) {
      copy_path = files[0].full_path;
      const auto left = check::read_image_privacy(copy_path);
      if (!left || left->gps_position || left->serial_number || !left->unreadable.empty() ||
          left->later_pictures)
        fail("the copy still tells");
    }
    if (!failure && files[0].full_path == photo) {
      const auto as_is = check::read_image_privacy(photo);
      if (as_is && (as_is->gps_position || as_is->serial_number || !as_is->unreadable.empty()))
        fail("an image that tells was sent as it is");
    }
  }
  std::string after;
  if (base::read_file(photo, after) || after != bytes) fail("the photo was changed");
  if (!copy_path.empty() && std::filesystem::exists(copy_path)) fail("the copy outlived the run");
  std::filesystem::remove_all(folder.path);
  return 0;
}
