#pragma once

// Rendered camera sequences for tracking tests and benchmarks: a trained
// picture moving in front of a 640 x 480 camera over a background, with the
// ground-truth pose of every frame, the gyroscope rate that the motion implies,
// and optional blur, noise and occluding patches.

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/modelbuilder/trainer.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking::testsupport {

inline constexpr unsigned kSequenceWidth = 640;
inline constexpr unsigned kSequenceHeight = 480;

// An axis-aligned patch in frame pixels, drawn over the picture with its own
// texture.
struct Occluder {
    double x = 0, y = 0, width = 0, height = 0;
};

struct RenderOptions {
    bool blur = true;         // a 3 x 3 box, as a camera's optics would
    double noiseSigma = 2.0;  // Gaussian noise in grey levels
    bool supersample = false; // 2 x 2 samples per pixel (slower)
    std::vector<Occluder> occluders;
    uint32_t seed = 1;
    // Motion blur of a sequence's frames: the share of the frame interval the
    // shutter stays open, centred on the frame's time (0: a still exposure).
    double exposure = 0.0;
};

struct SequenceFrame {
    lumora::tools::GreyPicture image; // 640 x 480
    double time = 0;                  // seconds
    numerics::SE3<float> pose;        // model to camera
    // Rotation rate of the camera at the frame's time, camera axes (x right,
    // y down, z forward), rad/s, as a gyroscope reports it when all relative
    // rotation is the camera's own.
    numerics::Vector<3> gyro;
    double corners[4][2] = {}; // the picture's corners in the frame
    bool inView = false;       // every corner in front of the camera and within the frame
};

// Rotation by `tilt` about the camera's x axis after `spin` about its z axis.
numerics::SO3<float> spinTilt(double spin, double tilt);

class SequenceRenderer {
public:
    // The picture's model has its origin at the picture's centre and
    // modelUnitsPerPixel units per picture pixel, as the model builder trains it.
    SequenceRenderer(lumora::tools::GreyPicture picture, lumora::tools::GreyPicture background, const Camera& camera,
                     double modelUnitsPerPixel);

    // The pose that puts the picture's centre at `centre` (camera
    // coordinates, model units) turned by `rotation`.
    numerics::SE3<float> centrePose(const numerics::SO3<float>& rotation,
                                    const numerics::Vector<3, float>& centre) const;
    // The depth at which the picture appears `pixels` wide, facing the camera.
    double depthForWidth(double pixels) const;
    double unitsPerPixel() const { return m_unitsPerPixel; }

    // Frame `index` of a sequence at `fps`, the pose given by the motion for
    // the frame's time.
    SequenceFrame render(const std::function<numerics::SE3<float>(double time)>& motion, unsigned index, double fps,
                         const RenderOptions& options) const;
    // One frame at a pose.
    SequenceFrame renderPose(const numerics::SE3<float>& pose, const RenderOptions& options) const;

    // Corner i of the picture (top-left, top-right, bottom-right, bottom-left)
    // in model coordinates.
    numerics::Vector<3, double> modelCorner(int i) const;
    // Projected picture corners of a pose, in frame pixels.
    void projectCorners(const numerics::SE3<float>& pose, double out[4][2]) const;

    const lumora::tools::GreyPicture& picture() const { return m_picture; }
    const Camera& camera() const { return m_camera; }

private:
    // The frame at a pose before the optics' blur and the noise.
    lumora::tools::GreyPicture sharpView(const numerics::SE3<float>& pose, const RenderOptions& options) const;
    // The optics' blur and the noise over a sharp view.
    void finish(const lumora::tools::GreyPicture& sharp, const RenderOptions& options, SequenceFrame& frame) const;

    lumora::tools::GreyPicture m_picture;
    lumora::tools::GreyPicture m_background;
    lumora::tools::GreyPicture m_occluderTexture;
    Camera m_camera;
    double m_unitsPerPixel;
};

// The largest distance between corresponding corners.
double largestCornerError(const double a[4][2], const double b[4][2]);

// Whether every corner lies beyond the same edge of the frame: nothing of the
// picture is left in view.
bool goneFromView(const double corners[4][2]);

} // namespace orvanta::vision::tracking::testsupport
