#pragma once

// Camera frames (bi-planar 4:2:0, luma and CbCr rows srcStride apart) to the 32-bit pixels pictures are drawn from
// (bytes B, G, R, 255): the camera converter writes packed RGB rows of 3 x width at the start of dst, and each pixel
// is then spread to four bytes in place, from the last back to the first. dst holds height rows of 4 x width bytes;
// width a multiple of 32, height even.

#include <cstdint>

namespace platform::ui {

void convertNv12ToPicturePixels(std::uint8_t* dst, const std::uint8_t* luma, const std::uint8_t* chroma, int width,
                                int height, int srcStride);

} // namespace platform::ui
