#pragma once

// The tracker of SLAM models: every frame it finds corners on a half-size copy
// of the camera image, matches their OSID descriptors against the map points
// of the key frames seen from a viewpoint like the current one, estimates the
// pose from scratch by RANSAC, refines it and smooths it with the pose filter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/filterfeatures.h"
#include "vision/visualtracking/matching/inliercalculatorse3.h"
#include "vision/visualtracking/posetracker/modeltracker.h"
#include "vision/visualtracking/posetracker/posetrackerkalman.h"
#include "vision/visualtracking/slam/keyframemap.h"
#include "vision/visualtracking/slam/slamtrackablemodel.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking::slammvr {

using SlamDescriptor = std::array<uint8_t, 128>;

inline constexpr const char* kSlamTrackingNotSupportedForGeometry =
    "Slam/MVR tracking not supported for detection geometry";

// What update hands to trackFrame for one frame.
struct SlamFrameFeatures {
    const std::vector<imageprocessing::Point<int>>* keyPoints = nullptr;
    const std::vector<SlamDescriptor>* descriptors = nullptr;
    const std::vector<float>* orientations = nullptr;
    int darkCornerCount = 0;
    const Camera* camera = nullptr;
};

// Suppressed FAST corners (threshold 25, border 16): the dark ones in
// detection order, then the others.
void detectSlamKeyPoints(const imageprocessing::ViewF<8>& halfImage,
                         std::vector<imageprocessing::Point<int>>& keyPoints, int& darkCornerCount);
// Appends the moment orientation and the OSID descriptor of each key point.
void computeSlamDescriptors(const std::vector<imageprocessing::Point<int>>& keyPoints,
                            const imageprocessing::ViewF<8>& halfImage, std::vector<SlamDescriptor>& descriptors,
                            std::vector<float>& orientations);
// Matches whose model point projects strictly within sqrt(threshold) of the
// image point (normalised units) go to inliers, all others (NaN included) to
// outliers.
void splitMatchesByReprojectionError(const std::vector<PointFeatureMatch>& matches, float threshold,
                                     const numerics::SE3<float>& pose, std::vector<WorldImageCorrespondence>& inliers,
                                     std::vector<WorldImageCorrespondence>& outliers);
// Whether the cosine of the angle between the two cameras' viewing directions
// exceeds the threshold.
bool isViewpointSimilar(const numerics::SE3<float>& keyFramePose, const numerics::SE3<float>& pose, float threshold);
// RANSAC hypotheses for a number of matches: fewer for the middle counts,
// where each hypothesis costs more and the inlier ratio tends to be higher.
unsigned slamHypothesisBudget(size_t matchCount);

class SlamModelTracker : public ModelTracker {
public:
    // initialPose: an SE3, or a PoseAndFocalLength whose focal factor scales
    // the camera; any other kind throws ModelTrackerConfigurationError.
    // camera: the intrinsics of the images that update will receive.
    SlamModelTracker(std::shared_ptr<const SlamTrackableModel> model, const PoseVariant& initialPose,
                     const Camera& camera);

    void update(const imageprocessing::ViewF<8>& image, const numerics::Vector<3>* gyro,
                const numerics::Vector<3>* accelerometer, double time) override;
    // False after a frame that gave fewer than six RANSAC inliers; the pose
    // then stays the last good one.
    bool hasValidPose() const override;
    PoseVariant getPoseVariant() override;
    const std::vector<WorldImageCorrespondence>& getInliers() const override { return m_inliers; }
    std::vector<PointFeatureMatch> getCombinedMatches() const override { return m_matches; }

    // Starts over from this pose: the filter is initialised again on the next
    // frame with enough inliers.
    void setPose(const numerics::SE3<float>& pose);
    void clearMatches();

    // time: seconds since the first update.
    void trackFrame(const SlamFrameFeatures& features, const slam::KeyFrameMap& keyFrameMap, double time);
    void findKeyFrameCandidates(const SlamFrameFeatures& features, const slam::KeyFrameMap& keyFrameMap,
                                const numerics::SE3<float>& pose, std::vector<PointFeatureMatch>& matches);

    const numerics::SE3<float>& pose() const { return m_pose; }
    bool filterStarted() const { return m_filterStarted; }
    const PoseTrackerKalman& filter() const { return m_filter; }
    const Camera& trackingCamera() const { return m_camera; }
    float focalScale() const { return m_focalScale; }
    const std::vector<imageprocessing::Point<int>>& keyPoints() const { return m_keyPoints; }
    int darkCornerCount() const { return m_darkCornerCount; }
    const imageprocessing::SharedImage<8>& halfImage() const { return m_halfImage; }
    // RANSAC inliers of the last frame that reached refinement.
    const std::vector<WorldImageCorrespondence>& ransacInliers() const { return m_ransacInliers; }
    const slam::KeyFrameMap& keyFrameMap() const { return m_keyFrameMap; }

private:
    numerics::SE3<float> m_pose;
    PoseTrackerKalman m_filter;
    bool m_filterStarted = false;
    bool m_lost = true;
    bool m_poseValid = false;
    std::vector<imageprocessing::Point<int>> m_keyPoints;
    std::vector<float> m_orientations;
    std::vector<SlamDescriptor> m_descriptors;
    int m_darkCornerCount = 0;
    imageprocessing::SharedImage<8> m_halfImage;
    FastReseedableRansacRNG m_randomGenerator;
    std::vector<WorldImageCorrespondence> m_inliers;
    std::vector<WorldImageCorrespondence> m_outliers;
    std::vector<PointFeatureMatch> m_matches;
    std::vector<bool> m_inlierBits;
    std::vector<WorldImageCorrespondence> m_ransacInliers;
    Camera m_camera;
    std::shared_ptr<const SlamTrackableModel> m_model;
    slam::KeyFrameMap m_keyFrameMap;
    float m_focalScale = 1.0f;
    bool m_reportsSE3 = true;
    // Frame times are kept relative to the first update's, so that camera
    // clocks far from zero keep their frame resolution as floats.
    bool m_hasTimeOrigin = false;
    double m_timeOrigin = 0.0;

    // Storage kept from frame to frame.
    InlierCalculator<numerics::SE3<float>, PointFeatureMatch> m_inlierCalculator{
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>()};
    std::vector<unsigned long> m_ransacIndices;
    std::vector<OrientationEntry> m_orientationIndex;
    std::vector<FeaturePosition> m_positions;
};

} // namespace orvanta::vision::tracking::slammvr
