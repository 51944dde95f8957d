#pragma once

// Candidate detections of one image-model pair, collected before verification.

#include <vector>

#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

struct IntermediateDetection {
    std::vector<PointFeatureMatch> inliers;
    PoseVariant pose; // the SE3 identity by default
    int32_t scaleIndex = 0;
    int32_t matchSetIndex = 0;
    bool valid = false;
    float score = 0.0f;
};

class IntermediateDetectionCallback {
public:
    virtual ~IntermediateDetectionCallback() = default;
    virtual void clear() = 0;
    virtual void add(ContiguousRange<const PointFeatureMatch> matches, const std::vector<bool>& inlierMask,
                     const PoseVariant& pose, int32_t scaleIndex, float score, int32_t matchSetIndex) = 0;
    virtual std::vector<IntermediateDetection>& detections() = 0;
};

// Keeps every candidate; detections() orders them by descending score, equal
// scores in the order added.
class AllIntermediateDetectionsCallback : public IntermediateDetectionCallback {
public:
    void clear() override { m_detections.clear(); }
    void add(ContiguousRange<const PointFeatureMatch> matches, const std::vector<bool>& inlierMask,
             const PoseVariant& pose, int32_t scaleIndex, float score, int32_t matchSetIndex) override;
    std::vector<IntermediateDetection>& detections() override;

private:
    std::vector<IntermediateDetection> m_detections;
};

// Keeps the candidate with the strictly highest score; the first of equal
// scores stays.
class BestIntermediateDetectionCallback : public IntermediateDetectionCallback {
public:
    void clear() override { m_detections.clear(); }
    void add(ContiguousRange<const PointFeatureMatch> matches, const std::vector<bool>& inlierMask,
             const PoseVariant& pose, int32_t scaleIndex, float score, int32_t matchSetIndex) override;
    std::vector<IntermediateDetection>& detections() override { return m_detections; }

private:
    std::vector<IntermediateDetection> m_detections;
};

} // namespace orvanta::vision::tracking
