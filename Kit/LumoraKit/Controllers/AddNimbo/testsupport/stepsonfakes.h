/*
 * Puts the placement step in a small window with its tracker, actions and user all under the
 * test's control. setUpSteps fills the record and the services, and showPlacement then builds the
 * step from them, so it has to come second. From there a test presses the button, answers the
 * channel load and reads results, with tearDownSteps last.
 */
#pragma once
// The placement and details steps on a recording tracker and recorded actions, as the capture step presents them:
// a record with a local overlay (replaced by "uploaded-1"), a training picture and a place; a user; a window.

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimbodetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/recordingplacementtracker.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/window.h"

namespace lmaddnimbotest {

// Main's pending performs (the tracker's events hop there).
inline void turnMain() {
    // Several short turns instead of one, so that a perform which queues another is followed up as
    // well.
    for (int i = 0; i < 5; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

inline std::shared_ptr<LKOverlay> overlay(const std::string& id, std::uint32_t width = 0, std::uint32_t height = 0) {
    auto o = std::make_shared<LKOverlay>();
    o->uuid = id;
    o->revisionId = "1";
    o->augType = kLMAugTypeImage;
    o->augDataURL = "https://data/" + id;
    o->width = width;
    o->height = height;
    return o;
}

inline std::shared_ptr<LKChannel> channel(const std::string& id, LKChannelPrivacy privacy, bool isDefault = false) {
    auto c = std::make_shared<LKChannel>();
    c->uuid = id;
    c->name = id;
    c->privacy = privacy;
    c->defaultChannel = isDefault;
    return c;
}

// Not a GoogleTest fixture itself: its user has to call setUpSteps and tearDownSteps. It also acts
// as the placement step's delegate.
class StepsOnFakes : public LMPlaceAccessoryControllerDelegate {
public:
    void setUpSteps() {
        m_record->setOverlay(overlay("local-1", 200, 100));
        m_record->setTrainingImage(platform::ui::Image::create(64, 48, platform::ui::Image::Format::RGBX));
        m_record->setLocation(LKLocation{51.5, -0.12});
        m_services.tracker = m_tracker;
        m_services.startAction = m_actions.starter();
        // Reads m_user at each call, so a test can change or clear the user after the set-up.
        m_services.registeredUser = [this] { return m_user; };
        m_services.replacementForOverlay = [](const std::shared_ptr<LKOverlay>& o) {
            // Other overlays, and null, come back unchanged. The replacement is a new object at
            // each call with size 0 x 0, so compare it by uuid and not by pointer.
            return o && o->uuid == std::string("local-1") ? overlay("uploaded-1") : o;
        };
        m_user = std::make_shared<LKUser>();
        m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect{0, 0, 320, 568});
        m_presenter = std::make_shared<platform::ui::ViewController>();
        m_window->setRootViewController(m_presenter);
    }
    void tearDownSteps() {
        // The step is null if showPlacement never ran. The view is closed while its controllers
        // still exist; they are released afterwards.
        if (m_step && m_step->trackingView())
            m_step->trackingView()->close();
        m_navigation.reset();
        m_step.reset();
        m_window.reset();
    }
    // The placement step presented in its navigation controller, as the capture step presents it.
    void showPlacement() {
        m_step = std::make_shared<LMPlaceAccessoryController>(m_services);
        // The record is shared and not copied, so what the step writes to it can be read through
        // m_record.
        m_step->addNimboDetails = m_record;
        // The empty deleter makes this a pointer that does not own: dropping the last reference
        // leaves this object alone. The member keeps it valid beyond this method.
        m_holdDelegate = std::shared_ptr<LMPlaceAccessoryControllerDelegate>(this, [](auto*) {});
        m_step->delegate = m_holdDelegate;
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_step);
        m_presenter->presentViewController(m_navigation, false);
    }
    // Goes through the button's touch event, so the step's own wiring is exercised too.
    void placePressed() { m_step->addNimboButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside); }
    void placeAccessoryControllerDidFinishWithResult(platform::ui::ViewController&, int result) override {
        results.push_back(result);
    }
    std::shared_ptr<LMCreateNimboDetailsViewController> details() const {
        // Null while another controller, such as the placement step, is on top. Needs
        // showPlacement first, because m_navigation is used unchecked.
        return std::dynamic_pointer_cast<LMCreateNimboDetailsViewController>(m_navigation->topViewController());
    }
    // The channel load answered; nothing without a load or a details step.
    void answerChannels(const std::vector<LKChannelPointer>& channels) {
        auto loads = m_actions.ofClass("LMActionGetChannels");
        if (!loads.empty() && details())
            details()->actionDidFinishWithResult(loads.back(), channels);
    }

    std::shared_ptr<LMAddNimboDetails> m_record = std::make_shared<LMAddNimboDetails>();
    std::shared_ptr<RecordingPlacementTracker> m_tracker = std::make_shared<RecordingPlacementTracker>();
    RecordingActionStarter m_actions;
    LMAddNimboServices m_services;
    std::shared_ptr<LKUser> m_user;
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<platform::ui::ViewController> m_presenter;
    std::shared_ptr<LMPlaceAccessoryController> m_step;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<LMPlaceAccessoryControllerDelegate> m_holdDelegate;
    std::vector<int> results;
};

} // namespace lmaddnimbotest
