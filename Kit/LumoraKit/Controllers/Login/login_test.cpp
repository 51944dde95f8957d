// The account flows against the local content service through the real data manager: one table of the flows
// (same name, other name, guest join and merge, no user, signed-out join; authentication 400, service 400 and 409)
// with the actions run, the texts and the log-in screen's HUD, the social-network session closed and the requests the
// service saw; a second flow replacing the first while its account action or its log-out step runs; the screen's
// answers to its flows; the texts by error domain and code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Kit/LumoraKit/Controllers/Login/lmloginmanager.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/ui/formcontrols.h"
#include "Kit/LumoraKit/Controllers/Login/testsupport/loginservicetest.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "platform/foundation/notificationcenter.h"

namespace {

using platform::testing::pumpUntil;

const std::string kConnectionText = "There is a problem connecting to Lumora Central. Please check your signal strength "
                                    "and network settings, then try again";
const std::string kLoginProblemText = "There was a login problem - please check your username and password";
const std::string kJoinProblemText = "There was a problem with your chosen username, password or email - please try again";
const std::string kTakenText = "That username has been taken - please pick another";

// What the delegate heard, in order; passed on to a screen when one is given.
class FlowRecorder : public LMLoginManagerDelegate {
public:
    void didStartLoginActionWithLoadingText(const std::string& text) override {
        events.push_back("start " + text);
        if (auto n = next.lock())
            n->didStartLoginActionWithLoadingText(text);
    }
    void didFinishWithResultAndFinishText(const std::any& r, const std::string& text) override {
        events.push_back("finish " + text);
        result = r;
        ++outcomes;
        if (auto n = next.lock())
            n->didFinishWithResultAndFinishText(r, text);
    }
    void didFailWithErrorAndAlertText(const platform::Error& e, const std::string& text) override {
        events.push_back("fail " + text);
        error = e;
        ++outcomes;
        if (auto n = next.lock())
            n->didFailWithErrorAndAlertText(e, text);
    }
    std::weak_ptr<LMLoginManagerDelegate> next;
    std::vector<std::string> events;
    std::any result;
    std::optional<platform::Error> error;
    int outcomes = 0;
};

// The manager with every report of an action it hears, current or not.
class ReportingLoginManager : public LMLoginManager {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override {
        reports.push_back(action->className() + " ok");
        LMLoginManager::actionDidFinishWithResult(action, result);
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override {
        reports.push_back(action->className() + " failed " + error.domain + " " + std::to_string(error.code));
        LMLoginManager::actionDidFailWithError(action, error);
    }
    std::vector<std::string> reports;
};

using logintest::accountName;

class ScreenOutcome : public LKLoginControllerDelegate {
public:
    void loginViewControllerDidFinishWithUser(LMLoginViewController&, const std::shared_ptr<LKUser>& user) override {
        users.push_back(user ? user->userName() : "nil");
    }
    std::vector<std::string> users;
};

class LoginFlows : public logintest::LoginServiceTest {
protected:
    void SetUp() override {
        LoginServiceTest::SetUp();
        platform::NotificationCenter::defaultCenter().addObserver(
            this, LMLoginManager::beginNotificationName(), nullptr, [this](const platform::Notification& n) {
                ++m_begins;
                // Delivered before the account action starts: the manager holds no new action yet.
                if (auto* manager = static_cast<LMLoginManager*>(n.object.get()))
                    m_actionAtBegin.push_back(manager->loginAction() ? manager->loginAction()->className() : "none");
            });
        m_manager = newManager();
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        m_manager.reset();
        LoginServiceTest::TearDown();
    }

    std::shared_ptr<ReportingLoginManager> newManager() {
        auto manager = std::make_shared<ReportingLoginManager>();
        manager->setDataManager(m_dm);
        m_recorder = std::make_shared<FlowRecorder>();
        manager->delegate = m_recorder;
        return manager;
    }
    void resetFlowState() {
        resetAccount();
        m_begins = 0;
        m_actionAtBegin.clear();
    }
    bool flowEnded() const { return m_recorder->outcomes > 0 && !m_manager->isRunning(); }

    std::shared_ptr<ReportingLoginManager> m_manager;
    std::shared_ptr<FlowRecorder> m_recorder;
    int m_begins = 0;
    std::vector<std::string> m_actionAtBegin;
};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : " | ") + item;
    return out;
}

TEST_F(LoginFlows, FlowTableAgainstTheService) {
    enum class Start { NoUser, Guest, SignedOut };
    struct Row {
        std::string label;
        Start start;
        std::string startName; // the signed-out user's
        bool join;
        std::string name, password, email;
        std::vector<std::string> reports;  // the actions the manager heard from
        std::vector<std::string> events;   // what its delegate heard
        std::vector<std::string> requests; // what the service answered
        int closes;                        // social-network session closes
        int stateAfter;
        std::string userAfter; // the local user's name afterwards ("" when none)
    };
    const std::string pw = "Secret-pass-1";
    const std::string ann = accountName("ann"), bob = accountName("bob"), cat = accountName("cat"),
                      dan = accountName("dan"), eve = accountName("eve"), fay = accountName("fay"),
                      gus = accountName("gus"), hal = accountName("hal"), ida = accountName("ida"),
                      taken = accountName("taken");
    content().addUser(cat, pw);
    content().addUser(eve, pw);
    content().addUser(taken, pw);
    const std::string loggingIn = "start Logging in...", joining = "start Joining...";
    const std::vector<Row> rows = {
        {"same name: no log-out, log in at once", Start::SignedOut, ann, false, ann, pw, "",
         {"LKActionLoginUser ok"}, {loggingIn, "finish Login successful!"},
         {"POST /token 200", "POST /user/me 200"}, 1, kLKLoginStateRegistered, ann},
        {"other name: log-out first, then log in", Start::SignedOut, bob, false, cat, pw, "",
         {"LKActionLogoutUser ok", "LKActionLoginUser ok"}, {loggingIn, "finish Login successful!"},
         {"GET /user/logout 200", "POST /token 200", "POST /user/me 200"}, 2, kLKLoginStateRegistered, cat},
        {"guest join: the guest is upgraded", Start::Guest, "", true, dan, pw, "dan@example.com",
         {"LMActionUpgradeUser ok"}, {joining, "finish You have now joined!"},
         {"POST /user/upgrade 200", "POST /user/me 200"}, 1, kLKLoginStateRegistered, dan},
        {"guest log-in: merged into the account", Start::Guest, "", false, eve, pw, "",
         {"LMActionLoginAndMerge ok"}, {loggingIn, "finish Login successful!"},
         {"POST /token 200", "POST /user/importData 200", "POST /user/me 200"}, 1, kLKLoginStateRegistered, eve},
        {"no user join: registered", Start::NoUser, "", true, fay, pw, "",
         {"LKActionRegisterUser ok"}, {joining, "finish You have now joined!"},
         {"POST /user/register 200", "POST /token 200", "POST /user/me 200"}, 1, kLKLoginStateRegistered, fay},
        {"signed-out join: log-out first, then registered", Start::SignedOut, hal, true, ida, pw, "",
         {"LKActionLogoutUser ok", "LKActionRegisterUser ok"}, {joining, "finish You have now joined!"},
         {"GET /user/logout 200", "POST /user/register 200", "POST /token 200", "POST /user/me 200"}, 2,
         kLKLoginStateRegistered, ida},
        {"authentication 400: wrong password", Start::SignedOut, gus, false, gus, "not-the-password", "",
         {"LKActionLoginUser failed LMHTTPService Authentication Error 400"}, {loggingIn, "fail " + kLoginProblemText},
         {"POST /token 400"}, 0, kLKLoginStateSignedOut, gus},
        {"service 400: a name the service refuses", Start::NoUser, "", true, "no spaces allowed", pw, "",
         {"LKActionRegisterUser failed LMHTTPService Error 400"}, {joining, "fail " + kJoinProblemText},
         {"POST /user/register 400"}, 0, kLKLoginStateNoUser, ""},
        {"service 409: a taken name", Start::NoUser, "", true, taken, pw, "",
         {"LKActionRegisterUser failed LMHTTPService Error 409"}, {joining, "fail " + kTakenText},
         {"POST /user/register 409"}, 0, kLKLoginStateNoUser, ""},
        {"service 409: a guest joining with a taken name", Start::Guest, "", true, taken, pw, "",
         {"LMActionUpgradeUser failed LMHTTPService Error 409"}, {joining, "fail " + kTakenText},
         {"POST /user/upgrade 409"}, 0, kLKLoginStateGuest, "guest"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        resetFlowState();
        if (row.start == Start::Guest)
            signInGuest();
        else if (row.start == Start::SignedOut)
            signedOutRegistered(row.startName, pw);
        m_sdk->calls.clear();
        clearLog();
        m_manager = newManager();
        // The log-in screen shows what the manager tells (its own manager stays idle).
        auto screen = std::make_shared<LMLoginViewController>();
        auto screenOutcome = std::make_shared<ScreenOutcome>();
        screen->delegate = screenOutcome;
        screen->setDataManager(m_dm);
        screen->view();
        m_recorder->next = screen;
        if (row.join)
            m_manager->registerUserWithUsernamePasswordAndEmail(row.name, row.password, row.email);
        else
            m_manager->loginUserWithUsernameAndPassword(row.name, row.password);
        ASSERT_TRUE(pumpUntil([&] { return flowEnded(); }));

        const auto requests = accountRequests();
        std::printf("| %s | %s | %s | %s |\n", row.label.c_str(), joined(m_manager->reports).c_str(),
                    joined(m_recorder->events).c_str(), joined(requests).c_str());
        EXPECT_EQ(m_manager->reports, row.reports);
        EXPECT_EQ(m_recorder->events, row.events);
        EXPECT_EQ(requests, row.requests);
        EXPECT_EQ(static_cast<int>(m_sdk->callsNamed("closeAndClear").size()), row.closes);
        // One begin notice per flow, delivered before its account action was made.
        EXPECT_EQ(m_begins, 1);
        EXPECT_EQ(m_actionAtBegin, std::vector<std::string>{"none"});
        EXPECT_EQ(m_dm->loginState(), row.stateAfter);
        const auto user = m_dm->localUser();
        if (row.userAfter == "guest") {
            ASSERT_NE(user, nullptr);
            EXPECT_TRUE(user->guest());
        } else {
            EXPECT_EQ(user ? user->userName() : "", row.userAfter);
        }
        // Every flow ends with its form values cleared, success or not.
        EXPECT_EQ(m_manager->username(), "");
        EXPECT_FALSE(m_manager->hasPassword());
        EXPECT_EQ(m_manager->loginAction(), nullptr);
        // The HUD: the tick or the cross, and the text; the screen's delegate hears of the user on success only.
        const bool succeeded = row.reports.back().find(" ok") != std::string::npos;
        ASSERT_NE(screen->loadingView(), nullptr);
        EXPECT_EQ(screen->loadingView()->textView()->text(), succeeded ? "\u2714" : "\u2718");
        EXPECT_EQ(screen->loadingView()->completionTextView()->text(), row.events.back().substr(row.events.back().find(' ') + 1));
        EXPECT_EQ(screen->loginView()->usernameTextField()->isUserInteractionEnabled(), !succeeded);
        if (succeeded) {
            const auto* reported = std::any_cast<std::shared_ptr<LKUser>>(&m_recorder->result);
            EXPECT_TRUE(reported && *reported && (*reported)->userName() == row.userAfter)
                << "the finish result is the signed-in user";
            EXPECT_EQ(screenOutcome->users, std::vector<std::string>{row.userAfter});
        } else {
            ASSERT_TRUE(m_recorder->error.has_value());
            EXPECT_TRUE(screenOutcome->users.empty());
        }
        // The log-in password goes to the service as typed, never empty.
        for (const auto& token : requestsTo("/token")) {
            if (token.field("grant_type") == "password") {
                EXPECT_EQ(token.field("password"), lumora::contentservice::maskedSecret(row.password));
            }
        }
    }
}

// The a-32 case: a second flow while the first one's log-in runs cancels it; the first one's answer arrives after
// the second has ended and reaches nobody.
TEST_F(LoginFlows, ASecondFlowCancelsTheRunningLogIn) {
    const std::string kim = accountName("kim"), right = "Right-secret-7", wrong = "Wrong-secret-7";
    content().addUser(kim, right);
    content().stall("/token", 1500);
    m_manager->loginUserWithUsernameAndPassword(kim, wrong);
    const auto first = m_manager->loginAction();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !content().hasPendingStall("/token"); })); // held by the service now

    m_manager->loginUserWithUsernameAndPassword(kim, right);
    EXPECT_TRUE(first->isCancelled());
    EXPECT_NE(m_manager->loginAction(), first);
    ASSERT_TRUE(pumpUntil([&] { return flowEnded(); }));
    // The first request is answered (400) after the second flow has ended.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& r : requestsTo("/token"))
            if (r.status == 400)
                return true;
        return false;
    }));
    pumpFor(0.5);

    EXPECT_EQ(m_recorder->events,
              (std::vector<std::string>{"start Logging in...", "start Logging in...", "finish Login successful!"}));
    EXPECT_EQ(m_manager->reports, std::vector<std::string>{"LKActionLoginUser ok"});
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(m_dm->localUser()->userName(), kim);
    std::vector<std::string> sent;
    for (const auto& r : requestsTo("/token"))
        sent.push_back(r.field("username") + " " + r.field("password") + " " + std::to_string(r.status));
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected = {kim + " " + lumora::contentservice::maskedSecret(right) + " 200",
                                         kim + " " + lumora::contentservice::maskedSecret(wrong) + " 400"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
}

// A second flow while the first one's log-out step runs: the log-out ends (stopping it would leave the account half
// removed), then the second flow's log-in runs with the second flow's name and password, never the first's and
// never empty ones.
TEST_F(LoginFlows, ASecondFlowTakesOverARunningLogOut) {
    const std::string lee = accountName("lee"), max = accountName("max"), leePw = "Lee-secret-8";
    signedOutRegistered(lee, leePw);
    content().addUser(max, "Max-secret-8");
    m_sdk->calls.clear();
    clearLog();
    m_begins = 0;
    m_actionAtBegin.clear();
    content().stall("/user/logout", 800);
    m_manager->loginUserWithUsernameAndPassword(max, "Max-secret-8");
    ASSERT_NE(m_manager->loginAction(), nullptr);
    EXPECT_EQ(m_manager->loginAction()->className(), "LKActionLogoutUser");
    ASSERT_TRUE(pumpUntil([&] { return !content().hasPendingStall("/user/logout"); }));

    m_manager->loginUserWithUsernameAndPassword(lee, leePw);
    EXPECT_EQ(m_manager->loginAction()->className(), "LKActionLogoutUser");
    EXPECT_EQ(m_manager->username(), lee);
    ASSERT_TRUE(pumpUntil([&] { return flowEnded(); }));

    EXPECT_EQ(m_recorder->events,
              (std::vector<std::string>{"start Logging in...", "start Logging in...", "finish Login successful!"}));
    EXPECT_EQ(m_manager->reports, (std::vector<std::string>{"LKActionLogoutUser ok", "LKActionLoginUser ok"}));
    EXPECT_EQ(accountRequests(), (std::vector<std::string>{"GET /user/logout 200", "POST /token 200", "POST /user/me 200"}));
    const auto tokens = requestsTo("/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].field("username"), lee);
    EXPECT_EQ(tokens[0].field("password"), lumora::contentservice::maskedSecret(leePw));
    EXPECT_EQ(m_dm->localUser()->userName(), lee);
    EXPECT_EQ(m_begins, 1);
}

TEST_F(LoginFlows, DestroyingTheManagerCancelsItsFlow) {
    const std::string ned = accountName("ned");
    content().addUser(ned, "Ned-secret-9");
    content().stall("/token", 500);
    m_manager->loginUserWithUsernameAndPassword(ned, "Ned-secret-9");
    const auto action = m_manager->loginAction();
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !content().hasPendingStall("/token"); }));
    m_manager.reset();
    EXPECT_TRUE(action->isCancelled());
    ASSERT_TRUE(pumpUntil([&] { return !requestsTo("/token").empty(); }));
    pumpFor(0.3);
    EXPECT_EQ(m_recorder->events, std::vector<std::string>{"start Logging in..."});
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateNoUser);
}

// A join while a registered user is signed in has no account action (only a guest can be upgraded): a clear
// failure, not a flow that never ends.
TEST_F(LoginFlows, AJoinWithNoActionToRunFails) {
    signInRegistered(accountName("ola"), "Ola-secret-1");
    clearLog();
    m_manager->registerUserWithUsernamePasswordAndEmail(accountName("pia"), "Pia-secret-1", "");
    ASSERT_TRUE(pumpUntil([&] { return flowEnded(); }));
    EXPECT_EQ(m_recorder->events, (std::vector<std::string>{"start Joining...", "fail " + kConnectionText}));
    EXPECT_EQ(accountRequests(), std::vector<std::string>{});
}

// The screen's answers to its manager, without a display: the HUD and the form while flows start, replace each
// other and end; the keyboard followed only while the screen is up.
TEST(LoginScreen, HUDAndFormFollowTheFlows) {
    auto screen = std::make_shared<LMLoginViewController>();
    auto outcome = std::make_shared<ScreenOutcome>();
    screen->delegate = outcome;
    const auto& root = screen->view();
    const auto& form = screen->loginView();
    ASSERT_NE(form, nullptr);
    auto huds = [&] {
        int n = 0;
        for (const auto& v : root->subviews())
            n += std::dynamic_pointer_cast<LMHUDView>(v) != nullptr;
        return n;
    };

    screen->didStartLoginActionWithLoadingText("Logging in...");
    const auto first = screen->loadingView();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->superview(), root.get());
    EXPECT_EQ(first->textView()->text(), "Logging in...");
    EXPECT_FALSE(form->usernameTextField()->isUserInteractionEnabled());
    EXPECT_FALSE(form->submitFormButton()->isUserInteractionEnabled());
    // A second flow replaces the first: one HUD, the new one, waiting for the new flow.
    screen->didStartLoginActionWithLoadingText("Joining...");
    EXPECT_EQ(first->superview(), nullptr);
    EXPECT_EQ(huds(), 1);
    EXPECT_EQ(screen->loadingView()->textView()->text(), "Joining...");

    screen->didFailWithErrorAndAlertText(platform::Error{kLMHTTPServiceErrorDomain, 409, {}}, kTakenText);
    EXPECT_EQ(screen->loadingView()->completionTextView()->text(), kTakenText);
    EXPECT_TRUE(form->usernameTextField()->isUserInteractionEnabled());
    EXPECT_TRUE(form->submitFormButton()->isUserInteractionEnabled());
    EXPECT_TRUE(outcome->users.empty());
    // An ended flow's HUD stays to fade on its own beside the next one.
    const auto failed = screen->loadingView();
    screen->didStartLoginActionWithLoadingText("Logging in...");
    EXPECT_EQ(failed->superview(), root.get());
    auto user = LKUser::userWithUuidUserName("id-1", "quinn");
    screen->didFinishWithResultAndFinishText(std::any(user), "Login successful!");
    EXPECT_EQ(screen->loadingView()->completionTextView()->text(), "Login successful!");
    EXPECT_EQ(outcome->users, std::vector<std::string>{"quinn"});

    // The keyboard moves the form only while the screen is up.
    auto& center = platform::NotificationCenter::defaultCenter();
    const platform::UserInfo keyboard{{platform::ui::kKeyboardFrameEndUserInfoKey,
                                       platform::ui::Rect{0, 568 - platform::ui::kKeyboardHeight, 320, 216}}};
    center.postNotificationName(platform::ui::kKeyboardWillShowNotification, nullptr, keyboard);
    EXPECT_EQ(form->keyboardMinY(), -1);
    screen->viewWillAppear(false);
    center.postNotificationName(platform::ui::kKeyboardWillShowNotification, nullptr, keyboard);
    EXPECT_GE(form->keyboardMinY(), 0);
    center.postNotificationName(platform::ui::kKeyboardWillHideNotification, nullptr, {});
    EXPECT_EQ(form->keyboardMinY(), -1);
    screen->viewDidDisappear(false);
    center.postNotificationName(platform::ui::kKeyboardWillShowNotification, nullptr, keyboard);
    EXPECT_EQ(form->keyboardMinY(), -1);
}

TEST(LoginTexts, AlertTextByFlowDomainAndCode) {
    struct Row {
        LMLoginManagerState state;
        std::string domain;
        long code;
        std::string text;
    };
    const std::string auth = kLMHTTPServiceAuthenticationErrorDomain, service = kLMHTTPServiceErrorDomain;
    const std::vector<Row> rows = {
        {kLMLoginManagerLoggingIn, auth, 400, kLoginProblemText},
        {kLMLoginManagerLoggingIn, service, 400, kConnectionText}, // the service domain is not the log-in problem
        {kLMLoginManagerLoggingIn, service, 409, kConnectionText}, // 409 means a taken name only when joining
        {kLMLoginManagerLoggingIn, auth, 401, kConnectionText},
        {kLMLoginManagerLoggingIn, "HTTP Authentication Error", 400, kConnectionText}, // the host's name, not the service's
        {kLMLoginManagerJoining, service, 400, kJoinProblemText},
        {kLMLoginManagerJoining, service, 409, kTakenText},
        {kLMLoginManagerJoining, auth, 400, kConnectionText},
        {kLMLoginManagerJoining, "HTTP Service Error", 409, kConnectionText},
        {kLMLoginManagerJoining, kLMURLErrorDomain, -1004, kConnectionText},
        {kLMLoginManagerJoining, service, 500, kConnectionText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.domain + " " + std::to_string(row.code));
        EXPECT_EQ(LMLoginManager::alertText(row.state, platform::Error{row.domain, row.code, {}}), row.text);
    }
    EXPECT_EQ(LMLoginManager::loadingText(kLMLoginManagerLoggingIn), "Logging in...");
    EXPECT_EQ(LMLoginManager::loadingText(kLMLoginManagerJoining), "Joining...");
    EXPECT_EQ(LMLoginManager::finishText(kLMLoginManagerLoggingIn), "Login successful!");
    EXPECT_EQ(LMLoginManager::finishText(kLMLoginManagerJoining), "You have now joined!");
    EXPECT_STREQ(LMLoginManager::beginNotificationName(), "LMLoginManager_BEGIN");
}

} // namespace
