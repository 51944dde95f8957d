#pragma once

// The log-in screen: the log-in and join form under a bar titled "Join" with the back arrow (when it may be left) and
// the help button, a HUD while a flow runs, and its own login manager. The root presents it when the user has been
// signed out (without the back arrow: a signed-out user must log in or join); other screens present it from a join
// prompt, in a navigation controller.

#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/Login/lmloginmanager.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "platform/ui/window.h"

class LKButton;
class LKDataManager;
class LKUser;
class LMBackgroundView;
class LMHUDView;
class LMHintBubbleManager;
class LMLoginViewController;
class LMTitleView;

class LKLoginControllerDelegate {
public:
    virtual ~LKLoginControllerDelegate() = default;
    // user: the signed-in user when a flow succeeded; null when the back arrow was pressed.
    virtual void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                                      const std::shared_ptr<LKUser>& user) = 0;
};

class LMLoginViewController : public platform::ui::ViewController,
                              public LMLoginViewDelegate,
                              public LMLoginManagerDelegate {
public:
    static constexpr float kTitleViewHeight = 35;
    static constexpr float kBarButtonSide = 40;
    static constexpr std::int32_t kBackButtonType = 11;
    static constexpr std::int32_t kHelpButtonType = 9;

    LMLoginViewController() = default;
    ~LMLoginViewController() override;

    // Set before presentation.
    std::weak_ptr<LKLoginControllerDelegate> delegate;
    const std::optional<std::string>& reSignInUsername() const { return m_reSignInUsername; }
    void setReSignInUsername(std::optional<std::string> name) { m_reSignInUsername = std::move(name); }
    bool showsCloseButton() const { return m_showsCloseButton; }
    void setShowsCloseButton(bool shows) { m_showsCloseButton = shows; }
    // The data manager its flows run through; the shared one when none is set.
    void setDataManager(std::shared_ptr<LKDataManager> dataManager) { m_dataManager = std::move(dataManager); }

    const std::shared_ptr<LMLoginView>& loginView() const { return m_loginView; }
    const std::shared_ptr<LMLoginManager>& loginManager() const { return m_loginManager; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    // The back arrow; null when showsCloseButton was off when the view loaded.
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMBackgroundView>& backgroundView() const { return m_backgroundView; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; } // portrait only
    bool shouldAutorotate() const { return false; }

    void backButtonPressed();

    // The form's requests, passed to the login manager unchanged.
    void loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) override;
    void registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                  const std::string& email) override;

    void didStartLoginActionWithLoadingText(const std::string& text) override;
    void didFinishWithResultAndFinishText(const std::any& result, const std::string& text) override;
    void didFailWithErrorAndAlertText(const platform::Error& error, const std::string& text) override;

private:
    std::optional<std::string> m_reSignInUsername;
    bool m_showsCloseButton = true;
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<LMLoginView> m_loginView;
    std::shared_ptr<LMLoginManager> m_loginManager;
    std::shared_ptr<LMHUDView> m_loadingView;
    bool m_hudAwaitsResult = false; // shown for a flow that has not ended
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMBackgroundView> m_backgroundView;
};
