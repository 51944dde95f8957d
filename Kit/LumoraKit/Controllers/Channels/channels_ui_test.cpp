// The move-nimbo and create-channel screens on a display of the test's own, against the local content service, with
// real pointer and key input (XTest): the privacy and the channel switch pressed, the list shown, Finish pressed
// twice while the move runs (one request reaches the service), a channel made through the add button with its name
// typed (Finish pressed twice: one channel), and a guest's Finish leading through the join alert's Register to the
// log-in screen and on to the move. Pictures in build/screens/channels/.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Channels/testsupport/channelscreenstest.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;

namespace {

class ChannelScreensOnDisplay : public channelstest::ChannelScreensTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        ChannelScreensTest::SetUp();
        m_folder = platform::ui::testing::screensFolder("channels");
    }
    void show() {
        makeWindow();
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void click(const Window& window, const View& view, Point p) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void clickCentre(const View& view) {
        click(*m_window, view, {view.bounds().width() / 2, view.bounds().height() / 2});
    }
    void type(const std::shared_ptr<LMTextField>& field, const std::string& text) {
        clickCentre(*field);
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == field.get(); }, 5));
        ASSERT_TRUE(m_display->typeText(text));
        ASSERT_TRUE(waitUntil([&] { return field->text() == text; }, 5)) << field->text();
    }
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::string m_folder;
};

TEST_F(ChannelScreensOnDisplay, MoveAndCreateWithRealPresses) {
    for (const char* name : {"Harbour walks", "Rooftops"})
        ASSERT_NE(makeChannel(name, kLKChannelPublic), nullptr);
    ASSERT_NE(makeChannel("Attic", kLKChannelPrivate), nullptr);
    auto nimbo = makeNimbo("Lantern", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    show();
    openMoveScreen(nimbo, kLKChannelPrivate);
    Toolkit::pump(0.2);

    // Public, then the channel switch, pressed.
    auto control = m_move->privacySegmentedControl();
    click(*m_window, *control, {control->bounds().width() * 0.75f, control->bounds().height() / 2});
    ASSERT_TRUE(waitUntil([&] { return m_move->channelPrivacy() == 1; }, 5));
    clickCentre(*m_move->channelSwitch());
    ASSERT_TRUE(waitUntil([&] { return m_move->shouldAddChannel(); }, 5));
    ASSERT_TRUE(waitUntil([&] { return m_move->channelsView()->presentationAlpha() == 1; }, 5));
    EXPECT_EQ(names(m_move->publicChannels()), (std::vector<std::string>{"Harbour walks", "Rooftops"}));
    EXPECT_EQ(chosenRow(), 0);
    Toolkit::pump(0.3);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/move-nimbo.png"));

    // Finish twice while the service holds the move: one request.
    content().stall("/nimbo/move", 2500);
    clearLog();
    clickCentre(*m_move->finishButton());
    ASSERT_TRUE(waitUntil([&] { return m_move->moveNimboAction() != nullptr; }, 5));
    clickCentre(*m_move->finishButton());
    Toolkit::pump(0.1);
    ASSERT_TRUE(waitUntil([&] { return !m_opener->moveResults.empty(); }, 30));
    EXPECT_EQ(statusesOf("/nimbo/move"), std::vector<int>{200});
    EXPECT_EQ(m_opener->moveResults, std::vector<int>{1});
    EXPECT_EQ(m_move->hudView()->completionTextView()->text(), "Moved nimbo to Harbour walks");
    ASSERT_TRUE(waitUntil([&] { return m_move->hudView()->superview() == nullptr; }, 10));

    // The add button: a public channel made on the spot, its name typed.
    clickCentre(*m_move->addChannelButtonItem());
    ASSERT_TRUE(waitUntil([&] { return presentedCreateScreen() != nullptr; }, 5));
    auto create = presentedCreateScreen();
    EXPECT_EQ(create->titleView()->title(), "Create Public Channel");
    Toolkit::pump(0.2);
    type(create->nameTextView(), "Sea views");
    // Return in the name goes on to the description (a tap elsewhere would only end the editing).
    ASSERT_TRUE(m_display->pressKey("Return"));
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == create->descTextView().get(); }, 5));
    ASSERT_TRUE(m_display->typeText("Boats"));
    ASSERT_TRUE(waitUntil([&] { return create->descTextView()->text() == "Boats"; }, 5));
    // A tap on the dismissal view over the screen ends the editing.
    clickCentre(*create->keyboardDismissalView());
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == nullptr; }, 5));
    EXPECT_EQ(create->keyboardDismissalView()->superview(), nullptr);
    Toolkit::pump(0.2);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/create-channel.png"));
    content().stall("/channels/add", 2500);
    clearLog();
    clickCentre(*create->finishButton());
    ASSERT_TRUE(waitUntil([&] { return create->createChannelAction() != nullptr; }, 5));
    clickCentre(*create->finishButton());
    ASSERT_TRUE(waitUntil([&] { return presentedCreateScreen() == nullptr; }, 30));
    EXPECT_EQ(statusesOf("/channels/add"), std::vector<int>{200});
    waitForChannels();
    EXPECT_EQ(names(m_move->publicChannels()), (std::vector<std::string>{"Harbour walks", "Rooftops", "Sea views"}));
}

TEST_F(ChannelScreensOnDisplay, AGuestsFinishGoesThroughTheJoinAlertAndOnToTheMove) {
    ASSERT_TRUE(run(LKActionLogoutUser::create(m_outcomes))) << errorText();
    ASSERT_TRUE(run(LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt))) << errorText();
    makePlainPlaces();
    auto nimbo = makeNimbo("Kite", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    show();
    openMoveScreen(nimbo, kLKChannelPublic);
    Toolkit::pump(0.2);
    clearLog();
    clickCentre(*m_move->finishButton());
    ASSERT_TRUE(waitUntil([&] { return m_move->registrationAlertView() != nullptr; }, 5));
    auto alert = m_move->registrationAlertView();
    ASSERT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->message(), "You must join Lumora to unlock this feature");
    Toolkit::pump(0.3);
    ASSERT_TRUE(alert->alertWindow()->screenshotToPng(m_folder + "/move-guest-alert.png"));
    auto register_ = alert->controller()->alert()->actionButtons().at(1);
    click(*alert->alertWindow(), *register_, {register_->bounds().width() / 2, register_->bounds().height() / 2});
    ASSERT_TRUE(waitUntil([&] { return presentedLoginScreen() != nullptr; }, 5));
    EXPECT_TRUE(statusesOf("/nimbo/move").empty());
    Toolkit::pump(0.2);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/move-guest-login.png"));
    presentedLoginScreen()->registerUserWithUsernamePasswordAndEmail(
        "chanedit-ui-" + lumora::contentservice::randomHex(4), kPassword, "");
    ASSERT_TRUE(waitUntil([&] { return !m_opener->moveResults.empty(); }, 30));
    EXPECT_EQ(statusesOf("/nimbo/move"), std::vector<int>{200});
    EXPECT_EQ(lastRequestTo("/nimbo/move").field("to"), "public");
}

} // namespace
