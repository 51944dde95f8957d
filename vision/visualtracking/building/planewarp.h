#pragma once

// The processor path of plane rectification: the region of a tracked plane
// resampled from the camera frame as if seen face-on, in the output layout of
// the GPU rectification (skewGridGPU), which uses it as its reference.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

// The rectangle is given by three corners of the plane z = 0: c0, the corner
// c1 along its first axis and c3 along its second (the opposite corner is
// c2 = c1 + c3 - c0), as skewGridGPU and a model's geometry take them.
// Fills `output` (4 bytes a pixel, any stride): pixel (i, j) shows the plane
// point x = c0.x + (i + 0.5) (c2.x - c0.x) / width, y = c0.y + (j + 0.5)
// (c2.y - c0.y) / height as (Y, Cb, Cr, 255) when it projects into the frame
// in front of the camera, and (0, 0, 0, 0) when it does not. The frame is
// sampled bilinearly, clamped to its edges, at u = fx X/Z + cx, v = fy Y/Z +
// cy in coordinates whose pixel centres lie at k + 0.5 (the texture
// convention of the GPU path); chroma is interleaved Cb, Cr at half
// resolution in both directions, with rows of chromaStride bytes. Returns
// false, writing nothing, for missing planes, a frame smaller than 2 x 2 or
// an output that is not 4 bytes a pixel.
bool skewGridCPU(const imageprocessing::ViewF<0>& luma, const uint8_t* chroma, int chromaStride,
                 const numerics::SE3<double>& pose, const imageprocessing::MutableViewF<0>& output,
                 const numerics::Vector<3, double>* corners, const Camera& camera);

} // namespace orvanta::vision::tracking
