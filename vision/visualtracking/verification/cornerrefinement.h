#pragma once

#include <array>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

class ImageSimilarityFunction;

// Four corners in source pixels, in the order top-left, top-right,
// bottom-right, bottom-left of the warped image.
using QuadCorners = std::array<imageprocessing::Point<double>, 4>;

// Hill climbing on the corners of a quadrilateral: one corner at a time moves
// by `step` pixels in one of four directions and keeps the move when the
// similarity of the warped region rises. A corner never steps straight back
// and drops out once all four of its directions have failed. Stops after
// maxIterations candidates, when every corner is exhausted, or when the score
// passes *stopScore. Returns the score of cornersOut.
float refineCornersBySimilarity(unsigned width, unsigned height, const imageprocessing::ViewF<0>& source,
                                const ImageSimilarityFunction& similarity, unsigned maxIterations, double step,
                                const QuadCorners& cornersIn, QuadCorners& cornersOut,
                                const float* stopScore = nullptr);

} // namespace orvanta::vision::tracking
