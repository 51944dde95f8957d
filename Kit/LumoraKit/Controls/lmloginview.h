#pragma once

// The log-in and join form with its input rules, the kit's text field and its two-state switch.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/scrollview.h"

// The text field of every form of the kit: text and editing inset by 10 points on every side.
class LMTextField : public platform::ui::TextField {
public:
    using TextField::TextField;
    platform::ui::Rect textRectForBounds(const platform::ui::Rect& bounds) const override { return bounds.insetBy(10, 10); }
    platform::ui::Rect editingRectForBounds(const platform::ui::Rect& bounds) const override { return bounds.insetBy(10, 10); }
};

// A two-state switch labelled by pictures of its two texts; a tap flips it and sends value-changed.
class LMSwitch : public platform::ui::Control {
public:
    LMSwitch(platform::ui::Rect frame, const std::string& onText, const std::string& offText);
    static std::shared_ptr<platform::ui::Image> imageFromText(const std::string& text);
    bool isOn() const { return m_on; }
    void setOn(bool on, bool animated = false);
    platform::ui::Color tintColor;
    platform::ui::Color onTintColor;
    const std::shared_ptr<platform::ui::Image>& onImage() const { return m_onImage; }
    const std::shared_ptr<platform::ui::Image>& offImage() const { return m_offImage; }

    void touchesEnded(const platform::ui::Touch& touch) override;
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

private:
    bool m_on = false;
    std::shared_ptr<platform::ui::Image> m_onImage;
    std::shared_ptr<platform::ui::Image> m_offImage;
};

// The parts every log-in form of the kit is made of, styled alike: the four fields (user name, password,
// confirmation, e-mail), the forgot-password link and the row of the submit button ("Join" at first) and the
// join/log-in switch (on). The owner places them and hooks their actions.
struct LMLoginFormParts {
    std::shared_ptr<LMTextField> username, password, confirmPassword, email;
    std::shared_ptr<platform::ui::Button> forgotPassword;
    std::shared_ptr<platform::ui::View> controlView;
    std::shared_ptr<LKTextIconButton> submit;
    std::shared_ptr<LMSwitch> registerSwitch;
    // Made and added to form in that order: the fields, the link, the control row (submit, then switch).
    static LMLoginFormParts makeIn(platform::ui::View& form);
    std::array<LMTextField*, 4> fields() const { return {username.get(), password.get(), confirmPassword.get(), email.get()}; }
};

// Lays out a form's control row: the submit button at the row's right end, as wide as its picture at this height
// but never under the switch, and the switch padding / 2 from the row's top.
void LMLayOutLoginControlRow(const platform::ui::View& controlView, LKTextIconButton& submit, LMSwitch& registerSwitch,
                             float height, float padding);

// The keyboard's top in view's points, from the end frame of a keyboard notification; none without one.
std::optional<float> LMKeyboardTopInView(const platform::Notification& notification, const platform::ui::View& view);

class LMLoginViewDelegate {
public:
    virtual ~LMLoginViewDelegate() = default;
    virtual void loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) = 0;
    virtual void registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                          const std::string& email) = 0;
};

class LMLoginView : public platform::ui::View {
public:
    LMLoginView();
    ~LMLoginView() override;

    std::weak_ptr<LMLoginViewDelegate> delegate;
    const std::optional<std::string>& reSignInUsername() const { return m_reSignInUsername; }
    void setReSignInUsername(const std::optional<std::string>& name);
    std::int32_t state() const { return m_state; }
    float padding() const { return m_padding; }
    float keyboardMinY() const { return m_keyboardMinY; }
    bool hasEditedUsernameField() const { return m_hasEditedUsernameField; }

    const std::shared_ptr<LMTextField>& usernameTextField() const { return m_usernameTextField; }
    const std::shared_ptr<LMTextField>& passwordTextField() const { return m_passwordTextField; }
    const std::shared_ptr<LMTextField>& confirmPasswordTextField() const { return m_confirmPasswordTextField; }
    const std::shared_ptr<LMTextField>& emailTextField() const { return m_emailTextField; }
    const std::shared_ptr<LKTextIconButton>& submitFormButton() const { return m_submitFormButton; }
    const std::shared_ptr<LMSwitch>& registerSwitch() const { return m_registerSwitch; }
    const std::shared_ptr<platform::ui::Button>& forgotPassword() const { return m_forgotPassword; }
    const std::shared_ptr<platform::ui::View>& controlView() const { return m_controlView; }
    const std::shared_ptr<platform::ui::ScrollView>& formScrollView() const { return m_formScrollView; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    LMTextField* currentlyFocusedField() const { return m_currentlyFocusedField; }

    void registerKeyboardNotification();
    void unregisterKeyboardNotification();
    void enableUI(bool enable);
    void resetFields();
    void buttonPressed();
    void stateChanged();
    void recoverPassword();
    void keyboardWillShow(const platform::Notification& notification);
    void keyboardWillHide(const platform::Notification& notification);
    void setupForm();
    void layoutSubviews() override;

    bool textFieldShouldBeginEditing(LMTextField& field);
    bool textFieldShouldChangeCharactersInRange(LMTextField& field, std::size_t location, std::size_t length,
                                                const std::optional<std::string>& replacement);
    bool textFieldShouldReturn(LMTextField& field);

    // The form's checks, in order; the first that fails gives its message (the English text, before the string
    // table). A password mismatch also empties both password fields. Shared with every log-in form of the kit.
    struct FormCheckFailure {
        std::string message;
        bool clearsPasswords = false;
    };
    static std::optional<FormCheckFailure> checkForm(const std::string& username, const std::string& password,
                                                     const std::string& confirmation, const std::string& email, bool join);
    // The user-name field's typing rule for replacing replacedLength of currentLength characters: the message that
    // refuses the change, or nothing.
    static std::optional<std::string> checkUsernameChange(std::size_t currentLength, std::size_t replacedLength,
                                                          const std::string& replacement);

    // Opens a web address (the recovery page); injectable, by default the desktop's opener.
    static std::function<void(const std::string&)>& openURL();
    // The service's account site; the recovery page is its "/recovery".
    static std::string& accountSite();

private:
    void showFailure(const std::string& message);
    void layoutForState(bool join);
    void hookField(LMTextField& field);

    std::shared_ptr<LMTextField> m_usernameTextField, m_passwordTextField, m_confirmPasswordTextField, m_emailTextField;
    std::shared_ptr<LKTextIconButton> m_submitFormButton;
    std::optional<std::string> m_reSignInUsername;
    std::int32_t m_state = 1;
    std::shared_ptr<platform::ui::View> m_controlView;
    float m_padding = 10;
    std::shared_ptr<LMSwitch> m_registerSwitch;
    std::shared_ptr<platform::ui::Button> m_forgotPassword;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<platform::ui::ScrollView> m_formScrollView;
    LMTextField* m_currentlyFocusedField = nullptr;
    float m_keyboardMinY = -1;
    bool m_hasEditedUsernameField = false;
    bool m_observing = false;
};
