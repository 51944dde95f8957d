#pragma once

// Pinhole intrinsics of the full camera image, in pixels.

namespace orvanta::vision::tracking {

struct Camera {
    double fx = 0;
    double fy = 0;
    double cx = 0;
    double cy = 0;
};

// The same camera for pyramid level `level` (the image halved that many
// times); pixel centres stay at integer coordinates at every level.
inline Camera cameraForLevel(const Camera& camera, unsigned level) {
    const double s = 1.0 / double(1ull << level);
    return Camera{camera.fx * s, camera.fy * s, (camera.cx + 0.5) * s - 0.5, (camera.cy + 0.5) * s - 0.5};
}

} // namespace orvanta::vision::tracking
