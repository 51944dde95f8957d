#pragma once

// Records and interfaces between the visual tracker, its detectors and the
// product core.

#include <cstdint>
#include <memory>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

class VisualTrackingModel;
class ModelMetaData;

// One camera frame; it never owns its pixels.
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;                  // bytes per row of both planes
    const uint8_t* monoBytes = nullptr;   // height rows of luma
    const uint8_t* chromaBytes = nullptr; // height / 2 rows of Cb, Cr pairs; may be null
    int32_t chromaLayout = 0;             // 0: bi-planar 4:2:0

    // The luma plane as an 8-bit view.
    imageprocessing::ViewF<0> lumaView() const {
        return imageprocessing::ViewF<0>(imageprocessing::ImageDimensions{width, height, 0, 0}, 8,
                                         static_cast<int32_t>(stride), monoBytes);
    }
};

struct FrameInfo {
    Frame frame;
    Camera camera;
};

struct DetectionResult {
    std::shared_ptr<VisualTrackingModel> model;
    int32_t frameIndex = -1;
    PoseVariant pose; // identity SE3 by default
    int32_t numInliers = 0;
    float score = 0.0f;

    DetectionResult() = default;
    DetectionResult(int32_t frameIndex_, std::shared_ptr<VisualTrackingModel> model_, const PoseVariant& pose_,
                    int32_t numInliers_, float score_)
        : model(std::move(model_)), frameIndex(frameIndex_), pose(pose_), numInliers(numInliers_), score(score_) {}
};

// Whether a model may be reported.
class DetectionPredicate {
public:
    virtual ~DetectionPredicate() = default;
    virtual bool operator()(const std::shared_ptr<ModelMetaData>& metaData) const = 0;
};

// Receives what a detector finds.
class DetectionResultsCallback {
public:
    virtual ~DetectionResultsCallback() = default;
    // True asks the detection core to look for further detections of the same
    // model in the same frame.
    virtual bool detectionFound(const DetectionResult& result, const PointFeatureMatch* inliersBegin,
                                const PointFeatureMatch* inliersEnd) = 0;
    virtual void doneFrame(unsigned frameIndex) { (void)frameIndex; }
};

// GPU work runs on the thread that owns the GL context.
class Task {
public:
    virtual ~Task() = default;
    virtual void doWork() = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void schedule(Task* task, bool waitUntilDone) = 0;
};

} // namespace orvanta::vision::tracking
