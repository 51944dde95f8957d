#pragma once

// Encoded images for tests: small pictures of known colours and their JPEG bytes, written by libjpeg.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/graphics.h"

namespace platform::ui::testing {

// An opaque picture of four quarters: red top left, green top right, blue bottom left, white bottom right.
std::shared_ptr<Image> quarters(int width, int height);

// JPEG bytes of an image's colours; as Adobe CMYK (inks stored inverted) when cmyk is set.
std::vector<std::uint8_t> jpegBytes(const Image& image, int quality = 95, bool cmyk = false);

} // namespace platform::ui::testing
