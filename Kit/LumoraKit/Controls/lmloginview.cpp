/*
 * Builds a form that either logs a user in or registers one, checks what was typed and passes it
 * to a delegate. m_state (1 for join, 0 for log-in) decides which fields show, where the control
 * row sits, which checks run and which delegate method is called. A flip of the switch goes
 * through stateChanged, and a submit goes through buttonPressed and checkForm. Keyboard
 * notifications and focus changes both end in setupForm, which reads m_keyboardMinY and
 * m_currentlyFocusedField to size and scroll the form, so these must be updated before it is
 * called.
 */
#include "Kit/LumoraKit/Controls/lmloginview.h"

#include <algorithm>
#include <cstdio>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"

using namespace platform::ui;

// ----- LMSwitch

LMSwitch::LMSwitch(Rect frame, const std::string& onText, const std::string& offText) : Control(frame) {
    // Both states share one grey track until the owner sets another colour, so at first only the
    // knob's side and the picture tell them apart.
    tintColor = onTintColor = Color::rgba(210.0f / 255, 210.0f / 255, 210.0f / 255, 1);
    setCornerRadius(0);
    // The texts are drawn once, in the theme colour of this moment; a later change of theme or
    // language does not reach these pictures.
    m_onImage = imageFromText(onText);
    m_offImage = imageFromText(offText);
}

// Measures the text, then draws it into a bitmap of just that size. Sizes are rounded up so that
// the last glyph is not cut, and kept to at least 1 point so that an empty text still gives a
// valid bitmap: 33.2 by 19.1 becomes 34 by 20, and 0 wide becomes 1.
std::shared_ptr<Image> LMSwitch::imageFromText(const std::string& text) {
    const Font font = Font::systemFontOfSize(16);
    Size size = font.sizeOfText(text);
    size.width = std::max(1.0f, std::ceil(size.width));
    size.height = std::max(1.0f, std::ceil(size.height));
    ImageContext context(size, false, Screen::main().scale());
    context.context().drawText(text, {0, 0, size.width, size.height}, font, LKColor::themeColour(), TextAlignment::Left, 1);
    return context.image();
}

// Ignores the animation flag and sends no event. Only a tap sends value-changed, so code that sets
// the switch itself must also update whatever depends on it, as setReSignInUsername does.
void LMSwitch::setOn(bool on, bool) {
    m_on = on;
    markDisplayChanged();
}

// A touch that ends outside the bounds leaves the state alone. The flip comes before the event,
// because handlers such as stateChanged read isOn() and expect the new value.
void LMSwitch::touchesEnded(const Touch& touch) {
    const bool inside = bounds().contains(touch.locationInView(*this));
    Control::touchesEnded(touch);
    if (inside && isEnabled() && isUserInteractionEnabled()) {
        setOn(!m_on, true);
        sendActionsForControlEvents(ControlEventValueChanged);
    }
}

// For bounds of 120 by 40 the knob is a square of 36. When on, it sits at x 82 and leaves 2 to 82
// free, so a picture 30 wide is drawn at 2 + (80 - 30) / 2 = 27. When off, the knob covers 2 to
// 38, the free part is 38 to 118, and the same picture lands at 63.
void LMSwitch::drawRect(GraphicsContext& context, const Rect&) {
    // A flat track in the tint colour with the knob on the chosen side and the state's picture on the other.
    const Rect b = bounds();
    context.setFillColor(m_on ? onTintColor : tintColor);
    context.fillRect(b);
    const float knob = b.height() - 4;
    const Rect knobRect = m_on ? Rect{b.maxX() - knob - 2, 2, knob, knob} : Rect{2, 2, knob, knob};
    context.setFillColor(Color::whiteColor());
    context.fillRect(knobRect);
    const auto& image = m_on ? m_onImage : m_offImage;
    if (!image)
        return;
    const Size s = image->size();
    const float free0 = m_on ? 2 : knobRect.maxX(), free1 = m_on ? knobRect.minX() : b.maxX() - 2;
    context.drawImage(*image, {free0 + (free1 - free0 - s.width) / 2, (b.height() - s.height) / 2, s.width, s.height});
}

// ----- LMLoginView

std::function<void(const std::string&)>& LMLoginView::openURL() {
    // One opener for the whole process, made at the first call and returned by reference so that
    // it can be replaced. A search from position 0 backwards can only match at the start, which
    // makes rfind a prefix test; an address that fails it is dropped without a message.
    static std::function<void(const std::string&)> opener = [](const std::string& url) {
        // Only web addresses leave the kit, through the platform's opener and its allowlist.
        if (url.rfind("https://", 0) != 0)
            return;
        // A failed opening is only written to stderr; the form shows nothing.
        if (!platform::Application::sharedApplication().openURL(url))
            std::fprintf(stderr, "LMLoginView: cannot open %s\n", url.c_str());
    };
    return opener;
}

std::string& LMLoginView::accountSite() {
    // Held by reference so that it can be changed. It must not end in a slash, because
    // recoverPassword appends a path that begins with one.
    static std::string site = "https://accounts.lumora.com";
    return site;
}

LMLoginFormParts LMLoginFormParts::makeIn(View& form) {
    LMLoginFormParts parts;
    // Takes the English placeholder and translates it here, so the texts passed below are the keys
    // of the string table. The form and the returned parts share ownership of each field.
    auto field = [&form](const std::string& placeholder) {
        auto f = std::make_shared<LMTextField>();
        f->placeholder = LMLocalizedString(placeholder);
        f->setCornerRadius(LKConfig2::cornerRadius());
        // Clipping keeps the background inside the rounded corners.
        f->setClipsToBounds(true);
        f->setBorder(2, LKColor::themeColour());
        f->textColor = LKColor::themeColour();
        f->setBackgroundColor(LKColor::backgroundColour());
        f->font = LKFont::textFieldFont();
        f->autocapitalizationType = 0;
        f->autocorrectionType = 1;
        form.addSubview(f);
        return f;
    };
    parts.username = field("Username");
    parts.password = field("Password");
    parts.confirmPassword = field("Confirm password");
    parts.email = field("Email");
    parts.password->secureTextEntry = true;
    parts.confirmPassword->secureTextEntry = true;
    parts.email->keyboardType = 7;

    parts.forgotPassword = std::make_shared<Button>();
    parts.forgotPassword->setTitle(LMLocalizedString("Forgot Password?"), ControlStateNormal);
    parts.forgotPassword->setTitleColor(LKColor::themeColour(), ControlStateNormal);
    parts.forgotPassword->setContentHorizontalAlignment(ContentHorizontalAlignment::Center);
    parts.forgotPassword->titleLabel()->setFont(LKFont::byLabelFont());
    form.addSubview(parts.forgotPassword);

    parts.controlView = std::make_shared<View>();
    form.addSubview(parts.controlView);
    parts.submit = std::make_shared<LKTextIconButton>(2);
    // The insets are read, changed and written back so that only the left one differs from the
    // button's own.
    EdgeInsets insets = parts.submit->contentEdgeInsets();
    insets.left = 15;
    parts.submit->setContentEdgeInsets(insets);
    parts.submit->setCornerRadius(LKConfig2::buttonCornerRadius());
    parts.submit->setClipsToBounds(true);
    parts.controlView->addSubview(parts.submit);
    // This size is final: LMLayOutLoginControlRow later changes only the vertical position and
    // uses the right edge to limit the submit button.
    parts.registerSwitch = std::make_shared<LMSwitch>(Rect{0, 0, 120, 40}, LMLocalizedString("New"), LMLocalizedString("Existing"));
    // No handler is attached yet and setOn sends no event, so an owner must itself start in the
    // join state, as LMLoginView does with m_state = 1.
    parts.registerSwitch->setOn(true);
    parts.controlView->addSubview(parts.registerSwitch);
    return parts;
}

void LMLayOutLoginControlRow(const View& controlView, LKTextIconButton& submit, LMSwitch& registerSwitch,
                             float height, float padding) {
    const float width = controlView.frame().width();
    const float ratio = submit.recommendedAspectRatio();
    float submitWidth = ratio > 0 ? height / ratio : height;
    // A wide button picture would run under the switch: it keeps to the room beside it.
    const float room = width - registerSwitch.frame().maxX() - padding;
    // Without this test a very narrow row would give the button a zero or negative width.
    if (room > 0)
        submitWidth = std::min(submitWidth, room);
    submit.setFrame({width - submitWidth, 0, submitWidth, height});
    Rect s = registerSwitch.frame();
    // With padding 10 the switch starts at 5, which centres its 40 points in a row of 50.
    s.origin.y = padding / 2;
    registerSwitch.setFrame(s);
}

std::optional<float> LMKeyboardTopInView(const platform::Notification& notification, const View& view) {
    auto it = notification.userInfo.find(kKeyboardFrameEndUserInfoKey);
    if (it == notification.userInfo.end())
        return std::nullopt;
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // a malformed notification is treated like one without a frame.
    const Rect* end = std::any_cast<Rect>(&it->second);
    if (!end)
        return std::nullopt;
    return view.convertPointFromView(end->origin, nullptr).y;
}

// Routes the field's three callbacks to this view's methods. The raw pointer is the field that
// stores the callbacks, so it stays valid as long as they do, whereas a shared pointer would make
// the field own itself and never be freed. They also use this, so they must not run after the view
// is gone.
void LMLoginView::hookField(LMTextField& field) {
    field.setAutoresizingMask(FlexibleWidth | FlexibleBottomMargin);
    LMTextField* raw = &field;
    field.shouldBeginEditing = [this, raw](TextField&) { return textFieldShouldBeginEditing(*raw); };
    field.shouldChange = [this, raw](TextField&, std::size_t location, std::size_t length, const std::string& replacement) {
        return textFieldShouldChangeCharactersInRange(*raw, location, length, replacement);
    };
    field.shouldReturn = [this, raw](TextField&) { return textFieldShouldReturn(*raw); };
}

// The scroll view comes first because makeIn adds the parts to it. No frames are set here: the
// view starts with an empty rectangle and layoutSubviews places everything later.
LMLoginView::LMLoginView() : View(Rect{}) {
    m_keyboardMinY = -1;
    m_state = 1;
    m_padding = 10;
    m_formScrollView = std::make_shared<ScrollView>();
    m_formScrollView->setBackgroundColor(Color::clear());
    m_formScrollView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(m_formScrollView);
    const LMLoginFormParts parts = LMLoginFormParts::makeIn(*m_formScrollView);
    m_usernameTextField = parts.username;
    m_passwordTextField = parts.password;
    m_confirmPasswordTextField = parts.confirmPassword;
    m_emailTextField = parts.email;
    // All four fields share the same handlers, which tell them apart by comparing addresses.
    for (LMTextField* field : parts.fields())
        hookField(*field);
    m_forgotPassword = parts.forgotPassword;
    m_forgotPassword->addTarget(ControlEventTouchUpInside, [this](Control&) { recoverPassword(); });
    m_controlView = parts.controlView;
    m_submitFormButton = parts.submit;
    m_submitFormButton->addTarget(ControlEventTouchUpInside, [this](Control&) { buttonPressed(); });
    m_registerSwitch = parts.registerSwitch;
    m_registerSwitch->addTarget(ControlEventValueChanged, [this](Control&) { stateChanged(); });
    // The form starts in the join state, where the link for a forgotten password has no use.
    m_forgotPassword->setAlpha(0);
}

LMLoginView::~LMLoginView() {
    // The observers' callbacks capture this, so they must not stay registered once the view is
    // destroyed.
    if (m_observing)
        platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// Places only what differs between the two states, so the fields must already have their frames.
// With padding 10, the join row starts 30 below the e-mail field, at 252, and the content is 312
// high. The log-in row starts 60 below the password field, at 172, which leaves 10 above and below
// the 40-point link, and the content is 232 high.
void LMLoginView::layoutForState(bool join) {
    const float p = m_padding;
    const float W = bounds().width();
    const float y = join ? m_emailTextField->frame().maxY() + 3 * p : m_passwordTextField->frame().maxY() + 6 * p;
    m_controlView->setFrame({p, y, W - 2 * p, 50});
    m_formScrollView->setContentSize({m_formScrollView->bounds().width(), m_controlView->frame().maxY() + p});
}

// Stacks the fields 45 high with one padding between them: with padding 10 they start at 12, 67,
// 122 and 177. The link takes the place of the confirmation field, so one of the two is made
// transparent.
void LMLoginView::layoutSubviews() {
    const float p = m_padding, W = bounds().width();
    m_usernameTextField->setFrame({p, p + 2, W - 2 * p, 45});
    m_passwordTextField->setFrame({p, m_usernameTextField->frame().maxY() + p, W - 2 * p, 45});
    m_confirmPasswordTextField->setFrame({p, m_passwordTextField->frame().maxY() + p, W - 2 * p, 45});
    m_emailTextField->setFrame({p, m_confirmPasswordTextField->frame().maxY() + p, W - 2 * p, 45});
    m_forgotPassword->setFrame({3 * p, m_passwordTextField->frame().maxY() + p, 250, 40});
    const bool join = m_state == 1;
    m_forgotPassword->setAlpha(join ? 0 : 1);
    m_confirmPasswordTextField->setAlpha(join ? 1 : 0);
    m_emailTextField->setAlpha(join ? 1 : 0);
    // Set only when still empty. Later setupForm owns this frame, and resetting it here would undo
    // the shortening while the keyboard is up.
    if (m_formScrollView->frame().isEmpty())
        m_formScrollView->setFrame(bounds());
    // Has to come before the next call, which reads the control view's width.
    layoutForState(join);
    LMLayOutLoginControlRow(*m_controlView, *m_submitFormButton, *m_registerSwitch, 50, p);
    m_submitFormButton->setTitle(LMLocalizedString(join ? "Join" : "Log In"), ControlStateNormal);
}

// Before the view is in a superview, this prepares the whole form: a name selects log-in and fills
// the user name, none selects an empty join form. Afterwards it only stores the name, so what the
// user is typing is left alone and the name is used at the next flip of the switch.
void LMLoginView::setReSignInUsername(const std::optional<std::string>& name) {
    m_reSignInUsername = name;
    if (superview())
        return;
    resetFields();
    // Setting the switch sends no event, so the state and the layout are updated by hand below.
    m_registerSwitch->setOn(!name.has_value());
    m_state = name ? 0 : 1;
    layoutSubviews();
    // Last, because resetFields has emptied this field.
    m_usernameTextField->setText(name.value_or(""));
}

void LMLoginView::registerKeyboardNotification() {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(this, kKeyboardWillShowNotification, nullptr, [this](const platform::Notification& n) { keyboardWillShow(n); });
    center.addObserver(this, kKeyboardWillHideNotification, nullptr, [this](const platform::Notification& n) { keyboardWillHide(n); });
    // Tells the destructor that observers were added under this pointer.
    m_observing = true;
}

void LMLoginView::unregisterKeyboardNotification() {
    // Focus is given up while the observers are still in place, so a hide notification sent in the
    // course of it can still reset the keyboard position.
    if (m_currentlyFocusedField)
        m_currentlyFocusedField->resignFirstResponder();
    m_currentlyFocusedField = nullptr;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(this, kKeyboardWillShowNotification, nullptr);
    center.removeObserver(this, kKeyboardWillHideNotification, nullptr);
}

void LMLoginView::enableUI(bool enable) {
    // The element type is spelled out because the controls have different classes; each pointer is
    // converted to the common View base.
    for (const std::shared_ptr<View>& v : std::initializer_list<std::shared_ptr<View>>{
             m_usernameTextField, m_passwordTextField, m_confirmPasswordTextField, m_submitFormButton, m_registerSwitch})
        v->setUserInteractionEnabled(enable);
}

// Clears the texts only: the state, the switch and m_hasEditedUsernameField stay as they are.
void LMLoginView::resetFields() {
    for (auto* f : {m_usernameTextField.get(), m_passwordTextField.get(), m_confirmPasswordTextField.get(), m_emailTextField.get()})
        f->setText("");
}

// Expects a text that is already localised. Each call makes a new HUD, and m_loadingView then
// refers to the latest one.
void LMLoginView::showFailure(const std::string& message) {
    m_loadingView = std::make_shared<LMHUDView>(frame(), message);
    m_loadingView->showInView(*this);
    m_loadingView->failedWithText(message);
}

// Closes the editing, copies the four texts, checks them and hands those same copies to the
// delegate. The confirmation serves only the check and is not passed on.
void LMLoginView::buttonPressed() {
    if (m_currentlyFocusedField)
        m_currentlyFocusedField->resignFirstResponder();
    m_currentlyFocusedField = nullptr;
    setupForm();
    const std::string u = m_usernameTextField->text(), p = m_passwordTextField->text();
    const std::string c = m_confirmPasswordTextField->text(), e = m_emailTextField->text();
    const bool join = m_state == 1;
    if (auto failure = checkForm(u, p, c, e, join)) {
        // Set for a mismatch only: both passwords must be typed again, while the user name and
        // e-mail are kept.
        if (failure->clearsPasswords) {
            m_passwordTextField->setText("");
            m_confirmPasswordTextField->setText("");
        }
        showFailure(LMLocalizedString(failure->message));
        return;
    }
    // Locking keeps the delegate alive during the call. If it is gone, a valid form is submitted
    // to nobody and nothing is shown.
    auto d = delegate.lock();
    if (!d)
        return;
    if (join)
        d->registerUserWithUsernamePasswordAndEmail(u, p, e);
    else
        d->loginUserWithUsernameAndPassword(u, p);
}

// The order decides which message appears: joining as "ab" with two different passwords reports
// the mismatch, not the short name. The confirmation and e-mail count only when joining, because
// in the log-in state those fields are hidden but may still hold text.
std::optional<LMLoginView::FormCheckFailure> LMLoginView::checkForm(const std::string& u, const std::string& p,
                                                                  const std::string& c, const std::string& e, bool join) {
    if (u.empty() || p.empty())
        return FormCheckFailure{"Please enter your user name and password"};
    if (join && p != c)
        return FormCheckFailure{"The passwords that you have entered do not match - please try again.", true};
    // Counted with utf8Length because size() would give bytes, of which an accented letter takes
    // more than one.
    if (platform::ui::utf8Length(u) < 3)
        return FormCheckFailure{"The user name entered should at least be 3 characters long"};
    // The e-mail is optional: an empty one passes.
    if (join && !e.empty() && !LKUser::isValidEmailAddress(e))
        return FormCheckFailure{"Please enter a valid email address"};
    return std::nullopt;
}

std::optional<std::string> LMLoginView::checkUsernameChange(std::size_t current, std::size_t length,
                                                            const std::string& replacement) {
    // Looks only at the inserted text, not at what the field already holds.
    if (LKUser::containsBannedUsernameCharacters(replacement))
        return "You have entered an illegal character - allowed characters are letters, numbers and .-_";
    // Works out the length after the change, and exactly 30 is allowed. With 30 characters,
    // replacing one by one gives 30 + 1 - 1 = 30 and passes, while inserting one gives 31 and is
    // refused. The minimum keeps the unsigned subtraction from wrapping: 2 characters, a range of
    // 5 and an insertion of 1 give 3 - 2 = 1.
    if (current + platform::ui::utf8Length(replacement) - std::min(length, current) > 30)
        return "You have now reached the limit allowed for your username";
    return std::nullopt;
}

// Runs after the switch has flipped, and copies its value into m_state first, since the other
// methods read the state from there.
void LMLoginView::stateChanged() {
    const bool join = m_registerSwitch->isOn();
    m_state = join ? 1 : 0;
    // The suggested name appears for log-in and disappears for join, but only until the user has
    // typed in that field; after that the text is theirs and is kept.
    if (m_reSignInUsername && !m_hasEditedUsernameField)
        m_usernameTextField->setText(join ? "" : *m_reSignInUsername);
    View::animate(
        0.25,
        [this, join] {
            m_confirmPasswordTextField->setAlpha(join ? 1 : 0);
            m_emailTextField->setAlpha(join ? 1 : 0);
            m_forgotPassword->setAlpha(join ? 0 : 1);
            layoutForState(join);
        },
        [this, join](bool) {
            m_submitFormButton->setTitle(LMLocalizedString(join ? "Join" : "Log In"), ControlStateNormal);
            // After a change to log-in, focus on a field that is now hidden, or on none, moves to
            // the user name. Focus on the user name or password stays put.
            if (!join && m_currentlyFocusedField != m_usernameTextField.get() && m_currentlyFocusedField != m_passwordTextField.get())
                m_usernameTextField->becomeFirstResponder();
        });
}

void LMLoginView::recoverPassword() {
    // Calling an empty std::function would throw, so clearing the opener simply turns the link
    // off.
    if (openURL())
        openURL()(accountSite() + "/recovery");
}

// Does not refuse editing; it uses the moment to record the field, which setupForm needs in order
// to choose the scroll position.
bool LMLoginView::textFieldShouldBeginEditing(LMTextField& field) {
    m_currentlyFocusedField = &field;
    setupForm();
    return true;
}

bool LMLoginView::textFieldShouldChangeCharactersInRange(LMTextField& field, std::size_t, std::size_t length,
                                                         const std::optional<std::string>& replacement) {
    // Only the user name is restricted while typing; the other fields are checked on submit.
    if (&field != m_usernameTextField.get())
        return true;
    // hookField always passes a string, so only a direct call can arrive here without one.
    if (!replacement) {
        showFailure(LMLocalizedString("You have entered an illegal character - allowed characters are letters, numbers and .-_"));
        return false;
    }
    if (auto refusal = checkUsernameChange(field.characterCount(), length, *replacement)) {
        showFailure(LMLocalizedString(*refusal));
        return false;
    }
    // Set only once a change is accepted; from then on stateChanged no longer replaces the user
    // name.
    m_hasEditedUsernameField = true;
    return true;
}

// Return walks through the visible fields and submits at the last one: user name, password,
// confirmation, e-mail when joining, and user name, password when logging in.
bool LMLoginView::textFieldShouldReturn(LMTextField& field) {
    const bool join = m_state == 1;
    // The casts to void below are needed because both arms of the conditional must have the same
    // type, and buttonPressed returns nothing.
    if (&field == m_usernameTextField.get())
        m_passwordTextField->becomeFirstResponder();
    else if (&field == m_passwordTextField.get())
        join ? (void)m_confirmPasswordTextField->becomeFirstResponder() : buttonPressed();
    else if (&field == m_confirmPasswordTextField.get())
        join ? (void)m_emailTextField->becomeFirstResponder() : buttonPressed();
    else
        buttonPressed();
    // False in every case, because the move or the submit has already been done here.
    return false;
}

void LMLoginView::keyboardWillShow(const platform::Notification& notification) {
    const auto top = LMKeyboardTopInView(notification, *this);
    if (!top)
        return;
    // Measured in this view's points, so it is also the height left above the keyboard.
    m_keyboardMinY = *top;
    setupForm();
}

void LMLoginView::keyboardWillHide(const platform::Notification&) {
    // Any negative value means that no keyboard is showing, and setupForm then restores the full
    // height.
    m_keyboardMinY = -1;
    setupForm();
}

// Shortens the scroll view to the part above the keyboard and scrolls a window of that height to
// the focused field. With the keyboard's top at 200 and padding 10, the password field when
// joining gives t = 57, so the window runs from 57 to 257 and shows the confirmation and e-mail as
// well. The e-mail field gives 312 - 200 = 112, the end of the content with the submit button.
void LMLoginView::setupForm() {
    if (m_keyboardMinY < 0) {
        m_formScrollView->setFrame(bounds());
        return;
    }
    // Only the height changes; position and width stay as the last layout left them.
    Rect f = m_formScrollView->frame();
    f.size.height = m_keyboardMinY;
    m_formScrollView->setFrame(f);
    float t;
    const bool join = m_state == 1;
    if (m_currentlyFocusedField == m_passwordTextField.get() && join)
        t = m_usernameTextField->frame().maxY();
    else if (m_currentlyFocusedField == m_usernameTextField.get() || m_currentlyFocusedField == m_passwordTextField.get())
        t = 0;
    else
        t = m_formScrollView->contentSize().height - m_keyboardMinY;
    m_formScrollView->scrollRectToVisible({0, t, f.width(), m_keyboardMinY}, true);
}
