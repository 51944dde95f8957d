#pragma once

// Re-renders a photographed picture face-on on the GPU: the photograph is
// drawn as one textured quad through the inverse of the picture's rotation,
// centred on the picture's centre, and read back as RGBA; pixels the
// photograph does not cover are (0, 0, 0, 0). Rows run top-down like the input's.

#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/building/gpuwarptask.h"

namespace orvanta::vision::tracking {

class GPUDeskewer : public GPUWarpTask {
public:
    // No GL work until the first request.
    explicit GPUDeskewer(Scheduler* scheduler);

    // A 1028 x 1028 request that makes the first real one find textures and
    // renderbuffers at that size; run before the first request.
    bool warmUp(const double* orientation, const Camera& camera);
    int warmUps() const { return m_warmUps; }

private:
    friend bool skewGridGPU(GPUDeskewer&, const imageprocessing::ViewF<0>&, int, int, const double*,
                            const imageprocessing::MutableViewF<0>&, const Camera&, int, bool);
    bool request(const imageprocessing::ViewF<0>& image, int centreX, int centreY, const double* orientation,
                 const imageprocessing::MutableViewF<0>& output, const Camera& camera, int quarterTurns, bool colour);
    bool draw() override;

    enum { Grey, Colour };
    bool m_warmUpPending = true;
    int m_warmUps = 0;
    InputView m_input;
    bool m_colour = false;
    GLint m_emissionLocation = -1, m_textureLocation = -1;
};

// u_mvpMatrix of the deskew, column-major. orientation M is 3 x 3, row by row
// (the transpose of the picture pose's rotation); the centre and the input
// size are in pixels; quarterTurns turns the output about its centre.
bool deskewMatrix(const double* orientation, double centreX, double centreY, unsigned width, unsigned height,
                  const Camera& camera, int quarterTurns, float mvp[16]);

// Deskews the input (8-bit grey, or 32-bit RGBA with colour set) into the
// output (32-bit RGBA, any stride). The first call runs the warm-up first.
// Returns after the GL thread has done the work; false when it failed or did
// not run, or when the input's format does not match the colour flag.
bool skewGridGPU(GPUDeskewer& deskewer, const imageprocessing::ViewF<0>& image, int centreX, int centreY,
                 const double* orientation, const imageprocessing::MutableViewF<0>& unskewedGrid, const Camera& camera,
                 int quarterTurns, bool colour);

} // namespace orvanta::vision::tracking
