// The image picker presenter on fakes: modal on a phone, a popover on a tablet pointing at the anchor clipped to the
// presenting view (the zero rectangle when the anchor lies wholly outside or is missing); device turns cancel only
// real turns and only when asked to; a tap outside the popover cancels once and ends the observation; the picker's
// results are passed on.
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmimagepickerpresenter.h"

#include <gtest/gtest.h>

#include "platform/foundation/motionsensors.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::ui::Rect;

// Stands in for the presenter's owner: it counts cancels and hands out whatever anchor the test
// has set. It never dismisses the presenter, so the tests do that themselves. The presenter holds
// it weakly, so the fixture has to keep it alive.
class Recorder : public LMImagePickerPresenterDelegate {
public:
    void imagePickerPresenterDidFinishPickingMediaWithInfo(LMImagePickerPresenter&,
                                                           const platform::ui::MediaInfo& info) override {
        picked.push_back(info);
    }
    void imagePickerPresenterDidCancel(LMImagePickerPresenter&) override { ++cancels; }
    std::shared_ptr<platform::ui::View> viewForImagePickerPopover(LMImagePickerPresenter&) override { return anchor; }
    std::vector<platform::ui::MediaInfo> picked;
    int cancels = 0;
    std::shared_ptr<platform::ui::View> anchor;
};

// A chooser that answers what the test says, when the test says.
class ScriptedChooser : public platform::ui::MediaChooser {
public:
    void chooseMedia(const platform::ui::MediaChoiceRequest& request,
                     std::function<void(std::optional<std::string>)> done) override {
        requests.push_back(request);
        // The answer callback is stored, not called, so the picker stays open until the test
        // answers through pending.
        pending = std::move(done);
    }
    // Counts only and leaves pending uncalled, so closing the chooser does not by itself produce
    // an answer.
    void cancelChoice() override { ++cancelled; }
    std::vector<platform::ui::MediaChoiceRequest> requests;
    std::function<void(std::optional<std::string>)> pending;
    int cancelled = 0;
};

class LMImagePickerPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ui::MediaChooser::setShared(m_chooser);
        m_host = std::make_shared<platform::ui::ViewController>();
        // This size is the clipping area that the expected popover rectangles are worked out from.
        m_host->view()->setFrame({0, 0, 320, 568});
    }
    void TearDown() override {
        // The chooser, the device idiom and the orientation are shared by the whole process, so
        // each is put back for the tests that follow.
        platform::ui::MediaChooser::setShared(nullptr);
        platform::ui::Device::current().setUserInterfaceIdiom(0);
        platform::MotionSensors::shared().setDeviceOrientation(1);
    }
    // The idiom must be set before this is called, because creation decides once whether there is
    // a popover.
    std::shared_ptr<LMImagePickerPresenter> makePresenter() {
        auto picker = std::make_shared<platform::ui::ImagePickerController>();
        picker->setSourceType(platform::ui::ImagePickerSourceTypePhotoLibrary);
        picker->setMediaTypes({platform::ui::kUTTypeImage, platform::ui::kUTTypeMovie});
        auto presenter = LMImagePickerPresenter::createWithImagePicker(picker);
        presenter->setDelegate(m_recorder);
        return presenter;
    }

    std::shared_ptr<ScriptedChooser> m_chooser = std::make_shared<ScriptedChooser>();
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    std::shared_ptr<platform::ui::ViewController> m_host;
};

TEST_F(LMImagePickerPresenterTest, OnAPhoneThePickerIsPresentedModallyAndItsResultsArePassedOn) {
    for (bool answersIdiom : {true, false}) {
        SCOPED_TRACE(answersIdiom ? "a phone" : "a device that cannot tell its idiom");
        // The second pass pairs the tablet's idiom value 1 with a device that does not answer, so
        // it fails if the value is read without asking first.
        platform::ui::Device::current().setUserInterfaceIdiom(answersIdiom ? 0 : 1, answersIdiom);
        auto presenter = makePresenter();
        EXPECT_FALSE(presenter->popoverController());
        // 15 is the default that allows any arrow direction, since makePresenter leaves it unset.
        EXPECT_EQ(presenter->popoverArrowDirection(), 15u);
        EXPECT_FALSE(presenter->dismissPopoverOnRotation());
        EXPECT_EQ(presenter->picker()->delegate(), presenter);
        presenter->presentOnViewControllerAnimated(m_host, true);
        EXPECT_EQ(m_host->presentedViewController(), presenter->picker());
        EXPECT_FALSE(presenter->isObservingRotation());
        // Presenting the picker is what opens the chooser, and the request carries the two media
        // types set in makePresenter.
        ASSERT_EQ(m_chooser->requests.size(), 1u);
        EXPECT_EQ(m_chooser->requests[0].mediaTypes.size(), 2u);
        // A cancel of the chooser reaches the delegate a turn later; a device turn does nothing here.
        platform::MotionSensors::shared().setDeviceOrientation(3);
        m_chooser->pending(std::nullopt);
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return m_recorder->cancels == 1; }));
        presenter->dismissFromViewControllerAnimated(m_host, true);
        EXPECT_FALSE(m_host->presentedViewController());
        // Both passes share the recorder and the chooser, so their counts start again; otherwise
        // the second pass would find two requests instead of one.
        m_recorder->cancels = 0;
        m_chooser->requests.clear();
    }
}

TEST_F(LMImagePickerPresenterTest, OnATabletThePopoverPointsAtTheAnchorClippedToThePresentingView) {
    platform::ui::Device::current().setUserInterfaceIdiom(1);
    struct Case {
        const char* label;
        std::optional<Rect> anchorFrame; // in the presenting view; none: no anchor
        Rect expected;
    };
    // The view is 320 by 568. The partly outside anchor keeps 320 - 280 = 40 of its width and 568
    // - 540 = 28 of its height. The one touching the edge begins at 320, where the view ends, so
    // it keeps its place and height with zero width. The one wholly outside would start at 400 and
    // end at 320, so nothing is left.
    const Case cases[] = {
        {"inside", Rect{10, 20, 100, 44}, Rect{10, 20, 100, 44}},
        {"partly outside", Rect{280, 540, 100, 44}, Rect{280, 540, 40, 28}},
        {"wholly outside", Rect{400, 600, 50, 50}, Rect{}},
        {"touching the edge", Rect{320, 100, 40, 40}, Rect{320, 100, 0, 40}},
        {"no anchor", std::nullopt, Rect{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the anchor of the case before, so that the last case really has none.
        m_recorder->anchor.reset();
        if (c.anchorFrame) {
            m_recorder->anchor = std::make_shared<platform::ui::View>(*c.anchorFrame);
            // As a direct subview of the presenting view, the anchor has its frame in that view's
            // coordinates already, so the expected values can be read against it directly.
            m_host->view()->addSubview(m_recorder->anchor);
        }
        auto presenter = makePresenter();
        // Differs from the default of 15, so the check below shows that the chosen direction
        // reaches the popover.
        presenter->setPopoverArrowDirection(1);
        ASSERT_TRUE(presenter->popoverController());
        presenter->presentOnViewControllerAnimated(m_host, false);
        const auto& popover = presenter->popoverController();
        EXPECT_TRUE(popover->isPopoverVisible());
        EXPECT_EQ(popover->presentedRect(), c.expected);
        EXPECT_EQ(popover->presentedInView(), m_host->view());
        EXPECT_EQ(popover->permittedArrowDirections(), 1u);
        EXPECT_FALSE(m_host->presentedViewController()) << "no modal presentation on a tablet";
        EXPECT_TRUE(presenter->isObservingRotation());
        presenter->dismissFromViewControllerAnimated(m_host, false);
        EXPECT_FALSE(popover->isPopoverVisible());
        EXPECT_FALSE(presenter->isObservingRotation());
        // The host view serves all the cases, so each anchor is taken out again before the next.
        if (m_recorder->anchor)
            m_recorder->anchor->removeFromSuperview();
    }
    // A dismissal asked for by the caller is not a cancel, so none of the five rounds may have
    // reported one.
    EXPECT_EQ(m_recorder->cancels, 0);
}

TEST_F(LMImagePickerPresenterTest, OnlyRealTurnsCancelAndOnlyWhenAsked) {
    platform::ui::Device::current().setUserInterfaceIdiom(1);
    struct Case {
        int orientation;
        bool dismissOnRotation;
        int cancels;
    };
    // 0 unknown, 1-4 portrait, upside down, landscape left and right, 5 face up, 6 face down.
    const Case cases[] = {{0, true, 0}, {1, true, 1}, {2, true, 1}, {3, true, 1}, {4, true, 1}, {5, true, 0},
                          {6, true, 0}, {3, false, 0}, {4, false, 0}, {5, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " dismiss " << c.dismissOnRotation);
        m_recorder->cancels = 0;
        // Start from an orientation other than the case's, so that the change is announced.
        platform::MotionSensors::shared().setDeviceOrientation(c.orientation == 1 ? 2 : 1);
        auto presenter = makePresenter();
        presenter->setDismissPopoverOnRotation(c.dismissOnRotation);
        presenter->presentOnViewControllerAnimated(m_host, false);
        // The count is read straight after this call with no pumping, so the test relies on the
        // change being announced before the setter returns.
        platform::MotionSensors::shared().setDeviceOrientation(c.orientation);
        EXPECT_EQ(m_recorder->cancels, c.cancels);
        presenter->dismissFromViewControllerAnimated(m_host, false);
        // Once dismissed, turns are no longer heard.
        platform::MotionSensors::shared().setDeviceOrientation(c.orientation == 3 ? 4 : 3);
        // The second turn is again a real one and a real change, 4 after 3 and 3 after the others.
        // With the dismiss flag set, an observer left behind would raise the count, from 1 to 2 in
        // the case of orientation 3.
        EXPECT_EQ(m_recorder->cancels, c.cancels);
    }
}

TEST_F(LMImagePickerPresenterTest, ATapOutsideThePopoverCancelsOnceAndEndsTheObservation) {
    platform::ui::Device::current().setUserInterfaceIdiom(1);
    auto presenter = makePresenter();
    // Set so that an observation outliving the popover would show up as an extra cancel in the
    // turns below.
    presenter->setDismissPopoverOnRotation(true);
    presenter->presentOnViewControllerAnimated(m_host, true);
    ASSERT_EQ(m_chooser->requests.size(), 1u) << "the popover's picker opens the chooser";
    presenter->popoverController()->dismissByUser();
    // The second tap finds the popover already closed and must not report a second cancel.
    presenter->popoverController()->dismissByUser();
    EXPECT_EQ(m_recorder->cancels, 1);
    EXPECT_FALSE(presenter->isObservingRotation());
    EXPECT_EQ(m_chooser->cancelled, 1) << "the open chooser closes with the popover";
    // Two different real turns, so at least one is a change whatever the orientation was before.
    platform::MotionSensors::shared().setDeviceOrientation(4);
    platform::MotionSensors::shared().setDeviceOrientation(3);
    EXPECT_EQ(m_recorder->cancels, 1);
    // Releasing the presenter clears the picker's delegate.
    auto picker = presenter->picker();
    // The picker was taken out first and so outlives the presenter, which leaves its delegate
    // there to be read.
    presenter.reset();
    EXPECT_FALSE(picker->delegate());
}

} // namespace
