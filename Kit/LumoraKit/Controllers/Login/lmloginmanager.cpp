/*
 * Runs one log-in or join flow at a time and tells the delegate how it starts and ends. beginFlow
 * stores the user's input and, where a signed-out user is in the way, runs a log-out first; then
 * startLoginAction or startJoinAction picks the account action that fits the registered user. The
 * data manager runs the action, whose report comes back through the two actionDid methods.
 * m_loginAction ties these together: a report counts only while its action is still the one held
 * there, and it is set before an action starts and emptied before the delegate hears of the end.
 */
#include "Kit/LumoraKit/Controllers/Login/lmloginmanager.h"

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/foundation/socialnetwork.h"

namespace {
// The error a flow reports when its account action cannot even be made or started (a join while a registered user
// is signed in, a closed data manager): the connection text shows.
platform::Error notStartedError(const std::string& what) {
    return platform::Error{"LMLoginManager", 0, {{"description", what}}};
}
} // namespace

const char* LMLoginManager::beginNotificationName() { return "LMLoginManager_BEGIN"; }

std::string LMLoginManager::loadingText(LMLoginManagerState state) {
    return LMLocalizedString(state == kLMLoginManagerJoining ? "Joining..." : "Logging in...");
}

std::string LMLoginManager::finishText(LMLoginManagerState state) {
    return LMLocalizedString(state == kLMLoginManagerJoining ? "You have now joined!" : "Login successful!");
}

// Domain, code and flow must all match, otherwise the connection text is used: a 409 while logging
// in gets it, and so does an error from notStartedError, whose domain and code 0 fit none of the
// cases.
std::string LMLoginManager::alertText(LMLoginManagerState state, const platform::Error& error) {
    // The service's own domain names, as its client reports them to the actions.
    if (state == kLMLoginManagerLoggingIn && error.domain == kLMHTTPServiceAuthenticationErrorDomain && error.code == 400)
        return LMLocalizedString("There was a login problem - please check your username and password");
    if (state == kLMLoginManagerJoining && error.domain == kLMHTTPServiceErrorDomain && error.code == 400)
        return LMLocalizedString("There was a problem with your chosen username, password or email - please try again");
    if (state == kLMLoginManagerJoining && error.domain == kLMHTTPServiceErrorDomain && error.code == 409)
        return LMLocalizedString("That username has been taken - please pick another");
    return LMLocalizedString("There is a problem connecting to Lumora Central. Please check your signal strength and "
                             "network settings, then try again");
}

LMLoginManager::~LMLoginManager() {
    // A log-out step is not cancelled: the data manager's log-out guard ends only with its report.
    if (m_loginAction && !isLogoutStep(m_loginAction))
        m_loginAction->cancel();
}

// May return null, which beginFlow and beginAccountAction check for.
std::shared_ptr<LKDataManager> LMLoginManager::dataManager() const {
    return m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
}

// False for null, so beginFlow can ask it when no flow is running.
bool LMLoginManager::isLogoutStep(const std::shared_ptr<LKAction>& action) const {
    return action && action->className() == "LKActionLogoutUser";
}

void LMLoginManager::loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) {
    beginFlow(kLMLoginManagerLoggingIn, username, password, "");
}

void LMLoginManager::registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                              const std::string& email) {
    beginFlow(kLMLoginManagerJoining, username, password, email);
}

void LMLoginManager::beginFlow(LMLoginManagerState state, const std::string& username, const std::string& password,
                               const std::string& email) {
    // A new flow replaces a running one; its reports are ignored from now on (they are matched against
    // loginAction), so an older flow's end cannot clear or use this flow's values.
    const bool loggingOut = isLogoutStep(m_loginAction);
    if (m_loginAction && !loggingOut) {
        // Emptied before the cancel, so that a failure reported from within cancel() no longer
        // matches and cannot end the new flow.
        auto running = std::move(m_loginAction);
        m_loginAction.reset();
        running->cancel();
    }
    m_username = username;
    m_password = password;
    m_email = email;
    m_loginState = state;
    if (auto d = delegate.lock())
        d->didStartLoginActionWithLoadingText(loadingText(state));
    // The stored state, name, password and email are already the new flow's, and
    // actionDidFinishWithResult reads them when the log-out ends. A second log-out is therefore
    // not started.
    if (loggingOut)
        return; // the running log-out goes on to this flow's action
    auto manager = dataManager();
    // Without a data manager this counts as no registered user; beginAccountAction then reports
    // the failure.
    auto registered = manager ? manager->registeredUser() : nullptr;
    const bool signedOut = registered && registered->signedOut();
    // With "ann" signed out, logging in as "ann" goes straight on, while logging in as "bob", or
    // any join, logs "ann" out first.
    const bool logOutFirst = signedOut && (state == kLMLoginManagerJoining || registered->userName() != username);
    if (logOutFirst) {
        auto self = std::static_pointer_cast<LKActionDelegate>(shared_from_this());
        auto logout = LKActionLogoutUser::create(*manager, self);
        if (!logout) {
            fail(notStartedError("the signed-out user cannot be logged out"));
            return;
        }
        // Set before the start, so that a report arriving during startAction is recognised.
        m_loginAction = logout;
        // The second test keeps the delegate from hearing of one failure twice: if the action
        // already reported it during startAction, fail has emptied m_loginAction.
        if (!manager->startAction(logout) && m_loginAction == logout)
            fail(notStartedError("the data manager did not start the log-out"));
        return;
    }
    if (state == kLMLoginManagerJoining)
        startJoinAction();
    else
        startLoginAction();
}

// Announces the account action to observers and returns the data manager, or null once the flow
// has been failed, in which case the caller just returns. After a log-out step the notification
// comes only when that step has finished, not when the flow begins.
std::shared_ptr<LKDataManager> LMLoginManager::beginAccountAction() {
    platform::NotificationCenter::defaultCenter().postNotificationOnMainThread(
        platform::Notification{beginNotificationName(), std::static_pointer_cast<void>(shared_from_this()), {}}, true);
    auto manager = dataManager();
    if (!manager)
        fail(notStartedError("no data manager"));
    return manager;
}

void LMLoginManager::startLoginAction() {
    auto manager = beginAccountAction();
    if (!manager)
        return;
    auto self = std::static_pointer_cast<LKActionDelegate>(shared_from_this());
    // Asked for again rather than handed over from beginFlow, since a log-out may have run in
    // between.
    auto registered = manager->registeredUser();
    std::shared_ptr<LKAction> action;
    // No registered user, or the same name, means a plain log-in; a different name means logging
    // in and merging.
    if (!registered || registered->userName() == m_username)
        action = LKActionLoginUser::create(*manager, self, m_username, m_password, std::nullopt);
    else
        action = LMActionLoginAndMerge::create(*manager, self, m_username, m_password, std::nullopt);
    startAccountAction(std::move(action));
}

void LMLoginManager::startJoinAction() {
    auto manager = beginAccountAction();
    if (!manager)
        return;
    auto self = std::static_pointer_cast<LKActionDelegate>(shared_from_this());
    // An empty email is passed on as no email at all.
    const std::optional<std::string> email = m_email.empty() ? std::nullopt : std::optional<std::string>(m_email);
    std::shared_ptr<LKAction> action;
    if (manager->registeredUser())
        action = LMActionUpgradeUser::create(*manager, self, m_username, m_password, email);
    else
        action = LKActionRegisterUser::create(*manager, self, m_username, m_password, email);
    startAccountAction(std::move(action));
}

void LMLoginManager::startAccountAction(std::shared_ptr<LKAction> action) {
    if (!action) {
        // Only a guest can be upgraded: a join while a registered user is signed in has no action to run.
        fail(notStartedError("no account action for this flow"));
        return;
    }
    m_loginAction = action;
    // As with the log-out step, a failure already reported during startAction is not reported
    // again.
    if (!dataManager()->startAction(action) && m_loginAction == action)
        fail(notStartedError("the data manager did not start the account action"));
}

void LMLoginManager::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // Comes before the match check, so the success of a replaced action or of a log-out step
    // closes the session too; a failure leaves it open.
    closeSocialNetworkSession();
    if (!action || action != m_loginAction)
        return; // a replaced flow's action
    m_loginAction.reset();
    // The log-out was only the first half: the flow continues with the values stored now, which
    // may be those of a newer flow that took the log-out over.
    if (isLogoutStep(action)) {
        if (m_loginState == kLMLoginManagerJoining)
            startJoinAction();
        else
            startLoginAction();
        return;
    }
    // The state is copied and the fields are cleared before the delegate is called, because the
    // delegate may begin a new flow from the callback and clearing afterwards would wipe its
    // input.
    const LMLoginManagerState state = m_loginState;
    clearFields();
    if (auto d = delegate.lock())
        d->didFinishWithResultAndFinishText(result, finishText(state));
}

void LMLoginManager::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (!action || action != m_loginAction)
        return;
    fail(error);
}

// Ends the flow for good, with no retry: when the log-out step fails, the log-in or join behind it
// is not tried. As on success, everything is reset before the delegate is called. The log line
// carries only domain and code, not the user's input.
void LMLoginManager::fail(const platform::Error& error) {
    QXLog(0, "Account flow failed: %s %ld", error.domain.c_str(), static_cast<long>(error.code));
    m_loginAction.reset();
    const LMLoginManagerState state = m_loginState;
    clearFields();
    if (auto d = delegate.lock())
        d->didFailWithErrorAndAlertText(error, alertText(state, error));
}

// Leaves m_loginState alone; the next beginFlow overwrites it.
void LMLoginManager::clearFields() {
    m_username.clear();
    m_password.clear();
    m_email.clear();
}

void LMLoginManager::closeSocialNetworkSession() {
    // The social network's session belongs to the account that just changed: closed, its tokens cleared.
    platform::SharedProvider<platform::SocialNetworkSDK>::get()->closeActiveSessionAndClearTokenInformation();
}
