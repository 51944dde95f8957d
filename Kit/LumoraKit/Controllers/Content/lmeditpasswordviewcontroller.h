#pragma once
// The screen that changes the signed-in user's password, pushed from the account settings: the current password,
// the new one and the new one again, checked here (none empty, the two new ones equal) and then sent to the content
// service, whose refusal by its password rules is shown in its own words. Main thread only.

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/controls.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

class LKDataManager;
class LMContentTabBarViewController;
class LMEditPasswordViewController;
class LMTitleView;

class LMEditPasswordViewControllerDelegate {
public:
    virtual ~LMEditPasswordViewControllerDelegate() = default;
    // The screen is done (changed or left); the opener pops it.
    virtual void editPasswordViewControllerDidFinish(LMEditPasswordViewController& controller) = 0;
};

// A row of the form: a label and a field in a rounded frame whose border says whether the entry is valid.
class LMEditPasswordRowView : public platform::ui::View {
public:
    LMEditPasswordRowView();
    bool isValid() const { return m_valid; }
    // The border in the theme colour (valid) or the error colour (not), redrawn.
    void setValid(bool valid);
    platform::ui::Color borderColour() const;

private:
    bool m_valid = true;
};

class LMEditPasswordViewController : public platform::ui::ViewController, public LKActionDelegate {
public:
    static constexpr float kLabelWidth = 142; // the fields start here in their rows
    static constexpr float kRowContentHeight = 45;
    static constexpr int kReturnKeyNext = 4;
    static constexpr int kReturnKeyDone = 9;

    // Changes go to dataManager (the shared data manager when null).
    explicit LMEditPasswordViewController(std::shared_ptr<LKDataManager> dataManager = nullptr);
    ~LMEditPasswordViewController() override;

    // Set by the opener before the push. The organizer supplies the hint bubbles; neither is owned.
    std::weak_ptr<LMContentTabBarViewController> tabController;
    std::weak_ptr<LMEditPasswordViewControllerDelegate> delegate;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }

    void backButtonPressed();
    // The Finish button's action, also the Return key of the last field.
    void submitPasswordChange();

    bool textFieldShouldBeginEditing(LMTextField& field);
    bool textFieldShouldReturn(LMTextField& field);

    void keyboardWillShow(const platform::Notification& notification);
    void keyboardWillHide(const platform::Notification& notification);
    void setupForm();

    static bool isFieldEmpty(const platform::ui::TextField& field) { return field.text().empty(); }
    bool validatePasswordField();
    bool validateNewPasswordField();
    bool validatePasswordMatch();
    // The row's border: the theme colour when valid, the error colour when not.
    void layoutViewWhenValid(LMEditPasswordRowView& view, bool valid);

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // The HUD text of a failed change: the service's own description when its password rules refused it.
    static std::string failureText(const platform::Error& error);

    // ---- state, for the opener and for tests
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    const std::shared_ptr<platform::ui::ScrollView>& formScrollView() const { return m_formScrollView; }
    const std::shared_ptr<LMEditPasswordRowView>& passwordView() const { return m_passwordView; }
    const std::shared_ptr<platform::ui::Label>& passwordTitleLabel() const { return m_passwordTitleLabel; }
    const std::shared_ptr<LMTextField>& passwordTextField() const { return m_passwordTextField; }
    const std::shared_ptr<LMEditPasswordRowView>& changedPasswordView() const { return m_changedPasswordView; }
    const std::shared_ptr<platform::ui::Label>& changedPasswordTitleLabel() const { return m_changedPasswordTitleLabel; }
    const std::shared_ptr<LMTextField>& changedPasswordTextField() const { return m_changedPasswordTextField; }
    const std::shared_ptr<LMEditPasswordRowView>& confirmPasswordView() const { return m_confirmPasswordView; }
    const std::shared_ptr<platform::ui::Label>& confirmPasswordTitleLabel() const { return m_confirmPasswordTitleLabel; }
    const std::shared_ptr<LMTextField>& confirmPasswordTextField() const { return m_confirmPasswordTextField; }
    LMTextField* currentlyFocusedField() const { return m_currentlyFocusedField; }
    const std::shared_ptr<LKTextIconButton>& finishButton() const { return m_finishButton; }
    const std::shared_ptr<LMHUDView>& passwordValidationHUDView() const { return m_passwordValidationHUDView; }
    const std::shared_ptr<LMHUDView>& changedpasswordValidationHUDView() const { return m_changedpasswordValidationHUDView; }
    const std::shared_ptr<LMHUDView>& passwordMatchHUDView() const { return m_passwordMatchHUDView; }
    const std::shared_ptr<LKAction>& changePasswordAction() const { return m_changePasswordAction; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    float padding() const { return m_padding; }
    float keyboardMinY() const { return m_keyboardMinY; }
    bool needsSetupLayout() const { return m_setupLayout; }
    // The band setupForm last scrolled into view (none while no keyboard is up).
    const std::optional<platform::ui::Rect>& lastScrolledRect() const { return m_lastScrolledRect; }

private:
    std::shared_ptr<LMEditPasswordViewController> self();
    void layoutForm();
    void hookField(LMTextField& field);
    // Shows a HUD in the view in place of the one shown before.
    std::shared_ptr<LMHUDView> showHUD(const std::string& text);
    void failCheck(std::shared_ptr<LMHUDView>& property, const std::string& text, platform::ui::TextField& emptied);
    void observeKeyboard(bool on);

    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<platform::ui::ScrollView> m_formScrollView;
    std::shared_ptr<LMEditPasswordRowView> m_passwordView, m_changedPasswordView, m_confirmPasswordView;
    std::shared_ptr<platform::ui::Label> m_passwordTitleLabel, m_changedPasswordTitleLabel, m_confirmPasswordTitleLabel;
    std::shared_ptr<LMTextField> m_passwordTextField, m_changedPasswordTextField, m_confirmPasswordTextField;
    LMTextField* m_currentlyFocusedField = nullptr;
    std::shared_ptr<LKTextIconButton> m_finishButton;
    std::shared_ptr<LMHUDView> m_passwordValidationHUDView, m_changedpasswordValidationHUDView, m_passwordMatchHUDView;
    std::shared_ptr<LKAction> m_changePasswordAction;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<LMHUDView> m_shownHUD;
    float m_padding = 5;
    float m_keyboardMinY = -1;
    bool m_setupLayout = false;
    bool m_observingKeyboard = false;
    std::optional<platform::ui::Rect> m_lastScrolledRect;
};
