#include "vision/visualtracking/matching/modeldetectioncore.h"

#include <algorithm>
#include <exception>

#include "vision/visualtracking/building/gpubackgroundsubtract.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/detectionverification.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/quadrilateral.h"
#include "vision/visualtracking/matching/selectmatches.h"
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace orvanta::vision::tracking {

using numerics::Vector;

namespace {

// When matches are pruned, a match keeps its place in the consistency test only
// with at least this many consistent partners (or half the largest count): a
// few in the first stage, which only asks whether the model is worth the full
// search, more in the second.
constexpr int kFirstStageMinConsistentPartners = 3;
constexpr int kSecondStageMinConsistentPartners = 6;

// The second stage's full matching pairs an image point with up to a few dozen
// model points when a model stores many similar features (those of steep
// views among them). A set larger than this keeps each image point's best
// matches only, at least kMinMatchesPerImagePoint: the pose search's cost
// grows with the set, and the correct match of a point is nearly always among
// its few best.
constexpr unsigned kSecondStageMatchBudget = 1000;
constexpr unsigned kMinMatchesPerImagePoint = 3;

// A detection's pose is refitted on the inliers within half the search's
// error bound (a quarter of its squared bound) at most this many times, while
// those are at least half of the inliers before and at least kMinTightInliers.
constexpr float kTightBoundFactor = 0.25f;
constexpr int kMaxTightRefits = 8;
constexpr unsigned long kMinTightInliers = 8;

// The first stage's feature-count threshold is the model's weighted feature
// count times the pose-check parameter times this factor.
constexpr float kFirstStageThresholdFactor = 0.002f;

imageprocessing::ImageSize sizeOf(const FrameInfo& frame) { return {frame.frame.width, frame.frame.height}; }

// The projected model rectangle of a pose; false when it has none or the
// model origin falls outside it.
bool detectionQuadrilateral(const PoseVariant& pose, const CommonModelData& data, Quadrilateral& quad) {
    const auto projector = makeWorldPointProjector(pose);
    auto widened = [](const Point3f& p) { return Vector<3, double>(p[0], p[1], p[2]); };
    return Quadrilateral::containsProjectedOrigin(quad, projector.get(), widened(data.boundingBoxCorners[0]),
                                                  widened(data.boundingBoxCorners[1]),
                                                  widened(data.boundingBoxCorners[3]));
}

void suppressOverlappingDetections(std::vector<IntermediateDetection>& list, const Quadrilateral& quad, size_t i,
                                   int32_t setIndex) {
    for (size_t j = i + 1; j < list.size(); ++j) {
        IntermediateDetection& entry = list[j];
        if (!entry.valid || entry.matchSetIndex == setIndex)
            continue;
        for (const PointFeatureMatch& m : entry.inliers) {
            if (Quadrilateral::containsPoint(quad, m.imagePoint[0], m.imagePoint[1])) {
                entry.valid = false;
                break;
            }
        }
    }
}

// f's answer for a default pose of the options' geometry; 0 for no known geometry.
template <typename F> unsigned withGeometryPose(const DetectionOptions& options, F&& f) {
    switch (options.detectionGeometry) {
    case SE3Geometry:
        return f(numerics::SE3<float>());
    case HomographyGeometry:
        return f(numerics::Homography<float>());
    case FundamentalMatrixGeometry:
        return f(FundamentalMatrix<float>());
    case PoseAndFocalLengthGeometry:
        return f(PoseAndFocalLength<float>());
    case Sim2Geometry:
        return f(numerics::Sim2<float>());
    case AffineHomographyGeometry:
        return f(numerics::AffineHomography<float>());
    default:
        return 0;
    }
}

} // namespace

ModelDetectionCore::ModelDetectionCore(Scheduler* scheduler) {
    if (scheduler)
        m_gpuRectifier = std::make_unique<GPUBackgroundSubtract>(scheduler);
    else
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "No scheduler provided for GPU deskewing" << std::endl;
    m_rectifier = m_gpuRectifier.get();
}

ModelDetectionCore::ModelDetectionCore(SharingRectifierOf sharing) : m_rectifier(sharing.owner.m_rectifier) {}

ModelDetectionCore::~ModelDetectionCore() {
    // The GL objects go on the GL thread, then the rectifier, while
    // everything it may use is still there.
    releaseGPUResources();
    m_gpuRectifier.reset();
}

void ModelDetectionCore::releaseGPUResources() {
    if (!m_gpuRectifier)
        return;
    try {
        m_gpuRectifier->releaseOnGLThread();
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "GPU release failed: " << e.what() << std::endl;
    }
}

unsigned ModelDetectionCore::findPoseForMatchSet(MatchRange set, const CommonModelData& data, const FrameInfo& frame,
                                                 PoseVariant& pose, const DetectionOptions& options,
                                                 bool reusePrimaryMatches, int minConsistentCount) {
    auto search = [&](auto start) -> unsigned {
        const auto count =
            findInliersUnconstrained(data, frame.camera, sizeOf(frame), set, m_primary, m_ransac, m_inlierMask, start,
                                     options, reusePrimaryMatches, minConsistentCount);
        pose = start;
        return static_cast<unsigned>(count);
    };
    return withGeometryPose(options, search);
}

unsigned ModelDetectionCore::minimalSampleSize(const DetectionOptions& options) {
    return withGeometryPose(options, [](auto pose) { return kMinimalSampleSize<decltype(pose)>; });
}

bool ModelDetectionCore::passesFirstStage(const FrameInfo& frame, const DetectionModelView& model, MatchRange matches,
                                          const DetectionOptions& options, unsigned levelOffset, unsigned minLevels) {
    return firstStageInliers(frame, model, matches, options, levelOffset, minLevels) > 0;
}

unsigned ModelDetectionCore::firstStageInliers(const FrameInfo& frame, const DetectionModelView& model,
                                               MatchRange matches, const DetectionOptions& options,
                                               unsigned levelOffset, unsigned minLevels) {
    const CommonModelData& data = *model.data;
    MatchSetProvider* provider = selectMatchSetProvider(matches, options, m_providers, data, frame.camera);
    unsigned best = 0;
    PoseVariant bestPose;
    PoseVariant working;
    MatchRange set;
    while (provider->next(set)) {
        const unsigned n =
            findPoseForMatchSet(set, data, frame, working, options, false, kFirstStageMinConsistentPartners);
        if (n > best) {
            best = n;
            bestPose = working;
        }
    }
    visualTrackingLogger.getStream(LOG_DEBUG, 0)
        << "First stage: " << matches.size() << " matches, best set " << best << " inliers" << std::endl;
    if (best == 0)
        return 0;
    if (model.featureType != kFeatureTypeHOG || !options.useFeatureCountThresholds)
        return best;
    const int32_t s = estimateScaleIndex(bestPose, data, frame.camera, levelOffset);
    if (s == kNoScaleIndex)
        return 0;
    return featureCountThreshold(model, s, best, minLevels, 0, options.backgroundTypeMode,
                                 options.poseCheckParameter * kFirstStageThresholdFactor)
                   .valid
               ? best
               : 0;
}

// The refit weighs every inlier within the search's bound alike. Where
// repeated structure or a coarse pyramid level lets near misses in, they tilt
// the pose of a small picture enough to move its corners by several pixels;
// the matches the refitted pose explains closely settle it. Each refit can
// explain a few more of the right matches and fewer of the wrong ones, so it
// is repeated until the matches it explains no longer change: where a part
// of the picture is covered and its features matched repeated structure
// elsewhere, the first refits still lean towards them. Where the explained
// matches alternate between two sets, the pose that explains the most is
// kept. The matches are gathered with each match's scale judged at its own
// point of the picture: a steep view's search, judging all at the origin's
// depth, may have kept one side's matches only. With levelAtEachPoint a match
// whose scale lies between the foreshortened picture's sizes at its point
// counts too, as in the search.
void ModelDetectionCore::tightenPose(PoseVariant& pose, MatchRange matches, const CommonModelData& data,
                                     const FrameInfo& frame, bool levelAtEachPoint) {
    auto explained = [&](const PoseVariant& p) {
        return boost::apply_visitor(
            [&](const auto& q) {
                return collectInliers(data, frame.camera, matches, m_ransac, q, kTightBoundFactor, m_tightMask,
                                      levelAtEachPoint);
            },
            p);
    };
    unsigned long previous = static_cast<unsigned long>(std::count(m_inlierMask.begin(), m_inlierMask.end(), true));
    unsigned long tight = explained(pose);
    PoseVariant best;
    unsigned long bestTight = 0;
    for (int i = 0; i < kMaxTightRefits; ++i) {
        if (tight < kMinTightInliers || 2 * tight < previous)
            break;
        PoseVariant refitted = pose;
        if (!refitPoseToInliers(refitted, matches, m_tightMask, sizeOf(frame), frame.camera))
            break;
        m_fittedMask = m_tightMask;
        pose = refitted;
        previous = tight;
        tight = explained(pose);
        if (tight > bestTight) {
            best = pose;
            bestTight = tight;
        }
        if (m_tightMask == m_fittedMask)
            return; // the next refit would fit the same matches again
    }
    if (bestTight > 0)
        pose = best;
}

void ModelDetectionCore::findIntermediateDetections(MatchSetProvider& provider,
                                                    IntermediateDetectionCallback& collector,
                                                    const DetectionModelView& view, const FrameInfo& frame,
                                                    unsigned levelOffset, const DetectionOptions& options,
                                                    unsigned verificationFlags, unsigned minLevels) {
    const CommonModelData& data = *view.data;
    PoseVariant working;
    MatchRange set;
    int32_t setIndex = -1;
    while (provider.next(set)) {
        ++setIndex;
        if (set.size() > kSecondStageMatchBudget) {
            keepBestMatchesPerImagePoint(set, m_thinnedMatches, kSecondStageMatchBudget, kMinMatchesPerImagePoint);
            set = MatchRange(m_thinnedMatches.data(), m_thinnedMatches.data() + m_thinnedMatches.size());
        }
        MatchRange current = set;
        m_availableMatches.assign(set.size(), true);
        bool reuse = false;
        for (;;) {
            const unsigned count =
                findPoseForMatchSet(current, data, frame, working, options, reuse, kSecondStageMinConsistentPartners);
            // The counts of each step, for finding where a view is lost.
            auto report = [&](const char* why) {
                visualTrackingLogger.getStream(LOG_DEBUG, 0)
                    << "Second stage: " << current.size() << " matches, " << count << " inliers: " << why << std::endl;
            };
            if (count == 0 || !isPosePlausible(working, data)) {
                report("no plausible pose");
                break;
            }
            const int32_t s = estimateScaleIndex(working, data, frame.camera, levelOffset);
            if (s == kNoScaleIndex) {
                report("no scale");
                break;
            }
            const ThresholdResult threshold = gaussianVariableThresholding(
                view, s, count, verificationFlags, minLevels, options.poseCheckParameter, options.backgroundTypeMode);
            if (!threshold.valid) {
                report("below the inlier threshold");
                break;
            }
            PoseVariant refined = working;
            if (!refitPoseToInliers(refined, current, m_inlierMask, sizeOf(frame), frame.camera)) {
                report("refit failed");
                break;
            }
            tightenPose(refined, current, data, frame, options.levelAtEachPoint);
            if (!isReasonableDetection(refined, options.poseCheckOptions, data, frame.camera, sizeOf(frame))) {
                report("unreasonable pose");
                break;
            }
            report("passed on to verification");
            collector.add(current, m_inlierMask, refined, s, threshold.score, setIndex);
            if (!options.multipleImageModelDetections)
                break;
            Quadrilateral quad;
            if (!detectionQuadrilateral(refined, data, quad))
                break;
            reuse = !options.matchRemovalFlag && options.primaryMatchDivisor == 1;
            const unsigned minimum = static_cast<unsigned>(current.size());
            // The search reads the whole set, so the buffer behind `current` may be refilled.
            const bool shrunk =
                removeMatchesInsideQuadrilateral(set, reuse, m_primary.consistency, m_primary.consistentCounts,
                                                 m_remainingMatches, quad, m_availableMatches, minimum);
            current = m_remainingMatches.empty() ? MatchRange()
                                                 : MatchRange(m_remainingMatches.data(),
                                                              m_remainingMatches.data() + m_remainingMatches.size());
            if (!shrunk)
                break;
        }
    }
}

bool ModelDetectionCore::detectFromMatches(MatchRange matches, const std::shared_ptr<VisualTrackingModel>& model,
                                           const DetectionModelView& view, const FrameInfo& frame, unsigned levelOffset,
                                           DetectionResultsCallback& callback, const DetectionOptions& options,
                                           unsigned minLevels, int32_t frameIndex, ImagePyramid* pyramid) {
    const unsigned verificationFlags = options.verificationFlags();
    const CommonModelData& data = *view.data;
    MatchSetProvider* provider = selectMatchSetProvider(matches, options, m_providers, data, frame.camera);
    IntermediateDetectionCallback& collector = options.multipleImageModelDetections
                                                   ? static_cast<IntermediateDetectionCallback&>(m_allDetections)
                                                   : static_cast<IntermediateDetectionCallback&>(m_bestDetection);
    collector.clear();
    findIntermediateDetections(*provider, collector, view, frame, levelOffset, options, verificationFlags, minLevels);

    std::vector<IntermediateDetection>& list = collector.detections();
    for (size_t i = 0; i < list.size(); ++i) {
        const IntermediateDetection& entry = list[i];
        if (!entry.valid)
            continue;
        if (!verifyDetection(m_rectifier, entry.inliers, data, frame.frame, frame.camera, verificationFlags, entry.pose,
                             entry.scaleIndex, options.quadrilateralThreshold, options.gradientCorrelationThreshold,
                             pyramid, levelOffset, options.backgroundTypeMode, options.partJudgedInliers))
            continue;
        const DetectionResult result(frameIndex, model, entry.pose, static_cast<int32_t>(entry.inliers.size()),
                                     entry.score);
        const PointFeatureMatch* first = entry.inliers.data();
        if (!callback.detectionFound(result, first, first + entry.inliers.size()))
            return true;
        if (i + 1 == list.size())
            break;
        Quadrilateral quad;
        if (detectionQuadrilateral(entry.pose, data, quad))
            suppressOverlappingDetections(list, quad, i, entry.matchSetIndex);
    }
    return false;
}

} // namespace orvanta::vision::tracking
