#pragma once

// Records and interfaces between the visual tracker, its detectors and the
// product core.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

class VisualTrackingModel;
class TrackableModel;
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

// What the visual tracker reports for each tracked model.
struct TrackingResult {
    std::shared_ptr<const TrackableModel> trackableModel;
    numerics::SE3<double> pose;
    bool poseValid = false;
};

// Hands frames to a detector one at a time; empty when no further frame exists.
class FrameProvider {
public:
    virtual ~FrameProvider() = default;
    virtual std::shared_ptr<FrameInfo> next() = 0;
};

// The product core's say over detection. Called from the frame thread and the
// detection thread, never from both at once (the visual tracker's detection
// state orders them).
class DetectionManagementCallback {
public:
    virtual ~DetectionManagementCallback() = default;
    virtual void setTrackedModels(const std::vector<std::shared_ptr<ModelMetaData>>& trackedModels) = 0;
    virtual bool shouldRunDetection() = 0;
    virtual bool shouldTrackModel(const std::shared_ptr<ModelMetaData>& metaData) = 0;
};

// Told on the frame thread when the tracking of a model starts and stops.
class TrackingInstanceCallback {
public:
    virtual ~TrackingInstanceCallback() = default;
    virtual void trackingStarted(const std::shared_ptr<ModelMetaData>& metaData) = 0;
    virtual void trackingStopped(const std::shared_ptr<ModelMetaData>& metaData) = 0;
};

// Receives a half-size grey copy of a searched frame while nothing is tracked;
// the view is valid only during the call.
class ServerDetectionRequestHandler {
public:
    virtual ~ServerDetectionRequestHandler() = default;
    virtual void requestServerDetection(const imageprocessing::ViewF<8>& image) = 0;
};

// Receives a full-size RGBA copy of a searched frame while nothing is tracked,
// at most once per timeout seconds; the view is valid only during the call.
class NativeDetectionRequestHandler {
public:
    virtual ~NativeDetectionRequestHandler() = default;
    virtual void requestDetection(const imageprocessing::ViewF<32>& image) = 0;
    virtual double timeout() = 0;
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

// Why an owner of GL objects made through a scheduler is asked to let them go.
enum class GLRelease {
    ThreadStopping,        // on the GL thread, context current; the scheduler stays
    SchedulerGoing,        // on the GL thread, context current; the scheduler is not to be used again
    SchedulerGoneNoContext // the GL thread had stopped and freed everything; the scheduler is not to be used again
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void schedule(Task* task, bool waitUntilDone) = 0;

    // An owner of GL objects made through this scheduler registers a hook
    // that frees them; a scheduler with a GL thread runs it when that thread
    // stops and when the scheduler itself goes. The owner removes its hook
    // before it goes; removing waits for a hook that is running. Schedulers
    // without GL keep no hooks (0).
    virtual uint64_t addReleaseHook(std::function<void(GLRelease)> hook) {
        (void)hook;
        return 0;
    }
    virtual void removeReleaseHook(uint64_t id) { (void)id; }
};

} // namespace orvanta::vision::tracking
