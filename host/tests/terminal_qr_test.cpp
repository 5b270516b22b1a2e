// The QR code drawn for a preview's local-network URL, read back glyph by glyph and held
// against the module matrix of the encoder itself.
#include "terminal_qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korimbel::host {
namespace {

// The glyphs of a drawn line, with the colour codes at its ends taken off.
std::vector<std::string> glyphs(std::string line) {
  const std::string start = "\x1b[30;47m";
  const std::string reset = "\x1b[0m";
  EXPECT_TRUE(line.starts_with(start) && line.ends_with(reset)) << line;
  line = line.substr(start.size(), line.size() - start.size() - reset.size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t length = line[i] == ' ' ? 1 : 3;  // the half blocks take 3 bytes each
    out.push_back(line.substr(i, length));
    i += length;
  }
  return out;
}

TEST(TerminalQrTest, DrawsTheEncodersModulesInHalfBlocksWithAQuietZone) {
  struct Case {
    std::string text;
    int modules;  // the side of the smallest version that holds it at low error correction
  };
  const std::vector<Case> cases{
      {"http://10.1.2.3/", 21},  // version 1
      {"http://192.168.178.24:8000/index.html?lan_key=0123456789abcdef0123456789abcdef", 33},
      {"http://192.168.178.24:8000/gallery/"
       "summer-2026.html?lan_key=0123456789abcdef0123456789abcdef",
       37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto modules = qr_modules(c.text);
    ASSERT_EQ(static_cast<int>(modules.size()), c.modules);
    const int quiet = 4;
    const int side = c.modules + 2 * quiet;
    const auto lines = terminal_qr(c.text, quiet);
    ASSERT_EQ(static_cast<int>(lines.size()), (side + 1) / 2);
    for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
      const auto cells = glyphs(lines[static_cast<std::size_t>(row)]);
      ASSERT_EQ(static_cast<int>(cells.size()), side) << "line " << row;
      for (int x = 0; x < side; ++x) {
        const auto& cell = cells[static_cast<std::size_t>(x)];
        const bool top = cell == "█" || cell == "▀";
        const bool bottom = cell == "█" || cell == "▄";
        for (const auto& [y, dark] : {std::pair{2 * row, top}, std::pair{2 * row + 1, bottom}}) {
          const int my = y - quiet;
          const int mx = x - quiet;
          const bool inside = mx >= 0 && my >= 0 && mx < c.modules && my < c.modules;
          const bool expected =
              inside && modules[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)];
          ASSERT_EQ(dark, expected) << "module " << mx << "," << my;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korimbel::host
