#pragma once

// Tuning values of one detection pass, from the detection thread through the
// detectors into the detection core and its verification. The detection
// thread passes a default record (with partJudgedInliers set for its
// tracker), so the defaults are what the system runs.

#include <cstdint>
#include <optional>

namespace orvanta::vision::tracking {

enum DetectionGeometry : int32_t {
    SE3Geometry = 0,
    HomographyGeometry = 1,
    FundamentalMatrixGeometry = 2,
    PoseAndFocalLengthGeometry = 3,
    Sim2Geometry = 4,
    AffineHomographyGeometry = 5,
};

class VerificationTestObserver;

// Bits of the verification test mask the detection core builds.
enum VerificationTestBits : unsigned {
    kVerifyObjectEnvironment = 0x01,
    kVerifyWatermark = 0x02,
    kUseVariableThresholds = 0x04,
    kUseFeatureCountThresholds = 0x08,
    kVerifyGradientCorrelation = 0x10,
    kVerifyColour = 0x20,
};

// Limits of the detection-pose checks; an angle of pi or more means no limit.
struct PoseCheckOptions {
    float maxRotationAngle = 4.0f;
    float maxTiltAngle = 4.0f;
    std::optional<float> minAreaFraction;
    std::optional<float> maxAreaFraction;
};

struct DetectionOptions {
    DetectionGeometry detectionGeometry = SE3Geometry;
    int32_t reserved = 0;
    bool useObjectEnvironmentTests = true;
    bool useColourTest = false;
    bool useVariableThresholds = true;
    bool useFeatureCountThresholds = false;
    bool useGradientCorrelationTest = false;
    float gradientCorrelationThreshold = 0.58f;
    float quadrilateralThreshold = 0.5f;
    // Empty means automatic (firstPyramidLevelFor).
    std::optional<int32_t> firstPyramidLevel = 1;
    int32_t scaleMode = 1;
    PoseCheckOptions poseCheckOptions;
    uint32_t minLevels = 1;
    int32_t fastThreshold = 40;
    int32_t targetCornerCount = 400;
    // Cells of a pyramid level poor in corners at fastThreshold take their
    // corners down to this threshold (fillWeakCorners); 0 turns it off.
    int32_t weakCornerThreshold = 25;
    float poseCheckParameter = 50.0f;
    int32_t primaryMatchDivisor = 5;
    // Pruning of the consistent pairs (a match with fewer partners than half
    // the largest count drops out, three passes).
    bool matchRemovalFlag = true;
    // The pose search's scale tests of rigid poses, and the found pose's
    // refit, also take a feature whose scale fits the picture at its own
    // point (its depth and the foreshortening there: any size between the
    // picture's stretched and squeezed extent), not only the level predicted
    // at the model origin. The second look at an image without a picture
    // searches so: a large picture seen steeply spans more than the tests'
    // half level across its depths and angles.
    bool levelAtEachPoint = false;
    // A frame left without a picture whose first level is coarser than the
    // automatic setting's (about 640 x 480) is searched once more at the
    // next finer level alone. A picture seen very steeply keeps too few
    // corners on its squeezed half at the coarser level.
    bool finerLevelLook = true;
    // A picture that something lies over fails its pixel tests over its whole
    // outline, and is judged again on the part its matches show where their
    // own outline holds a sixth of its tests. A detection with at least this
    // many inliers is judged on that part whatever their outline holds (0:
    // never). Dense matches on one textured part of a picture pin it down
    // there but can leave its far corners some pixels off: a tracker, whose
    // search confirms the detection on the frames that follow, takes them; a
    // detection reported from its one frame keeps to the outline rule.
    uint32_t partJudgedInliers = 0;
    bool multipleImageModelDetections = false;
    bool useMatchSubsets = false;
    uint32_t matchSubsetThreshold = 7500;
    VerificationTestObserver* verificationObserver = nullptr;
    int32_t backgroundTypeMode = 2;

    // The verification test mask: the watermark always, the rest by option.
    unsigned verificationFlags() const;
};

// The fixed level, or for the automatic setting the number of quarterings that
// bring w x h down to 640 x 480 x 1.26^2.
int32_t firstPyramidLevelFor(unsigned width, unsigned height, const std::optional<int32_t>& firstPyramidLevel);

} // namespace orvanta::vision::tracking
