/*
 * Calls made on the tracker end up either as text in one ordered list or as a latest value or
 * running count that the getters hand back. In the other direction, play() sends each scripted
 * step to the delegate stored by setDelegate(). The delegate pointer, the mode and the audio count
 * are atomics; the rest of the recorded state sits behind one mutex, so calls may come from
 * several threads while a test reads results. Neither the frame callback nor the delegate is
 * called with that mutex held.
 */
#pragma once
// A camera tracker for the camera screens' tests and benchmarks: it answers every call at once, records the calls
// in order (frames only counted, with the last one kept), and plays scripts of tracker and augmentation events to
// its delegate on a thread of the caller's choosing (the tracking view's graphics thread in the tests), as the
// engine does from its drawing loop.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/LumoraKit/Controllers/Camera/lkcameratracker.h"

namespace camtest {

// One event of a script: a tracker event (code, info) or an augmentation event (code, link id, type, info).
struct TrackerEventStep {
    int code;
    nlohmann::json info;
};
// The variant alternative, not the code value, decides which delegate method play() calls, so the
// same code can occur in both kinds of step.
struct AugmentationEventStep {
    int code;
    std::string linkId;
    int type;
    nlohmann::json info;
};
using ScriptStep = std::variant<TrackerEventStep, AugmentationEventStep>;

class ScriptedCameraTracker : public LKCameraTracker {
public:
    void setDelegate(TrackerDelegate* delegate) override {
        // Stored before it is recorded, so a test that finds "setDelegate" in calls() can already
        // play to that delegate. The pointer is raw and keeps nothing alive.
        m_delegate.store(delegate);
        record(delegate ? "setDelegate" : "setDelegate null");
    }
    TrackerDelegate* delegate() const { return m_delegate.load(); }
    int trackerMode() const override { return m_mode.load(); }
    void setTrackerMode(int mode) override {
        m_mode.store(mode);
        record("setTrackerMode " + std::to_string(mode));
    }
    void startTracking() override { record("startTracking"); }
    void stopTracking() override { record("stopTracking"); }
    void cleanUpAugmentationsIfNoActiveModel() override { record("cleanUpAugmentationsIfNoActiveModel"); }
    void stopDetachedNimbo() override { record("stopDetachedNimbo"); }
    void removeFixedAugmentation() override { record("removeFixedAugmentation"); }
    std::set<std::string> getDetectableModels() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_detectable;
    }
    void setDetectableModels(std::set<std::string> worlds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_detectable = std::move(worlds);
    }

    void useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate) override {
        // Called before the lock is taken, because the mutex is not recursive: the callback can
        // then call frames() or lastFrame() without deadlock, and still sees the values from
        // before this frame. It is read without the lock, so set it before frames start to arrive.
        if (onFrame)
            onFrame(frame);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_frames;
        m_lastFrame = frame;
        m_lastHadGyro = rotationRate != nullptr;
        // A frame without gyro data leaves the older rate in place. After {0.1, 0.2, 0.3} and then
        // null, lastHadGyro() is false while lastRotationRate() still returns the first frame's
        // values.
        if (rotationRate)
            m_lastRotationRate = {rotationRate[0], rotationRate[1], rotationRate[2]};
    }
    void useAudio(const platform::media::SampleBuffer&) override { m_audioBuffers.fetch_add(1); }
    void startAudioDiagnostics() override { record("startAudioDiagnostics"); }
    void resetAudioPositioning() override { record("resetAudioPositioning"); }
    void stopAudioDiagnostics() override { record("stopAudioDiagnostics"); }
    void setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty optional overwrites the earlier reading, so acceleration() shows the latest
        // call, not the last known value.
        m_acceleration = acceleration;
    }
    void setLatestLocation(const std::optional<std::pair<double, double>>& latitudeLongitude, double) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_location = latitudeLongitude;
    }
    void findAugmentation(TrackerPoint point) override {
        // std::to_string writes six decimals: the point (320, 240) becomes "findAugmentation
        // 320.000000 240.000000".
        record("findAugmentation " + std::to_string(point.x) + " " + std::to_string(point.y));
    }
    void attachAugmentationAtPoint(TrackerPoint point) override {
        record("attachAugmentationAtPoint " + std::to_string(point.x) + " " + std::to_string(point.y));
    }
    void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint, TrackerPoint, TrackerPoint,
                                                                 int state) override {
        // Keeps only the state. A test that needs the translation, velocity or touch overrides
        // this method, and its pans then no longer appear in calls().
        record("didPan " + std::to_string(state));
    }
    void didPinchWithScaleAtLocationAngleRecognizerState(float, TrackerPoint, float angle, int state) override {
        record("didPinch " + std::to_string(angle) + " " + std::to_string(state));
    }
    void setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(int landscape, int portrait,
                                                                                     const TrackerRect&) override {
        // Tests look for this exact text, for instance "setLandscapeRotation 0 -90", so a change
        // of format breaks them.
        record("setLandscapeRotation " + std::to_string(landscape) + " " + std::to_string(portrait));
    }

    // Plays the steps to the delegate now, on the calling thread.
    void play(const std::vector<ScriptStep>& steps) {
        for (const auto& step : steps) {
            // Loaded afresh for each step, so a handler that clears or replaces the delegate
            // affects the steps after it. Steps met while there is none are dropped, not kept for
            // later. The delegate must stay alive until its call returns.
            TrackerDelegate* delegate = m_delegate.load();
            if (!delegate)
                continue;
            if (const auto* event = std::get_if<TrackerEventStep>(&step))
                delegate->didReceiveTrackerEventWithInfo(event->code, event->info);
            else if (const auto* aug = std::get_if<AugmentationEventStep>(&step))
                delegate->didReceiveAugmentationEventForAugmentationTypeWithInfo(aug->code, aug->linkId, aug->type,
                                                                                aug->info);
        }
    }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy, so the caller can search it while other threads go on recording.
        return m_calls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Empties the text list only; the frame and audio counts and the latest values carry on.
        m_calls.clear();
    }
    std::size_t frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    TrackerCameraFrame lastFrame() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastFrame;
    }
    bool lastHadGyro() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastHadGyro;
    }
    std::array<double, 3> lastRotationRate() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastRotationRate;
    }
    std::optional<std::array<double, 3>> acceleration() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_acceleration;
    }
    std::optional<std::pair<double, double>> location() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_location;
    }
    int audioBuffers() const { return m_audioBuffers.load(); }

    // Runs on the capture thread with every frame, before it is counted.
    std::function<void(const TrackerCameraFrame&)> onFrame;

private:
    void record(std::string call) {
        // Must not be reached with m_mutex already held, or the thread would block on itself.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    std::atomic<TrackerDelegate*> m_delegate{nullptr};
    std::atomic<int> m_mode{0};
    std::atomic<int> m_audioBuffers{0};
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::set<std::string> m_detectable;
    std::size_t m_frames = 0;
    TrackerCameraFrame m_lastFrame;
    bool m_lastHadGyro = false;
    std::array<double, 3> m_lastRotationRate{};
    std::optional<std::array<double, 3>> m_acceleration;
    std::optional<std::pair<double, double>> m_location;
};

} // namespace camtest
