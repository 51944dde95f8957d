#pragma once

// Timed flights between two poses, and the pose that shows a quad in an on-screen rectangle: an augmentation
// flying onto the camera and a detached nimbo are both placed with them.

#include "core/augmentations/anchorgeometry.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/types/camera.h"

#include <vector>

namespace orvanta::lumora {

// Moves from one pose to another in the SE3 logarithm, fast at first and slowing down (square-root easing).
class PoseInterpolator {
public:
    // The duration must be positive (asserted).
    PoseInterpolator(const numerics::SE3<double>& start, const numerics::SE3<double>& end, double startTime,
                     double duration);

    // The start pose up to the start time, the end pose from the end on, exp((1 - s) ln start + s ln end) with
    // s = sqrt of the elapsed fraction between.
    numerics::SE3<double> getPose(double time) const;

private:
    numerics::SE3<double> m_start;
    numerics::SE3<double> m_end;
    numerics::Vector<6, double> m_startLog;
    numerics::Vector<6, double> m_endLog;
    double m_startTime;
    double m_inverseDuration;
};

// An on-screen rectangle in camera-image pixels.
struct ScreenRect {
    float x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return !(width > 0) || !(height > 0); }
};

// The pose that shows the quad of four corners (origin, x, opposite, y corner) centred in the rectangle, as large
// as fits, turned by rotation degrees about the viewing axis. Throws std::logic_error "Invalid rotation when
// calculating pose for attaching augmentation to camera" unless the rotation is a multiple of 90, and
// std::invalid_argument for an empty rectangle or a quad with a side of zero length.
numerics::SE3<double> cameraAttachmentPose(const vision::tracking::Camera& camera,
                                           const std::vector<augmentations::Vector3d>& corners, const ScreenRect& rect,
                                           int rotation);

// The rotation a quad takes in the attachment rectangle: landscape when its first side is at least as long as its
// second, portrait otherwise.
int attachmentRotationFor(const std::vector<augmentations::Vector3d>& corners, int landscape, int portrait);

} // namespace orvanta::lumora
