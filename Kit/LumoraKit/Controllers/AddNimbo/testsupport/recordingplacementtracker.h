/*
 * Lets a screen run without an engine or a network: tracker calls become lines of text, and
 * started actions are kept but not run. The test then plays the other side, calling reportStart
 * for the tracker's event and the screen's delegate methods for an action's answer. Nothing here
 * locks, so the screen's calls and the test's reading belong on one thread.
 */
#pragma once
// A placement tracker for the creation screens' tests: it records every call in order as one line of text, answers
// the anchors it is given, and reports the movable augmentation's start when the test says so.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"

namespace lmaddnimbotest {

class RecordingPlacementTracker : public LMPlacementTracker {
public:
    // Held as a plain pointer, so the delegate must outlive the tracker or be set to null first.
    // Setting it adds no line to calls.
    void setDelegate(TrackerDelegate* delegate) override { m_delegate = delegate; }
    TrackerDelegate* delegate() const override { return m_delegate; }
    void addOverlay(const LKOverlay& overlay) override { record("addOverlay " + overlay.uuid.value_or("")); }
    void setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        const std::string& overlayId, int type, float rotation, const std::string& dataURL, bool ignoreGravity,
        float aspectRatio, int pitch, bool hasLocalData) override {
        // Flags print as 0 or 1, and gravity shows ignoreGravity: gravity=1 means that gravity is
        // ignored.
        record("setFixed " + overlayId + " type=" + std::to_string(type) + " rotation=" + number(rotation) + " url=" +
               dataURL + " gravity=" + std::to_string(ignoreGravity) + " aspect=" + number(aspectRatio) +
               " pitch=" + std::to_string(pitch) + " local=" + std::to_string(hasLocalData));
    }
    void setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
        const std::string& overlayId, int type, const std::string& dataURL,
        const std::vector<TrackerPoint3D>& anchors, bool hasLocalData) override {
        // Only the number of anchors is written, not their positions. The line also begins with
        // setFixed, so a search for the other call alone needs the prefix with its trailing space.
        record("setFixedAnchors " + overlayId + " type=" + std::to_string(type) + " url=" + dataURL + " anchors=" +
               std::to_string(anchors.size()) + " local=" + std::to_string(hasLocalData));
    }
    void setFixedAugmentationDragMode(int mode) override { record("dragMode " + std::to_string(mode)); }
    void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint translation, TrackerPoint velocity,
                                                                 TrackerPoint latestTouch, int state) override {
        // A drag of ten points to the right reads like pan t=(10.000,0.000) v=(0.000,0.000)
        // at=(160.000,200.000) state=2.
        record("pan t=" + point(translation) + " v=" + point(velocity) + " at=" + point(latestTouch) +
               " state=" + std::to_string(state));
    }
    void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle,
                                                         int state) override {
        record("pinch scale=" + number(scale) + " at=" + point(location) + " angle=" + number(angle) +
               " state=" + std::to_string(state));
    }
    void didRotateWithAngleAtLocationRecognizerState(float angle, TrackerPoint location, int state) override {
        record("rotate angle=" + number(angle) + " at=" + point(location) + " state=" + std::to_string(state));
    }
    std::vector<TrackerPoint3D> getFixedAugmentationAnchorPointsServerUnits() override {
        // Asking for the anchors is recorded too, so a test can see when the screen read them. The
        // answer is a copy of the public anchors, which a test may replace beforehand.
        record("anchors");
        return anchors;
    }
    void removeFixedAugmentation() override { record("removeFixed"); }
    void clearAugmentationCache() override { record("clearCache"); }
    void stopTracking() override { record("stopTracking"); }

    // The movable augmentation started: event 2 on the delegate, as the graphics thread reports it.
    void reportStart(const std::string& overlayId, int type) {
        // Without a delegate nothing happens. The call is made directly on the caller's thread, so
        // whatever the screen posts to the run loop still needs a turn afterwards.
        if (m_delegate)
            m_delegate->didReceiveAugmentationEventForAugmentationTypeWithInfo(2, overlayId, type, nullptr);
    }
    // The calls whose line begins with prefix.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& call : calls)
            if (call.rfind(prefix, 0) == 0)
                out.push_back(call);
        return out;
    }

    static std::string number(double v) {
        char buffer[32];
        // Three decimals keep float noise out of the compared text: 0.1f reads 0.100. A tiny
        // negative value keeps its sign, so -0.0001 reads -0.000 and does not equal 0.000.
        std::snprintf(buffer, sizeof buffer, "%.3f", v);
        return buffer;
    }
    static std::string point(TrackerPoint p) { return "(" + number(p.x) + "," + number(p.y) + ")"; }

    std::vector<std::string> calls;
    std::vector<TrackerPoint3D> anchors = startAnchors();

private:
    // Built element by element: GCC 12 takes an initializer list of these for uninitialised when inlined.
    static std::vector<TrackerPoint3D> startAnchors() {
        std::vector<TrackerPoint3D> points(3);
        // Three corners of a unit square centred on the origin: (-0.5, -0.5), then one unit along
        // x, then one unit along y from the first.
        points[0].x = -0.5, points[0].y = -0.5;
        points[1].x = 0.5, points[1].y = -0.5;
        points[2].x = -0.5, points[2].y = 0.5;
        return points;
    }
    void record(std::string line) { calls.push_back(std::move(line)); }
    TrackerDelegate* m_delegate = nullptr;
};

// Started actions, kept in order; the test answers them through the screen's delegate methods.
struct RecordingActionStarter {
    // Shared ownership keeps an action alive until the test answers it, even if the screen has let
    // go of it.
    std::vector<std::shared_ptr<LKAction>> started;
    // Answers null (nothing started) while set.
    bool refuse = false;
    std::function<std::shared_ptr<LKAction>(const std::shared_ptr<LKAction>&)> starter() {
        // Captures this, so the starter must stay where it is for as long as a screen holds the
        // function. refuse is read at every call and can be switched in the middle of a test.
        return [this](const std::shared_ptr<LKAction>& action) -> std::shared_ptr<LKAction> {
            if (refuse || !action)
                return nullptr;
            // Returning the same action tells the screen that it was accepted; a refused or null
            // action leaves no entry.
            started.push_back(action);
            return action;
        };
    }
    // The started actions of a class.
    std::vector<std::shared_ptr<LKAction>> ofClass(const std::string& name) const {
        // Keeps the order of starting, so back() is the latest one. The class name must match
        // exactly.
        std::vector<std::shared_ptr<LKAction>> out;
        for (const auto& action : started)
            if (action->className() == name)
                out.push_back(action);
        return out;
    }
};

} // namespace lmaddnimbotest
