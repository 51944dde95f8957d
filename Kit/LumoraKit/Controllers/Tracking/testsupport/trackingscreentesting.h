#pragma once
// What the camera screen's tests share: the script of a nimbo coming into view, a real click at a view's centre, and
// the screen taken down.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/testsupport/virtualdisplay.h"

namespace trackingtest {

// A nimbo nearby with one link, on a channel.
inline std::shared_ptr<LKNimbo> nearbyNimbo(const std::string& id, const std::string& channelId = "channel-00005") {
    auto nimbo = LKNimbo::nimboWithNameAndId("Seen", id);
    nimbo->linkIds = {"link-" + id};
    nimbo->channelId = channelId;
    return nimbo;
}

// As the engine tells it: world-1 found, the tracking period begun.
inline std::vector<camtest::ScriptStep> worldFoundScript() {
    return {camtest::TrackerEventStep{4, "world-1"}, camtest::TrackerEventStep{8, nullptr}};
}

// Then the nimbo started and its link's augmentation started on world-1.
inline std::vector<camtest::ScriptStep> nimboStartedScript(const std::string& id) {
    return {camtest::TrackerEventStep{11, nlohmann::json{{"nimboId", id}, {"worldId", "world-1"}}},
            camtest::AugmentationEventStep{2, "link-" + id, 1, "world-1"}};
}

// A click through XTest at the view's centre.
inline void clickOn(platform::ui::testing::VirtualDisplay& display, const platform::ui::Window& window,
                    const platform::ui::View& view) {
    int x = 0, y = 0;
    const platform::ui::Rect b = view.bounds();
    ASSERT_TRUE(platform::ui::testing::screenPointOf(window, view, {b.midX(), b.midY()}, x, y));
    ASSERT_TRUE(display.click(x, y));
}

// The screen loses its focus, its graphics loop ends and it leaves the window.
inline void takeDown(std::shared_ptr<LMTrackingController>& screen) {
    if (!screen)
        return;
    screen->viewWillDisappear(false);
    if (screen->trackingView())
        screen->trackingView()->close();
    screen->view()->removeFromSuperview();
    screen.reset();
    for (int i = 0; i < 5; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

} // namespace trackingtest
