// The profile's Account section: the log-in / join form for a guest, run by the login manager; the settings for a
// registered user: the e-mail address, the edit-password screen and the log-out. At most one e-mail change and one
// log-out run at a time; later presses are ignored.

#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/ui/navigationcontroller.h"

namespace {

// The registered user a result carries; null for none or a guest.
std::shared_ptr<LKUser> registeredUserOf(const std::any& result) {
    // The pointer form of any_cast yields null for a result of another type instead of throwing,
    // and the second test catches a shared pointer that is itself null, so a failed action's odd
    // result cannot crash the caller.
    const auto* user = std::any_cast<std::shared_ptr<LKUser>>(&result);
    return user && *user && !(*user)->guest() ? *user : nullptr;
}

} // namespace

// ---- log-in and join

void LMMeViewController::loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) {
    m_loginManager->loginUserWithUsernameAndPassword(username, password);
}

void LMMeViewController::registerUserWithUsernamePasswordAndEmail(const std::string& username,
                                                                  const std::string& password,
                                                                  const std::string& email) {
    m_loginManager->registerUserWithUsernamePasswordAndEmail(username, password, email);
}

// Locks the form while the login manager works. Both ways out, didFinishWithResultAndFinishText
// and didFailWithErrorAndAlertText, must unlock it again, or the guest could no longer type or
// press anything.
void LMMeViewController::didStartLoginActionWithLoadingText(const std::string& text) {
    // The previous HUD makes way for this one.
    if (m_loadingView)
        m_loadingView->dismiss();
    showLoadingViewWithText(text);
    m_loginView->enableUI(false);
}

void LMMeViewController::didFinishWithResultAndFinishText(const std::any& result, const std::string& text) {
    if (m_loadingView)
        m_loadingView->completedWithText(text);
    m_loginView->resetFields();
    m_loginView->enableUI(true);
    updateTitle();
    // A flow whose action reports no user object still leaves the data manager's user behind.
    const std::any* user = &result;
    // When the result holds a user pointer, that pointer decides, even if it is null or a guest: a
    // guest result sets the section up for no user. Only a result of another type, such as an
    // empty one, falls back to getUser().
    setupUIForUser(std::any_cast<std::shared_ptr<LKUser>>(user) ? registeredUserOf(result) : getUser(), m_tabState);
    auto manager = dataManager();
    if (manager && manager->loginState() != kLKLoginStateSignedOut)
        manager->startSyncing();
}

// The fields are unlocked but not reset here, unlike after a success, so the guest can correct the
// entry and try again.
void LMMeViewController::didFailWithErrorAndAlertText(const platform::Error&, const std::string& text) {
    m_loginView->enableUI(true);
    if (m_loadingView)
        m_loadingView->failedWithText(text);
}

// ---- the settings

void LMMeViewController::settingsViewDidChangeEmail(LMSettingsView&, const std::string& email) {
    // The slot that holds the running action doubles as the busy flag, so it has to be tested
    // before a second action is created.
    if (m_changeEmailAction)
        return;
    auto manager = dataManager();
    if (!manager)
        return;
    auto action = LKActionChangeUserEmail::create(*manager, email, std::static_pointer_cast<LKActionDelegate>(self()));
    // This return comes before the HUD is touched: without an action no handler would run to
    // finish a newly shown one.
    if (!action)
        return;
    if (m_loadingView)
        m_loadingView->dismiss();
    showLoadingViewWithText(LMLocalizedString("Changing email..."));
    // Started last, so that the HUD is already up when didChangeEmail or didFailToChangeEmail
    // reports its end on it.
    startInto(m_changeEmailAction, action);
}

// A result without a user leaves the address in the settings as it is, while the HUD still reports
// success.
void LMMeViewController::didChangeEmail(const std::any& result) {
    if (const auto* user = std::any_cast<std::shared_ptr<LKUser>>(&result); user && *user)
        m_settingsView->setEmail((*user)->email());
    if (m_loadingView)
        m_loadingView->completedWithText(LMLocalizedString("Email changed."));
}

void LMMeViewController::didFailToChangeEmail(const platform::Error&) {
    // The settings keep the address as typed.
    if (m_loadingView)
        m_loadingView->failedWithText(LMLocalizedString("Email change failed."));
}

void LMMeViewController::settingsViewDidPressChangePassword(LMSettingsView&) {
    auto* navigation = navigationController();
    if (!navigation)
        return;
    auto screen = std::make_shared<LMEditPasswordViewController>(m_dataManager);
    screen->tabController = m_tabBarViewController;
    screen->delegate = std::static_pointer_cast<LMEditPasswordViewControllerDelegate>(self());
    navigation->pushViewController(screen, true);
}

void LMMeViewController::editPasswordViewControllerDidFinish(LMEditPasswordViewController& controller) {
    auto* navigation = navigationController();
    // Pops only while the finished screen is on top. If the user has already gone back, or the
    // screen reports twice, an unconditional pop would take away a different screen.
    if (navigation && navigation->topViewController().get() == &controller)
        navigation->popViewController(true);
}

void LMMeViewController::settingsViewDidPressLogout(LMSettingsView&) {
    // Same pattern as the e-mail change: busy test, action, HUD, then start, with a slot of its
    // own, so the two actions do not block each other.
    if (m_logoutAction)
        return;
    auto manager = dataManager();
    if (!manager)
        return;
    auto action = LKActionLogoutUser::create(*manager, std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    if (m_loadingView)
        m_loadingView->dismiss();
    showLoadingViewWithText(LMLocalizedString("Logging out..."));
    startInto(m_logoutAction, action);
}

void LMMeViewController::didLogout(const std::any&) {
    if (m_loadingView)
        m_loadingView->completedWithText(LMLocalizedString("Logged out"));
    updateTitle();
    // Passes null outright instead of asking getUser(), so the section turns to the guest form
    // whatever the data manager still holds. The selected tab is kept.
    setupUIForUser(nullptr, m_tabState);
}

// Title and section stay untouched, so the settings of the user who is still shown remain in
// place.
void LMMeViewController::didFailToLogout(const platform::Error&) {
    if (m_loadingView)
        m_loadingView->failedWithText(LMLocalizedString("Logout failed"));
}

// ---- the join prompt over public content

void LMMeViewController::registerButtonPressedInBlockFeaturedView(LMBlockFeaturedView&) {
    auto tabs = tabBarViewController();
    if (!tabs)
        return;
    // The login screen reports back to this controller as its delegate, and
    // loginViewControllerDidFinishWithUser then closes it through the same tab controller that
    // presents it here.
    auto login = std::make_shared<LMLoginViewController>();
    login->delegate = std::static_pointer_cast<LKLoginControllerDelegate>(self());
    if (m_dataManager)
        login->setDataManager(m_dataManager);
    tabs->presentViewController(std::make_shared<NoAutorotateNavigationController>(login), true);
}

void LMMeViewController::loginViewControllerDidFinishWithUser(LMLoginViewController&, const std::shared_ptr<LKUser>&) {
    // The content follows the user change through the account notifications.
    if (auto tabs = tabBarViewController())
        tabs->dismissViewController(true);
}
