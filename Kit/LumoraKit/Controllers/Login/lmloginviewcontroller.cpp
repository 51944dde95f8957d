/*
 * Ties the log-in form, its manager and a HUD into one screen. The form's requests go out to the
 * manager; the manager's start, finish and failure reports come back here, where they drive the
 * HUD and lock or unlock the form. viewDidLoad builds the form and the manager, and the request
 * and report methods use them unchecked, so the view must be loaded first. The data manager, the
 * name to sign in again and the back-arrow choice are read only there, so they must be set before
 * it runs.
 */
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"

using namespace platform::ui;

LMLoginViewController::~LMLoginViewController() {
    // Covers a screen destroyed without viewDidDisappear having run; the form is null when the
    // view never loaded.
    if (m_loginView)
        m_loginView->unregisterKeyboardNotification();
}

void LMLoginViewController::viewDidLoad() {
    auto& root = view();
    // Needs the controller to be owned by a shared_ptr. The bar's callback holds it weakly, since
    // a strong capture could keep the screen alive through its own button.
    std::weak_ptr<LMLoginViewController> weak = std::static_pointer_cast<LMLoginViewController>(shared_from_this());

    // The bar: the title, the back arrow on the left (only where the screen may be left), the help button on the
    // right.
    setTitle(LMLocalizedString("Join"));
    LMComposeBar bar = LMComposeBar::dress(*this, {kBarButtonSide, kBarButtonSide}, [weak] {
        if (auto me = weak.lock())
            me->backButtonPressed();
    });
    m_titleView = bar.titleView;
    auto& item = navigationItem();
    if (m_showsCloseButton)
        m_backButton = bar.backButton;
    else
        item.leftBarButtonView = nullptr;

    // This screen has no hints: its help button shows nothing and stays as it is.
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = weak;
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kHelpButtonType);
    m_hintBubbleManager->setHelpButton(m_helpButton);
    item.rightBarButtonView = m_helpButton;

    m_backgroundView = std::make_shared<LMBackgroundView>(root->bounds());
    m_backgroundView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    // Added before the form so that it lies beneath it.
    root->addSubview(m_backgroundView);

    m_loginView = std::make_shared<LMLoginView>();
    m_loginView->setFrame(root->bounds());
    m_loginView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_loginView->delegate = std::static_pointer_cast<LMLoginViewDelegate>(weak.lock());
    m_loginView->setReSignInUsername(m_reSignInUsername);
    root->addSubview(m_loginView);

    m_loginManager = std::make_shared<LMLoginManager>();
    m_loginManager->setDataManager(m_dataManager);
    // The manager keeps this delegate weakly, so the screen owning its manager makes no ownership
    // cycle.
    m_loginManager->delegate = std::static_pointer_cast<LMLoginManagerDelegate>(weak.lock());
}

void LMLoginViewController::viewWillAppear(bool) {
    LMComposeBar::applyBarStyle(*this);
    if (m_loginView)
        m_loginView->registerKeyboardNotification();
}

void LMLoginViewController::viewDidDisappear(bool) {
    if (m_loginView)
        m_loginView->unregisterKeyboardNotification();
}

// Only reports the press: nothing here dismisses the screen or stops a running flow.
void LMLoginViewController::backButtonPressed() {
    if (auto d = delegate.lock())
        d->loginViewControllerDidFinishWithUser(*this, nullptr);
}

void LMLoginViewController::loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) {
    m_loginManager->loginUserWithUsernameAndPassword(username, password);
}

void LMLoginViewController::registerUserWithUsernamePasswordAndEmail(const std::string& username,
                                                                     const std::string& password,
                                                                     const std::string& email) {
    m_loginManager->registerUserWithUsernamePasswordAndEmail(username, password, email);
}

// The flag, not the pointer, decides whether the old HUD goes. Start, start: the first HUD is
// removed and the second shown. Start, fail, start: the flag is already false, so the failed HUD
// keeps its text while the new one is added.
void LMLoginViewController::didStartLoginActionWithLoadingText(const std::string& text) {
    // A flow that replaced a running one replaces its HUD too: the old one would wait for a result that never comes.
    if (m_loadingView && m_hudAwaitsResult)
        m_loadingView->removeFromSuperview();
    m_loadingView = std::make_shared<LMHUDView>(view()->frame(), text);
    m_loadingView->showInView(*view());
    m_hudAwaitsResult = true;
    // Stays locked after a success; only a failure unlocks the form.
    m_loginView->enableUI(false);
}

void LMLoginViewController::didFinishWithResultAndFinishText(const std::any& result, const std::string& text) {
    m_hudAwaitsResult = false;
    if (m_loadingView)
        m_loadingView->completedWithText(text);
    auto d = delegate.lock();
    if (!d)
        return;
    // The signed-in user as the action gives it, else the data manager's.
    std::shared_ptr<LKUser> user;
    // The pointer form of any_cast gives null for an empty result or another type instead of
    // throwing.
    if (const auto* reported = std::any_cast<std::shared_ptr<LKUser>>(&result))
        user = *reported;
    // Also reached when the result holds a null user pointer.
    if (!user)
        if (auto manager = m_loginManager->dataManager())
            user = manager->registeredUser();
    d->loginViewControllerDidFinishWithUser(*this, user);
}

// The error goes unused because the manager has already chosen the text from it.
void LMLoginViewController::didFailWithErrorAndAlertText(const platform::Error&, const std::string& text) {
    m_loginView->enableUI(true);
    m_hudAwaitsResult = false;
    if (m_loadingView)
        m_loadingView->failedWithText(text);
}
