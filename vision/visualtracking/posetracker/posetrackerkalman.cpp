#include "vision/visualtracking/posetracker/posetrackerkalman.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vision/numerics/cholesky.h"
#include "vision/numerics/matrixproductkernels.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/trackinggeometry.h"

namespace orvanta::vision::tracking {

using numerics::Matrix;
using numerics::SE3;
using numerics::Vector;

namespace {

constexpr int kN = 12;
constexpr int kRowBytes = kN * sizeof(float);
// The translation rate's variance allows about 0.3 units a second (a print
// 0.2 wide crossing the view in well under a second): the filter starts at
// rest, and a lock made while the picture moves, one coming into view, would
// otherwise trail it by several pixels for the frames the rate takes to grow.
constexpr float kInitialVariance[kN] = {3e-5f, 3e-5f, 3e-6f, 4e-4f, 4e-4f, 4e-5f,
                                        0.1f,  0.1f,  0.1f,  2.0f,  2.0f,  2.0f};
// A prediction over a longer gap than this restarts the state.
constexpr float kResetGap = 0.11f;
constexpr float kMinimumStep = 1e-9f;
constexpr float kCorrespondencePixelVariance = 25.0f; // 5 pixels
constexpr float kGyroVariance = 1e-4f;
constexpr float kIntensityVariance = 100000.0f;
constexpr float kGradientStep = 0.1f;
constexpr float kRegionMargin = 0.1f;
// Choosing the motion: each filter's prediction is judged by the frame's
// matches, in units of their own spread about the pose, in level pixels
// squared (about 0.6 px either way in the frames of a camera carried at 10 px
// a frame, 1.1 px where 30 px of motion blurs them), each match's squared
// distance counted at most this far (a match that neither filter predicts, a
// stray one, must not decide between them)...
constexpr double kMatchSpreadPixelVariance = 1.0;
constexpr double kMatchDistanceCap = 9.0;
// ... on a sharp frame, by the distances from where each predicted pose puts
// the matches, the frame's matches together counting as this many
// independent ones: two predictions differ by the few numbers of a pose, so
// that the distances of a frame's hundreds of matches move together, and
// counted one by one they let one frame's noise choose...
constexpr double kIndependentMatches = 12.0;
// ... and on a blurred frame, whose corners lie off along the motion by about
// as much as the predictions differ, by the likelihood of the matches under
// each prediction's spread (Mahalanobis distances). That likelihood favours
// the narrower prediction whatever its error: on sharp frames the turn's,
// whose shift hardly moves, held a camera carried along the wall as a turn
// and ran 2-5 px ahead of the picture...
// ... weighed with the chance that the motion of the last frame goes on.
constexpr double kMotionStays = 0.95;
// Fewer matches than this tell nothing about the motion.
constexpr size_t kMotionEvidenceMatches = 8;

void product(int m, int n, int k, int layout, const float* a, int strideA, const float* b, int strideB, float* c,
             int strideC) {
    numerics::matrixProductKernels[numerics::matrixProductKernelIndex(m, n, k, layout)](a, b, c, strideA, strideB,
                                                                                        strideC, m, n, k);
}

// The 2 x 6 derivative of the normalised projection of p by a left
// perturbation of the pose (translation columns, then rotation).
void projectionJacobian(const Vector<3, float>& p, float J[2][6]) {
    const float x = p[0], y = p[1], w = p[2];
    const float iw = 1.0f / w, iw2 = iw * iw;
    J[0][0] = iw;
    J[0][1] = 0;
    J[0][2] = -x * iw2;
    J[0][3] = -x * y * iw2;
    J[0][4] = 1 + x * x * iw2;
    J[0][5] = -y * iw;
    J[1][0] = 0;
    J[1][1] = iw;
    J[1][2] = -y * iw2;
    J[1][3] = -1 - y * y * iw2;
    J[1][4] = x * y * iw2;
    J[1][5] = x * iw;
}

Matrix<3, 3, float> crossMatrix(const Vector<3, float>& t) {
    return Matrix<3, 3, float>(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
}

// The distribution of a pose whose error covariance, kept on the left of the
// pose, is the top-left 6 x 6 block of P (a kN x kN matrix), carried to the
// logarithm's coordinates: A = [[R, 0], [[t]x R, R]].
void describePose(const SE3<float>& pose, const float* P, PoseDistribution& out) {
    out.mean = SE3<float>::ln(pose);
    const Matrix<3, 3, float>& R = pose.m_rotation.m_matrix;
    const Matrix<3, 3, float> tR = crossMatrix(pose.m_translation) * R;
    float A[6][6] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            A[r][c] = R[r][c];
            A[r + 3][c] = tR[r][c];
            A[r + 3][c + 3] = R[r][c];
        }
    float AP[6][6];
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            float sum = 0;
            for (int k = 0; k < 6; ++k)
                sum += A[r][k] * P[k * kN + c];
            AP[r][c] = sum;
        }
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            float sum = 0;
            for (int k = 0; k < 6; ++k)
                sum += AP[r][k] * A[c][k];
            out.covariance[r][c] = sum;
        }
    const numerics::Cholesky<6> factors(out.covariance);
    if (factors.isValid())
        out.information = factors.inverse();
}

} // namespace

// A model point seen in the reference image, with the intensity there.
struct IntensityMeasurement {
    Vector<3, float> point;
    float intensity;
};

struct PoseTrackerKalman::State {
    bool alone = false; // the process noise of a picture moving alone
    SE3<float> pose;
    std::vector<IntensityMeasurement> intensityMeasurements; // kept between frames
    alignas(16) float x[kN];
    alignas(16) float P[kN * kN];
    float q[6];
    // The log-likelihood of the last correction's matches under this
    // filter's prediction, less a constant.
    double matchLogLikelihood = 0;
    // Scratch of the corrections and the process step.
    alignas(16) float PHt[kN * 4];
    alignas(16) float HP[4 * kN];
    alignas(16) float S[4 * 4];
    alignas(16) float K[kN * 4];
    alignas(16) float temp[kN * kN];
    alignas(16) float F[kN * kN];

    // One correction of dimension m (1 to 3): H is m x 12 (rows of 12),
    // innovation z - h, R diagonal. A match's correction (m = 2) adds its
    // likelihood to *logLikelihood where given, with the match's spread
    // `spread` (diagonal) in place of R.
    void correct(int m, const float* H, const float* innovation, const float* R, double* logLikelihood = nullptr,
                 const float* spread = nullptr) {
        product(kN, m, kN, 2, P, kRowBytes, H, kRowBytes, PHt, 16);
        product(m, m, kN, 0, H, kRowBytes, PHt, 16, S, 16);
        if (logLikelihood && spread && m == 2)
            *logLikelihood += matchLikelihood(innovation, spread);
        for (int i = 0; i < m; ++i)
            S[i * 4 + i] += R[i];
        float Si[9];
        if (!invertSymmetric(m, Si))
            return;
        for (int r = 0; r < kN; ++r)
            for (int c = 0; c < m; ++c) {
                float sum = 0;
                for (int k = 0; k < m; ++k)
                    sum += PHt[r * 4 + k] * Si[k * 3 + c];
                K[r * 4 + c] = sum;
            }
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < kN; ++c)
                HP[r * kN + c] = PHt[c * 4 + r];
        product(kN, kN, m, 0, K, 16, HP, kRowBytes, temp, kRowBytes);
        for (int i = 0; i < kN * kN; ++i)
            P[i] -= temp[i];
        for (int r = 0; r < kN; ++r) {
            float dx = 0;
            for (int k = 0; k < m; ++k)
                dx += K[r * 4 + k] * innovation[k];
            x[r] += dx;
        }
        applyDelta();
    }

    // Of the matches, at the predicted pose (kMatchDistanceCap,
    // kIndependentMatches).
    double distanceLikelihood(const std::vector<WorldImageCorrespondence>& matches, const Camera& camera) const {
        double sum = 0.0;
        for (const WorldImageCorrespondence& c : matches) {
            const Vector<3, float> p = pose * c.worldPoint;
            const double du = (c.imagePoint[0] - p[0] / p[2]) * camera.fx;
            const double dv = (c.imagePoint[1] - p[1] / p[2]) * camera.fy;
            const double distance = (du * du + dv * dv) / kMatchSpreadPixelVariance;
            sum += p[2] > 0 && distance < kMatchDistanceCap ? distance : kMatchDistanceCap;
        }
        const double count = double(matches.size());
        return -0.5 * sum * (count > kIndependentMatches ? kIndependentMatches / count : 1.0);
    }

    // Of a match's innovation, the prediction's spread H P H' being in S,
    // with the match's own spread added, less the constant: its squared
    // distance counts at most kMatchDistanceCap. Zero where the spread is
    // degenerate.
    double matchLikelihood(const float* innovation, const float* spread) const {
        const double s00 = double(S[0]) + spread[0], s01 = S[1], s10 = S[4], s11 = double(S[5]) + spread[1];
        const double determinant = s00 * s11 - s01 * s10;
        if (!(determinant > 0) || !std::isfinite(determinant))
            return 0;
        const double a = innovation[0], b = innovation[1];
        const double distance = (a * (s11 * a - s01 * b) + b * (s00 * b - s10 * a)) / determinant;
        return -0.5 * std::min(distance, kMatchDistanceCap) - 0.5 * std::log(determinant);
    }

    // pose <- exp(delta) pose, delta <- 0.
    void applyDelta() {
        const Vector<6, float> delta(x[0], x[1], x[2], x[3], x[4], x[5]);
        pose = SE3<float>::exp(delta) * pose;
        for (int i = 0; i < 6; ++i)
            x[i] = 0;
    }

    bool invertSymmetric(int m, float out[9]) const {
        if (m == 1) {
            if (!(S[0] != 0) || !std::isfinite(1.0f / S[0]))
                return false;
            out[0] = 1.0f / S[0];
            return true;
        }
        double a[3][3];
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < m; ++c)
                a[r][c] = S[r * 4 + c];
        if (m == 2) {
            const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
            if (!(det != 0) || !std::isfinite(det))
                return false;
            out[0] = float(a[1][1] / det);
            out[1] = float(-a[0][1] / det);
            out[3] = float(-a[1][0] / det);
            out[4] = float(a[0][0] / det);
            return true;
        }
        const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
        const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
        const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
        const double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
        if (!(det != 0) || !std::isfinite(det))
            return false;
        const double inv[3][3] = {{c00, a[0][2] * a[2][1] - a[0][1] * a[2][2], a[0][1] * a[1][2] - a[0][2] * a[1][1]},
                                  {c01, a[0][0] * a[2][2] - a[0][2] * a[2][0], a[0][2] * a[1][0] - a[0][0] * a[1][2]},
                                  {c02, a[0][1] * a[2][0] - a[0][0] * a[2][1], a[0][0] * a[1][1] - a[0][1] * a[1][0]}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                out[r * 3 + c] = float(inv[r][c] / det);
        return true;
    }

    void processStep(float dt) {
        std::memset(F, 0, sizeof(F));
        for (int i = 0; i < kN; ++i)
            F[i * kN + i] = 1;
        for (int i = 0; i < 6; ++i)
            F[i * kN + i + 6] = dt;
        product(kN, kN, kN, 0, F, kRowBytes, P, kRowBytes, temp, kRowBytes);
        product(kN, kN, kN, 2, temp, kRowBytes, F, kRowBytes, P, kRowBytes);
        const float dt2 = dt * dt, dt3 = dt2 * dt;
        for (int i = 0; i < 6; ++i) {
            P[i * kN + i] += q[i] * dt3 / 3;
            P[i * kN + i + 6] += q[i] * dt2 / 2;
            P[(i + 6) * kN + i] += q[i] * dt2 / 2;
            P[(i + 6) * kN + i + 6] += q[i] * dt;
        }
        for (int r = 0; r < kN; ++r)
            for (int c = r + 1; c < kN; ++c) {
                const float mean = (P[r * kN + c] + P[c * kN + r]) / 2;
                P[r * kN + c] = mean;
                P[c * kN + r] = mean;
            }
        for (int i = 0; i < 6; ++i)
            x[i] += dt * x[i + 6];
        applyDelta();
    }
};

PoseTrackerKalman::PoseTrackerKalman(float translationNoise, float rotationNoise, float unitScale,
                                     std::optional<ProcessNoise> alone)
    : m_unitScale(unitScale > 0.0f && std::isfinite(unitScale) ? unitScale : 1.0f), m_noise{translationNoise,
                                                                                            rotationNoise},
      m_aloneNoise(alone.value_or(m_noise)), m_state(std::make_unique<State>()) {
    setNoise(*m_state);
    // Without a noise of its own for a picture moving alone, one filter
    // serves both motions.
    if (alone) {
        m_otherMotion = std::make_unique<State>();
        m_otherMotion->alone = true;
        setNoise(*m_otherMotion);
    }
    resetState();
}

PoseTrackerKalman::~PoseTrackerKalman() = default;

void PoseTrackerKalman::resetState() {
    for (State* s : states())
        resetState(*s);
}

void PoseTrackerKalman::resetState(State& s) {
    s.pose = m_pose;
    std::memset(s.x, 0, sizeof(s.x));
    std::memset(s.P, 0, sizeof(s.P));
    for (int i = 0; i < kN; ++i)
        s.P[i * kN + i] = kInitialVariance[i];
    // Translation and its rate are in model units.
    for (int i : {0, 1, 2, 6, 7, 8})
        s.P[i * kN + i] *= m_unitScale * m_unitScale;
}

void PoseTrackerKalman::initialise(const Pose& pose, float time, const std::vector<WorldImageCorrespondence>& inliers,
                                   const Camera& camera, const numerics::Vector<3>& rotationRate) {
    m_isInitialized = true;
    m_pose = pose;
    m_aloneProbability = m_state->alone ? 1.0 : 0.0;
    resetState();
    for (State* s : states())
        for (int i = 0; i < 3; ++i)
            s->x[9 + i] = -rotationRate[i];
    m_lastTime = time;
    updateFromMatches(inliers, camera);
}

void PoseTrackerKalman::predict(float time) {
    const float dt = time - m_lastTime;
    if (dt <= kMinimumStep)
        return;
    if (dt < kResetGap) {
        for (State* s : states())
            s->processStep(dt);
    } else {
        resetState();
    }
    m_lastTime = time;
}

bool PoseTrackerKalman::publish() {
    const auto broken = [](const State& s) {
        for (int i = 0; i < kN; ++i)
            if (s.P[i * kN + i] < 0)
                return true;
        return false;
    };
    if (broken(*m_state)) {
        resetState();
        return false;
    }
    m_pose = m_state->pose;
    describePose(m_pose, m_state->P, m_poseDistribution);
    // The other motion's filter restarts from the published pose; its
    // correction tells nothing of the motion.
    if (m_otherMotion && broken(*m_otherMotion)) {
        resetState(*m_otherMotion);
        m_otherMotion->matchLogLikelihood = NAN;
    }
    return true;
}

template <typename Batch> void PoseTrackerKalman::applyBatch(const Batch& batch) {
    for (int pass = 0; pass < 2; ++pass) {
        for (State* s : states())
            batch(*s);
        if (publish())
            return;
    }
}

void PoseTrackerKalman::setPictureMovesAlone(bool alone) {
    m_backgroundHeldStill = alone;
    if (!alone || !m_otherMotion)
        return;
    m_aloneProbability = 1.0;
    holdMotion(true);
}

void PoseTrackerKalman::holdMotion(bool alone) {
    if (m_state->alone == alone)
        return;
    std::swap(m_state, m_otherMotion);
    m_pose = m_state->pose;
    describePose(m_pose, m_state->P, m_poseDistribution);
}

void PoseTrackerKalman::weighMotions() {
    const State& alone = m_state->alone ? *m_state : *m_otherMotion;
    const State& turn = m_state->alone ? *m_otherMotion : *m_state;
    const double evidence = alone.matchLogLikelihood - turn.matchLogLikelihood;
    if (!std::isfinite(evidence))
        return;
    const double prior = m_aloneProbability * kMotionStays + (1.0 - m_aloneProbability) * (1.0 - kMotionStays);
    const double ratio = std::exp(std::clamp(evidence, -50.0, 50.0));
    m_aloneProbability = prior * ratio / (prior * ratio + 1.0 - prior);
    holdMotion(m_aloneProbability > 0.5);
}

void PoseTrackerKalman::setNoise(State& s) const {
    const ProcessNoise& noise = s.alone ? m_aloneNoise : m_noise;
    for (int i = 0; i < 3; ++i) {
        s.q[i] = noise.translation * m_unitScale * m_unitScale;
        s.q[i + 3] = noise.rotation;
    }
}

PoseTrackerKalman::States PoseTrackerKalman::states() {
    return States{{m_state.get(), m_otherMotion.get()}, m_otherMotion ? 2 : 1};
}

void PoseTrackerKalman::movePose(const Pose& pose) {
    if (!m_isInitialized)
        return;
    // Called after a correction, where the state's pose is the published one.
    for (State* s : states())
        s->pose = pose;
    m_pose = pose;
    describePose(m_pose, m_state->P, m_poseDistribution);
}

void PoseTrackerKalman::updateFromMatches(const std::vector<WorldImageCorrespondence>& inliers, const Camera& camera) {
    const float R[2] = {float(kCorrespondencePixelVariance / (camera.fx * camera.fx)),
                        float(kCorrespondencePixelVariance / (camera.fy * camera.fy))};
    const float spread[2] = {float(kMatchSpreadPixelVariance / (camera.fx * camera.fx)),
                             float(kMatchSpreadPixelVariance / (camera.fy * camera.fy))};
    const bool weigh = m_otherMotion && !m_backgroundHeldStill && m_motionEvidence != MotionEvidence::kNone &&
                       inliers.size() >= kMotionEvidenceMatches;
    const bool spreadEvidence = weigh && m_motionEvidence == MotionEvidence::kBlurred;
    if (weigh && !spreadEvidence)
        for (State* s : states())
            s->matchLogLikelihood = s->distanceLikelihood(inliers, camera);
    applyBatch([&](State& s) {
        if (spreadEvidence)
            s.matchLogLikelihood = 0;
        alignas(16) float H[2 * kN];
        for (const WorldImageCorrespondence& c : inliers) {
            const Vector<3, float> p = s.pose * c.worldPoint;
            float J[2][6];
            projectionJacobian(p, J);
            std::memset(H, 0, sizeof(H));
            for (int r = 0; r < 2; ++r)
                for (int k = 0; k < 6; ++k)
                    H[r * kN + k] = J[r][k];
            const float innovation[2] = {c.imagePoint[0] - p[0] / p[2], c.imagePoint[1] - p[1] / p[2]};
            if (!std::isfinite(innovation[0]) || !std::isfinite(innovation[1]) || !(p[2] > 0))
                continue;
            s.correct(2, H, innovation, R, spreadEvidence ? &s.matchLogLikelihood : nullptr, spread);
        }
    });
    if (weigh)
        weighMotions();
}

void PoseTrackerKalman::addGyroMeasurement(const numerics::Vector<3>& rotationRate) {
    const float R[3] = {kGyroVariance, kGyroVariance, kGyroVariance};
    applyBatch([&](State& s) {
        alignas(16) float H[3 * kN] = {};
        for (int i = 0; i < 3; ++i)
            H[i * kN + 9 + i] = -1;
        const float innovation[3] = {rotationRate[0] + s.x[9], rotationRate[1] + s.x[10], rotationRate[2] + s.x[11]};
        s.correct(3, H, innovation, R);
    });
}

float bilinearSample(const imageprocessing::ViewF<8>& view, float x, float y) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = int(fx), iy = int(fy);
    const float ax = x - fx, ay = y - fy;
    const uint8_t* row0 = view.row(iy) + ix;
    const uint8_t* row1 = view.row(iy + 1) + ix;
    const float top = row0[0] + ax * (row0[1] - row0[0]);
    const float bottom = row1[0] + ax * (row1[1] - row1[0]);
    return top + ay * (bottom - top);
}

bool checkCoordBounds(const imageprocessing::ViewF<8>& view, const numerics::Vector<2>& point) {
    const float w = float(view.width()) - 1, h = float(view.height()) - 1;
    for (const float d : {-kGradientStep, kGradientStep}) {
        const float x = std::floor(point[0] + d), y = std::floor(point[1] + d);
        // Written so that NaN fails.
        if (!(x >= 0 && x < w && y >= 0 && y < h))
            return false;
    }
    return true;
}

numerics::Vector<2> getImageJacobian(const imageprocessing::ViewF<8>& view, const numerics::Vector<2>& point) {
    const float x = point[0], y = point[1];
    const float scale = 0.5f / kGradientStep;
    return numerics::Vector<2>(
        (bilinearSample(view, x + kGradientStep, y) - bilinearSample(view, x - kGradientStep, y)) * scale,
        (bilinearSample(view, x, y + kGradientStep) - bilinearSample(view, x, y - kGradientStep)) * scale);
}

void PoseTrackerKalman::updateFromPointMeasurements(const imageprocessing::ViewF<8>& image,
                                                    const imageprocessing::ViewF<8>& referenceImage,
                                                    const Pose& referencePose, const Camera& camera,
                                                    const numerics::Vector<3>* corners) {
    if (corners == nullptr || image.width() < 3 || image.height() < 3 || image.width() != referenceImage.width() ||
        image.height() != referenceImage.height())
        return;
    const Vector<3, float> c0 = corners[0], c1 = corners[1], c2 = corners[2];
    const Vector<3, float> a = c0 - c1, b = c0 - c2;
    const float n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0))
        return;
    PlaneRecord plane;
    for (int i = 0; i < 3; ++i) {
        plane.normal[i] = n[i] / length;
        plane.point[i] = c0[i];
    }
    const float marginX = kRegionMargin * (c1[0] - c0[0]), marginY = kRegionMargin * (c2[1] - c0[1]);
    const float minX = c0[0] - marginX, maxX = c1[0] + marginX, minY = c0[1] - marginY, maxY = c2[1] + marginY;

    std::vector<IntensityMeasurement>& measurements = m_state->intensityMeasurements;
    measurements.clear();
    const SE3<float> referenceInverse = referencePose.inverse();
    for (unsigned v = 1; v + 1 < image.height(); ++v)
        for (unsigned u = 1; u + 1 < image.width(); ++u) {
            const float xn = float((u - camera.cx) / camera.fx), yn = float((v - camera.cy) / camera.fy);
            const Vector<3, float> X = intersectRayWithPlane(xn, yn, referencePose, referenceInverse, plane);
            if (!(X[0] >= minX && X[0] <= maxX && X[1] >= minY && X[1] <= maxY))
                continue;
            measurements.push_back({X, float(referenceImage.row(v)[u])});
        }

    const float fx = float(camera.fx), fy = float(camera.fy), cx = float(camera.cx), cy = float(camera.cy);
    const float R = kIntensityVariance;
    applyBatch([&](State& s) {
        alignas(16) float H[kN];
        for (const IntensityMeasurement& m : measurements) {
            const Vector<3, float> p = s.pose * m.point;
            if (!(p[2] > 0))
                continue;
            const numerics::Vector<2> pixel(fx * p[0] / p[2] + cx, fy * p[1] / p[2] + cy);
            if (!checkCoordBounds(image, pixel))
                continue;
            const float innovation = m.intensity - bilinearSample(image, pixel[0], pixel[1]);
            const numerics::Vector<2> g = getImageJacobian(image, pixel);
            float J[2][6];
            projectionJacobian(p, J);
            std::memset(H, 0, sizeof(H));
            for (int k = 0; k < 6; ++k)
                H[k] = g[0] * fx * J[0][k] + g[1] * fy * J[1][k];
            s.correct(1, H, &innovation, &R);
        }
    });
}

PoseTrackerKalman::Pose PoseTrackerKalman::getPose() {
    VISION_ASSERT(m_isInitialized);
    return m_pose;
}

const PoseDistribution* PoseTrackerKalman::getPoseDistribution() {
    VISION_ASSERT(m_isInitialized);
    return &m_poseDistribution;
}

const PoseDistribution* PoseTrackerKalman::predictedPoseDistribution() {
    VISION_ASSERT(m_isInitialized);
    describePose(m_state->pose, m_state->P, m_predictedDistribution);
    return &m_predictedDistribution;
}

const PoseTrackerKalman::Pose& PoseTrackerKalman::statePose() const { return m_state->pose; }

numerics::Vector<6> PoseTrackerKalman::velocity() const {
    const float* v = m_state->x + 6;
    return numerics::Vector<6>(v[0], v[1], v[2], v[3], v[4], v[5]);
}

float PoseTrackerKalman::covarianceDiagonal(int index) const { return m_state->P[index * kN + index]; }

} // namespace orvanta::vision::tracking
