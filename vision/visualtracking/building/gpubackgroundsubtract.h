#pragma once

// Rectification of a plane rectangle of a camera frame on the GPU: the frame
// (luma and interleaved chroma) is drawn as one textured quad through a
// perspective map onto the plane and read back as (Y, Cb, Cr, 255) per pixel,
// (0, 0, 0, 0) where the camera does not see the rectangle. Output row 0 is
// the rectangle's edge at corner 0's y, column 0 at corner 0's x.

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/building/gpuwarptask.h"

namespace orvanta::vision::tracking {

class GPUBackgroundSubtract : public GPUWarpTask {
public:
    // No GL work until the first request.
    explicit GPUBackgroundSubtract(Scheduler* scheduler);

private:
    friend bool skewGridGPU(GPUBackgroundSubtract&, const imageprocessing::ViewF<0>&, const uint8_t*,
                            const numerics::SE3<double>&, const imageprocessing::MutableViewF<0>&,
                            const numerics::Vector<3, double>*, const Camera&);
    bool draw() override;

    enum { Luma, Chroma };
    InputView m_luma;
    InputView m_chroma;
    GLint m_colorMatLocation = -1, m_texYLocation = -1, m_texCCLocation = -1;
};

// u_mvpMatrix of the warp, column-major: plane point (x, y) of the rectangle
// c0 .. c2 = c1 + c3 - c0 to the viewport, through the camera ray of each
// frame corner. False for a plane seen edge on, a camera in the plane or a
// rectangle without width or height.
bool skewGridMatrix(const numerics::SE3<double>& pose, const numerics::Vector<3, double> corners[3], float mvp[16]);

// Fills the output (32-bit, any stride) with the rectified rectangle of the
// frame; corners are the rectangle's corners 0, 1 and 3. The chroma plane has
// width / 2 pairs of (Cb, Cr) per row and height / 2 rows, at the luma's
// stride. Returns after the GL thread has done the work; false when it failed
// or did not run (the output is then undefined), or when chroma is missing.
bool skewGridGPU(GPUBackgroundSubtract& task, const imageprocessing::ViewF<0>& yImage, const uint8_t* ccImage,
                 const numerics::SE3<double>& pose, const imageprocessing::MutableViewF<0>& unskewedGrid,
                 const numerics::Vector<3, double>* corners, const Camera& camera);

} // namespace orvanta::vision::tracking
