/*
 * Turns text into a QR code and draws it with half-block characters, two module rows to a line of
 * text. The drawing fetches the module grid first and adds a light border around it; when encoding
 * fails, both results are empty.
 */
#include "terminal_qr.h"

#include <qrencode.h>

#include <memory>

namespace korimbel::host {
namespace {

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Black on white, so that a dark terminal does not turn the code into its negative.
constexpr std::string_view kColours = "\x1b[30;47m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::vector<std::vector<bool>> qr_modules(std::string_view text) {
  // The library reads up to a NUL, which a string_view need not have at its end.
  const std::string data(text);
  const std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L));
  if (!code) return {};
  const auto width = static_cast<std::size_t>(code->width);
  std::vector<std::vector<bool>> rows(width, std::vector<bool>(width));
  for (std::size_t y = 0; y < width; ++y) {
    // Only the lowest bit tells dark from light; the others carry the kind of module.
    for (std::size_t x = 0; x < width; ++x) rows[y][x] = (code->data[y * width + x] & 1) != 0;
  }
  return rows;
}

std::vector<std::string> terminal_qr(std::string_view text, int quiet) {
  const auto modules = qr_modules(text);
  if (modules.empty()) return {};
  const int width = static_cast<int>(modules.size());
  const int side = width + 2 * quiet;
  const auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    return x >= 0 && y >= 0 && x < width && y < width &&
           modules[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  };
  std::vector<std::string> lines;
  for (int y = 0; y < side; y += 2) {
    std::string line(kColours);
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      // A width of 21 with a border of 2 gives a side of 25 and 13 lines; the last, at y = 24, has
      // no lower row, which counts as light.
      const bool bottom = y + 1 < side && dark(x, y + 1);
      line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    line += kReset;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace korimbel::host
