#pragma once

// Rating a picture as a trigger before it is trained: its size and shape,
// how many corners it has and where, how distinct they are, and how bright
// it is, as a list of advice codes with messages for the user. Callers
// classify advice by the leading decimal digit of its code.

#include <cstdint>
#include <string>
#include <vector>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

struct TrainingAdvice {
    int32_t code;
    std::string message;
};

// sqrt(target / (width x height)), or 1 when target is not positive or equals
// the pixel count.
double scaleForPixelCount(unsigned width, unsigned height, int target);

// Appends the advice for an 8-bit grey image. mask (may be null): the
// picture's region, non-zero pixels belong to it; its size must be the
// image's ("Mask not correct size.", std::invalid_argument). With a target
// pixel count of 1 or more the image (and mask) are scaled to about that many
// pixels first. Nothing is appended when an error is thrown.
void assessImage8(std::vector<TrainingAdvice>& advice, const imageprocessing::ViewF<8>& image,
                  const imageprocessing::ViewF<8>* mask, int cornerThreshold, int targetPixelCount);

// The same for an image of any format (converted to grey first); a mask must
// be 8-bit grey ("Mask must be greyscale format", std::runtime_error).
void assessImageAnyFormat(std::vector<TrainingAdvice>& advice, const imageprocessing::ViewF<0>& image,
                          const imageprocessing::ViewF<0>* mask, int cornerThreshold, int targetPixelCount);

} // namespace orvanta::vision::tracking
