/*
 * Runs a model tracker on the newest stored camera frame and decides when the model counts as
 * lost. The setters only store the image and motion samples with their times, so they have to run
 * before the update that should see them. The update hands them to the tracker, then either
 * restarts the lost time-out or counts a frame without a valid pose. Once the time-out is exceeded
 * the instance is dead for good, and further updates return at once.
 */
#include "vision/visualtracking/tracker/trackinginstance.h"

#include <limits>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/posetracker/modeltrackerfactory.h"

namespace orvanta::vision::tracking {

namespace {

constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr unsigned kTrackingLevel = 1;

std::shared_ptr<const TrackableModel> trackableOf(const DetectionResult& result) {
    VISION_ASSERT(result.model.get() != 0);
    return result.model->getTrackableModel();
}

} // namespace

TrackingInstance::TrackingInstance(const Camera& camera, const DetectionResult& detectionResult,
                                   unsigned imageScaleIndex)
    : TrackingInstance(detectionResult, createModelTracker(trackableOf(detectionResult), camera, detectionResult.pose,
                                                           kTrackingLevel, imageScaleIndex)) {}

// The times start at the lowest double, which marks "never". The trackable model is held apart
// from the detection result, so it can still be read after kill() has cleared that result.
TrackingInstance::TrackingInstance(const DetectionResult& detectionResult, std::shared_ptr<ModelTracker> modelTracker)
    : m_modelTracker(std::move(modelTracker)), m_detectionResult(detectionResult), m_lastValidPoseTime(kLowest),
      m_trackableModel(trackableOf(detectionResult)), m_frameTime(kLowest), m_gyro(0.0f, 0.0f, 0.0f),
      m_gyroTime(kLowest), m_acceleration(0.0f, 0.0f, 0.0f), m_accelerationTime(kLowest) {}

void TrackingInstance::setImage(const Frame& frame, double time) {
    if (m_frameTime > time)
        return;
    // Copies the frame's description, not its pixels: the buffer must stay valid until the updates
    // that read it are done.
    m_frame = frame;
    m_frameTime = time;
}

void TrackingInstance::setGyro(const double* gyro, double time) {
    if (m_gyroTime > time)
        return;
    m_gyroTime = time;
    m_gyro = numerics::Vector<3>(float(gyro[0]), float(gyro[1]), float(gyro[2]));
}

void TrackingInstance::setAcceleration(const double* acceleration, double time) {
    if (m_accelerationTime > time)
        return;
    m_accelerationTime = time;
    m_acceleration = numerics::Vector<3>(float(acceleration[0]), float(acceleration[1]), float(acceleration[2]));
}

void TrackingInstance::kill() {
    m_alive = false;
    m_detectionResult = DetectionResult();
}

void TrackingInstance::update(double time) { update(time, nullptr); }

void TrackingInstance::update(double time, SharedFramePyramid& sharedFrame) { update(time, &sharedFrame); }

void TrackingInstance::update(double time, SharedFramePyramid* sharedFrame) {
    // The stored frame time is compared with the time of the last update, not of the last frame. A
    // frame of exactly that time is tracked again.
    if (!m_alive || m_frameTime < m_lastUpdateTime || !m_frame.monoBytes)
        return;
    const imageprocessing::ViewF<8> luma(imageprocessing::ImageDimensions{m_frame.width, m_frame.height, 0, 0},
                                         int32_t(m_frame.stride), m_frame.monoBytes);
    // The tracker takes the time as a double and measures it from its first
    // update, so large camera clocks keep their frame resolution.
    const numerics::Vector<3>* gyro = m_gyroTime > kLowest && m_gyroTime >= m_lastUpdateTime ? &m_gyro : nullptr;
    // The first test is needed because the last update time also starts at the lowest double:
    // without it, the initial zero vector would pass as a sample.
    const numerics::Vector<3>* acceleration =
        m_accelerationTime > kLowest && m_accelerationTime >= m_lastUpdateTime ? &m_acceleration : nullptr;
    if (sharedFrame) {
        sharedFrame->bind(luma, m_frameTime);
        m_modelTracker->updateInSharedFrame(*sharedFrame, gyro, acceleration, time);
    } else {
        m_modelTracker->update(luma, gyro, acceleration, time);
    }
    m_lastUpdateTime = time;
    if (m_modelTracker->hasValidPose()) {
        m_awayFromView = false;
        if (m_invalidPoseCount >= 1)
            visualTrackingLogger.getStream(LOG_DEBUG, 0)
                << "Found a valid pose, resetting invalid pose counter" << std::endl;
        m_invalidPoseCount = 0;
        m_lastValidPoseTime = time;
        return;
    }
    if (m_invalidPoseCount == 0)
        visualTrackingLogger.getStream(LOG_DEBUG, 0) << "No valid pose, starting invalid pose counter" << std::endl;
    else if (m_invalidPoseCount % 10 == 0)
        visualTrackingLogger.getStream(LOG_DEBUG, 0) << "Number of invalid poses:" << m_invalidPoseCount << std::endl;
    // Counted after logging, so the message for 10 appears on the eleventh invalid frame in a row.
    ++m_invalidPoseCount;
    // With a last valid pose at 10.0, a frame at 10.5 keeps the instance and one at 10.51 drops
    // it. If there never was a valid pose, the sum stays near the lowest double and the first
    // invalid frame from the hold time on drops it.
    if (m_lastValidPoseTime + kLostAfterSeconds < time && time >= m_holdUntil) {
        visualTrackingLogger.getStream(LOG_DEBUG, 0)
            << "No valid pose found in " << kLostAfterSeconds << " seconds - dropping active world" << std::endl;
        kill();
    }
}

} // namespace orvanta::vision::tracking
