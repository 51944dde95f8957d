#pragma once

// The guide's last page: two boxes (log in, join) that slide away for the log-in form, the form's checks (the
// same as the kit's log-in form's), the keyboard tracking that keeps the form above the keyboard, and skip.
// Valid entries go to the delegate, the guide, which runs the account action. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/notificationcenter.h"
#include "platform/ui/controls.h"
#include "platform/ui/scrollview.h"

class LKTextIconButton;
class LMDrawLine;
class LMHUDView;
class LMSwitch;
class LMTextField;
class LMFTGLoginPage;

class LMFTGLoginPageDelegate {
public:
    virtual ~LMFTGLoginPageDelegate() = default;
    virtual void skipFTG(LMFTGLoginPage&) {}
    virtual void loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) = 0;
    // The e-mail may be empty.
    virtual void registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                          const std::string& email) = 0;
};

class LMFTGLoginPage : public platform::ui::View {
public:
    enum State : std::int32_t { kStateLogIn = 0, kStateJoin = 1 };
    // Keyboard tracking: nothing seen yet, will-show, will-hide, and the two states that frame changes alone
    // toggle between (shown, hidden).
    enum KeyboardState : std::int32_t {
        kKeyboardStart = 0,
        kKeyboardWillShow = 1,
        kKeyboardWillHide = 2,
        kKeyboardFrameShown = 3,
        kKeyboardFrameHidden = 4,
    };
    static constexpr double kFormSlideDuration = 1.0;
    static constexpr double kSwitchDuration = 0.25;
    static constexpr double kKeyboardDuration = 0.4;

    explicit LMFTGLoginPage(platform::ui::Rect frame);
    ~LMFTGLoginPage() override;

    std::weak_ptr<LMFTGLoginPageDelegate> delegate;

    const std::shared_ptr<platform::ui::View>& loginBox() const { return m_loginBox; }
    const std::shared_ptr<platform::ui::View>& signUpBox() const { return m_signUpBox; }
    const std::shared_ptr<LKTextIconButton>& loginButton() const { return m_loginButton; }
    const std::shared_ptr<LKTextIconButton>& signUpButton() const { return m_signUpButton; }
    const std::shared_ptr<platform::ui::Button>& skipButton() const { return m_skipButton; }
    const std::shared_ptr<platform::ui::ScrollView>& formScrollView() const { return m_formScrollView; }
    const std::shared_ptr<platform::ui::View>& formScrollViewBackground() const { return m_formScrollViewBackground; }
    const std::shared_ptr<LMTextField>& usernameTextField() const { return m_usernameTextField; }
    const std::shared_ptr<LMTextField>& passwordTextField() const { return m_passwordTextField; }
    const std::shared_ptr<LMTextField>& confirmPasswordTextField() const { return m_confirmPasswordTextField; }
    const std::shared_ptr<LMTextField>& emailTextField() const { return m_emailTextField; }
    const std::shared_ptr<platform::ui::Button>& forgotPassword() const { return m_forgotPassword; }
    const std::shared_ptr<platform::ui::View>& controlView() const { return m_controlView; }
    const std::shared_ptr<LMSwitch>& registerSwitch() const { return m_registerSwitch; }
    const std::shared_ptr<LKTextIconButton>& submitFormButton() const { return m_submitFormButton; }
    const std::shared_ptr<platform::ui::View>& dismissKeyboardArea() const { return m_dismissKeyboardArea; }
    // The HUD of the last validation message, if any.
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    LMTextField* currentlyFocusedField() const { return m_currentlyFocusedField; }
    float padding() const { return m_padding; }
    float keyboardMinY() const { return m_keyboardMinY; }
    std::int32_t state() const { return m_state; }
    std::int32_t keyboardState() const { return m_keyboardState; }
    // The form's width: the page's on a phone, H / 1.775 on a tablet.
    float formWidth() const;

    // Target of the log-in, join, skip and submit buttons.
    void buttonPressed(platform::ui::Control& sender);
    // Target of the switch.
    void stateChanged();
    // So spelled: the focused field gives up the keyboard.
    void dimissKeyboard();
    void recoverPassword();
    void enableUI(bool enable);
    void resetFields();
    void registerKeyboardNotification();
    void unregisterKeyboardNotification();
    void keyboardWillShow(const platform::Notification& notification);
    void keyboardWillHide(const platform::Notification& notification);
    void keyboardDidChangeFrame(const platform::Notification& notification);

    void layoutTextFields();
    void setupForm();
    void showKeyboard(const platform::Notification& notification);
    void hideKeyboard();

    bool textFieldShouldBeginEditing(LMTextField& field);
    bool textFieldShouldChangeCharactersInRange(LMTextField& field, std::size_t location, std::size_t length,
                                                const std::string& replacement);
    bool textFieldShouldReturn(LMTextField& field);

private:
    std::shared_ptr<platform::ui::View> makeBox(float top, const std::string& label,
                                                const std::shared_ptr<LKTextIconButton>& button);
    void hookField(LMTextField& field);
    void showForm();
    void submit();
    void showFailure(const std::string& message);
    float formRestingY(float formHeight) const;

    std::shared_ptr<platform::ui::View> m_loginBox, m_signUpBox;
    std::shared_ptr<LKTextIconButton> m_loginButton, m_signUpButton;
    std::shared_ptr<platform::ui::Button> m_skipButton;
    std::shared_ptr<platform::ui::ScrollView> m_formScrollView;
    std::shared_ptr<platform::ui::View> m_formScrollViewBackground;
    std::shared_ptr<LMTextField> m_usernameTextField, m_passwordTextField, m_confirmPasswordTextField, m_emailTextField;
    std::shared_ptr<platform::ui::Button> m_forgotPassword;
    std::shared_ptr<platform::ui::View> m_controlView;
    std::shared_ptr<LMSwitch> m_registerSwitch;
    std::shared_ptr<LKTextIconButton> m_submitFormButton;
    std::shared_ptr<platform::ui::View> m_dismissKeyboardArea;
    std::shared_ptr<LMHUDView> m_loadingView;
    LMTextField* m_currentlyFocusedField = nullptr;
    float m_padding = 10;
    float m_keyboardMinY = -1;
    std::int32_t m_state = kStateJoin;
    std::int32_t m_keyboardState = kKeyboardStart;
    bool m_observing = false;
};
