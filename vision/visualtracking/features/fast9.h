#pragma once

// FAST-9 corners of 8-bit grey images: the segment test on the 16-pixel ring of
// radius 3, corner scores, non-maximum suppression by score and an adaptive
// threshold. Corner lists are always in row order (ascending y, then x).

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

using CornerPoint = imageprocessing::Point<int>;

struct ScoredCorner {
    int x;
    int y;
    int score;
};

// Ring offsets (dx, dy) in ring order; contiguity is cyclic.
extern const int kFastRingOffsets[16][2];

// 1 when at least 9 contiguous ring pixels are darker than centre - t
// (respectively brighter than centre + t), else 0.
int fast9IsDarker(const uint8_t* pixel, int stride, int threshold);
int fast9IsBrighter(const uint8_t* pixel, int stride, int threshold);

// Append the corners of the view; a view under 7 pixels either way has none.
void fast9DetectScalar(const imageprocessing::ViewF<8>& image, std::vector<CornerPoint>& corners, int threshold);
void fast9Detect(const imageprocessing::ViewF<8>& image, std::vector<CornerPoint>& corners, int threshold);

// Score of one corner: the larger of the summed excesses of the bright and the
// dark ring pixels beyond the threshold. ringOffsets holds 16 byte offsets.
int fastCornerScore(const imageprocessing::ViewF<8>& image, CornerPoint corner, const int* ringOffsets, int threshold);
void fastCornerScores(const imageprocessing::ViewF<8>& image, const std::vector<CornerPoint>& corners, int threshold,
                      std::vector<int>& scores);

// Keep the corners that have no 8-neighbour of strictly higher score, in input
// order. The corners must be in row order; the output is cleared first.
void fastNonMaxSuppression(const std::vector<CornerPoint>& corners, const std::vector<int>& scores,
                           std::vector<CornerPoint>& kept);
void fastNonMaxSuppressionWithScores(const std::vector<CornerPoint>& corners, const std::vector<int>& scores,
                                     std::vector<ScoredCorner>& kept);

// Corners inside the border, optionally suppressed; the output is cleared.
void detectFastCorners(const imageprocessing::ViewF<8>& image, std::vector<CornerPoint>& out, bool nonMax,
                       int threshold, int border);

// A threshold between 0 and 40 that brings the suppressed corner count near
// the target (scaled down for images smaller than 640x480).
int chooseFastThreshold(const imageprocessing::ViewF<8>& image, int border, int targetCount);

// The FAST threshold for an image of this contrast and noise. `nominal` holds
// for an image whose grey levels spread over kReferenceSpread levels (5th to
// 95th percentile): a dimmer or flatter one gets a proportionally lower
// threshold, so that a picture seen in dim light keeps the corners it has in
// normal light, but never one below kNoiseFactor times the image's noise
// level (estimated from its second differences) nor below kMinimum, where
// sensor noise alone would make corners. Never above `nominal`.
struct ContrastAdaptedThreshold {
    // Below what photographs in normal light spread over (about 145 to 160
    // levels, less with motion blur): such a frame keeps `nominal`. Just
    // under that, a frame got 36 to 39, and a pan's tracking turned erratic.
    static constexpr int kReferenceSpread = 140;
    // Detection's reference: its inlier thresholds were fitted on frames
    // searched at the nominal thresholds, and lowering them on the flatter
    // frames of normal light (a tenth of real photographs spread over 100 to
    // 140 levels) moved as many views across the found / missed line one way
    // as the other, a few more out. Dim frames spread over 60 to 100.
    static constexpr int kDetectionReferenceSpread = 112;
    static constexpr double kNoiseFactor = 4.0;
    static constexpr int kMinimum = 8;
};
// An image's grey-level spread and the threshold floor its noise sets,
// measured once for any number of nominal thresholds, against a reference
// spread. The floor is measured only where the spread is below the
// reference: elsewhere no threshold is lowered and it does not matter.
struct FrameContrast {
    int spread = ContrastAdaptedThreshold::kReferenceSpread;
    int floor = ContrastAdaptedThreshold::kMinimum;
    int reference = ContrastAdaptedThreshold::kReferenceSpread;
    int threshold(int nominal) const;
};
FrameContrast measureContrast(const imageprocessing::ViewF<8>& image,
                              int reference = ContrastAdaptedThreshold::kReferenceSpread);
int contrastAdaptedFastThreshold(const imageprocessing::ViewF<8>& image, int nominal);

// Receives the features of a detector, one call per feature.
class PointFeatureDetectorCallback {
public:
    virtual ~PointFeatureDetectorCallback() = default;
    virtual void operator()(const CornerPoint* point, float orientation, int polarity) = 0;
};

class PointFeatureDetector {
public:
    virtual ~PointFeatureDetector() = default;
    virtual void detect(const imageprocessing::ViewF<8>& image, PointFeatureDetectorCallback& callback) const = 0;
};

// Weak corners where strong ones are scarce. A picture seen in dim light or
// with little contrast against a busy background keeps few corners at the
// usual threshold however much structure it has. Each cell of kCellSize
// pixels that holds fewer than kCellMinimum of the given corners takes, in
// their place, its corners at the weak threshold: at most about kPerCell of
// the strongest, and only those with two-dimensional structure (at low
// thresholds the segment test also fires along edges, whose descriptors match
// many unrelated corners). corners must be in row order and stays so.
struct WeakCornerFill {
    static constexpr int kCellSize = 32;
    static constexpr int kCellMinimum = 4;
    static constexpr int kPerCell = 10;
};
void fillWeakCorners(const imageprocessing::ViewF<8>& image, std::vector<CornerPoint>& corners, int weakThreshold);

// True when the structure tensor over the 7x7 window at (x, y) has a smaller
// eigenvalue at least 1/20 of its larger one; false within 4 pixels of the
// edge.
bool hasTwoDimensionalStructure(const imageprocessing::ViewF<8>& image, int x, int y);

// Reports every suppressed FAST-9 corner with its orientation and polarity.
class Fast9FeatureDetector : public PointFeatureDetector {
public:
    // threshold 0 chooses one per image, aiming at targetCount corners.
    // weakThreshold, when above 0 and below the threshold used, fills cells
    // poor in corners (fillWeakCorners).
    Fast9FeatureDetector(int threshold, int targetCount, int weakThreshold = 0)
        : m_threshold(threshold), m_targetCount(targetCount), m_weakThreshold(weakThreshold) {}
    void detect(const imageprocessing::ViewF<8>& image, PointFeatureDetectorCallback& callback) const override;

    int m_threshold;
    int m_targetCount;
    int m_weakThreshold;
    // Above 0, a fixed threshold and the weak one follow the image's
    // contrast below this reference spread (FrameContrast), so that a
    // picture in dim light keeps its corners; 0 keeps them as they are.
    int m_referenceSpread = 0;
};

} // namespace orvanta::vision::tracking
