// The share utility's transports on recording fakes (mail and message composers, tweet sheet, account store), and
// the Twitter account manager on a scripted account store that answers on a thread of its own.
#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"

#include <gtest/gtest.h>

#include <thread>

#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controllers/Share/testsupport/recordingsharedelegate.h"
#include "Kit/LumoraKit/Controllers/Share/lmtwitterloginmanager.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "platform/foundation/application.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/recordingaccountstore.h"
#include "platform/testsupport/socialnetworkfake.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/recordingcomposer.h"
#include "platform/ui/testsupport/recordingsocialcompose.h"

namespace {

using platform::testing::pumpUntil;
using platform::testing::RecordingAccountStore;
using platform::ui::AlertController;
using platform::ui::ComposeService;
using platform::ui::MailComposeViewController;
using platform::ui::MessageComposeViewController;
using platform::ui::TouchPhase;
using platform::ui::ViewController;
using platform::ui::Window;
using platform::ui::testing::RecordingComposeService;
using platform::ui::testing::RecordingSocialComposeProvider;
using platform::ui::testing::RecordingSocialComposeSheet;

// The link that the share tests hand over. Body expectations splice it in where "$URL$" stood, so
// a changed link needs no other edit.
const std::string kLink = "https://share.lumora.test/c/channel-1";

using lmsharetest::RecordingShareDelegate;

// The alert on top (the key window's), if any.
std::shared_ptr<AlertController> shownAlert() {
    // An alert is recognised by the key window's root being an LMAlertViewController. The
    // fixture's own window has the presenter as its root, so with no alert up the cast gives null,
    // which is what the "no alert" checks rely on.
    Window* key = Window::keyWindow();
    if (!key)
        return nullptr;
    auto root = std::dynamic_pointer_cast<LMAlertViewController>(key->rootViewController());
    return root ? root->alert() : nullptr;
}

// A tap on the alert's button, as a person gives it.
void tapAlertButton(const std::shared_ptr<AlertController>& alert, std::size_t index) {
    // The index is bounds-checked: asking for a button the alert does not have throws instead of
    // touching something else.
    auto button = alert->actionButtons().at(index);
    Window* window = Window::keyWindow();
    // The touch is sent to the window, so the button's bounds are converted out of the button's
    // own coordinates first.
    const auto frame = button->convertRectToView(button->bounds(), nullptr);
    const platform::ui::Point p{frame.midX(), frame.midY()};
    // Began and Ended at the same point, the middle of the button, make up one tap. The button's
    // own handling then runs, so the dismissal and its callback are exercised too.
    window->sendTouch(TouchPhase::Began, p);
    window->sendTouch(TouchPhase::Ended, p);
}

// Puts recording fakes in the shared slots the code under test reads, and owns the presenter's
// window, the delegate and one utility made on demand. The fakes are members with initialisers, so
// they exist before SetUp installs them. The utility holds its delegate weakly, so the fixture has
// to keep the delegate alive.
class ShareUtilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SharedProvider<ComposeService>::set(m_composer);
        platform::ui::SocialComposeProvider::setShared(m_sheets);
        platform::AccountStore::setShared(m_store);
        // Reset after the store is installed, so that the next call for the shared manager makes
        // one that works on this test's store and starts without access.
        LMTwitterLoginManager::resetSharedTwitterManager();
        m_window = std::make_shared<Window>();
        m_window->setRootViewController(m_delegate->presenter);
        m_window->makeKeyAndVisible();
        m_delegate->subject = "Look at this";
        // The token appears twice, so a replacement that stops after the first one shows up in the
        // body checks.
        m_delegate->body = "Open $URL$ or copy $URL$.";
    }
    void TearDown() override {
        // Set only by tests that renamed the application; the others leave the bundle untouched.
        if (m_savedInfo)
            platform::Bundle::mainBundle().setInfoDictionary(*m_savedInfo);
        // The utility goes first, while the manager it may still be observing and the shared fakes
        // are in place. The slots are emptied after that.
        m_utility.reset();
        LMTwitterLoginManager::resetSharedTwitterManager();
        platform::AccountStore::setShared(nullptr);
        platform::ui::SocialComposeProvider::setShared(nullptr);
        platform::SharedProvider<ComposeService>::set(nullptr);
        m_window.reset();
    }

    // A utility made now (its transport list follows what the composer service can send).
    LMShareUtility& utility() {
        // Made on the first call and then kept, so a test must set what the composer can send
        // before it first asks for the utility; later changes do not reach the transport list.
        // After the member is reset, the next call makes a new utility with the same delegate.
        if (!m_utility) {
            m_utility = std::make_shared<LMShareUtility>();
            m_utility->delegate = m_delegate;
        }
        return *m_utility;
    }
    // Reads through the delegate's presenter, which must not be null here. A test that takes the
    // presenter away has to put it back before calling this.
    const std::shared_ptr<ViewController>& presented() const { return m_delegate->presenter->presentedViewController(); }
    // Waits for at least this many results. The tests compare the whole list afterwards, so a
    // surplus result still fails them.
    bool pumpUntilResults(std::size_t count) { return pumpUntil([&] { return m_delegate->results.size() >= count; }); }
    // Turns main until nothing more is queued for now.
    void settle() {
        // Work run on one turn may queue more, so a single turn is not enough. Tests use this
        // before checking that something did not happen, where there is no condition to wait for.
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0);
    }
    // The shared manager at state (1 through a granted request with an account, 0 through a refused one).
    void setTwitterState(unsigned state) {
        // Without an account a granted request would still end at 0, so state 1 needs both the
        // account and the grant. Any state other than 1 scripts a refusal, so asking for 2 would
        // fail the last check.
        m_store->setAccounts(twitterAccounts(state == 1), false);
        m_store->setAnswer(state == 1);
        auto manager = LMTwitterLoginManager::sharedTwitterManager();
        int heard = 0;
        // The observer is added before the request so that the answer cannot be missed. It counts
        // settings instead of comparing states because the manager may already hold the wanted
        // state: going from 0 to 0 would look finished before the answer came.
        auto id = manager->addObserverForKeyPath(LMTwitterLoginManager::kTwitterStateKey, [&](const std::string&) { ++heard; });
        manager->loginTwitterSilently();
        ASSERT_TRUE(pumpUntil([&] { return heard == 1; }));
        // The handler refers to the local counter, so the registration must not outlive this call.
        manager->removeObserver(id);
        ASSERT_EQ(manager->twitterState(), state);
    }
    // The main bundle's "CFBundleName" until the test ends.
    void nameTheApplication(const std::string& name) {
        // Saved once, so a second renaming in the same test does not overwrite the original
        // dictionary with the changed one.
        if (!m_savedInfo)
            m_savedInfo = platform::Bundle::mainBundle().infoDictionary();
        // A dictionary that is not a JSON object is replaced by an empty object, since a value
        // such as an array or a string cannot be indexed by key.
        auto info = m_savedInfo->is_object() ? *m_savedInfo : nlohmann::json::object();
        info["CFBundleName"] = name;
        platform::Bundle::mainBundle().setInfoDictionary(info);
    }
    // One Twitter account, or none.
    static std::vector<platform::Account> twitterAccounts(bool one) {
        if (!one)
            return {};
        return {{"a1", platform::kAccountTypeIdentifierTwitter, "lumora"}};
    }
    // Null until the first sheet is made, which lets a test poll it to learn that a sheet has come
    // up.
    std::shared_ptr<RecordingSocialComposeSheet> lastSheet() const {
        return m_sheets->sheets.empty() ? nullptr : m_sheets->sheets.back();
    }

    std::shared_ptr<RecordingComposeService> m_composer = std::make_shared<RecordingComposeService>();
    std::shared_ptr<RecordingSocialComposeProvider> m_sheets = std::make_shared<RecordingSocialComposeProvider>();
    std::shared_ptr<RecordingAccountStore> m_store = std::make_shared<RecordingAccountStore>();
    std::shared_ptr<Window> m_window;
    std::shared_ptr<RecordingShareDelegate> m_delegate = std::make_shared<RecordingShareDelegate>();
    std::shared_ptr<LMShareUtility> m_utility;
    std::optional<nlohmann::json> m_savedInfo;
};

// ----- the transport list

TEST_F(ShareUtilityTest, TransportListFollowsWhatThePlatformCanSend) {
    struct Case {
        bool mail, text;
        std::vector<std::string> titles;
        std::vector<int> transports;
    };
    // The order is fixed and an unavailable transport is left out without a gap. With mail off the
    // transports are 2, 3, 4, so button 0 means SMS; a button index must go through the action
    // list and is not a transport number. Twitter and Facebook stay listed in all four cases.
    const std::vector<Case> cases = {
        {true, true, {"Email", "SMS", "Twitter", "Facebook"}, {1, 2, 3, 4}},
        {true, false, {"Email", "Twitter", "Facebook"}, {1, 3, 4}},
        {false, true, {"SMS", "Twitter", "Facebook"}, {2, 3, 4}},
        {false, false, {"Twitter", "Facebook"}, {3, 4}},
    };
    for (const auto& c : cases) {
        m_composer->mailAvailable = c.mail;
        m_composer->textAvailable = c.text;
        // The list is built in the constructor, so each case makes a new utility after setting the
        // flags. The fixture's cached one would keep the first case's list.
        LMShareUtility made;
        EXPECT_EQ(made.actionSheetButtonTitleArray(), c.titles) << c.mail << c.text;
        EXPECT_EQ(made.actionSheetButtonActionArray(), c.transports) << c.mail << c.text;
        EXPECT_TRUE(made.shouldDismissModalControllerOnEnd);
    }
}

// ----- mail, message, unknown transports, nothing to present from: one table

TEST_F(ShareUtilityTest, ComposerResultsMapToShareResults) {
    struct Case {
        const char* label;
        int transport;
        std::optional<int> composerResult; // the fake composer's answer
        bool presenter;
        int expected;
        const char* presents; // "mail", "message" or "" (nothing)
    };
    using namespace platform::ui;
    // An e-mail saved as a draft counts as cancelled, since nothing was sent. Result codes outside
    // the known ones, 7 and 9 here, count as done, so the mapping singles out cancelled, saved and
    // failed and lets the rest through. The rows that present nothing never have their composer
    // result read.
    const std::vector<Case> cases = {
        {"mail sent", 1, MailComposeResultSent, true, kLMShareResultDone, "mail"},
        {"mail saved", 1, MailComposeResultSaved, true, kLMShareResultCancelled, "mail"},
        {"mail cancelled", 1, MailComposeResultCancelled, true, kLMShareResultCancelled, "mail"},
        {"mail failed", 1, MailComposeResultFailed, true, kLMShareResultFailed, "mail"},
        {"mail, a result the composer never gives", 1, 7, true, kLMShareResultDone, "mail"},
        {"message sent", 2, MessageComposeResultSent, true, kLMShareResultDone, "message"},
        {"message cancelled", 2, MessageComposeResultCancelled, true, kLMShareResultCancelled, "message"},
        {"message failed", 2, MessageComposeResultFailed, true, kLMShareResultFailed, "message"},
        {"message, a result the composer never gives", 2, 9, true, kLMShareResultDone, "message"},
        {"transport 0", 0, std::nullopt, true, kLMShareResultFailed, ""},
        {"transport 5", 5, std::nullopt, true, kLMShareResultFailed, ""},
        {"transport -1", -1, std::nullopt, true, kLMShareResultFailed, ""},
        {"mail with nothing to present from", 1, MailComposeResultSent, false, kLMShareResultFailed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_composer->mailResult = std::nullopt; // held: the composer stays up until the test answers
        m_composer->messageResult = std::nullopt;
        m_composer->mails.clear();
        m_composer->messages.clear();
        m_delegate->results.clear();
        // The presenter is missing only during the share call, when the utility asks for it. It is
        // put back at once because presented() reads through it.
        auto keep = m_delegate->presenter;
        if (!c.presenter)
            m_delegate->presenter = nullptr;
        utility().shareWithURLWithTransportMethod(kLink, c.transport);
        m_delegate->presenter = keep;

        const std::string presents = c.presents;
        if (presents.empty()) {
            // Reported at once, with nothing shown.
            EXPECT_EQ(m_delegate->results, std::vector<int>{c.expected});
            EXPECT_EQ(presented(), nullptr);
            EXPECT_TRUE(m_composer->mails.empty() && m_composer->messages.empty());
            continue;
        }
        // The composer is held open, so the share is under way: the utility says it is showing a
        // controller and has reported nothing yet.
        EXPECT_TRUE(utility().isShowingModalController());
        EXPECT_TRUE(m_delegate->results.empty());
        if (presents == "mail") {
            ASSERT_TRUE(std::dynamic_pointer_cast<MailComposeViewController>(presented()));
            ASSERT_EQ(m_composer->mails.size(), 1u);
            EXPECT_EQ(m_composer->mails[0].subject, "Look at this");
            // Both tokens must be replaced: "Open $URL$ or copy $URL$." turns into the sentence
            // with the link in two places.
            EXPECT_EQ(m_composer->mails[0].body, "Open " + kLink + " or copy " + kLink + ".");
            EXPECT_FALSE(m_composer->mails[0].bodyIsHTML);
            ASSERT_TRUE(m_composer->finishMail(*c.composerResult));
        } else {
            ASSERT_TRUE(std::dynamic_pointer_cast<MessageComposeViewController>(presented()));
            ASSERT_EQ(m_composer->messages.size(), 1u);
            EXPECT_EQ(m_composer->messages[0].body, "Open " + kLink + " or copy " + kLink + ".");
            ASSERT_TRUE(m_composer->finishMessage(*c.composerResult));
        }
        ASSERT_TRUE(pumpUntilResults(1));
        // The first result has arrived; turning the loop further gives a second report or a late
        // presentation the chance to appear before the checks.
        settle();
        EXPECT_EQ(m_delegate->results, std::vector<int>{c.expected});
        EXPECT_EQ(presented(), nullptr) << "the composer is dismissed";
        EXPECT_FALSE(utility().isShowingModalController());
    }
}

TEST_F(ShareUtilityTest, TextsComeFromTheDelegateOrAreEmpty) {
    // A delegate without the hooks: empty subject and body, the utility's own chooser title.
    m_delegate->subject.reset();
    m_delegate->body.reset();
    // With a result set in advance the fake composer answers by itself, so no finishing call is
    // needed. An empty optional would hold it open instead.
    m_composer->mailResult = platform::ui::MailComposeResultSent;
    utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportEmail);
    ASSERT_TRUE(pumpUntilResults(1));
    ASSERT_EQ(m_composer->mails.size(), 1u);
    EXPECT_EQ(m_composer->mails[0].subject, "");
    EXPECT_EQ(m_composer->mails[0].body, "");
    EXPECT_EQ(utility().stringForActionSheetTitle(), "Share this with a friend via");
    // A body with the token twice, and one without it.
    m_delegate->body = "$URL$$URL$";
    // The text is worked out at each call from the delegate's present body and the link stored by
    // the share above, so no new share is needed. Two tokens side by side give the link twice with
    // nothing between.
    EXPECT_EQ(utility().stringForBodyViaTransportMethod(1), kLink + kLink);
    m_delegate->body = "no link";
    EXPECT_EQ(utility().stringForBodyViaTransportMethod(1), "no link");
}

TEST_F(ShareUtilityTest, ChooserButtonsPresentTheirTransportAndItsCancelReportsCancelled) {
    // This has to come before the first use of utility(), which fixes the transport list.
    m_composer->mailAvailable = false; // list: SMS, Twitter, Facebook
    m_composer->messageResult = platform::ui::MessageComposeResultSent;
    // Stores the link without presenting anything; the chooser's button then starts the share with
    // it.
    utility().setShareUrl(kLink);
    // Index 0 is the first transport of the list (here the message composer).
    utility().actionSheetClickedButtonAtIndex(0);
    ASSERT_TRUE(pumpUntilResults(1));
    EXPECT_EQ(m_composer->messages.size(), 1u);
    EXPECT_EQ(m_delegate->results, std::vector<int>{kLMShareResultDone});
    // The sheet's Cancel sits after the transports.
    for (int index : {3, 4}) {
        m_delegate->results.clear();
        // With three transports the valid indexes are 0 to 2. Index 3 is the first past the end
        // and 4 lies one further, and both report 2 before the call returns.
        utility().actionSheetClickedButtonAtIndex(index);
        EXPECT_EQ(m_delegate->results, std::vector<int>{kLMShareResultCancelled}) << index;
    }
    // The count is still the one from the first button, so the two cancelled choices opened no
    // composer.
    EXPECT_EQ(m_composer->messages.size(), 1u);
}

TEST_F(ShareUtilityTest, EndingHidesTheDarkenerAndAGenericFailureShowsTheAlertThenReportsFailed) {
    auto darkener = std::make_shared<Darkener>(m_window->bounds());
    m_window->addSubview(darkener);
    darkener->setIsShowing(true);
    // The utility shares ownership of the darkener. Ending a share therefore has to drop this
    // reference as well as take the view out of the window, and both are checked below.
    utility().darkener = darkener;
    // No share was started: finishing works on its own, without a presented controller.
    utility().finish(kLMShareResultFailedGeneric);
    // The delegate hears 1, not 4, and hears it without waiting for the alert to be closed.
    EXPECT_EQ(m_delegate->results, std::vector<int>{kLMShareResultFailed});
    EXPECT_EQ(darkener->superview(), nullptr);
    EXPECT_EQ(utility().darkener, nullptr);
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Failed to share");
    EXPECT_EQ(alert->message(), "Please check your internet connection and any relevant app permissions.");
    ASSERT_EQ(alert->actionButtons().size(), 1u);
    tapAlertButton(alert, 0);
    EXPECT_EQ(m_delegate->results.size(), 1u) << "the alert has no delegate";
}

TEST_F(ShareUtilityTest, CancelDismissesWhatItPresentedAndNeverCallsTheDelegate) {
    // Held open, so that there is a composer on screen to cancel.
    m_composer->mailResult = std::nullopt;
    utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportEmail);
    ASSERT_TRUE(presented());
    utility().cancel();
    // The dismissal is seen without turning the run loop, so an owner that is going away can rely
    // on it having happened when cancel returns.
    EXPECT_EQ(presented(), nullptr);
    EXPECT_TRUE(m_delegate->results.empty());
    // An owner that dismisses its own presentation keeps the composer up.
    utility().shouldDismissModalControllerOnEnd = false;
    // The same utility takes a new share after a cancelled one.
    utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportEmail);
    utility().cancel();
    EXPECT_TRUE(presented());
    EXPECT_TRUE(m_delegate->results.empty());
}

// ----- Twitter

TEST_F(ShareUtilityTest, TwitterWithAccessPresentsTheSheetAtOnce) {
    // Access is in place before the share, so the sheet comes up within the share call and no
    // silent log-in runs.
    setTwitterState(kLMTwitterStateAccessGranted);
    for (bool post : {true, false}) {
        m_delegate->results.clear();
        utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportTwitter);
        auto sheet = lastSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(presented(), sheet);
        EXPECT_EQ(sheet->initialText(), "Look at this");
        EXPECT_EQ(sheet->urls(), std::vector<std::string>{kLink});
        EXPECT_FALSE(utility().isObservingTwitterState());
        // The sheet's answer reaches the delegate within this call, which is why the results are
        // compared without pumping.
        post ? sheet->post() : sheet->cancel();
        EXPECT_EQ(m_delegate->results, std::vector<int>{post ? kLMShareResultDone : kLMShareResultCancelled});
        EXPECT_EQ(presented(), nullptr);
        EXPECT_FALSE(sheet->isBeingPresented());
    }
    // Two shares were made and the count stayed at the one request from setTwitterState, so a
    // share with access does not ask the store again.
    EXPECT_EQ(m_store->requests(), 1) << "only the set-up asked for access";
}

TEST_F(ShareUtilityTest, TwitterWithoutASheetThatCanSendReportsFailed) {
    // With access granted, the failure can only come from the sheet being unable to send, and not
    // from the log-in path.
    setTwitterState(kLMTwitterStateAccessGranted);
    m_sheets->available = false;
    utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportTwitter);
    EXPECT_EQ(m_delegate->results, std::vector<int>{kLMShareResultFailed});
    EXPECT_EQ(presented(), nullptr);
}

TEST_F(ShareUtilityTest, TwitterLogInAnsweredOnTheStoresThreadIsHandledOnMain) {
    // The manager reset in SetUp starts without access, which is what sends the share down the
    // silent log-in path.
    ASSERT_EQ(LMTwitterLoginManager::sharedTwitterManager()->twitterState(), kLMTwitterStateNoAccess);
    m_store->setAccounts(twitterAccounts(true), false);
    m_store->setAnswer(true);
    // Holding the answer keeps the log-in unfinished, so the state in between can be checked:
    // nothing shown and the observer wired.
    m_store->setHoldsAnswers(true);
    std::vector<bool> heardOnMain;
    auto manager = LMTwitterLoginManager::sharedTwitterManager();
    // The test observes next to the utility. The observer count checked later must therefore come
    // down to 1, this one, and not to 0.
    auto id = manager->addObserverForKeyPath(LMTwitterLoginManager::kTwitterStateKey,
                                             [&](const std::string&) { heardOnMain.push_back(platform::RunLoop::isMainThread()); });

    utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportTwitter);
    // Nothing is shown until the silent log-in answers.
    EXPECT_EQ(presented(), nullptr);
    EXPECT_TRUE(utility().isObservingTwitterState());
    EXPECT_EQ(m_store->requests(), 1);
    m_store->answerHeldRequests();
    // The answer really came from the store's own thread. Without this the main-thread checks
    // below would pass even if nothing were handed over.
    EXPECT_NE(m_store->answerThread(), std::this_thread::get_id());
    EXPECT_EQ(m_store->answerThread(), m_store->storeThread());
    // Pumping runs the work handed over to the main thread; the sheet cannot be expected before
    // that.
    ASSERT_TRUE(pumpUntil([&] { return lastSheet() != nullptr; }));
    EXPECT_EQ(heardOnMain, std::vector<bool>{true});
    EXPECT_EQ(manager->twitterState(), kLMTwitterStateAccessGranted);
    // The utility stops observing before or as it shows the sheet, so a later change of the state
    // cannot open a second one for the same share.
    EXPECT_FALSE(utility().isObservingTwitterState());
    EXPECT_EQ(manager->observerCountForKeyPath(LMTwitterLoginManager::kTwitterStateKey), 1u) << "only the test's";
    EXPECT_EQ(presented(), lastSheet());
    EXPECT_EQ(lastSheet()->initialText(), "Look at this");
    lastSheet()->post();
    EXPECT_EQ(m_delegate->results, std::vector<int>{kLMShareResultDone});
    EXPECT_EQ(m_delegate->resultsOnMain, std::vector<bool>{true});
    // The handler refers to a local vector, so it is taken off before that goes out of scope.
    manager->removeObserver(id);
}

TEST_F(ShareUtilityTest, TwitterLogInWithoutAccessShowsAllowLumoraThenReportsCancelled) {
    // The alert's title and text name the application, so the bundle gets a known name first.
    nameTheApplication("Lumora");
    struct Case {
        const char* label;
        bool granted;
        bool account;
    };
    // Both cases leave the state at 0: one because access is refused, the other because a grant
    // without an account is not enough. The second share therefore logs in again. The state is set
    // from 0 to 0, and the alert depends on that setting still notifying the observer.
    for (const Case& c : {Case{"refused", false, true}, Case{"granted without an account", true, false}}) {
        SCOPED_TRACE(c.label);
        m_delegate->results.clear();
        m_store->setAccounts(twitterAccounts(c.account), false);
        m_store->setAnswer(c.granted);
        utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportTwitter);
        ASSERT_TRUE(pumpUntil([] { return shownAlert() != nullptr; }));
        auto alert = shownAlert();
        EXPECT_EQ(alert->title(), "Allow Lumora");
        EXPECT_EQ(alert->message(), "Please go to Settings > Lumora allow Twitter.");
        ASSERT_EQ(alert->actionButtons().size(), 1u);
        EXPECT_EQ(alert->actionButtons()[0]->currentTitle(), "OK");
        // The share is not over while the alert is up. The delegate hears of it when the alert is
        // dismissed, so an owner that goes away on the result does not do so under the alert.
        EXPECT_TRUE(m_delegate->results.empty());
        EXPECT_TRUE(m_sheets->sheets.empty());
        tapAlertButton(alert, 0);
        EXPECT_EQ(m_delegate->results, std::vector<int>{kLMShareResultCancelled});
        EXPECT_FALSE(utility().isObservingTwitterState());
    }
}

TEST_F(ShareUtilityTest, CancelOrDestructionDuringTheTwitterLogInUnwiresTheObserver) {
    auto manager = LMTwitterLoginManager::sharedTwitterManager();
    m_store->setAccounts(twitterAccounts(true), false);
    m_store->setAnswer(true);
    m_store->setHoldsAnswers(true);
    const auto key = LMTwitterLoginManager::kTwitterStateKey;

    // The share is ended (cancelled, or released) while the log-in runs: the observer goes at once, and the later
    // answer shows nothing and reports nothing.
    const std::pair<const char*, std::function<void()>> ends[] = {
        {"cancelled", [&] { utility().cancel(); }},
        {"released", [&] { m_utility.reset(); }},
    };
    for (const auto& [label, end] : ends) {
        SCOPED_TRACE(label);
        // The round before ended with access granted, and a share started then would present the
        // sheet at once and never observe. Setting the state by hand puts the log-in path back.
        manager->setTwitterState(kLMTwitterStateNoAccess);
        // In the second round this is still the utility cancelled in the first, so it also shows
        // that a cancelled utility wires its observer again.
        utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportTwitter);
        EXPECT_EQ(manager->observerCountForKeyPath(key), 1u);
        end();
        // Checked straight after the end and before the answer is let go, so the removal cannot be
        // owed to the answer arriving.
        EXPECT_EQ(manager->observerCountForKeyPath(key), 0u);
        m_store->answerHeldRequests();
        // Waits until the manager has taken the answer. Checking earlier would prove nothing, as
        // no notification could have reached the utility yet.
        ASSERT_TRUE(pumpUntil([&] { return manager->twitterState() == kLMTwitterStateAccessGranted; }));
        settle();
        EXPECT_TRUE(m_sheets->sheets.empty());
        EXPECT_TRUE(m_delegate->results.empty());
    }
}

// ----- Facebook through the SDK (the web share page needs a display: see the UI tests)

TEST_F(ShareUtilityTest, FacebookThroughTheSdkPostsTheEditedTextWithTheLink) {
    using platform::SocialNetworkError;
    using platform::testing::FakeSocialNetworkSDK;
    auto sdk = std::make_shared<FakeSocialNetworkSDK>();
    platform::SharedProvider<platform::SocialNetworkSDK>::set(sdk);
    struct Case {
        const char* label;
        const char* press; // "share" or "back"
        std::optional<SocialNetworkError> graphAnswer;
        int expected;
        const char* alertTitle; // the alert left on screen, none: no alert
    };
    // An SDK error that means the user cancelled reports 2 without an alert. An unsorted one
    // travels as the generic failure: the utility shows its alert and turns the code into 1.
    const std::vector<Case> cases = {
        {"posted", "share", std::nullopt, kLMShareResultDone, nullptr},
        {"back arrow", "back", std::nullopt, kLMShareResultCancelled, nullptr},
        {"the user cancelled", "share", FakeSocialNetworkSDK::error(SocialNetworkError::kUserCancelled),
         kLMShareResultCancelled, nullptr},
        // An error the SDK does not sort, with nothing to tell the user: the utility's generic alert, then 1.
        {"unsorted error", "share", FakeSocialNetworkSDK::error(SocialNetworkError::kOther), kLMShareResultFailed,
         "Failed to share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_delegate->results.clear();
        sdk->calls.clear();
        // An open session that already holds the publish permission lets the press on share lead
        // straight to the one post request counted below.
        sdk->sessionExists = sdk->sessionOpen = true;
        sdk->permissions = {"publish_actions"};
        sdk->graphAnswers.clear();
        // With no scripted answer the fake lets the request succeed, which is what the "posted"
        // case depends on.
        if (c.graphAnswer)
            sdk->graphAnswers.push_back(c.graphAnswer);
        utility().shareWithURLWithTransportMethod(kLink, kLMShareTransportFacebook);
        // The compose screen is presented inside a navigation controller, so it has to be fetched
        // from there instead of being compared with the presented controller.
        auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(presented());
        ASSERT_TRUE(navigation);
        auto compose = std::dynamic_pointer_cast<LMShareComposeViewController>(navigation->topViewController());
        ASSERT_TRUE(compose);
        EXPECT_EQ(compose->title(), "Facebook");
        EXPECT_EQ(compose->defaultText, "Look at this");
        // The screen's delegate does the posting. It carries the link and reports back to the
        // utility, so the result takes the path screen, poster, utility, owner.
        auto poster = std::dynamic_pointer_cast<LMShareFacebookDelegate>(compose->delegate);
        ASSERT_TRUE(poster);
        EXPECT_EQ(poster->link, kLink);
        EXPECT_EQ(poster->delegate, m_utility);
        EXPECT_TRUE(utility().isShowingModalController());
        // Called for its effect, to have the view made before a button's action runs; the return
        // value is not used.
        compose->view();
        if (std::string(c.press) == "share")
            compose->sharePressed();
        else
            compose->backPressed();
        ASSERT_TRUE(pumpUntilResults(1));
        settle();
        EXPECT_EQ(m_delegate->results, std::vector<int>{c.expected});
        EXPECT_EQ(presented(), nullptr);
        if (std::string(c.press) == "share") {
            auto posts = sdk->callsNamed("graphRequest");
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(posts[0].path, "/me/feed");
            EXPECT_EQ(posts[0].method, "POST");
            // Nothing was typed, so the message is the default text, which is the share's subject.
            // The link travels in a parameter of its own.
            EXPECT_EQ(posts[0].parameters, (std::map<std::string, std::string>{{"message", "Look at this"}, {"link", kLink}}));
        }
        auto alert = shownAlert();
        if (c.alertTitle) {
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->title(), c.alertTitle);
            // Closes the alert, whose window would otherwise stay key and be found by the next
            // look for an alert.
            tapAlertButton(alert, 0);
        } else {
            EXPECT_EQ(alert, nullptr);
        }
    }
    // TearDown empties the composer, sheet and account slots but not this one, so the test clears
    // it itself.
    platform::SharedProvider<platform::SocialNetworkSDK>::set(nullptr);
}

// ----- the Twitter account manager

class TwitterLoginManagerTest : public ShareUtilityTest {};

TEST_F(TwitterLoginManagerTest, StateFollowsTheStoresAnswersAndAccountsAndEverySettingNotifies) {
    auto manager = LMTwitterLoginManager::sharedTwitterManager();
    EXPECT_EQ(manager->accountStore(), m_store);
    ASSERT_TRUE(manager->accountType());
    // Collects the state as read inside the handler, which shows that the new value is already in
    // place when observers are told.
    std::vector<unsigned> heard;
    std::vector<bool> onMain;
    auto id = manager->addObserverForKeyPath(LMTwitterLoginManager::kTwitterStateKey, [&](const std::string&) {
        heard.push_back(manager->twitterState());
        onMain.push_back(platform::RunLoop::isMainThread());
    });
    // Waits on the number of notifications, not on the state, since several of the steps below set
    // the value it already has.
    auto answer = [&](std::size_t expectedCount) { return pumpUntil([&] { return heard.size() == expectedCount; }); };

    // Access granted on a store without an account stays 0.
    m_store->setAnswer(true);
    manager->loginTwitterSilently();
    ASSERT_TRUE(answer(1));
    // Two requests in a row with the same answer notify twice.
    m_store->setAccounts(twitterAccounts(true), false);
    manager->loginTwitterSilently();
    ASSERT_TRUE(answer(2));
    manager->loginTwitterSilently();
    ASSERT_TRUE(answer(3));
    // An account of another type does not count; a change that leaves a Twitter account changes nothing.
    m_store->setAccounts({{"a1", platform::kAccountTypeIdentifierTwitter, "lumora"}, {"f1", "other", "f"}}, true);
    // No notification is expected here, so there is no condition to wait for.
    settle();
    EXPECT_EQ(heard.size(), 3u);
    // The last Twitter account leaves: the store posts on its thread, observers hear 0 on main.
    m_store->setAccounts({{"f1", "other", "f"}}, true);
    // No log-in is started for this step: the change in the store's accounts is enough to bring
    // the state from 1 to 0.
    ASSERT_TRUE(answer(4));
    // Refused.
    m_store->setAnswer(false);
    manager->loginTwitterSilently();
    ASSERT_TRUE(answer(5));
    // In order: granted without an account 0, granted with one 1, the same again 1, the Twitter
    // account removed 0, refused 0. The repeated values show that each setting notifies, even when
    // nothing changed.
    EXPECT_EQ(heard, (std::vector<unsigned>{0, 1, 1, 0, 0}));
    EXPECT_EQ(onMain, std::vector<bool>(5, true));
    // Four requests against five notifications: the fourth notification came from the account
    // change, which asks the store for nothing.
    EXPECT_EQ(m_store->requests(), 4);
    manager->removeObserver(id);
}

TEST_F(TwitterLoginManagerTest, InteractiveLogInExplainsEachRefusalInAnAlert) {
    nameTheApplication("Lumora");
    struct Case {
        const char* label;
        bool sheetAvailable;
        bool granted;
        bool account;
        std::optional<platform::Error> error;
        unsigned state;
        const char* title; // none: no alert
        const char* message;
    };
    // The text depends on why the state ended at 0. A refusal with an error gets a general
    // message, while a plain refusal points to the application's settings. A missing Twitter
    // service reads the same as a missing account, even though this case scripts a grant and an
    // account.
    const std::vector<Case> cases = {
        {"granted with an account", true, true, true, std::nullopt, 1, nullptr, nullptr},
        {"granted without an account", true, true, false, std::nullopt, 0, "You are not logged in on device",
         "Please go to Settings > Twitter and log in."},
        {"refused", true, false, true, std::nullopt, 0, "Allow Lumora", "Please go to Settings > Lumora allow Twitter."},
        {"refused with an error", true, false, true, platform::Error{"AccountStore", 6}, 0, "You are not logged in",
         "Something went wrong try again."},
        {"no Twitter service", false, true, true, std::nullopt, 0, "You are not logged in on device",
         "Please go to Settings > Twitter and log in."},
    };
    auto manager = LMTwitterLoginManager::sharedTwitterManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The manager is shared by the whole table, so availability has to be read at each log-in
        // and not remembered from the first.
        m_sheets->available = c.sheetAvailable;
        m_store->setAnswer(c.granted, c.error);
        m_store->setAccounts(twitterAccounts(c.account), false);
        int heard = 0;
        // A new counter and observer for each case, so that one notification means this case's
        // log-in has been settled, including the cases where the state stays at 0.
        auto id = manager->addObserverForKeyPath(LMTwitterLoginManager::kTwitterStateKey, [&](const std::string&) { ++heard; });
        manager->loginTwitter();
        ASSERT_TRUE(pumpUntil([&] { return heard == 1; }));
        manager->removeObserver(id);
        EXPECT_EQ(manager->twitterState(), c.state);
        // There is no pumping between the notification and this look, so the alert has to be up by
        // the time the wait above ends.
        auto alert = shownAlert();
        if (!c.title) {
            EXPECT_EQ(alert, nullptr);
            continue;
        }
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), c.title);
        EXPECT_EQ(alert->message(), c.message);
        ASSERT_EQ(alert->actionButtons().size(), 1u);
        tapAlertButton(alert, 0);
        // The tapped alert must be gone, or the next case could read this one's text as its own.
        EXPECT_EQ(shownAlert(), nullptr);
    }
}

TEST(ShareTextsTest, VersionsFormatsAndTokens) {
    // The checks place the running version at 8.0 or above and below 8.0.1. The comparison goes by
    // number, part by part: as plain text "10.0" sorts before "8.0" and would wrongly count as
    // reached.
    EXPECT_TRUE(lmshare::systemVersionAtLeast("8.0"));
    EXPECT_TRUE(lmshare::systemVersionAtLeast("8"));
    EXPECT_TRUE(lmshare::systemVersionAtLeast("7.1.2"));
    EXPECT_FALSE(lmshare::systemVersionAtLeast("8.0.1"));
    EXPECT_FALSE(lmshare::systemVersionAtLeast("10.0"));
    // Only the first "%@" takes the object, so the second one stays as it is, and "%%" becomes a
    // single percent sign.
    EXPECT_EQ(lmshare::formatWithObject("Get it at %@ (100%%), %@", "L"), "Get it at L (100%), %@");
    // The replacement contains the token itself. The search must go on after the inserted text:
    // scanning it again would find "$URL$" each time and never end.
    EXPECT_EQ(lmshare::replaceAll("$URL$-$URL$", "$URL$", "$URL$x"), "$URL$x-$URL$x");
}

} // namespace
