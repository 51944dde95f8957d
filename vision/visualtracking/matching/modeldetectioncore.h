#pragma once

// Turns the matches of one image-model pair into verified detections: pose
// search per match set, scale, thresholds, refit, the detection-pose check,
// collection of candidates, verification and report, with suppression of
// candidates that overlap a reported detection.

#include <memory>
#include <vector>

#include "vision/visualtracking/matching/consistentpairs.h"
#include "vision/visualtracking/matching/detectionscore.h"
#include "vision/visualtracking/matching/inliersearch.h"
#include "vision/visualtracking/matching/intermediatedetections.h"
#include "vision/visualtracking/matching/matchsets.h"
#include "vision/visualtracking/types/detectionoptions.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class GPUBackgroundSubtract;
class ImagePyramid;
class VisualTrackingModel;

class ModelDetectionCore {
public:
    // With a scheduler, SE3 detections are rectified for verification on its
    // GL thread; without one (a warning says so), on the processor.
    explicit ModelDetectionCore(Scheduler* scheduler);
    // A core of its own for work apart from owner's (a candidate's second
    // stage), verifying with owner's GPU rectifier where it has one; owner
    // outlives it.
    struct SharingRectifierOf {
        const ModelDetectionCore& owner;
    };
    explicit ModelDetectionCore(SharingRectifierOf sharing);
    ~ModelDetectionCore();
    ModelDetectionCore(const ModelDetectionCore&) = delete;
    ModelDetectionCore& operator=(const ModelDetectionCore&) = delete;

    // Frees the GPU rectifier's GL objects on the GL thread (waiting); callable
    // from any thread, and done when the core goes.
    void releaseGPUResources();

    GPUBackgroundSubtract* gpuRectifier() const { return m_rectifier; }

    // Restarts the RANSAC random sequence from its default seed.
    void resetRandom() { m_ransac.rng.reset(); }

    // A quick pose search on first-stage matches: whether the pair deserves
    // matching against the single model.
    bool passesFirstStage(const FrameInfo& frame, const DetectionModelView& model, MatchRange matches,
                          const DetectionOptions& options, unsigned levelOffset, unsigned minLevels);
    // The same check's best set: its inlier count when it passes, else 0.
    unsigned firstStageInliers(const FrameInfo& frame, const DetectionModelView& model, MatchRange matches,
                               const DetectionOptions& options, unsigned levelOffset, unsigned minLevels);

    // The fewest matches a pose of the options' geometry is fitted to.
    static unsigned minimalSampleSize(const DetectionOptions& options);

    // The full detection; true when the results callback asked to stop.
    bool detectFromMatches(MatchRange matches, const std::shared_ptr<VisualTrackingModel>& model,
                           const DetectionModelView& view, const FrameInfo& frame, unsigned levelOffset,
                           DetectionResultsCallback& callback, const DetectionOptions& options, unsigned minLevels,
                           int32_t frameIndex, ImagePyramid* pyramid);

private:
    unsigned findPoseForMatchSet(MatchRange set, const CommonModelData& data, const FrameInfo& frame, PoseVariant& pose,
                                 const DetectionOptions& options, bool reusePrimaryMatches, int minConsistentCount);
    void tightenPose(PoseVariant& pose, MatchRange matches, const CommonModelData& data, const FrameInfo& frame,
                     bool levelAtEachPoint);
    void findIntermediateDetections(MatchSetProvider& provider, IntermediateDetectionCallback& collector,
                                    const DetectionModelView& view, const FrameInfo& frame, unsigned levelOffset,
                                    const DetectionOptions& options, unsigned verificationFlags, unsigned minLevels);

    PrimaryMatchState m_primary;
    std::vector<bool> m_inlierMask;
    std::vector<bool> m_tightMask;
    std::vector<bool> m_fittedMask;
    std::vector<bool> m_availableMatches;
    std::vector<PointFeatureMatch> m_remainingMatches;
    std::vector<PointFeatureMatch> m_thinnedMatches; // a large second-stage set, thinned
    RansacWorkspace m_ransac;
    AllIntermediateDetectionsCallback m_allDetections;
    BestIntermediateDetectionCallback m_bestDetection;
    MatchSetProviders m_providers;
    std::unique_ptr<GPUBackgroundSubtract> m_gpuRectifier;
    GPUBackgroundSubtract* m_rectifier = nullptr; // owned or shared
};

} // namespace orvanta::vision::tracking
