/*
 * Turns swipe, pinch and rotate touches into new anchor points for the augmentation it wraps. Each
 * gesture has a flag: the first active event records a reference, later ones apply only the change
 * since the previous event, and the end clears the flag. Results go through setAnchorPoints, whose
 * hook stores them in m_points and passes them to the inner augmentation, so every step builds on
 * the last. The turn summed over finished rotations lets a pinch scale along the quad's own axes.
 */
#include "core/augmentations/augmentationmovable.h"

#include "vision/numerics/so3.h"
#include "vision/visualtracking/common/logger.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvanta::augmentations {

using Matrix3d = numerics::Matrix<3, 3, double>;
using vision::augmentationsLogger;
using vision::LOG_DEBUG;

namespace {

constexpr double kPi = std::numbers::pi;

// Rotation about z by angle (radians).
Matrix3d rotationZ(double angle) {
    Matrix3d r = Matrix3d::identity();
    r(0, 0) = std::cos(angle);
    r(0, 1) = -std::sin(angle);
    r(1, 0) = std::sin(angle);
    r(1, 1) = std::cos(angle);
    return r;
}

void debug(const char* text) { augmentationsLogger.log(text, LOG_DEBUG, 0); }

} // namespace

AugmentationMovable::AugmentationMovable(std::unique_ptr<Augmentation> inner) : m_inner(std::move(inner)) {
    if (!m_inner)
        throw std::invalid_argument("AugmentationMovable needs an augmentation to move");
    setId(m_inner->getId());
    setLayer(m_inner->getLayer());
}

AugmentationMovable::~AugmentationMovable() = default;

void AugmentationMovable::anchorPointsChanged(const std::vector<Vector3d>& points) {
    m_points = points;
    m_inner->setAnchorPoints(points);
}

void AugmentationMovable::releaseGL() {
    m_inner->releaseGLIfInitialised();
    m_inner->resign();
}

bool AugmentationMovable::intersect(const TouchEventBase&, double* distance) {
    *distance = 0.0;
    return true;
}

void AugmentationMovable::onTouch(const TouchEventBase& touch, double) {
    debug("Movable touch event!!!");
    const int phase = touch.m_phase;
    const bool active = phase == TouchPhaseBegan || phase == TouchPhaseChanged;
    const bool ended = phase == TouchPhaseEnded || phase == TouchPhaseCancelled;
    if (dynamic_cast<const TouchEventSwipe*>(&touch)) {
        debug("Movable swipe event!!!");
        // The flag and not the phase decides between begin and step, so a gesture whose first
        // event here is already Changed still gets its reference.
        if (active)
            m_dragging ? dragStep(touch) : dragBegin(touch);
        else if (ended)
            m_dragging = false;
        else
            debug("Unknow Swipe State doing nothing");
    } else if (const auto* pinch = dynamic_cast<const TouchEventPinch*>(&touch)) {
        debug("Movable pinch event!!!");
        // The event that begins a pinch supplies only its angle. Its scale is not lost: the
        // reference scale is 1, so the next step applies the whole change.
        if (active)
            m_pinching ? pinchStep(pinch->m_scale) : pinchBegin(pinch->m_angle);
        else if (ended)
            m_pinching = false;
        else
            debug("Unknow Pinch State doing nothing");
    } else if (const auto* rotate = dynamic_cast<const TouchEventRotate*>(&touch)) {
        debug("Movable rotate event!!!");
        if (active) {
            m_rotating ? rotateStep(rotate->m_angle) : rotateBegin();
        } else if (ended) {
            m_rotating = false;
            m_rotationAngle += m_gestureRotation;
        } else {
            debug("Unknow Rotate State doing nothing");
        }
    }
}

Vector3d AugmentationMovable::quadCentre() const {
    return m_points.size() >= 3 ? (m_points[1] + m_points[2]) * 0.5 : Vector3d(0, 0, 0);
}

void AugmentationMovable::transformPoints(const Vector3d& centre, const Matrix3d& transform) {
    // Works on a copy, because setAnchorPoints replaces m_points through the hook.
    std::vector<Vector3d> points = m_points;
    for (Vector3d& p : points)
        p = centre + transform * (p - centre);
    setAnchorPoints(points);
}

void AugmentationMovable::dragBegin(const TouchEventBase& touch) {
    double t = 0.0;
    // The inner quad's hit test stores the ray parameter of its plane whether or not the ray hits it.
    m_inner->hitTest(touch, &t);
    if (m_dragMode == DragRotate)
        m_centre = quadCentre();
    m_dragging = true;
    m_dragStart = touch.m_rayOrigin + touch.m_rayDirection * t;
}

void AugmentationMovable::dragStep(const TouchEventBase& touch) {
    const Vector3d& n = m_dragPlaneNormal;
    const Vector3d& origin = touch.m_rayOrigin;
    const Vector3d& direction = touch.m_rayDirection;
    const double across = std::abs(n * direction);
    if (across < 1e-9)
        return; // a ray parallel to the drag plane never meets it
    // Ray parameter of the plane through the last drag point. From (0, 0, 2) along (0, 0, -1),
    // with that point at z = 0, it is 2 / 1 = 2.
    const double t = std::abs(n * (m_dragStart - origin)) / across;
    const Vector3d p = origin + direction * t;
    const Vector3d delta = p - m_dragStart;
    if (m_dragMode == DragMove) {
        std::vector<Vector3d> points = m_points;
        for (Vector3d& point : points)
            point += delta;
        setAnchorPoints(points);
    } else if (m_dragMode == DragRotate) {
        const Vector3d up(0, 0, 1);
        const Vector3d u = numerics::normalize(up + delta);
        // The drag leans the up vector, and the cross product gives an axis whose length is the
        // angle in radians, enlarged ten times. A drag of (0.1, 0, 0) gives about (0, 0.995, 0);
        // the transpose below turns the points the opposite way.
        const Vector3d r = up ^ (u * 10.0);
        const Matrix3d rotation = numerics::SO3<double>::exp(r).m_matrix;
        transformPoints(m_centre, rotation.transpose());
    }
    // The points have already taken this step, so the next one must be measured from here or the
    // movement would be applied twice.
    m_dragStart = p;
}

void AugmentationMovable::pinchBegin(double angle) {
    // Measured against the turned quad and folded into half a turn, since the line between two
    // fingers has no direction: -pi/4 becomes 3 pi/4.
    double a = angle - m_rotationAngle;
    while (a > kPi)
        a -= kPi;
    while (a < 0)
        a += kPi;
    if (m_inner->is3D()) {
        m_scaleX = m_scaleY = m_scaleZ = true;
    } else {
        m_scaleZ = false;
        // Sectors of pi/4 around each direction: near pi/2 only x scales, near 0 or pi only y, and
        // near pi/4 or 3 pi/4 both.
        const bool diagonal = (a >= kPi / 8 && a < 3 * kPi / 8) || (a >= 5 * kPi / 8 && a < 7 * kPi / 8);
        const bool across = a >= 3 * kPi / 8 && a < 5 * kPi / 8;
        m_scaleX = diagonal || across;
        m_scaleY = !across;
    }
    m_pinching = true;
    m_lastPinchScale = 1.0;
    m_pinchRotation = rotationZ(-m_rotationAngle);
    m_pinchCentre = quadCentre();
}

void AugmentationMovable::pinchStep(double scale) {
    // The reported scale runs from the start of the gesture, so each step applies the ratio: 1.2
    // followed by 1.5 gives 1.25.
    const double k = scale / m_lastPinchScale;
    m_lastPinchScale = scale;
    augmentationsLogger.getStream(LOG_DEBUG, 0) << "Updating Scale with relativescale: " << k << std::endl;
    Matrix3d s = Matrix3d::identity();
    s(0, 0) = m_scaleX ? k : 1.0;
    s(1, 1) = m_scaleY ? k : 1.0;
    s(2, 2) = m_scaleZ ? k : 1.0;
    // Turned back by the accumulated rotation, scaled along the quad's own axes, turned again.
    transformPoints(m_pinchCentre, m_pinchRotation.transpose() * s * m_pinchRotation);
}

void AugmentationMovable::rotateBegin() {
    m_rotating = true;
    m_gestureRotation = 0.0;
    // The pivot is taken once per gesture, so rounding in the steps cannot make it wander.
    m_centre = quadCentre();
}

void AugmentationMovable::rotateStep(double angle) {
    augmentationsLogger.getStream(LOG_DEBUG, 0) << "Rotating with angle: " << angle << std::endl;
    // Only the difference is applied: 0.3 after 0.2 turns by 0.1. The minus sign and the transpose
    // cancel, leaving a turn by that positive amount.
    transformPoints(m_centre, rotationZ(-(angle - m_gestureRotation)).transpose());
    m_gestureRotation = angle;
}

} // namespace orvanta::augmentations
