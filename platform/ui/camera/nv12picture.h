#pragma once

// Camera frames (bi-planar 4:2:0, luma and CbCr rows srcStride apart) as pictures. The pixels are 32-bit as the
// drawing layer keeps them (bytes B, G, R, 255): the camera converter writes packed RGB rows of 3 x width at the
// start of the destination, and each pixel is then spread to four bytes in place, from the last back to the first.
// Width a multiple of 32, height even.

#include <cstdint>
#include <memory>

#include "platform/ui/graphics.h"

namespace platform::ui {

// Into dst: height rows of 4 x width bytes.
void convertNv12ToPicturePixels(std::uint8_t* dst, const std::uint8_t* luma, const std::uint8_t* chroma, int width,
                                int height, int srcStride);
// Into a picture of the frame's size made by Image::create (RGBX); false when its size differs.
bool writeNv12IntoPicture(Image& picture, const std::uint8_t* luma, const std::uint8_t* chroma, int width, int height,
                          int srcStride);
// A picture holding a copy of 32-bit pixels in that layout (rows rowBytes apart); format RGBX or Gray (three equal
// channels). Null when no picture can be made.
std::shared_ptr<Image> pictureWithPixels(const std::uint8_t* pixels, int width, int height, int rowBytes,
                                         Image::Format format);

} // namespace platform::ui
