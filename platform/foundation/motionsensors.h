#pragma once
// The device's compass and motion sensors. A Linux machine has none: the compass is reported absent and nothing is
// measured until something feeds samples (a test, or a host that reads real sensors). Handlers run on the thread
// that feeds the sample; the device orientation notice is posted on the thread that sets it.

#include <functional>
#include <mutex>
#include <optional>

namespace platform {

// Posted (object none) when the device orientation changes: 0 unknown, 1 portrait, 2 upside down, 3 landscape left,
// 4 landscape right, 5 face up, 6 face down.
extern const char* const kDeviceOrientationDidChangeNotification; // "DeviceOrientationDidChangeNotification"

// In units of gravity, device axes.
struct Acceleration {
    double x = 0, y = 0, z = 0;
    double timestamp = 0;
};

// Radians a second about the device axes.
struct RotationRate {
    double x = 0, y = 0, z = 0;
};

struct GyroData {
    RotationRate rotationRate;
    double timestamp = 0;
};

// Degrees clockwise from north; a negative accuracy or true heading means not known.
struct Heading {
    double magneticHeading = 0;
    double trueHeading = -1;
    double headingAccuracy = -1;
    double timestamp = 0;
};

class MotionSensors {
public:
    static MotionSensors& shared();

    bool headingAvailable() const;
    void setHeadingAvailable(bool available);
    // A heading is handed on when it differs by at least filterDegrees from the last one handed on.
    void startUpdatingHeading(double filterDegrees, std::function<void(const Heading&)> handler);
    void stopUpdatingHeading();
    bool isUpdatingHeading() const;
    double headingFilter() const;
    // The device orientation the headings are given for.
    int headingOrientation() const;
    void setHeadingOrientation(int orientation);

    void startAccelerometerUpdates(double intervalSeconds, std::function<void(const Acceleration&)> handler);
    void stopAccelerometerUpdates();
    bool isAccelerometerActive() const;
    double accelerometerUpdateInterval() const;

    // The gyro is read by polling: the latest sample while updates run, none otherwise.
    void startGyroUpdates();
    void stopGyroUpdates();
    bool isGyroActive() const;
    std::optional<GyroData> gyroData() const;

    int deviceOrientation() const;
    // A different orientation posts kDeviceOrientationDidChangeNotification.
    void setDeviceOrientation(int orientation);

    // The samples of the sensors; dropped while their updates are stopped.
    void deliverHeading(const Heading& heading);
    void deliverAcceleration(const Acceleration& acceleration);
    void deliverGyroData(const GyroData& data);

    // Back to a machine without sensors, nothing running (tests).
    void resetForTesting();

private:
    MotionSensors() = default;
    mutable std::mutex m_mutex;
    bool m_headingAvailable = false;
    bool m_updatingHeading = false;
    double m_headingFilter = 0;
    int m_headingOrientation = 1;
    std::optional<double> m_lastHandedHeading;
    std::function<void(const Heading&)> m_headingHandler;
    bool m_accelerometerActive = false;
    double m_accelerometerInterval = 0;
    std::function<void(const Acceleration&)> m_accelerationHandler;
    bool m_gyroActive = false;
    std::optional<GyroData> m_gyroData;
    int m_deviceOrientation = 0;
};

} // namespace platform
