/*
 * Fits plane-to-image homographies and reads a focal length back out of one. The estimate for a
 * roughly known focal length draws three-point samples at each step of a focal sweep, refines the
 * best pose of each step, and lets an affine fit compete with the winner on the same image error.
 * The linear method instead normalises both point sets, solves for the nine entries by SVD and
 * undoes the normalisation. The focal length recovery is plain arithmetic on the first two columns
 * of a homography. No state survives between calls.
 */
#include "vision/visualtracking/geometry/homographyestimation.h"

#include <boost/random/mersenne_twister.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "vision/numerics/se3.h"
#include "vision/numerics/svd.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/geometry/leastsquaressim2.h"
#include "vision/visualtracking/geometry/p3p.h"
#include "vision/visualtracking/geometry/poserefinement.h"

namespace orvanta::vision::tracking {

using numerics::Homography;
using numerics::Matrix;
using numerics::SE3;
using numerics::Vector;

namespace {

// Sum over all correspondences of the squared image error of the pose at focal f.
float projectionError(const SE3<float>& pose, float f, const std::vector<WorldImageCorrespondence>& correspondences) {
    float error = 0;
    for (const WorldImageCorrespondence& c : correspondences) {
        const Vector<3> q = pose.transform(Vector<3>(c.worldPoint[0], c.worldPoint[1], 0.0f));
        const float dx = f * (q[0] / q[2]) - c.imagePoint[0];
        const float dy = f * (q[1] / q[2]) - c.imagePoint[1];
        error += dx * dx + dy * dy;
    }
    return error;
}

} // namespace

Homography<float> estimateHomography(const std::vector<WorldImageCorrespondence>& correspondences, float f0) {
    const size_t n = correspondences.size();
    if (n < 4)
        throw std::invalid_argument("Not enough correspondences to estimate homography");

    // Copies with Z forced to 0, so a stray Z in the input cannot take the points off the plane
    // that the final homography assumes.
    std::vector<WorldImageCorrespondence> lifted(n);
    for (size_t i = 0; i < n; ++i) {
        lifted[i].worldPoint = Vector<3>(correspondences[i].worldPoint[0], correspondences[i].worldPoint[1], 0.0f);
        lifted[i].imagePoint = correspondences[i].imagePoint;
    }
    SE3<float> bestPose;
    float bestError = FLT_MAX;
    float bestFocal = 0;

    // The generator is local and default-seeded, so the same input draws the same samples on every
    // call.
    boost::random::mt11213b random;
    auto draw = [&]() { return size_t(uint32_t(random()) % uint32_t(n)); };
    for (int k = 0; k < 20; ++k) {
        // Geometric steps: k = 0 gives f0, k = 7 about 2.01 f0 and k = 19 about 6.69 f0. Focal
        // lengths below f0 are not tried.
        const float f = f0 * std::exp(0.1f * float(k));
        SE3<float> focalPose;
        float focalError = FLT_MAX;
        for (int sample = 0; sample < 50; ++sample) {
            const size_t a = draw();
            size_t b = draw();
            // Redraws until the three indices differ. This ends because n is at least 4.
            while (b == a)
                b = draw();
            size_t c = draw();
            while (c == a || c == b)
                c = draw();
            Vector<3, double> model[3];
            Vector<2, double> image[3];
            const size_t chosen[3] = {a, b, c};
            for (int i = 0; i < 3; ++i) {
                const WorldImageCorrespondence& p = lifted[chosen[i]];
                model[i] = Vector<3, double>(double(p.worldPoint[0]), double(p.worldPoint[1]), 0.0);
                // Dividing by f turns the image point into a viewing ray (x, y, 1), so the solver
                // needs no focal length of its own.
                image[i] = Vector<2, double>(double(p.imagePoint[0] / f), double(p.imagePoint[1] / f));
            }
            SE3<double> poses[4];
            const int count = solveP3P(model, image, poses);
            // Three points can fit several poses. Scoring each on all correspondences, not just
            // the three drawn, picks between them and also rates the sample.
            for (int h = 0; h < count; ++h) {
                const SE3<float> candidate(poses[h]);
                const float error = projectionError(candidate, f, lifted);
                if (error < focalError) {
                    focalError = error;
                    focalPose = candidate;
                }
            }
        }
        // No sample gave a pose with a comparable error at this focal length, so there is nothing
        // to refine.
        if (focalError == FLT_MAX)
            continue;
        std::vector<WorldImageCorrespondence> scaled = lifted;
        for (WorldImageCorrespondence& s : scaled)
            s.imagePoint = Vector<2>(s.imagePoint[0] / f, s.imagePoint[1] / f);
        SE3<float> refined;
        Matrix<6, 6> covariance;
        refinePoseFromCorrespondences(focalPose, scaled, refined, covariance, 7, false);
        // Measured again in the original image units. The refinement worked on points divided by
        // f, and errors in those units could not be compared between focal lengths or with the
        // affine fit.
        const float error = projectionError(refined, f, lifted);
        if (error < bestError) {
            bestError = error;
            bestPose = refined;
            bestFocal = f;
        }
    }

    PlanarCorrespondences planar;
    planar.reserve(n);
    for (const WorldImageCorrespondence& c : correspondences)
        planar.emplace_back(Vector<2>(c.worldPoint[0], c.worldPoint[1]), c.imagePoint);
    const numerics::AffineHomography<float> affine = getBestFitAffineHomography(planar);
    float affineError = 0;
    for (const auto& [model, image] : planar) {
        const Vector<2> d = affine.transformPoint(model) - image;
        affineError += d * d;
    }
    // If no focal length gave a pose, bestError is still FLT_MAX and a smaller affine error wins
    // here. On a tie the pose is kept.
    if (affineError < bestError)
        return Homography<float>(affine.homographyEquivalent());
    const Matrix<3, 3>& R = bestPose.m_rotation.m_matrix;
    const Vector<3>& t = bestPose.m_translation;
    const float f = bestFocal;
    // With Z = 0 the third rotation column drops out, which leaves diag(f, f, 1) [r1 r2 t]. The
    // result keeps the scale of the pose, so [2][2] is the depth t[2] and not 1.
    return Homography<float>(
        Matrix<3, 3>(f * R[0][0], f * R[0][1], f * t[0], f * R[1][0], f * R[1][1], f * t[1], R[2][0], R[2][1], t[2]));
}

// Example: the corners (0,0), (4,0), (0,4), (4,4) have centre (2,2) and mean distance 2 sqrt 2, so
// s = 0.5 and they become (-1,-1) to (1,1).
Matrix<3, 3> normalizePointsForDLT(const std::vector<Vector<2>>& points, std::vector<Vector<2>>& normalised,
                                   bool inverse) {
    const size_t n = points.size();
    Vector<2> centre(0.0f, 0.0f);
    for (const Vector<2>& p : points)
        centre += p;
    centre *= 1.0f / float(n);
    float meanDistance = 0;
    for (const Vector<2>& p : points) {
        const Vector<2> d = p - centre;
        meanDistance += std::sqrt(d * d);
    }
    meanDistance /= float(n);
    const float s = std::sqrt(2.0f) / meanDistance;
    normalised.resize(n);
    for (size_t i = 0; i < n; ++i)
        normalised[i] = (points[i] - centre) * s;
    // Undoes q = (p - centre) s, that is p = q / s + centre.
    if (inverse)
        return Matrix<3, 3>(1.0f / s, 0.0f, centre[0], 0.0f, 1.0f / s, centre[1], 0.0f, 0.0f, 1.0f);
    return Matrix<3, 3>(s, 0.0f, -s * centre[0], 0.0f, s, -s * centre[1], 0.0f, 0.0f, 1.0f);
}

Homography<float> homographyFromDLT(const std::vector<Vector<2>>& worldPoints,
                                    const std::vector<Vector<2>>& imagePoints) {
    // The assertion text is part of its failure message.
    // clang-format off
    VISION_ASSERT(worldPoints.size()>4);
    // clang-format on
    std::vector<Vector<2>> world, image;
    const Matrix<3, 3> Tw = normalizePointsForDLT(worldPoints, world, false);
    // The inverse is requested here because the solution ends in normalised image coordinates and
    // has to be carried back to the original ones.
    const Matrix<3, 3> TiInverse = normalizePointsForDLT(imagePoints, image, true);
    const int n = int(world.size());
    Matrix<numerics::Dynamic, 9> A(2 * n, 9);
    for (int i = 0; i < n; ++i) {
        const float X = world[size_t(i)][0], Y = world[size_t(i)][1];
        const float x = image[size_t(i)][0], y = image[size_t(i)][1];
        // Both rows come from multiplying out the projection. For y it is y (h6 X + h7 Y + h8) -
        // (h3 X + h4 Y + h5) = 0, and the odd row does the same for x with the sign reversed.
        const float even[9] = {0, 0, 0, -X, -Y, -1, y * X, y * Y, y};
        const float odd[9] = {X, Y, 1, 0, 0, 0, -x * X, -x * Y, -x};
        for (int c = 0; c < 9; ++c) {
            A[2 * i][c] = even[c];
            A[2 * i + 1][c] = odd[c];
        }
    }
    const numerics::SVD<numerics::Dynamic, 9> svd(A, numerics::SvdVectors::AllRight);
    // The right singular vector of the smallest singular value: the last row of V^T.
    const Vector<9>& h = svd.Vt()[8];
    const Matrix<3, 3> Hn(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]);
    // Read from right to left: normalise the world point, apply the solved map, then take the
    // image point back.
    Matrix<3, 3> H = TiInverse * (Hn * Tw);
    const float h22 = H[2][2];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            H[r][c] = H[r][c] / h22;
    return Homography<float>(H);
}

// The scale of h cancels out, since both conditions are quadratic in the first two columns. The
// third column is not used.
std::optional<double> focalLengthFromHomography(const numerics::Matrix<3, 3, double>& h, double minTilt) {
    double scale = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            scale = std::max(scale, std::fabs(h[r][c]));
    // Stops on columns that are all zero or hold an infinity. A NaN can slip past std::max, but it
    // then fails one of the later negated comparisons.
    if (!(scale > 0) || !std::isfinite(scale))
        return std::nullopt;
    const double x1 = h[0][0] / scale, y1 = h[1][0] / scale, z1 = h[2][0] / scale;
    const double x2 = h[0][1] / scale, y2 = h[1][1] / scale, z2 = h[2][1] / scale;
    // With w = 1 / f^2: orthogonal columns, a1 w + b1 = 0; equal lengths, a2 w + b2 = 0.
    const double a1 = x1 * x2 + y1 * y2, b1 = z1 * z2;
    const double a2 = x1 * x1 + y1 * y1 - x2 * x2 - y2 * y2, b2 = z1 * z1 - z2 * z2;
    const double norm = a1 * a1 + a2 * a2;
    // Both coefficients vanish when the upper parts of the columns are already orthogonal and
    // equally long, as in a face-on view. No value of w changes the conditions then.
    if (!(norm > 0))
        return std::nullopt;
    // Least squares for one unknown. Example: f = 2 with a 60 degree tilt about x gives columns
    // (2, 0, 0) and (0, 1, 0.866). After scaling by 2, a1 = b1 = 0, a2 = 0.75 and b2 = -0.1875, so
    // w = 0.25 and f = 2.
    const double w = -(a1 * b1 + a2 * b2) / norm;
    if (!(w > 0) || !std::isfinite(w))
        return std::nullopt;
    const double f = 1.0 / std::sqrt(w);
    // The plane's normal in the camera for that focal length: its angle from
    // the optical axis is the tilt.
    const double r1[3] = {x1 / f, y1 / f, z1}, r2[3] = {x2 / f, y2 / f, z2};
    const double n[3] = {r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2], r1[0] * r2[1] - r1[1] * r2[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // The absolute value makes the direction of the normal irrelevant, and the cap at 1 keeps a
    // rounding excess out of acos, which would return NaN.
    if (!(length > 0) || std::acos(std::min(1.0, std::fabs(n[2]) / length)) < minTilt)
        return std::nullopt;
    return f;
}

} // namespace orvanta::vision::tracking
