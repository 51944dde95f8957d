#pragma once

// The runtime of recognition and tracking: camera frames come in on the frame
// thread, detection runs on the tracker's own "DetectionLoop" thread over the
// best of a few recent frames, every accepted detection becomes a tracking
// instance, and lost instances are dropped; callbacks report each start and
// stop.
//
// Threads. The frame thread makes every public call; it runs the frame
// selector, the take-over of finished detections, the tracking instances and
// their model trackers, the instance callbacks and the request handlers. The
// detection thread runs the model detector. m_mutex guards only
// m_detectionState: 0 idle, 1 running, 2 finished, 3 stop. The stored frame,
// the detection result and m_modelsForDetection belong to the detection
// thread in state 1 and to the frame thread in states 0 and 2, so the
// detection management callback is never called from both threads at once,
// and no callback or handler runs with the lock held. A detection is asked for
// only in state 0 and always completes; an exception of the detector or of
// the callback ends that detection with no model.

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/common/thread.h"
#include "vision/visualtracking/tracker/detectionframeselector.h"
#include "vision/visualtracking/tracker/trackinginstance.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/visualtrackertypes.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace orvanta::vision::tracking {

struct VisualTrackerOptions {
    unsigned imageScale = 1; // 1 or 2
    // How long the frame thread waits for a running detection before it goes
    // on without it; a negative value waits until the detection finishes
    // (reproducible runs).
    std::chrono::nanoseconds detectionWait = std::chrono::milliseconds(200);
};

class VisualTracker {
public:
    // Throws std::invalid_argument for an image scale other than 1 or 2. The
    // database and the callback must outlive the tracker.
    VisualTracker(const Camera& camera, VisualTrackingModelDatabaseInterface* modelDatabase,
                  DetectionManagementCallback* detectionManagementCallback, Scheduler* scheduler,
                  const VisualTrackerOptions& options);
    // With a given detector (the tracker owns it).
    VisualTracker(const Camera& camera, VisualTrackingModelDatabaseInterface* modelDatabase,
                  DetectionManagementCallback* detectionManagementCallback,
                  std::unique_ptr<VisualTrackingModelDetectorInterface> detector, const VisualTrackerOptions& options);
    // Stops and joins the detection thread (a running detection finishes first).
    ~VisualTracker();
    VisualTracker(const VisualTracker&) = delete;
    VisualTracker& operator=(const VisualTracker&) = delete;

    void addTrackingInstanceCallback(TrackingInstanceCallback* callback);
    void setServerDetectionRequestHandler(ServerDetectionRequestHandler* handler) {
        m_serverDetectionRequestHandler = handler;
    }
    void setNativeDetectionRequestHandler(NativeDetectionRequestHandler* handler) {
        m_nativeDetectionRequestHandler = handler;
    }

    // The pixels must stay valid until the next processFrame has returned. A
    // frame without luma, of zero size or with a stride below its width is
    // ignored with a log line; so is one up to kLateFrameSeconds older than
    // the stored frame. A frame older still means the clock went back: the
    // tracker starts its clock again from it, dropping every tracked picture
    // (reported as stopped), with a log line.
    void setImage(const Frame& frame, double time);
    void setGyro(const double* rotationRate, double time);
    void setAcceleration(const double* acceleration, double time);
    // The per-frame step; the same or an older time does nothing.
    void processFrame(double time);

    std::vector<TrackingResult> getTrackingResults() const;
    const std::vector<WorldImageCorrespondence>& getInliers(const TrackableModel* model) const;
    // Drops every instance, reporting them last first.
    void reset();

    unsigned imageScaleIndex() const { return m_imageScaleIndex; }

    // As long as a picture's tracking outlives its last valid pose: dropping
    // late frames for longer would lose as much as a restart does.
    static constexpr double kLateFrameSeconds = TrackingInstance::kLostAfterSeconds;
    // Pictures a detection cycle looks for in its frame.
    static constexpr size_t kMaxDetectionsPerCycle = 5;
    // A detection with this many inliers is judged on the part of the
    // picture its matches show, however small (DetectionOptions): the
    // instance's search confirms it. Of 24 generated sequences of a picture
    // 40 % covered by another photograph, 2 were never locked and one only
    // after 30 frames while their detections' inliers, 80 to 120 on one part
    // of the picture, failed the outline rule; at 60 or 80 inliers every
    // sequence locks within 6 frames, at 100 one takes 10, and at 40 or with
    // no count the looser locks' corners spread further.
    static constexpr unsigned kPartJudgedInliers = 70;

private:
    void detectionLoop();
    void startDetection();
    void doModelDetection();
    void handleDetection(double time);
    void takeOverDetection(double time);
    // The instance that follows the detection from now on (a new one, or
    // one that took over an old instance's place); null when none does.
    TrackingInstance* takeOverDetection(const DetectionResult& detection);
    // Brings instances started from a detection up to the current frame.
    void catchUp(const std::vector<TrackingInstance*>& started);
    void sendDetectionRequests(double time);
    void collectTrackedModels(std::vector<std::shared_ptr<ModelMetaData>>& models) const;
    void restartClock();
    void notifyTrackingStarted(const TrackableModel& model);
    void notifyTrackingStopped(const TrackableModel& model);

    // Before any time: a camera clock may start below zero.
    static constexpr double kNoTime = std::numeric_limits<double>::lowest();

    Camera m_camera;
    unsigned m_imageScaleIndex;
    std::chrono::nanoseconds m_detectionWait;
    VisualTrackingModelDatabaseInterface* m_modelDatabase;
    DetectionManagementCallback* m_detectionManagementCallback;
    std::unique_ptr<VisualTrackingModelDetectorInterface> m_detector;
    ServerDetectionRequestHandler* m_serverDetectionRequestHandler = nullptr;
    NativeDetectionRequestHandler* m_nativeDetectionRequestHandler = nullptr;
    std::vector<TrackingInstanceCallback*> m_trackingInstanceCallbacks;
    Condition m_detectionDone;
    int m_detectionState = 0;
    // What the last detection found, at most kMaxDetectionsPerCycle pictures.
    std::vector<DetectionResult> m_detectionResults;
    Mutex m_mutex;
    Condition m_detectionRequested;
    std::vector<std::shared_ptr<ModelMetaData>> m_modelsForDetection;
    DetectionFrameSelector m_frameSelector;
    double m_lastServerRequestTime;
    double m_lastNativeRequestTime;
    AlignedBuffer m_serverImage;
    AlignedBuffer m_nativeImage;
    std::vector<std::shared_ptr<ModelMetaData>> m_trackedModels;
    Frame m_latestFrame;
    double m_latestFrameTime = kNoTime;
    bool m_latestFrameOffered = true;
    double m_latestGyro[3] = {0, 0, 0};
    double m_latestGyroTime = kNoTime;
    double m_latestAcceleration[3] = {0, 0, 0};
    double m_latestAccelerationTime = kNoTime;
    double m_lastProcessedTime = kNoTime;
    std::vector<std::unique_ptr<TrackingInstance>> m_trackingInstances;
    // The frame's pyramid and key points, made once for every instance.
    SharedFramePyramid m_sharedFrame;
    std::unique_ptr<Thread> m_detectionThread; // last: started when everything else exists
};

} // namespace orvanta::vision::tracking
