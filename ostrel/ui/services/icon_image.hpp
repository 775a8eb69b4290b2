// Turning a downloaded icon into the PNG the client stores and serves.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::ui {

// The bytes decoded as a PNG, GIF, JPEG or ICO image (told by their first
// bytes, whatever name or type the server gave them), scaled to
// ICON_SIZE by ICON_SIZE when either side is larger, and encoded as PNG.
// Throws InvalidIconError for anything else (SVG and other vector or
// scripted formats included), for an image that does not decode, and for
// one wider or taller than MAX_ICON_SOURCE_PIXELS, which is refused before
// its pixels are decoded. Safe on any thread.
std::string icon_to_png(std::string_view bytes);

}  // namespace ostrel::ui
