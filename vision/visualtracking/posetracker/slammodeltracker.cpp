/*
 * Tracks a rigid pose against a map of key frames, one camera image at a time. The update method
 * turns the image into corners, orientations and descriptors of a half-size copy and lends them to
 * trackFrame, which collects candidate matches, estimates and refines a pose from them and feeds
 * the filter. The filtered pose is stored and decides where the next frame looks for its matches,
 * so a frame that fails leaves the search where it was. Corner positions are in half-size pixels
 * and match points in normalised units, both tied together by the halved camera. Dark corners
 * precede the others in the parallel arrays, and a count marks the border.
 */
#include "vision/visualtracking/posetracker/slammodeltracker.h"

#include <algorithm>
#include <cmath>

#include "vision/imageprocess/filter.h"
#include "vision/visualtracking/features/fast9.h"
#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/geometry/poserefinement.h"
#include "vision/visualtracking/matching/osiddescriptor.h"
#include "vision/visualtracking/matching/trackinggeometry.h"

namespace orvanta::vision::tracking::slammvr {

using imageprocessing::Point;
using imageprocessing::SharedImage;
using imageprocessing::ViewF;
using numerics::SE3;
using numerics::Vector;

namespace {

constexpr float kTranslationNoise = 0.1f;
constexpr float kRotationNoise = 100.0f;
constexpr int kFastThreshold = 25;
constexpr int kFastBorder = 16;
constexpr unsigned kMinimumInliers = 6;
constexpr float kSampleAreaLimit = 1e-4f;
constexpr int kRefinementIterations = 20;
// A squared distance in normalised units, so the limit is 0.01, or 3 pixels at a focal length of
// 300 pixels.
constexpr float kInlierThreshold = 1e-4f;
// A cosine: viewing directions must differ by less than 60 degrees.
constexpr float kViewpointThreshold = 0.5f;
constexpr unsigned kSearchLevel = 1;

// The search receives only a pointer to the first descriptor's bytes, so descriptor i has to start
// exactly 128 * i bytes later.
static_assert(sizeof(SlamDescriptor) == 128, "descriptors are searched as one contiguous block");

// A single NaN or infinity in the translation or in the nine rotation entries rejects the pose.
// Used to discard a refinement that diverged.
bool isFinite(const SE3<float>& pose) {
    for (int r = 0; r < 3; ++r) {
        if (!std::isfinite(pose.m_translation[r]))
            return false;
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(pose.m_rotation.m_matrix[r][c]))
                return false;
    }
    return true;
}

// The pose the tracker starts from and the focal factor of the detection.
SE3<float> rigidPart(const PoseVariant& pose, float& focalScale, bool& reportsSE3) {
    switch (pose.which()) {
    case kPoseSE3:
        focalScale = 1.0f;
        reportsSE3 = true;
        return boost::get<SE3<float>>(pose);
    case kPosePoseAndFocalLength: {
        const auto& p = boost::get<PoseAndFocalLength<float>>(pose);
        focalScale = p.m_focalLength;
        reportsSE3 = false;
        return p.m_pose;
    }
    default:
        throw ModelTrackerConfigurationError(kSlamTrackingNotSupportedForGeometry);
    }
}

} // namespace

// Keeping each polarity contiguous lets the candidate search treat it as an index range: corners
// dark, bright, dark become dark, dark, bright with a count of 2.
void detectSlamKeyPoints(const ViewF<8>& halfImage, std::vector<Point<int>>& keyPoints, int& darkCornerCount) {
    std::vector<Point<int>> corners;
    detectFastCorners(halfImage, corners, true, kFastThreshold, kFastBorder);
    keyPoints.clear();
    std::vector<Point<int>> bright;
    for (const Point<int>& corner : corners) {
        if (isDarkCorner(halfImage, corner))
            keyPoints.push_back(corner);
        else
            bright.push_back(corner);
    }
    // Must be read before the bright corners are appended, while the list still holds dark ones
    // only.
    darkCornerCount = int(keyPoints.size());
    keyPoints.insert(keyPoints.end(), bright.begin(), bright.end());
}

// Appends without clearing, so both output vectors must start empty for entry i to belong to key
// point i.
void computeSlamDescriptors(const std::vector<Point<int>>& keyPoints, const ViewF<8>& halfImage,
                            std::vector<SlamDescriptor>& descriptors, std::vector<float>& orientations) {
    for (const Point<int>& p : keyPoints) {
        // The functions below get this pointer without the image bounds, so a key point must keep
        // clear of the edges. The detection above asks for a border of 16 pixels.
        const uint8_t* pixel = halfImage.data() + ptrdiff_t(p.y) * halfImage.stride() + p.x;
        int32_t squaredLength = 0;
        const float orientation = float(computeOrientationByMoments(pixel, halfImage.stride(), squaredLength));
        descriptors.emplace_back();
        descriptors.back().fill(0);
        computeOSIDFeature(pixel, halfImage.stride(), orientation, 1.0f, descriptors.back().data());
        orientations.push_back(orientation);
    }
}

void splitMatchesByReprojectionError(const std::vector<PointFeatureMatch>& matches, float threshold,
                                     const SE3<float>& pose, std::vector<WorldImageCorrespondence>& inliers,
                                     std::vector<WorldImageCorrespondence>& outliers) {
    inliers.clear();
    outliers.clear();
    for (const PointFeatureMatch& m : matches) {
        const Vector<3, float> X(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]);
        const Vector<3, float> q = pose.transform(X);
        const float ex = q[0] / q[2] - m.imagePoint[0], ey = q[1] / q[2] - m.imagePoint[1];
        // The error stays squared, as does the threshold: with 1e-4, offsets of 0.006 and 0.006
        // give 0.000072, an inlier, while 0.008 and 0.008 give 0.000128, an outlier.
        const float e2 = ex * ex + ey * ey;
        WorldImageCorrespondence c;
        c.worldPoint = X;
        c.imagePoint = Vector<2>(m.imagePoint[0], m.imagePoint[1]);
        (e2 < threshold ? inliers : outliers).push_back(c);
    }
}

bool isViewpointSimilar(const SE3<float>& keyFramePose, const SE3<float>& pose, float threshold) {
    // A camera looks along the third row of its rotation, in world axes.
    const auto& a = keyFramePose.m_rotation.m_matrix;
    const auto& b = pose.m_rotation.m_matrix;
    // Rows of a rotation have unit length, so the dot product is the cosine without a division.
    // Turning a camera about its own viewing axis leaves this row unchanged, and the camera
    // positions play no part.
    const float cosine = a[2][0] * b[2][0] + a[2][1] * b[2][1] + a[2][2] * b[2][2];
    return cosine > threshold;
}

unsigned slamHypothesisBudget(size_t matchCount) {
    if (matchCount >= 90)
        return 70;
    if (matchCount < 31)
        return 10;
    return unsigned(2692 / int(matchCount) - 20);
}

SlamModelTracker::SlamModelTracker(std::shared_ptr<const SlamTrackableModel> model, const PoseVariant& initialPose,
                                   const Camera& camera)
    : m_filter(kTranslationNoise, kRotationNoise) {
    // Fills m_focalScale and m_reportsSE3 as well, so it has to run before the camera is computed
    // from the scale.
    const SE3<float> start = rigidPart(initialPose, m_focalScale, m_reportsSE3);
    const double f = m_focalScale;
    // Pixel centres lie at whole coordinates, so the principal point is shifted by half a pixel
    // before and after halving: 319.5 becomes 320 * 0.5 - 0.5 = 159.5.
    m_camera =
        Camera{camera.fx * f * 0.5, camera.fy * f * 0.5, (camera.cx + 0.5) * 0.5 - 0.5, (camera.cy + 0.5) * 0.5 - 0.5};
    m_model = std::move(model);
    // Without a model the key frame map stays empty, so no frame finds candidates and the start
    // pose stands.
    if (m_model)
        slam::buildKeyFrameMap(m_model->keyFrames(), m_keyFrameMap);
    setPose(start);
}

// The new pose counts as valid at once, before a frame has confirmed it, and is where the next
// frame searches. The time origin is kept, so frame times continue across a restart.
void SlamModelTracker::setPose(const SE3<float>& pose) {
    m_pose = pose;
    m_filterStarted = false;
    m_lost = false;
    m_poseValid = true;
    clearMatches();
}

// Needed before every frame, because the candidate search and the collection of RANSAC inliers
// only append.
void SlamModelTracker::clearMatches() {
    m_inliers.clear();
    m_outliers.clear();
    m_matches.clear();
    m_ransacInliers.clear();
    m_inlierBits.clear();
}

bool SlamModelTracker::hasValidPose() const { return !m_lost && m_poseValid; }

PoseVariant SlamModelTracker::getPoseVariant() {
    if (m_reportsSE3)
        return PoseVariant(m_pose);
    // The focal factor is still the one given at construction; tracking does not estimate it.
    return PoseVariant(PoseAndFocalLength<float>(m_pose, m_focalScale));
}

void SlamModelTracker::update(const ViewF<8>& image, const Vector<3>*, const Vector<3>*, double time) {
    // Cleared even when the image is too small to halve, so that trackFrame then sees no key
    // points and marks the pose invalid instead of using old corners.
    m_keyPoints.clear();
    m_orientations.clear();
    m_descriptors.clear();
    m_darkCornerCount = 0;
    const unsigned halfWidth = image.width() / 2, halfHeight = image.height() / 2;
    if (halfWidth > 0 && halfHeight > 0) {
        // The copy is reallocated only when the size changes. Its stride equals its width because
        // halveImage8 is given no destination stride.
        if (!m_halfImage.data() || m_halfImage.width() != halfWidth || m_halfImage.height() != halfHeight)
            m_halfImage = SharedImage<8>::createWithStride(imageprocessing::ImageDimensions{halfWidth, halfHeight},
                                                           int32_t(halfWidth));
        imageprocessing::halveImage8(image.data(), image.stride(), image.width(), image.height(), m_halfImage.data());
        const ViewF<8> half(m_halfImage);
        detectSlamKeyPoints(half, m_keyPoints, m_darkCornerCount);
        computeSlamDescriptors(m_keyPoints, half, m_descriptors, m_orientations);
    }
    if (!m_hasTimeOrigin) {
        m_hasTimeOrigin = true;
        m_timeOrigin = time;
    }
    if (m_lost)
        return;
    // Holds pointers to this tracker's own buffers, which must stay unchanged until trackFrame
    // returns.
    SlamFrameFeatures features;
    features.keyPoints = &m_keyPoints;
    features.descriptors = &m_descriptors;
    features.orientations = &m_orientations;
    features.darkCornerCount = m_darkCornerCount;
    features.camera = &m_camera;
    trackFrame(features, m_keyFrameMap, time - m_timeOrigin);
}

void SlamModelTracker::trackFrame(const SlamFrameFeatures& features, const slam::KeyFrameMap& keyFrameMap,
                                  double time) {
    clearMatches();
    // Until this frame proves otherwise, the last good pose stands and is not
    // reported as valid.
    m_poseValid = false;
    if (features.keyPoints->empty())
        return;
    // The search starts from the pose of the last good frame; the filter predicts only later, once
    // enough inliers are found.
    findKeyFrameCandidates(features, keyFrameMap, m_pose, m_matches);

    const Camera& c = *features.camera;
    const unsigned budget = slamHypothesisBudget(m_matches.size());
    // Proportional to the image area in normalised units, so it does not change with resolution. A
    // focal length of 300 and a centre of (159.5, 119.5) give 0.064 * 19060.25 / 90000, about
    // 0.0136.
    const float threshold = float(0.016 * 4.0 * c.cx * c.cy / (c.fx * c.fy));
    SE3<float> hypothesis;
    const unsigned count = ransacOverBaseMatches<SE3<float>>(
        MatchRange(m_matches.data(), m_matches.data() + m_matches.size()), m_inlierCalculator, m_randomGenerator,
        kSampleAreaLimit, budget, 0, hypothesis, m_inlierBits, m_ransacIndices, nullptr, nullptr, nullptr, nullptr,
        threshold);
    // Leaves the pose and the filter untouched. The candidates remain in m_matches, while the
    // inlier lists stay empty.
    if (count < kMinimumInliers)
        return;

    for (size_t i = 0; i < m_matches.size() && i < m_inlierBits.size(); ++i) {
        if (!m_inlierBits[i])
            continue;
        const PointFeatureMatch& m = m_matches[i];
        WorldImageCorrespondence w;
        w.worldPoint = Vector<3>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]);
        w.imagePoint = Vector<2>(m.imagePoint[0], m.imagePoint[1]);
        m_ransacInliers.push_back(w);
    }
    SE3<float> refined;
    numerics::Matrix<6, 6> covariance;
    refinePoseFromCorrespondences(hypothesis, m_ransacInliers, refined, covariance, kRefinementIterations, false);
    // A refinement that is not finite is replaced by the RANSAC pose, so that NaN cannot enter the
    // filter or the stored pose.
    const SE3<float> measured = isFinite(refined) ? refined : hypothesis;
    // All candidates are tested again, not just the RANSAC inliers, so the refined pose can win
    // back a match that RANSAC refused or drop one that it accepted.
    splitMatchesByReprojectionError(m_matches, kInlierThreshold, measured, m_inliers, m_outliers);

    const float t = float(time);
    // Once the filter runs, the measured pose influences it only through the choice of inliers;
    // the pose itself is passed just at initialisation.
    if (m_filterStarted) {
        m_filter.predict(t);
        m_filter.updateFromMatches(m_inliers, c);
    } else {
        m_filter.initialise(measured, t, m_inliers, c, Vector<3>(0.0f, 0.0f, 0.0f));
        m_filterStarted = true;
    }
    m_pose = m_filter.getPose();
    m_poseValid = true;
}

void SlamModelTracker::findKeyFrameCandidates(const SlamFrameFeatures& features, const slam::KeyFrameMap& keyFrameMap,
                                              const SE3<float>& pose, std::vector<PointFeatureMatch>& matches) {
    const std::vector<Point<int>>& keyPoints = *features.keyPoints;
    // Also protects the call of front() on the descriptors below, which needs at least one
    // element.
    if (keyPoints.empty())
        return;
    const std::vector<float>& orientations = *features.orientations;
    const int total = int(keyPoints.size());
    const int dark = std::clamp(features.darkCornerCount, 0, total);
    // Sorts the two polarities separately, so entries 0 to dark - 1 of the index are dark corners
    // and each polarity gets its own bin table.
    sortFeaturesByOrientation(orientations, size_t(dark), m_orientationIndex);
    OrientationBinStarts darkBins{}, brightBins{};
    countOrientationBins(m_orientationIndex, 0, dark, darkBins);
    countOrientationBins(m_orientationIndex, dark, total, brightBins);
    m_positions.clear();
    for (const Point<int>& p : keyPoints)
        m_positions.push_back({p.x, p.y});
    const uint8_t* frameDescriptors = features.descriptors->front().data();

    const Camera& c = *features.camera;
    // The frame carries no image size, so the last column and row are derived from the principal
    // point: a centre of 159.5 gives 319 for a width of 320.
    const double maxU = 2.0 * c.cx, maxV = 2.0 * c.cy;
    for (const std::shared_ptr<slam::KeyFrame>& keyFrame : keyFrameMap.keyFrames()) {
        if (!keyFrame || !keyFrame->fullKeyPoints || !isViewpointSimilar(keyFrame->pose, pose, kViewpointThreshold))
            continue;
        const SE3<float> keyFrameInverse = keyFrame->pose.inverse();
        const std::vector<slam::FullKeyPoint>& points = keyFrame->fullKeyPoints->points;
        // Key point i belongs to map point i; a surplus in either list has no partner and is
        // ignored.
        const size_t n = std::min(points.size(), keyFrame->mapPoints.size());
        for (size_t i = 0; i < n; ++i) {
            const std::array<float, 4>& h = keyFrame->mapPoints[i];
            // A fourth coordinate of zero yields infinities or NaN here, and the negated range
            // test below then skips the point.
            const Vector<3, float> X(h[0] / h[3], h[1] / h[3], h[2] / h[3]);
            const Vector<3, float> q = pose.transform(X);
            const double pu = c.cx + c.fx * q[0] / q[2], pv = c.cy + c.fy * q[1] / q[2];
            // Out-of-range values never reach the integer conversion.
            if (!(pu > -1.0 && pu < maxU + 1.0 && pv > -1.0 && pv < maxV + 1.0))
                continue;
            // The test before allows a margin of one pixel for rounding, and the one after is
            // exact: with a maximum of 319, 319.4 rounds to 319 and stays, while 319.6 rounds to
            // 320 and is skipped.
            const long u = std::lrint(pu), v = std::lrint(pv);
            if (u < 0 || double(u) > maxU || v < 0 || double(v) > maxV)
                continue;
            const numerics::Matrix<2, 2, float> A =
                localWarpBetweenViews(Vector<4, float>(X[0], X[1], X[2], 1.0f), keyFrame->pose, keyFrameInverse, pose);
            const slam::FullKeyPoint& keyPoint = points[i];
            // The stored orientation was measured in the key frame, so it is carried through the
            // local warp before it is compared with corners of this frame.
            const float predicted = transformedOrientation({A[0][0], A[0][1], A[1][0], A[1][1]}, keyPoint.orientation);
            int32_t best = 0;
            uint16_t similarity = 0;
            // Only corners of the key point's own polarity are searched. The result indexes
            // keyPoints, and nothing reserves a corner, so several map points may match the same
            // one.
            if (!findBestFeatureMatch(m_positions, frameDescriptors, m_orientationIndex,
                                      keyPoint.polarity ? darkBins : brightBins, kSearchLevel,
                                      FeaturePosition{int(u), int(v)}, predicted, keyPoint.descriptor.data(), best,
                                      similarity))
                continue;
            PointFeatureMatch m;
            // Stores the corner that was found, not the projection: x = 220 with a centre of 159.5
            // and a focal length of 300 gives about 0.2017.
            m.imagePoint[0] = float((keyPoints[size_t(best)].x - c.cx) / c.fx);
            m.imagePoint[1] = float((keyPoints[size_t(best)].y - c.cy) / c.fy);
            m.imageOrientation = orientations[size_t(best)];
            m.modelPoint[0] = X[0];
            m.modelPoint[1] = X[1];
            m.modelPoint[2] = X[2];
            m.error = similarity;
            m.viewpointBin = 0;
            m.backgroundType = 0;
            m.pyramidLevel = kSearchLevel;
            matches.push_back(m);
        }
    }
}

} // namespace orvanta::vision::tracking::slammvr
