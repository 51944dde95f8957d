#pragma once

// A synthetic scene for SLAM tracking tests and benchmarks: two textured,
// photograph-like planes meeting at a right angle (an inside corner), a
// 640 x 480 camera orbiting it, and a map of key frames built from rendered
// views with the tracker's own corners and OSID descriptors and the known 3-D
// points of the planes.

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/modelbuilder/trainer.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/slam/slamtrackablemodel.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking::testsupport {

class SlamTestScene {
public:
    // Plane A lies in z = 0 (x in [0, 1]), plane B in x = 0 (z in [0, 1]); both
    // span y in [-0.4, 0.4] and face the first octant, where the camera is.
    explicit SlamTestScene(uint32_t seed = 1);

    static Camera camera() { return Camera{600, 600, 319.5, 239.5}; }

    // World to camera of a camera `distance` from the point the orbit looks
    // at, at `azimuth` radians from plane B's normal towards plane A's (pi/4
    // faces the corner), raised by `elevation` radians.
    numerics::SE3<float> orbitPose(double azimuth, double distance, double elevation = 0.0) const;
    // The point every orbit pose looks at.
    numerics::Vector<3, double> target() const { return numerics::Vector<3, double>(0.3, 0.0, 0.3); }

    // A 640 x 480 view with 2 x 2 samples per pixel and Gaussian-like noise.
    lumora::tools::GreyPicture render(const numerics::SE3<float>& pose, double noiseSigma, uint32_t seed) const;

    // One key frame per pose: the corners of the rendered view's half image
    // that lie on a plane, with their 3-D points and three OSID descriptors
    // (the view's orientation and turned 0.2 rad either way).
    std::vector<slam::SlamKeyFrameRecord> buildKeyFrames(const std::vector<numerics::SE3<float>>& poses) const;
    std::shared_ptr<SlamTrackableModel> buildModel(const std::vector<numerics::SE3<float>>& poses) const;

    // The plane point seen along the ray from the camera centre, or false
    // when the ray meets neither plane.
    bool intersect(const numerics::Vector<3, double>& centre, const numerics::Vector<3, double>& direction,
                   numerics::Vector<3, double>& point) const;

private:
    double sample(const numerics::Vector<3, double>& centre, const numerics::Vector<3, double>& direction) const;

    lumora::tools::GreyPicture m_textures[2];
};

// Rotation angle of a relative rotation, degrees.
double rotationErrorDegrees(const numerics::SE3<float>& a, const numerics::SE3<float>& b);

} // namespace orvanta::vision::tracking::testsupport
