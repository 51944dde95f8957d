/*
 * Blends two poses over time, and places a four-cornered quad before a camera so that it fills a
 * screen rectangle. The interpolator takes the logarithms of both poses once, and getPose then
 * mixes them and takes one exponential per call. The attachment pose is worked out in order:
 * distance, target point, rotation, then the translation that brings the quad's centre to the
 * target.
 */
#include "core/lumora/tracker/poseinterpolator.h"

#include "vision/visualtracking/common/visionassert.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvanta::lumora {

using augmentations::Vector3d;
using SE3d = numerics::SE3<double>;

PoseInterpolator::PoseInterpolator(const SE3d& start, const SE3d& end, double startTime, double duration)
    : m_start(start), m_end(end), m_startLog(SE3d::ln(start)), m_endLog(SE3d::ln(end)), m_startTime(startTime),
      m_inverseDuration(0.0) {
    // The inverse is taken after the assert, so a zero duration is caught before the division.
    VISION_ASSERT(duration > 0.0);
    m_inverseDuration = 1.0 / duration;
}

SE3d PoseInterpolator::getPose(double time) const {
    const double x = (time - m_startTime) * m_inverseDuration;
    // Outside the flight the stored poses are returned as they are, free of the rounding of
    // exp(ln). This also keeps negative values from the square root.
    if (x <= 0.0)
        return m_start;
    if (x >= 1.0)
        return m_end;
    // A hundredth of the time already covers a tenth of the way.
    const double s = std::sqrt(x);
    numerics::Vector<6, double> log;
    for (int i = 0; i < 6; ++i)
        log[i] = (1.0 - s) * m_startLog[i] + s * m_endLog[i];
    return SE3d::exp(log);
}

namespace {

double length(const Vector3d& v) { return std::sqrt(v * v); }

} // namespace

int attachmentRotationFor(const std::vector<Vector3d>& corners, int landscape, int portrait) {
    if (corners.size() != 4)
        throw std::invalid_argument("A quad has four corners");
    // Corners 1 and 3 are the neighbours of corner 0; corner 2 lies opposite. Equal sides count as
    // landscape.
    return length(corners[1] - corners[0]) >= length(corners[3] - corners[0]) ? landscape : portrait;
}

SE3d cameraAttachmentPose(const vision::tracking::Camera& camera, const std::vector<Vector3d>& corners,
                          const ScreenRect& rect, int rotation) {
    if (rotation % 90 != 0)
        throw std::logic_error("Invalid rotation when calculating pose for attaching augmentation to camera");
    if (corners.size() != 4)
        throw std::invalid_argument("A quad has four corners");
    if (rect.empty())
        throw std::invalid_argument("Empty camera attachment rectangle");
    const Vector3d side1 = corners[1] - corners[0];
    const Vector3d side2 = corners[3] - corners[0];
    const double a = length(side1);
    const double b = length(side2);
    // Written as !(a > 0) so that NaN is refused as well as zero.
    if (!(a > 0) || !(b > 0) || !std::isfinite(a) || !std::isfinite(b))
        throw std::invalid_argument("Degenerate quad");
    const double w = rect.width, h = rect.height;
    const bool upright = rotation % 180 == 0;
    // A side of length a at distance z spans a * fx / z pixels, so z1 and z2 are the distances at
    // which the sides just fill the width and the height. The larger one fits both. A quarter turn
    // swaps the sides.
    const double z1 = (upright ? a : b) * camera.fx / w;
    const double z2 = (upright ? b : a) * camera.fy / h;
    const double z = std::max(z1, z2);
    const int u = static_cast<int>(static_cast<double>(rect.x) + w / 2);
    const int v = static_cast<int>(static_cast<double>(rect.y) + h / 2);
    // The rectangle's centre pixel, projected back to depth z.
    const Vector3d target(z * (u - camera.cx) / camera.fx, z * (v - camera.cy) / camera.fy, z);

    const Vector3d ex = numerics::normalize(side1);
    const Vector3d ey = numerics::normalize(side2);
    const Vector3d ez = numerics::normalize(ex ^ ey);
    numerics::Matrix<3, 3, double> m;
    for (int j = 0; j < 3; ++j) {
        // The quad's axes are the rows, so m takes the first side to the camera's x axis.
        m(0, j) = ex[j];
        m(1, j) = ey[j];
        m(2, j) = ez[j];
    }
    const auto rz = numerics::SO3<double>::exp(Vector3d(0, 0, rotation * M_PI / 180.0)).matrix();
    // The turn about z is applied to the model's points first, then m.
    const numerics::Matrix<3, 3, double> r = m * rz;
    const Vector3d centre = (corners[1] + corners[3]) * 0.5;
    // Rotation happens about the model origin, so r * centre is subtracted to bring the centre
    // onto the target.
    return SE3d(numerics::SO3<double>(r), target - r * centre);
}

} // namespace orvanta::lumora
