/*
 * Stands an animated scene on a link's anchor quad and keeps an optional sound in step with it.
 * New anchor points are turned into m_placement, which each draw combines with the camera pose
 * before handing the scene its matrices. Play, pause, rewind and update go to the scene first and
 * then to the sound, if there is one. The scene alone decides when a run has ended; m_finished
 * holds that state until a rewind clears it.
 */
#include "core/augmentations/augmentationmodellgf.h"

#include "vision/numerics/so3.h"
#include "vision/visualtracking/common/logger.h"

#include <cmath>

namespace orvanta::augmentations {

using vision::augmentationsLogger;

namespace {

Matrix4d product(const Matrix4d& a, const Matrix4d& b) {
    Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a(r, k) * b(k, c);
            out(r, c) = sum;
        }
    return out;
}

} // namespace

AugmentationModelLGF::AugmentationModelLGF(const std::string& scenePath, bool loops) : m_model(scenePath, loops) {}

AugmentationModelLGF::AugmentationModelLGF(const std::string& scenePath, bool loops, const std::string& soundPath)
    : m_model(scenePath, loops), m_sound(std::make_unique<AudioWrapper>(soundPath, loops)) {}

AugmentationModelLGF::~AugmentationModelLGF() = default;

bool AugmentationModelLGF::isReady() { return m_model.isInitialised() && (!m_sound || m_sound->isLoaded()); }

void AugmentationModelLGF::anchorPointsChanged(const std::vector<Vector3d>& points) {
    if (points.size() < 3) {
        augmentationsLogger.log("LGF needs 3 anchor points to be set", vision::LOG_WARNING, 0);
        return;
    }
    const Vector3d e1 = points[1] - points[0], e2 = points[2] - points[0];
    // The first edge's length scales all three axes, so the scene keeps its proportions; the
    // second edge gives only a direction.
    const double s = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    const Vector3d u = numerics::normalize(e1), v = numerics::normalize(e2);
    const Vector3d w = u ^ v;
    // The midpoint of the diagonal between the second and third points, which is the centre of the
    // quad.
    const Vector3d c = 0.5 * (points[1] + points[2]);
    Matrix4d q = Matrix4d::identity();
    for (int r = 0; r < 3; ++r) {
        q(r, 0) = s * u[r];
        q(r, 1) = s * v[r];
        q(r, 2) = s * w[r];
        q(r, 3) = c[r];
    }
    // The model's y and z run against the quad's second edge and normal.
    const auto flip = numerics::SO3<double>::exp(Vector3d(M_PI, 0, 0));
    Matrix4d x = Matrix4d::identity();
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            x(r, col) = flip.m_matrix(r, col);
    // The half turn is the right-hand factor, so it acts on model coordinates first. With corners
    // (-1, -1, 0), (1, -1, 0) and (-1, 1, 0) the scale is 2 and the centre 0: model point (0, 1,
    // 0) turns to (0, -1, 0) and lands at (0, -2, 0).
    m_placement = product(q, x);
}

void AugmentationModelLGF::onPlay() {
    m_model.play();
    if (m_sound)
        m_sound->play();
}

void AugmentationModelLGF::onRewind() {
    m_model.rewind();
    if (m_sound)
        m_sound->rewind();
    m_finished = false;
}

void AugmentationModelLGF::onPause() {
    m_model.pause();
    if (m_sound)
        m_sound->pause();
}

void AugmentationModelLGF::onUpdate(double now) {
    m_model.update(now);
    if (m_sound)
        m_sound->update();
    if (!m_finished && m_model.hasFinished(now)) {
        m_finished = true;
        augmentationsLogger.log("Firing an on end CTA Event", vision::LOG_DEBUG, 0);
        fireCallToActions(CTATriggerOnEnd);
    }
}

void AugmentationModelLGF::onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) {
    const Matrix4d modelView = product(pose.toMatrix4d(), m_placement);
    double mv[16], proj[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Flattened row by row, which puts the translation at indices 3, 7 and 11.
            mv[4 * r + c] = modelView(r, c);
            proj[4 * r + c] = projection(r, c);
        }
    m_model.draw(mv, proj, static_cast<float>(opacity), 1);
}

bool AugmentationModelLGF::intersect(const TouchEventBase& touch, double* distance) {
    // Touches are tested against the trigger's plane, not the scene's shape.
    return intersectTriggerPlane(touch.m_rayOrigin, touch.m_rayDirection, distance);
}

} // namespace orvanta::augmentations
