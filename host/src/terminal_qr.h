// A QR code drawn with text, for a phone to read off the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korimbel::host {

// The modules of the QR code of `text` (8-bit data, low error correction, the smallest version
// that holds it), row by row, true for dark. Empty when the text cannot be encoded.
std::vector<std::vector<bool>> qr_modules(std::string_view text);

// The QR code of `text` as lines of text: a quiet zone of `quiet` light modules all around,
// two module rows per line drawn with the Unicode half blocks, dark on light whatever the
// terminal's colours (each line sets them and resets them at its end). Empty when the text
// cannot be encoded.
std::vector<std::string> terminal_qr(std::string_view text, int quiet = 4);

}  // namespace korimbel::host
