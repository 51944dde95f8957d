// The create-channel and move-nimbo screens against the local content service, through the real data manager:
// the picker's row kept or brought into range as the privacy changes (and the move going where the row says),
// channels made from the move screen, names the screen or the service refuses, moves that fail, presses while an
// action runs, and the guest's way through the join alert and the log-in screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Kit/LumoraKit/Controllers/Channels/testsupport/channelscreenstest.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/ui/imagepicker.h"

using namespace platform::ui;
using platform::testing::pumpUntil;

namespace {

// The alert on top (the key window's), if any.
std::shared_ptr<AlertController> shownAlert() {
    // An alert counts as shown when the key window's root controller is an alert controller. With
    // no key window, or with an ordinary screen in it, the result is null.
    Window* key = Window::keyWindow();
    auto root = key ? std::dynamic_pointer_cast<LMAlertViewController>(key->rootViewController()) : nullptr;
    return root ? root->alert() : nullptr;
}

// A tap on the alert's button, as a person gives it.
void tapAlertButton(const std::shared_ptr<AlertController>& alert, std::size_t index) {
    auto button = alert->actionButtons().at(index);
    // The window is looked up once, before the touch begins, so both phases go to the same window
    // even if the tap changes which one is key.
    Window* window = Window::keyWindow();
    // Converting to a null view gives window coordinates, which is what the touches are sent in.
    const auto frame = button->convertRectToView(button->bounds(), nullptr);
    const Point p{frame.midX(), frame.midY()};
    window->sendTouch(TouchPhase::Began, p);
    window->sendTouch(TouchPhase::Ended, p);
}

std::vector<std::string> titlesOf(const std::shared_ptr<AlertController>& alert) {
    std::vector<std::string> out;
    for (const auto& action : alert->actions())
        out.push_back(action.title);
    return out;
}

// A chooser that answers what the test says, at once.
class AnsweringChooser : public MediaChooser {
public:
    // Calls back before it returns, so whatever the screen does with the answer happens inside
    // this call.
    void chooseMedia(const MediaChoiceRequest& request, std::function<void(std::optional<std::string>)> done) override {
        requests.push_back(request);
        done(answer);
    }
    // An empty optional stands for a person who gives up without choosing.
    std::optional<std::string> answer;
    std::vector<MediaChoiceRequest> requests;
};

// Helpers that work the move screen as its controls would. Apart from becomeGuest they use the
// current move screen, so a test has to open one first.
class ChannelScreens : public channelstest::ChannelScreensTest {
protected:
    // Index 0 is private and 1 is public. The tests rely on this call alone to make the screen
    // take up the new privacy.
    void setPrivacy(std::size_t index) { m_move->privacySegmentedControl()->setSelectedSegmentIndex(index); }
    // Setting the switch from code is followed by the value-changed event by hand, as a person's
    // flick would send it; the screen reacts to the event.
    void setSwitch(bool on) {
        m_move->channelSwitch()->setOn(on);
        m_move->channelSwitch()->sendActionsForControlEvents(ControlEventValueChanged);
    }
    // Calls the picker's selection handler directly, so no list has to be laid out or touched.
    void chooseRow(int row) { m_move->channelPickerView()->didSelectRowAtIndexPath(IndexPath{0, row}); }
    // Finish and add share one handler, which gets the pressed button as its argument; that is how
    // the two helpers differ.
    void pressFinish() { m_move->buttonPressed(m_move->finishButton().get()); }
    void pressAdd() { m_move->buttonPressed(m_move->addChannelButtonItem().get()); }
    // Makes a channel through the create screen the add button brings up.
    void createThroughScreen(const std::string& name) {
        pressAdd();
        auto create = presentedCreateScreen();
        ASSERT_NE(create, nullptr);
        // The create screen takes its privacy from what the move screen shows at that moment, so
        // the privacy must be set before add is pressed.
        EXPECT_EQ(create->privacy(), m_move->channelPrivacy());
        create->nameTextView()->setText(name);
        create->buttonPressed(create->finishButton().get());
        // The move screen lets go of its create screen once the channel is made, so this waits for
        // the service's answer as well.
        ASSERT_TRUE(pumpUntil([&] { return m_move->createChannelViewController() == nullptr; }));
        EXPECT_EQ(m_navigation->presentedViewController(), nullptr);
        // The caller looks at rows and lists next, so they have to be up to date with the new
        // channel before this returns.
        waitForChannels();
    }
    // The account of the fixture gone, a guest in its place.
    void becomeGuest() {
        // The registered user must be logged out before the guest is made; the last check confirms
        // that the guest is the account in use.
        ASSERT_TRUE(run(LKActionLogoutUser::create(m_outcomes))) << errorText();
        ASSERT_TRUE(run(LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt))) << errorText();
        ASSERT_EQ(m_dataManager->loginState(), kLKLoginStateGuest);
    }
};

TEST_F(ChannelScreens, RowsAreKeptOrClampedAsThePrivacyChangesAndTheMoveGoesWhereTheRowSays) {
    std::map<std::string, std::string> ids;
    for (const char* name : {"Pa", "Pb", "Pc"}) {
        auto channel = makeChannel(name, kLKChannelPublic);
        ASSERT_NE(channel, nullptr);
        ids[name] = *channel->uuid;
    }
    // The account's default channel, stored as a sync stores it: never offered.
    LKChannel defaultChannel;
    defaultChannel.uuid = "channel-default-of-" + m_userName;
    defaultChannel.name = "Pd default";
    defaultChannel.ownerId = m_dataManager->localUser()->uuid();
    defaultChannel.privacy = kLKChannelPublic;
    defaultChannel.defaultChannel = true;
    // Written straight to the local database and not through the service. The stored names then
    // include it, while the move screen's public list must leave it out.
    m_dataManager->database()->insertChannel(defaultChannel);
    ASSERT_EQ(storedOwnChannelNames(), (std::vector<std::string>{"Pa", "Pb", "Pc", "Pd default"}));
    auto nimbo = makeNimbo("Lantern", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    // Where the nimbo starts, kept so that the end of the test can tell a real move from one that
    // changed nothing.
    const std::string before = servedChannelOf(*nimbo->uuid);

    openMoveScreen(nimbo, kLKChannelPrivate);
    clearLog();
    ASSERT_TRUE(m_move->hasChannelLists());
    EXPECT_EQ(names(m_move->publicChannels()), (std::vector<std::string>{"Pa", "Pb", "Pc"}));
    EXPECT_TRUE(m_move->privateChannels().empty());
    // The switch starts off, and the channel list is invisible until it is turned on.
    EXPECT_EQ(m_move->channelsView()->alpha(), 0);

    // Chosen before running: each step, then the privacy shown, the chosen row (-1: none), whether the list shows,
    // and the indicator's text when it shows instead.
    struct Step {
        const char* label;
        std::function<void()> act;
        std::int32_t privacy;
        int row;
        bool listShown;
        const char* indicator;
    };
    // The steps build on each other, so their order matters. The rule they trace: a row that
    // exists in the new list is kept, one beyond its end becomes the last row, and an empty list
    // gives -1. With three public and two private channels, public row 2 becomes private row 1,
    // and going back leaves 1, as the old 2 is not remembered. From -1, a list with rows starts at
    // row 0.
    const std::vector<Step> steps = {
        {"switch on, no private channels", [&] { setSwitch(true); }, 0, -1, false, "No channels"},
        {"to public: nothing chosen, the first row", [&] { setPrivacy(1); }, 1, 0, true, nullptr},
        {"choose the third row", [&] { chooseRow(2); }, 1, 2, true, nullptr},
        {"to private, still empty: no choice", [&] { setPrivacy(0); }, 0, -1, false, "No channels"},
        {"to public again: the first row", [&] { setPrivacy(1); }, 1, 0, true, nullptr},
        {"to private, then Qb made on the screen: its one row", [&] { setPrivacy(0), createThroughScreen("Qb"); }, 0, 0,
         true, nullptr},
        {"Qa made on the screen: the row kept", [&] { createThroughScreen("Qa"); }, 0, 0, true, nullptr},
        {"choose the second row", [&] { chooseRow(1); }, 0, 1, true, nullptr},
        {"to public: row 1 lies within, kept", [&] { setPrivacy(1); }, 1, 1, true, nullptr},
        {"choose the third row", [&] { chooseRow(2); }, 1, 2, true, nullptr},
        {"to private: row 2 lies beyond two rows, the last row", [&] { setPrivacy(0); }, 0, 1, true, nullptr},
        {"to public: row 1 kept", [&] { setPrivacy(1); }, 1, 1, true, nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.act();
        EXPECT_EQ(m_move->channelPrivacy(), step.privacy);
        EXPECT_EQ(chosenRow(), step.row);
        EXPECT_EQ(!m_move->channelPickerView()->isHidden(), step.listShown);
        // The list and the indicator exclude each other: just one of them shows at any step.
        EXPECT_EQ(!m_move->myChannelsIndicator()->isHidden(), !step.listShown);
        if (step.indicator) {
            EXPECT_EQ(m_move->myChannelsIndicator()->text(), step.indicator);
        }
        if (step.listShown) {
            // Privacy 0 picks the private list and 1 the public one. The table must have as many
            // rows as the list behind it, which catches a table not reloaded after a change.
            const auto& list = step.privacy ? m_move->publicChannels() : m_move->privateChannels();
            EXPECT_EQ(m_move->channelPickerView()->contentTableView()->numberOfRowsInSection(0),
                      static_cast<int>(list.size()));
        }
    }
    // Qb was made first, yet Qa comes first in the list. Making Qa therefore kept row 0 but
    // changed the channel in that row from Qb to Qa: it is the row number that is kept, not the
    // channel.
    EXPECT_EQ(names(m_move->privateChannels()), (std::vector<std::string>{"Qa", "Qb"}));
    EXPECT_EQ(statusesOf("/channels/add"), (std::vector<int>{200, 200}));
    // Choosing rows and making channels reports no move; that is left to Finish.
    EXPECT_TRUE(m_opener->moveResults.empty());

    // Finish: into the chosen row's channel, Pb.
    ASSERT_EQ(m_move->selectedChannel(), m_move->publicChannels()[1]);
    clearLog();
    pressFinish();
    // The progress view is there as soon as the press returns, before the service has answered.
    ASSERT_NE(m_move->hudView(), nullptr);
    EXPECT_EQ(m_move->hudView()->textView()->text(), "Moving Lantern");
    ASSERT_TRUE(pumpUntil([&] { return !m_opener->moveResults.empty(); }));
    EXPECT_EQ(m_opener->moveResults, std::vector<int>{1});
    EXPECT_EQ(m_move->hudView()->completionTextView()->text(), "Moved nimbo to Pb");
    // Pb must differ from the starting place, or the next checks would also hold without any move.
    EXPECT_NE(before, ids["Pb"]);
    EXPECT_EQ(servedChannelOf(*nimbo->uuid), ids["Pb"]);
    // The local store must agree with the service, so that the app shows the nimbo in its new
    // place.
    EXPECT_EQ(storedChannelOf(*nimbo->uuid), ids["Pb"]);
    EXPECT_EQ(lastRequestTo("/nimbo/move").field("to"), ids["Pb"]);
}

TEST_F(ChannelScreens, WithTheSwitchOffOrNoChannelsTheMoveGoesToThePlainPlace) {
    makePlainPlaces();
    auto nimbo = makeNimbo("Beacon", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    // Gives the private case a row that can be chosen, so that turning the switch off has
    // something to disregard.
    ASSERT_NE(makeChannel("Only private", kLKChannelPrivate), nullptr);
    struct Case {
        const char* label;
        std::int32_t privacy;
        bool switchOn;
        const char* to;
        const char* moved;
    };
    // Chosen before running. The private list holds one channel, the public none.
    const std::vector<Case> cases = {
        {"public, switch on, no public channels", 1, true, "public", "Moved nimbo to Public"},
        {"private, switch off: the chosen row does not count", 0, false, "private", "Moved nimbo to Private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Opened with the opposite privacy, so that setting the case's own privacy is a real
        // change. The nimbo is taken from the service again because the first case has moved it.
        openMoveScreen(storeFromService(*nimbo->uuid), c.privacy == 0 ? 1 : 0);
        // A result left over from the case before would end the wait below at once.
        m_opener->moveResults.clear();
        setPrivacy(c.privacy);
        // Turned on in both cases. The second then turns it off again, which checks that a row
        // chosen in between is not used.
        setSwitch(true);
        if (!c.switchOn)
            setSwitch(false);
        clearLog();
        pressFinish();
        ASSERT_TRUE(pumpUntil([&] { return !m_opener->moveResults.empty(); }));
        // The target is a plain word here, not the identifier of a channel.
        EXPECT_EQ(lastRequestTo("/nimbo/move").field("to"), c.to);
        EXPECT_EQ(m_move->hudView()->completionTextView()->text(), c.moved);
        m_navigation->popViewController(false);
    }
}

TEST_F(ChannelScreens, NamesTheScreenOrTheServiceRefusesMakeNothing) {
    // The alert is tapped with real touches, and those need a window to go to.
    makeWindow();
    struct Case {
        const char* label;
        std::string name;
        std::string description;
        bool alert;          // the screen's own "Enter a name" alert
        std::vector<int> sent; // statuses of /channels/add
        bool created;
    };
    // Chosen before running.
    const std::vector<Case> cases = {
        {"no name: the screen's alert, nothing sent", "", "", true, {}, false},
        {"a name of blanks: sent, refused by the service", "   ", "Sea views", false, {400}, false},
        {"a name, an empty description: made", "Harbour", "", false, {200}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case counts what it reports by itself, so earlier results are dropped.
        m_opener->created.clear();
        auto create = std::make_shared<LMCreateChannelViewController>(kLKChannelPublic);
        create->delegate = m_opener;
        create->setDataManager(m_dataManager);
        auto navigation = std::make_shared<NoAutorotateNavigationController>(create);
        m_navigation->presentViewController(navigation, false);
        EXPECT_EQ(create->titleView()->title(), "Create Public Channel");
        create->nameTextView()->setText(c.name);
        create->descTextView()->setText(c.description);
        clearLog();
        // Taken just before the press, so any difference afterwards comes from this case.
        const auto storedBefore = storedOwnChannelNames();
        create->buttonPressed(create->finishButton().get());
        if (!c.alert) {
            // A name of blanks gets this far too: the screen itself stops an empty name and leaves
            // blanks to the service, which answers 400.
            ASSERT_NE(create->hudView(), nullptr);
            EXPECT_EQ(create->hudView()->textView()->text(), "Creating " + c.name + "...");
        }
        if (c.alert) {
            auto alert = shownAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), "Create Channel");
            EXPECT_EQ(alert->message(), "Enter a name for this Channel");
            EXPECT_EQ(titlesOf(alert), std::vector<std::string>{"OK"});
            tapAlertButton(alert, 0);
            // No progress view means that no action was begun.
            EXPECT_EQ(create->hudView(), nullptr);
        } else {
            // The action is let go on success and on failure alike, so one wait serves both kinds
            // of case.
            ASSERT_TRUE(pumpUntil([&] { return !create->createChannelAction(); }));
            EXPECT_EQ(create->hudView()->completionTextView()->text(),
                      c.created ? "Created " + c.name : "There was a problem creating your Channel. Please try again.");
        }
        EXPECT_EQ(statusesOf("/channels/add"), c.sent);
        // The alert case sends nothing, so there is no request to read.
        if (!c.sent.empty()) {
            const auto request = lastRequestTo("/channels/add");
            EXPECT_EQ(request.field("caption"), c.name);
            EXPECT_EQ(request.field("privacy"), "public");
            EXPECT_TRUE(request.hasField("description")); // even when empty
            EXPECT_EQ(request.field("description"), c.description);
            EXPECT_TRUE(request.files.empty()); // no thumbnail chosen, no icon
        }
        auto storedAfter = storedOwnChannelNames();
        if (c.created) {
            ASSERT_EQ(m_opener->created.size(), 1u);
            ASSERT_NE(m_opener->created[0], nullptr);
            EXPECT_EQ(m_opener->created[0]->name, c.name);
            EXPECT_EQ(m_opener->created[0]->privacy, kLKChannelPublic);
            EXPECT_EQ(storedAfter.size(), storedBefore.size() + 1);
        } else {
            // Nothing made, nothing reported; the form as it was, to try again.
            EXPECT_TRUE(m_opener->created.empty());
            EXPECT_EQ(storedAfter, storedBefore);
            EXPECT_EQ(create->nameTextView()->text(), c.name);
            EXPECT_EQ(create->descTextView()->text(), c.description);
        }
        // Takes this case's screen away so that the next one can be presented.
        m_navigation->dismissViewController(false);
    }
}

TEST_F(ChannelScreens, AMoveThatFailsLeavesTheNimboWhereItWas) {
    makePlainPlaces();
    auto nimbo = makeNimbo("Compass", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    auto gone = makeChannel("Gone soon", kLKChannelPublic);
    ASSERT_NE(gone, nullptr);
    // Both failures must leave the nimbo here, on the service and in the local store.
    const std::string home = servedChannelOf(*nimbo->uuid);
    ASSERT_FALSE(home.empty());
    struct Case {
        const char* label;
        // Run after the screen has its lists and its choice, so that the screen acts on what it
        // believed before things went wrong.
        std::function<void()> fault;
        bool intoChannel;
    };
    // Chosen before running.
    const std::vector<Case> cases = {
        {"the service is unavailable", [&] { content().answer503("/nimbo/move", -1, 1); }, false},
        {"the chosen channel went away on the service",
         [&] { ASSERT_TRUE(run(LMActionDeleteChannel::create(*gone->uuid, gone->revId.value_or(""), m_outcomes))); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        openMoveScreen(storeFromService(*nimbo->uuid), kLKChannelPrivate);
        setPrivacy(1);
        if (c.intoChannel) {
            setSwitch(true);
            // Checks that the screen still offers the channel that the fault is about to delete.
            // Without a chosen channel the move would go to the plain public place and the case
            // would test something else.
            ASSERT_EQ(m_move->selectedChannel() ? m_move->selectedChannel()->name : std::nullopt, "Gone soon");
        }
        c.fault();
        clearLog();
        pressFinish();
        // A failed move reports no result, so the wait is on the action being let go.
        ASSERT_TRUE(pumpUntil([&] { return !m_move->moveNimboAction(); }));
        EXPECT_EQ(m_move->hudView()->completionTextView()->text(), "Failed to move Compass");
        EXPECT_TRUE(m_opener->moveResults.empty()); // the screen stays
        EXPECT_EQ(servedChannelOf(*nimbo->uuid), home);
        EXPECT_EQ(storedChannelOf(*nimbo->uuid), home);
        m_navigation->popViewController(false);
    }
    // Finish again once the service answers: the move goes through.
    openMoveScreen(storeFromService(*nimbo->uuid), kLKChannelPrivate);
    setPrivacy(1);
    pressFinish();
    ASSERT_TRUE(pumpUntil([&] { return !m_opener->moveResults.empty(); }));
    EXPECT_NE(servedChannelOf(*nimbo->uuid), home);
}

TEST_F(ChannelScreens, PressesWhileTheActionRunsSendNothingMore) {
    makePlainPlaces();
    auto nimbo = makeNimbo("Drum", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    openMoveScreen(nimbo, kLKChannelPrivate);
    setPrivacy(1);
    // The service holds each request a while so that the presses land while it runs.
    content().stall("/nimbo/move", 800);
    clearLog();
    pressFinish();
    // The action must still be running here, or the presses below would be new attempts and not
    // repeated ones.
    ASSERT_TRUE(m_move->moveNimboAction());
    // Kept so that the object itself can be compared: an action begun by a later press would bring
    // up a progress view of its own.
    auto firstHud = m_move->hudView();
    pressFinish();
    pressFinish();
    EXPECT_EQ(m_move->hudView(), firstHud);
    ASSERT_TRUE(pumpUntil([&] { return !m_opener->moveResults.empty(); }));
    // A single status means that the three presses sent one request.
    EXPECT_EQ(statusesOf("/nimbo/move"), std::vector<int>{200});
    EXPECT_EQ(m_opener->moveResults, std::vector<int>{1});

    auto create = std::make_shared<LMCreateChannelViewController>(kLKChannelPrivate);
    create->delegate = m_opener;
    create->setDataManager(m_dataManager);
    m_navigation->presentViewController(std::make_shared<NoAutorotateNavigationController>(create), false);
    create->nameTextView()->setText("Twice");
    content().stall("/channels/add", 800);
    clearLog();
    create->buttonPressed(create->finishButton().get());
    create->buttonPressed(create->finishButton().get());
    create->textFieldShouldReturn(*create->descTextView()); // return in the description submits too
    ASSERT_TRUE(pumpUntil([&] { return !m_opener->created.empty(); }));
    // Two presses and a return key, and still one request.
    EXPECT_EQ(statusesOf("/channels/add"), std::vector<int>{200});
    EXPECT_EQ(m_opener->created.size(), 1u);
}

TEST_F(ChannelScreens, AGuestIsSentToJoinAndTheButtonThatLedThereGoesOn) {
    becomeGuest();
    auto nimbo = makeNimbo("Flag", kLKChannelPrivate);
    ASSERT_NE(nimbo, nullptr);
    const std::string home = servedChannelOf(*nimbo->uuid);
    openMoveScreen(nimbo, kLKChannelPrivate);

    struct Gate {
        const char* label;
        std::size_t privacy;
        // True presses Finish, false presses add.
        bool finish;
        const char* message; // null: no alert
    };
    // Chosen before running; each alert is cancelled.
    const std::vector<Gate> gates = {
        {"public, Finish", 1, true, "You must join Lumora to unlock this feature"},
        {"public, add a channel", 1, false, "Join to unlock this feature"},
        {"private, add a channel: no alert", 0, false, nullptr},
    };
    for (const auto& g : gates) {
        SCOPED_TRACE(g.label);
        setPrivacy(g.privacy);
        clearLog();
        g.finish ? pressFinish() : pressAdd();
        if (g.message) {
            auto alert = shownAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), "Alert");
            EXPECT_EQ(alert->message(), g.message);
            EXPECT_EQ(titlesOf(alert), (std::vector<std::string>{"Cancel", "Register"}));
            // Button 0 is Cancel and button 1 is Register, in the order of the titles checked
            // above.
            tapAlertButton(alert, 0);
            EXPECT_EQ(m_navigation->presentedViewController(), nullptr);
            // Cancelling must forget the pending action, or a later log-in would carry out
            // something the person had given up.
            EXPECT_EQ(m_move->afterLogin(), LMMoveNimboViewController::AfterLogin::Nothing);
        } else {
            EXPECT_EQ(shownAlert(), nullptr);
            auto create = presentedCreateScreen();
            ASSERT_NE(create, nullptr);
            create->backButtonPressed();
            EXPECT_EQ(m_navigation->presentedViewController(), nullptr);
        }
        // Neither an alert nor an opened create screen may send a move or a new channel to the
        // service.
        EXPECT_TRUE(statusesOf("/nimbo/move").empty());
        EXPECT_TRUE(statusesOf("/channels/add").empty());
    }

    // Add, Register, join: the add button's action goes on (the create screen), not a move.
    setPrivacy(1);
    pressAdd();
    tapAlertButton(shownAlert(), 1);
    auto login = presentedLoginScreen();
    ASSERT_NE(login, nullptr);
    // The screen notes which button led to the log-in and goes on with that action after it.
    EXPECT_EQ(m_move->afterLogin(), LMMoveNimboViewController::AfterLogin::CreateChannel);
    // A random ending keeps the name from clashing with users who already joined on the same
    // service.
    const std::string joined = "chanedit-" + lumora::contentservice::randomHex(4);
    login->registerUserWithUsernamePasswordAndEmail(joined, kPassword, "");
    // Nothing is pressed after joining: the create screen has to come up by itself.
    ASSERT_TRUE(pumpUntil([&] { return presentedCreateScreen() != nullptr; }));
    EXPECT_FALSE(m_dataManager->registeredUser()->guest());
    EXPECT_EQ(m_move->loginViewController(), nullptr);
    EXPECT_EQ(presentedCreateScreen()->privacy(), kLKChannelPublic);
    EXPECT_TRUE(statusesOf("/nimbo/move").empty());
    EXPECT_EQ(servedChannelOf(*nimbo->uuid), home);
    presentedCreateScreen()->backButtonPressed();
    EXPECT_TRUE(m_opener->moveResults.empty());

    // Again as a new guest, through Finish: the move goes on by itself once the user has joined.
    m_navigation->popViewController(false);
    // Lets the first screen go before the account changes, so the second half works with a screen
    // opened for the new guest.
    m_move.reset();
    becomeGuest();
    // Repeated because the new guest is another account from the one before.
    makePlainPlaces();
    auto second = makeNimbo("Pennant", kLKChannelPrivate);
    ASSERT_NE(second, nullptr);
    const std::string secondHome = servedChannelOf(*second->uuid);
    openMoveScreen(second, kLKChannelPrivate);
    setPrivacy(1);
    clearLog();
    pressFinish();
    tapAlertButton(shownAlert(), 1);
    login = presentedLoginScreen();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(m_move->afterLogin(), LMMoveNimboViewController::AfterLogin::MoveNimbo);
    // The first name is taken by now, so the second user needs a different one.
    login->registerUserWithUsernamePasswordAndEmail(joined + "-b", kPassword, "");
    ASSERT_TRUE(pumpUntil([&] { return !m_opener->moveResults.empty(); }));
    EXPECT_EQ(m_opener->moveResults, std::vector<int>{1});
    // The pending action was the move, so no create screen may appear this time.
    EXPECT_EQ(presentedCreateScreen(), nullptr);
    EXPECT_EQ(statusesOf("/nimbo/move"), std::vector<int>{200});
    // The switch was not touched, so the move goes to the plain public place.
    EXPECT_EQ(lastRequestTo("/nimbo/move").field("to"), "public");
    EXPECT_NE(servedChannelOf(*second->uuid), secondHome);
}

TEST_F(ChannelScreens, APickedPictureBecomesTheThumbnailAndGoesWithTheChannel) {
    makeWindow();
    auto chooser = std::make_shared<AnsweringChooser>();
    // The chooser is shared by the whole process, so the end of the test puts null back in its
    // place.
    MediaChooser::setShared(chooser);
    const std::string folder = ::testing::TempDir() + "chanedit-picks";
    std::filesystem::create_directories(folder);
    auto picture = Image::create(64, 48, Image::Format::RGBX);
    ASSERT_TRUE(picture->writePNG(folder + "/thumb.png"));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // picker opens the file.
    std::ofstream(folder + "/notes.txt") << "not a picture";
    struct Case {
        const char* label;
        std::optional<std::string> answer;
        bool refused;
        bool thumbnail;
    };
    // Chosen before running, in this order on one screen: the thumbnail stays once chosen.
    const std::vector<Case> cases = {
        {"the person gives up", std::nullopt, false, false},
        {"a file that is not a picture: refused by the picker", folder + "/notes.txt", true, false},
        {"a picture", folder + "/thumb.png", false, true},
    };
    auto create = std::make_shared<LMCreateChannelViewController>(kLKChannelPrivate);
    create->delegate = m_opener;
    create->setDataManager(m_dataManager);
    m_navigation->presentViewController(std::make_shared<NoAutorotateNavigationController>(create), false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        chooser->answer = c.answer;
        // Calls the tap handler with the image view's own recognizer, which stands in for a touch
        // on the thumbnail.
        create->handleTap(*std::static_pointer_cast<TapGestureRecognizer>(create->iconImageView()->gestureRecognizers().at(0)));
        if (c.refused) {
            // The picker says why, and goes once the person has read it.
            auto picker = create->imagePickerController();
            ASSERT_NE(picker, nullptr);
            // The refusal is an alert presented by the picker itself and not in an alert window of
            // its own, so it is found through the picker and tapped in the test's window.
            ASSERT_TRUE(pumpUntil([&] { return picker->presentedViewController() != nullptr; }));
            EXPECT_FALSE(picker->lastRefusal().empty());
            auto alert = std::dynamic_pointer_cast<AlertController>(picker->presentedViewController());
            ASSERT_NE(alert, nullptr);
            auto ok = alert->actionButtons().at(0);
            const auto frame = ok->convertRectToView(ok->bounds(), nullptr);
            m_window->sendTouch(TouchPhase::Began, {frame.midX(), frame.midY()});
            m_window->sendTouch(TouchPhase::Ended, {frame.midX(), frame.midY()});
        }
        // The presenter is let go when picking is over, whether a picture was chosen, refused or
        // given up.
        ASSERT_TRUE(pumpUntil([&] { return !create->imagePickerPresenter(); }));
        EXPECT_EQ(create->presentedViewController(), nullptr);
        EXPECT_EQ(create->imagePickerController(), nullptr);
        EXPECT_EQ(create->thumbnail() != nullptr, c.thumbnail);
        // The label "Tap to add thumbnail" in front until a picture is chosen, then behind it.
        const auto& order = create->iconView()->subviews();
        // The last subview is the one in front. Until a picture is chosen the image view must lie
        // behind another view; afterwards it must be last.
        EXPECT_EQ(order.back() == create->iconImageView(), c.thumbnail);
    }
    // One request for each tap: after a refusal the picker does not ask again by itself.
    ASSERT_EQ(chooser->requests.size(), 3u);
    EXPECT_EQ(chooser->requests[0].mediaTypes, std::vector<std::string>{kUTTypeImage});
    EXPECT_EQ(chooser->requests[0].sourceType, ImagePickerSourceTypePhotoLibrary);
    EXPECT_EQ(create->iconImageView()->image(), create->thumbnail());

    create->nameTextView()->setText("With a picture");
    clearLog();
    create->buttonPressed(create->finishButton().get());
    ASSERT_TRUE(pumpUntil([&] { return !m_opener->created.empty(); }));
    const auto request = lastRequestTo("/channels/add");
    ASSERT_EQ(request.files.size(), 1u);
    EXPECT_EQ(request.files[0].name, "image");
    // Decoding what was sent shows that the upload is a readable picture, and its 64 by 48 pixels
    // show that it was not scaled.
    auto sent = Image::imageWithData(std::vector<std::uint8_t>(request.files[0].content.begin(), request.files[0].content.end()));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->pixelWidth(), 64);
    EXPECT_EQ(sent->pixelHeight(), 48);
    MediaChooser::setShared(nullptr);
}

} // namespace
