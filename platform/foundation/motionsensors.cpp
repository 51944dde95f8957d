/*
 * Keeps the state of the compass, accelerometer, gyro and device orientation in one object for the
 * process, under one mutex. Headings and accelerations are pushed: a deliver call checks that
 * updates run, copies the handler under the lock and calls it after unlocking. Gyro samples are
 * only stored, for gyroData() to poll. Because handlers and orientation observers run without the
 * lock, they may call back into this object, for example to stop the updates.
 */
#include "platform/foundation/motionsensors.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/notificationcenter.h"

namespace platform {

const char* const kDeviceOrientationDidChangeNotification = "DeviceOrientationDidChangeNotification";

// Created on first use and never deleted, so a thread that still feeds samples while the process
// exits finds a live object.
MotionSensors& MotionSensors::shared() {
    static auto* sensors = new MotionSensors;
    return *sensors;
}

bool MotionSensors::headingAvailable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_headingAvailable;
}

// Read only when heading updates start; setting it to false does not stop updates that already
// run.
void MotionSensors::setHeadingAvailable(bool available) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headingAvailable = available;
}

// Without a compass this changes nothing and drops the handler, which isUpdatingHeading() lets the
// caller find out. A second start replaces the filter and the handler of the first.
void MotionSensors::startUpdatingHeading(double filterDegrees, std::function<void(const Heading&)> handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_headingAvailable)
        return;
    m_updatingHeading = true;
    m_headingFilter = filterDegrees;
    // With no earlier heading to compare with, the first sample after a start passes whatever the
    // filter.
    m_lastHandedHeading.reset();
    m_headingHandler = std::move(handler);
}

// Does not wait for a handler that deliverHeading has already copied; on another thread that one
// may still run after this returns. The filter keeps its value.
void MotionSensors::stopUpdatingHeading() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_updatingHeading = false;
    m_headingHandler = nullptr;
}

bool MotionSensors::isUpdatingHeading() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updatingHeading;
}

double MotionSensors::headingFilter() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_headingFilter;
}

int MotionSensors::headingOrientation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_headingOrientation;
}

// Only stored for readers; delivered headings are not turned to match it.
void MotionSensors::setHeadingOrientation(int orientation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headingOrientation = orientation;
}

void MotionSensors::startAccelerometerUpdates(double intervalSeconds, std::function<void(const Acceleration&)> handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accelerometerActive = true;
    // Recorded for whoever feeds the samples. deliverAcceleration does not thin them out by it.
    m_accelerometerInterval = intervalSeconds;
    m_accelerationHandler = std::move(handler);
}

void MotionSensors::stopAccelerometerUpdates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accelerometerActive = false;
    m_accelerationHandler = nullptr;
}

bool MotionSensors::isAccelerometerActive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accelerometerActive;
}

double MotionSensors::accelerometerUpdateInterval() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accelerometerInterval;
}

void MotionSensors::startGyroUpdates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gyroActive = true;
}

void MotionSensors::stopGyroUpdates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gyroActive = false;
    m_gyroData.reset(); // a stopped gyro measures nothing
}

bool MotionSensors::isGyroActive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gyroActive;
}

// Empty before the first sample after a start as well as after a stop.
std::optional<GyroData> MotionSensors::gyroData() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gyroData;
}

int MotionSensors::deviceOrientation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceOrientation;
}

// The notice is posted after the inner block has released the mutex, since observers are called
// during the post and may read deviceOrientation(), which locks it again. Setting the same value
// returns early, with no notice.
void MotionSensors::setDeviceOrientation(int orientation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (orientation == m_deviceOrientation)
            return;
        m_deviceOrientation = orientation;
    }
    NotificationCenter::defaultCenter().postNotificationName(kDeviceOrientationDidChangeNotification);
}

void MotionSensors::deliverHeading(const Heading& heading) {
    std::function<void(const Heading&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_updatingHeading || !m_headingHandler)
            return;
        if (m_lastHandedHeading) {
            // The smaller way round the compass.
            double change = std::fmod(std::fabs(heading.magneticHeading - *m_lastHandedHeading), 360.0);
            // From 350 to 10 degrees the plain difference is 340, and 360 - 340 gives the real
            // turn of 20.
            change = std::min(change, 360.0 - change);
            // A change equal to the filter passes, and a filter of 0 passes everything. A dropped
            // heading does not become the reference, so slow turns add up: with a filter of 5 and
            // 10 handed on, 13 is dropped but 16 passes.
            if (change < m_headingFilter)
                return;
        }
        m_lastHandedHeading = heading.magneticHeading;
        handler = m_headingHandler;
    }
    handler(heading);
}

void MotionSensors::deliverAcceleration(const Acceleration& acceleration) {
    std::function<void(const Acceleration&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_accelerometerActive || !m_accelerationHandler)
            return;
        handler = m_accelerationHandler;
    }
    handler(acceleration);
}

void MotionSensors::deliverGyroData(const GyroData& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gyroActive)
        m_gyroData = data;
}

// These are the values of the member initialisers in the header; a field added there needs its
// line here, or it leaks from one test to the next. No orientation notice is posted.
void MotionSensors::resetForTesting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headingAvailable = false;
    m_updatingHeading = false;
    m_headingFilter = 0;
    m_headingOrientation = 1;
    m_lastHandedHeading.reset();
    m_headingHandler = nullptr;
    m_accelerometerActive = false;
    m_accelerometerInterval = 0;
    m_accelerationHandler = nullptr;
    m_gyroActive = false;
    m_gyroData.reset();
    m_deviceOrientation = 0;
}

} // namespace platform
