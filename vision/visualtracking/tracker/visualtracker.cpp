#include "vision/visualtracking/tracker/visualtracker.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "vision/imageprocess/filter.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::vision::tracking {

namespace {

unsigned imageScaleIndexOf(unsigned imageScale) {
    if (imageScale == 1)
        return 0;
    if (imageScale == 2)
        return 1;
    throw std::invalid_argument("Invalid image scale for Visual Tracker");
}

// Answers with the product core's shouldTrackModel.
class PredicateFromDetectionManagementCallback : public DetectionPredicate {
public:
    explicit PredicateFromDetectionManagementCallback(DetectionManagementCallback* callback) : m_callback(callback) {}
    bool operator()(const std::shared_ptr<ModelMetaData>& metaData) const override {
        return m_callback->shouldTrackModel(metaData);
    }

private:
    DetectionManagementCallback* m_callback;
};

// The callback's answer, for models not found yet in this frame.
class PredicateExcludingFound : public DetectionPredicate {
public:
    PredicateExcludingFound(const DetectionPredicate& base, const std::vector<DetectionResult>& found)
        : m_base(base), m_found(found) {}
    bool operator()(const std::shared_ptr<ModelMetaData>& metaData) const override {
        for (const DetectionResult& result : m_found)
            if (result.model->metaData() == metaData)
                return false;
        return m_base(metaData);
    }

private:
    const DetectionPredicate& m_base;
    const std::vector<DetectionResult>& m_found;
};

// Takes every picture a search reports that is not found yet, while the cycle
// wants more.
class CycleResults : public DetectionResultsCallback {
public:
    CycleResults(std::vector<DetectionResult>& found, const DetectionPredicate& notFoundYet, size_t limit)
        : m_found(found), m_notFoundYet(notFoundYet), m_limit(limit) {}
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        if (m_found.size() < m_limit && result.model && m_notFoundYet(result.model->metaData())) {
            m_found.push_back(result);
            m_added = true;
        }
        return m_found.size() < m_limit;
    }
    void doneFrame(unsigned) override {}
    bool added() const { return m_added; }

private:
    std::vector<DetectionResult>& m_found;
    const DetectionPredicate& m_notFoundYet;
    size_t m_limit;
    bool m_added = false;
};

uint8_t clampByte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// The two planes of a 4:2:0 frame (interleaved Cb, Cr) as RGBA, rows of 4 *
// width bytes.
void convertYccToRgba(const Frame& frame, uint8_t* out) {
    for (unsigned y = 0; y < frame.height; ++y) {
        const uint8_t* luma = frame.monoBytes + size_t(y) * frame.stride;
        const uint8_t* chroma = frame.chromaBytes + size_t(y / 2) * frame.stride;
        uint8_t* row = out + size_t(y) * frame.width * 4;
        for (unsigned x = 0; x < frame.width; ++x) {
            const int Y = luma[x], cb = chroma[(x & ~1u)] - 128, cr = chroma[(x & ~1u) + 1] - 128;
            row[4 * x] = clampByte(Y + ((91881 * cr) >> 16));
            row[4 * x + 1] = clampByte(Y + ((-22554 * cb - 46802 * cr) >> 16));
            row[4 * x + 2] = clampByte(Y + ((116130 * cb) >> 16));
            row[4 * x + 3] = 255;
        }
    }
}

// The rigid pose of a tracker's pose; false for pose kinds without one.
bool rigidPose(const PoseVariant& pose, numerics::SE3<double>& out) {
    if (const auto* se3 = boost::get<numerics::SE3<float>>(&pose)) {
        out = numerics::SE3<double>(*se3);
        return true;
    }
    if (const auto* withFocal = boost::get<PoseAndFocalLength<float>>(&pose)) {
        out = numerics::SE3<double>(withFocal->m_pose);
        return true;
    }
    out = numerics::SE3<double>();
    return false;
}

} // namespace

VisualTracker::VisualTracker(const Camera& camera, VisualTrackingModelDatabaseInterface* modelDatabase,
                             DetectionManagementCallback* detectionManagementCallback, Scheduler* scheduler,
                             const VisualTrackerOptions& options)
    : VisualTracker(camera, modelDatabase, detectionManagementCallback,
                    (imageScaleIndexOf(options.imageScale), std::make_unique<VisualTrackingModelDetector>(scheduler)),
                    options) {}

VisualTracker::VisualTracker(const Camera& camera, VisualTrackingModelDatabaseInterface* modelDatabase,
                             DetectionManagementCallback* detectionManagementCallback,
                             std::unique_ptr<VisualTrackingModelDetectorInterface> detector,
                             const VisualTrackerOptions& options)
    : m_camera(camera), m_imageScaleIndex(imageScaleIndexOf(options.imageScale)),
      m_detectionWait(options.detectionWait), m_modelDatabase(modelDatabase),
      m_detectionManagementCallback(detectionManagementCallback), m_detector(std::move(detector)),
      m_lastServerRequestTime(kNoTime), m_lastNativeRequestTime(kNoTime) {
    VISION_ASSERT(modelDatabase != 0 && detectionManagementCallback != 0);
    m_detectionThread = std::make_unique<Thread>([this] { detectionLoop(); });
}

VisualTracker::~VisualTracker() {
    {
        ScopedLock lock(m_mutex);
        if (m_detectionState != 1)
            m_detectionRequested.signal();
        m_detectionState = 3;
    }
    m_detectionThread->join();
    m_detectionThread.reset();
}

void VisualTracker::addTrackingInstanceCallback(TrackingInstanceCallback* callback) {
    m_trackingInstanceCallbacks.push_back(callback);
}

void VisualTracker::setImage(const Frame& frame, double time) {
    if (!frame.monoBytes || frame.width == 0 || frame.height == 0 || frame.stride < frame.width) {
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "Ignoring a frame without pixels, of zero size or with rows shorter than its width" << std::endl;
        return;
    }
    if (m_latestFrameTime > time) {
        // A frame a little older than the last one came late: drop it. A clock
        // that went further back (a restarted camera session) would otherwise
        // stop every frame from here on: start the clock again.
        if (m_latestFrameTime - time <= kLateFrameSeconds) {
            visualTrackingLogger.getStream(LOG_WARNING, 0)
                << "Ignoring a frame at " << time << " s, older than the last one at " << m_latestFrameTime << " s"
                << std::endl;
            return;
        }
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "The frame time went back from " << m_latestFrameTime << " s to " << time
            << " s: restarting the tracker's clock and the tracking of every picture" << std::endl;
        restartClock();
    }
    for (const auto& instance : m_trackingInstances)
        instance->setImage(frame, time);
    // New pixels may arrive in the last frame's buffer.
    m_sharedFrame.forget();
    m_latestFrame = frame;
    m_latestFrameTime = time;
    m_latestFrameOffered = false;
}

void VisualTracker::setGyro(const double* rotationRate, double time) {
    if (m_latestGyroTime > time)
        return;
    for (const auto& instance : m_trackingInstances)
        instance->setGyro(rotationRate, time);
    std::copy(rotationRate, rotationRate + 3, m_latestGyro);
    m_latestGyroTime = time;
}

void VisualTracker::setAcceleration(const double* acceleration, double time) {
    if (m_latestAccelerationTime > time)
        return;
    for (const auto& instance : m_trackingInstances)
        instance->setAcceleration(acceleration, time);
    std::copy(acceleration, acceleration + 3, m_latestAcceleration);
    m_latestAccelerationTime = time;
}

void VisualTracker::processFrame(double time) {
    if (m_lastProcessedTime >= time)
        return;
    handleDetection(time);
    for (size_t i = 0; i < m_trackingInstances.size();) {
        m_trackingInstances[i]->update(time, m_sharedFrame);
        if (m_trackingInstances[i]->alive()) {
            ++i;
            continue;
        }
        const std::shared_ptr<const TrackableModel> model = m_trackingInstances[i]->trackableModel();
        m_trackingInstances.erase(m_trackingInstances.begin() + std::ptrdiff_t(i));
        notifyTrackingStopped(*model);
    }
    m_lastProcessedTime = time;
}

std::vector<TrackingResult> VisualTracker::getTrackingResults() const {
    std::vector<TrackingResult> results;
    results.reserve(m_trackingInstances.size());
    for (const auto& instance : m_trackingInstances) {
        TrackingResult result;
        result.trackableModel = instance->trackableModel();
        // Poses without a rigid part are reported as identity and never valid.
        const bool rigid = rigidPose(instance->modelTracker().getPoseVariant(), result.pose);
        // A pose is valid only for the frame it was measured on: one carried
        // on the filter, or one of an earlier frame, would draw an outline
        // where the picture may no longer be.
        result.poseValid = rigid && instance->modelTracker().hasValidPose() &&
                           instance->modelTracker().poseMeasured() && instance->lastUpdateTime() == m_lastProcessedTime;
        results.push_back(std::move(result));
    }
    return results;
}

const std::vector<WorldImageCorrespondence>& VisualTracker::getInliers(const TrackableModel* model) const {
    static const std::vector<WorldImageCorrespondence> none;
    for (const auto& instance : m_trackingInstances)
        if (instance->trackableModel().get() == model)
            return instance->modelTracker().getInliers();
    return none;
}

void VisualTracker::reset() {
    while (!m_trackingInstances.empty()) {
        const std::shared_ptr<const TrackableModel> model = m_trackingInstances.back()->trackableModel();
        m_trackingInstances.pop_back();
        notifyTrackingStopped(*model);
    }
}

void VisualTracker::restartClock() {
    // The instances' filters measure time from frames of the old clock.
    reset();
    m_latestFrameTime = kNoTime;
    m_latestGyroTime = kNoTime;
    m_latestAccelerationTime = kNoTime;
    m_lastProcessedTime = kNoTime;
    m_lastServerRequestTime = kNoTime;
    m_lastNativeRequestTime = kNoTime;
}

void VisualTracker::notifyTrackingStarted(const TrackableModel& model) {
    for (TrackingInstanceCallback* callback : m_trackingInstanceCallbacks)
        callback->trackingStarted(model.getMetaData());
}

void VisualTracker::notifyTrackingStopped(const TrackableModel& model) {
    for (TrackingInstanceCallback* callback : m_trackingInstanceCallbacks)
        callback->trackingStopped(model.getMetaData());
}

void VisualTracker::collectTrackedModels(std::vector<std::shared_ptr<ModelMetaData>>& models) const {
    models.clear();
    // A picture that left the view keeps its instance for the lost time-out,
    // but is not tracked: counting it would hold up the search for others.
    // Nor is one the tracker bridges or has lost in view: a picture panned
    // fast is often lost where the pan turns, and its tracker, which looks
    // for it near where it was, rarely finds it again, while detection,
    // held up until the instance is dropped, finds it at the next turn.
    for (const auto& instance : m_trackingInstances)
        if (!instance->isSearching())
            models.push_back(instance->trackableModel()->getMetaData());
}

void VisualTracker::detectionLoop() {
    setCurrentThreadName("DetectionLoop");
    visualTrackingLogger.getStream(LOG_SPAM, 0) << "Detection thread starting" << std::endl;
    ScopedLock lock(m_mutex);
    for (;;) {
        switch (m_detectionState) {
        case 0:
        case 2:
            m_detectionRequested.wait(lock);
            break;
        case 1:
            lock.unlock();
            doModelDetection();
            lock.lock();
            break;
        case 3:
            lock.unlock();
            visualTrackingLogger.getStream(LOG_SPAM, 0) << "Detection thread stopping" << std::endl;
            return;
        default:
            break;
        }
    }
}

void VisualTracker::startDetection() {
    ScopedLock lock(m_mutex);
    if (m_detectionState == 0) {
        m_detectionState = 1;
        m_detectionRequested.signal();
    }
}

void VisualTracker::doModelDetection() {
    // State 1: this thread owns the stored frame, the result and the model list.
    m_detectionResults.clear();
    try {
        m_detectionManagementCallback->setTrackedModels(m_modelsForDetection);
        if (m_detectionManagementCallback->shouldRunDetection() == true) {
            visualTrackingLogger.getStream(LOG_SPAM, 0) << "Attempting to find a model" << std::endl;
            const PredicateFromDetectionManagementCallback predicate(m_detectionManagementCallback);
            const PredicateExcludingFound notFoundYet(predicate, m_detectionResults);
            // Every picture in the frame, not one a cycle: with several in
            // view, the last would otherwise wait a cycle for each other one.
            // A search reports all it finds; the frame is searched again
            // without them while a search finds more, since the detector
            // looks again at a picture that left only partial evidence in a
            // search that finds nothing else.
            DetectionOptions options;
            options.partJudgedInliers = kPartJudgedInliers;
            const auto frame = std::make_shared<FrameInfo>(FrameInfo{m_frameSelector.bestFrame(), m_camera});
            while (m_detectionResults.size() < kMaxDetectionsPerCycle) {
                CycleResults results(m_detectionResults, notFoundYet, kMaxDetectionsPerCycle);
                SingleFrameProvider provider(frame);
                m_detector->detectFrames(results, provider, *m_modelDatabase, notFoundYet, options);
                if (!results.added())
                    break;
            }
        }
    } catch (const std::exception& e) {
        visualTrackingLogger.getStream(LOG_ERROR, 0) << "Detection failed: " << e.what() << std::endl;
        m_detectionResults.clear();
    } catch (...) {
        visualTrackingLogger.getStream(LOG_ERROR, 0) << "Detection failed with an unknown exception" << std::endl;
        m_detectionResults.clear();
    }
    ScopedLock lock(m_mutex);
    if (m_detectionState == 1) {
        m_detectionState = 2;
        m_detectionDone.signal();
    }
}

void VisualTracker::handleDetection(double time) {
    int state;
    {
        ScopedLock lock(m_mutex);
        if (m_detectionWait.count() < 0) {
            while (m_detectionState == 1)
                m_detectionDone.wait(lock);
        } else if (m_detectionState == 1) {
            const auto deadline = std::chrono::steady_clock::now() + m_detectionWait;
            while (m_detectionState == 1) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::nanoseconds::zero() || !m_detectionDone.timedWait(lock, left))
                    break;
            }
        }
        state = m_detectionState;
    }
    if (state == 1 || state == 3)
        return;
    if (state == 2) {
        // The frame thread owns everything but the state until it sets 0.
        takeOverDetection(time);
        m_detectionResults.clear();
        m_frameSelector.clear();
        ScopedLock lock(m_mutex);
        m_detectionState = 0;
    }
    collectTrackedModels(m_modelsForDetection);
    // Each frame is offered once, however often processFrame runs.
    if (m_latestFrameOffered || !m_latestFrame.monoBytes)
        return;
    m_latestFrameOffered = true;
    if (m_frameSelector.offerFrame(m_latestFrame, m_latestFrameTime))
        startDetection();
}

void VisualTracker::takeOverDetection(double time) {
    if (m_detectionResults.empty()) {
        try {
            sendDetectionRequests(time);
        } catch (const std::exception& e) {
            visualTrackingLogger.getStream(LOG_ERROR, 0) << "Could not send a detection request: " << e.what()
                                                         << std::endl;
        }
        return;
    }
    std::vector<TrackingInstance*> started;
    for (const DetectionResult& result : m_detectionResults)
        if (TrackingInstance* instance = takeOverDetection(result))
            started.push_back(instance);
    catchUp(started);
}

TrackingInstance* VisualTracker::takeOverDetection(const DetectionResult& detection) {
    try {
        collectTrackedModels(m_trackedModels);
        m_detectionManagementCallback->setTrackedModels(m_trackedModels);
        if (!m_detectionManagementCallback->shouldTrackModel(detection.model->metaData()))
            return nullptr;
        visualTrackingLogger.getStream(LOG_INFO, 0) << ">>>>>>>>>>>>>>>> Detected a world model" << std::endl;
        auto instance = std::make_unique<TrackingInstance>(m_camera, detection, m_imageScaleIndex);
        TrackingInstance* const taken = instance.get();
        const std::shared_ptr<const TrackableModel> model = instance->trackableModel();
        // A picture found again after it left the view, or while its tracker
        // looked for it, takes over its old instance, which was never
        // reported stopped.
        for (auto& old : m_trackingInstances)
            if (old->trackableModel()->getMetaData() == model->getMetaData() && old->isSearching()) {
                instance->continueFrom(*old);
                old = std::move(instance);
                return taken;
            }
        m_trackingInstances.push_back(std::move(instance));
        notifyTrackingStarted(*model);
        return taken;
    } catch (const std::exception& e) {
        // A model that cannot be tracked (or a failing callback) must not
        // leave detection stuck: the cycle ends without an instance.
        visualTrackingLogger.getStream(LOG_ERROR, 0) << "Could not take over a detection: " << e.what() << std::endl;
        return nullptr;
    }
}

void VisualTracker::catchUp(const std::vector<TrackingInstance*>& started) {
    if (started.empty())
        return;
    // The detection was made on the cycle's sharpest frame, which may lie a
    // few frames back: a picture moving fast is by now far from the pose it
    // was found at, further than a tracker's first search reaches. The new
    // trackers follow it through the frames since, each one frame's motion
    // from the last, and then take the current frame, like every other
    // instance, on this very update. Each of those frames may start the
    // tracker: one whose search fails on a blurred frame tries the next.
    for (TrackingInstance* instance : started) {
        instance->holdUntil(m_latestFrameTime);
        instance->modelTracker().setDetectionTime(m_frameSelector.bestFrameTime());
    }
    SharedFramePyramid pyramid;
    for (const DetectionFrameSelector::LaterFrame& later : m_frameSelector.laterFrames()) {
        pyramid.forget();
        for (TrackingInstance* instance : started) {
            instance->setImage(later.frame, later.time);
            instance->update(later.time, pyramid);
        }
    }
    for (TrackingInstance* instance : started)
        instance->setImage(m_latestFrame, m_latestFrameTime);
}

void VisualTracker::sendDetectionRequests(double time) {
    if (!m_trackingInstances.empty())
        return;
    const Frame& frame = m_frameSelector.bestFrame();
    if (!frame.monoBytes)
        return;
    if (m_serverDetectionRequestHandler && time - m_lastServerRequestTime > 1.0) {
        m_lastServerRequestTime = time;
        uint8_t* half = m_serverImage.reserve(size_t(frame.stride) * frame.height / 4 + 1);
        imageprocessing::halveImage8(frame.monoBytes, int(frame.stride), frame.width, frame.height, half);
        if (frame.width >= 2 && frame.height >= 2)
            m_serverDetectionRequestHandler->requestServerDetection(
                imageprocessing::ViewF<8>(imageprocessing::ImageDimensions{frame.width / 2, frame.height / 2, 0, 0},
                                          int32_t(frame.width / 2), half));
    }
    if (!m_nativeDetectionRequestHandler)
        return;
    // The conversion needs both planes, a width in whole blocks of 32 and an
    // even height: other frames are not sent.
    if (!frame.chromaBytes || frame.width % 32 != 0 || frame.height % 2 != 0)
        return;
    if (time - m_lastNativeRequestTime > m_nativeDetectionRequestHandler->timeout()) {
        m_lastNativeRequestTime = time;
        uint8_t* rgba = m_nativeImage.reserve(size_t(frame.width) * frame.height * 4);
        convertYccToRgba(frame, rgba);
        m_nativeDetectionRequestHandler->requestDetection(imageprocessing::ViewF<32>(
            imageprocessing::ImageDimensions{frame.width, frame.height, 0, 0}, int32_t(frame.width * 4), rgba));
    }
}

} // namespace orvanta::vision::tracking
