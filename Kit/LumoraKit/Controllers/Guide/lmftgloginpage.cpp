/*
 * Builds the last page of the guide: two boxes offering log-in or join, a skip button, and a form
 * that slides in over the boxes once one of them is chosen. Buttons, the register switch and the
 * fields' callbacks all lead back to the page, where m_state decides which fields show and which
 * request is made. A submit passes the shared form checks before the weakly held delegate is asked
 * to log in or register. Keyboard notifications set m_keyboardMinY, from which setupForm places
 * the form, so registerKeyboardNotification must run before the form can follow the keyboard.
 */
#include "Kit/LumoraKit/Controllers/Guide/lmftgloginpage.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Guide/lmftgpages.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/formcontrols.h"

using namespace platform::ui;

namespace {
constexpr float kFieldHeight = 45;
constexpr float kControlHeight = 50;
} // namespace

// The box takes its size from the page's height alone and is centred across its width: on a 320 by
// 480 page it is 240 by 60 at x = 40. The button is created by the caller, so the page can keep it
// and buttonPressed can later recognise it by address.
std::shared_ptr<View> LMFTGLoginPage::makeBox(float top, const std::string& label,
                                              const std::shared_ptr<LKTextIconButton>& button) {
    const float W = frame().width(), H = frame().height();
    const float A = H / 2, B = H / 8;
    auto box = std::make_shared<View>(Rect{(W - A) / 2, top, A, B});
    auto backdrop = std::make_shared<ImageView>(Rect{0, 0, A, B}, LMResourceManager::imageNamed("login_textcontainer.png"));
    backdrop->setContentMode(ContentMode::ScaleAspectFill);
    backdrop->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    box->addSubview(backdrop);
    auto rule = std::make_shared<LMDrawLine>(Rect{A / 16, B / 2.5f, A - A / 8, 2});
    box->addSubview(rule);
    auto text = std::make_shared<Label>(Rect{A / 16, -B / 16, A - A / 16, B / 2});
    text->setTextColor(Color::white(1, 0.35f));
    text->setBackgroundColor(Color::clear());
    text->setFont(LMFTGIsTablet() ? LKFont::ftgiPadTitleFont() : LKFont::ftgiPhoneDescriptionFont());
    text->setText(label);
    box->addSubview(text);
    const float bw = A / 2.1f;
    // Hangs from the rule's lower edge, so moving the rule moves the button with it.
    button->setFrame({(A - bw) / 2, rule->frame().maxY(), bw, B / 1.7f});
    button->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    EdgeInsets insets = button->contentEdgeInsets();
    insets.left = 15;
    button->setContentEdgeInsets(insets);
    button->setCornerRadius(LKConfig2::buttonCornerRadius());
    button->setClipsToBounds(true);
    if (LMFTGIsTablet())
        button->titleLabel()->setFont(LKFont::ftgiPadDescriptionFont());
    button->addTarget(ControlEventTouchUpInside, [this](Control& sender) { buttonPressed(sender); });
    box->addSubview(button);
    addSubview(box);
    return box;
}

// Routes one field's callbacks to the page's textField methods. The callbacks hand over a plain
// TextField, so the LMTextField pointer is captured beside the page to keep the derived type and
// to compare identities.
void LMFTGLoginPage::hookField(LMTextField& field) {
    LMTextField* raw = &field;
    field.shouldBeginEditing = [this, raw](TextField&) { return textFieldShouldBeginEditing(*raw); };
    field.shouldChange = [this, raw](TextField&, std::size_t location, std::size_t length, const std::string& replacement) {
        return textFieldShouldChangeCharactersInRange(*raw, location, length, replacement);
    };
    field.shouldReturn = [this, raw](TextField&) { return textFieldShouldReturn(*raw); };
    // The focused field is the one with the keyboard, however it lost it.
    field.didEndEditing = [this, raw](TextField&) {
        // When focus moves straight to another field, that field may already be recorded by
        // textFieldShouldBeginEditing. The check keeps the old field's end of editing from wiping
        // the new one.
        if (m_currentlyFocusedField == raw)
            m_currentlyFocusedField = nullptr;
    };
}

// Subviews are added from back to front: picture, boxes, skip button, keyboard-dismissing area,
// form. The dismissing area and the form get no frame here; setupForm and layoutTextFields give
// them theirs.
LMFTGLoginPage::LMFTGLoginPage(Rect frame) : View(frame) {
    const float W = frame.width(), H = frame.height();
    const bool tablet = LMFTGIsTablet();
    addSubview(LMBasicPagesConstructor::viewWithFrameBackgroundNameForegroundFrameForegroundName(
        LMPagesContructor::backgroundFrameRelativeToFrame(frame), "login",
        LMPagesContructor::foregroundFrameRelativeToFrameUsingXDivider(frame, 2.5f), "login"));

    m_loginButton = std::make_shared<LKTextIconButton>(2);
    m_loginButton->setTitle(LMLocalizedString("Log In"), ControlStateNormal);
    m_signUpButton = std::make_shared<LKTextIconButton>(2);
    m_signUpButton->setTitle(LMLocalizedString("Join"), ControlStateNormal);
    // The two questions are the guide's own texts, not the string table's.
    m_loginBox = makeBox(1.7f * H / 3, "Already have an account?", m_loginButton);
    // With H = 480 the boxes start at 272 and 352, each 60 high, which leaves 20 between them and
    // ends above the skip button at 440.
    m_signUpBox = makeBox(1.7f * H / 3 + H / 6, "Need to create an account?", m_signUpButton);

    m_skipButton = std::make_shared<Button>(Rect{W - W / 3, H - H / 12, W / 3, H / 12});
    m_skipButton->setTitle("Skip >>", ControlStateNormal);
    m_skipButton->setTitleColor(Color::whiteColor(), ControlStateNormal);
    m_skipButton->titleLabel()->setFont(tablet ? LKFont::ftgiPadTitleFont() : LKFont::ftgiPhoneSkipFont());
    m_skipButton->addTarget(ControlEventTouchUpInside, [this](Control& sender) { buttonPressed(sender); });
    addSubview(m_skipButton);

    // Up only while the keyboard is: a tap below the form puts the keyboard away.
    m_dismissKeyboardArea = std::make_shared<View>();
    m_dismissKeyboardArea->setBackgroundColor(Color::clear());
    m_dismissKeyboardArea->setAlpha(0.7f);
    m_dismissKeyboardArea->addGestureRecognizer(
        std::make_shared<TapGestureRecognizer>([this](GestureRecognizer&) { dimissKeyboard(); }));
    addSubview(m_dismissKeyboardArea);

    m_formScrollView = std::make_shared<ScrollView>();
    m_formScrollView->setBackgroundColor(Color::clear());
    addSubview(m_formScrollView);
    m_formScrollViewBackground = std::make_shared<View>();
    m_formScrollViewBackground->setBackgroundColor(Color::white(1, 0.7f));
    // Goes in before the fields are made, so that it lies behind them. Its height also serves
    // setupForm as the form's full height.
    m_formScrollView->addSubview(m_formScrollViewBackground);
    const LMLoginFormParts parts = LMLoginFormParts::makeIn(*m_formScrollView);
    m_usernameTextField = parts.username;
    m_passwordTextField = parts.password;
    m_confirmPasswordTextField = parts.confirmPassword;
    m_emailTextField = parts.email;
    for (LMTextField* field : parts.fields())
        hookField(*field);
    m_forgotPassword = parts.forgotPassword;
    m_forgotPassword->addTarget(ControlEventTouchUpInside, [this](Control&) { recoverPassword(); });
    m_controlView = parts.controlView;
    m_submitFormButton = parts.submit;
    m_submitFormButton->addTarget(ControlEventTouchUpInside, [this](Control& sender) { buttonPressed(sender); });
    m_registerSwitch = parts.registerSwitch;
    m_registerSwitch->addTarget(ControlEventValueChanged, [this](Control&) { stateChanged(); });
}

// The observers capture this page, so they must be gone before it is. After
// unregisterKeyboardNotification there is nothing left to remove.
LMFTGLoginPage::~LMFTGLoginPage() {
    if (m_observing)
        platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// A phone's form fills the page's width; a tablet's is narrower and follows the height, about 577
// for a height of 1024.
float LMFTGLoginPage::formWidth() const {
    const float H = frame().height();
    return LMFTGIsTablet() ? H / 1.775f : frame().width();
}

// A third of the way down if the form then ends above the skip button, otherwise a quarter. For a
// form 300 high, H = 568 gives 189 < 568 - 300 - 47, so it rests at 189; H = 480 gives 160 against
// 140, so it rests at 120.
float LMFTGLoginPage::formRestingY(float formHeight) const {
    const float H = frame().height();
    return H / 3 < H - formHeight - m_skipButton->frame().height() ? H / 3 : H / 4;
}

// Places all four fields whatever the state and hides the unneeded ones by alpha, so stateChanged
// can switch modes without laying the fields out again. It also puts the form back off the page,
// so it belongs before a slide-in and not while the form is in use.
void LMFTGLoginPage::layoutTextFields() {
    const float p = m_padding, F = formWidth(), H = frame().height();
    float top = p + 2;
    for (auto* field : {m_usernameTextField.get(), m_passwordTextField.get(), m_confirmPasswordTextField.get(),
                        m_emailTextField.get()}) {
        field->setFrame({p, top, F - 2 * p, kFieldHeight});
        top += kFieldHeight + p;
    }
    // Shares its top with the confirmation field. The two never show together at rest, since their
    // alphas are set to opposite values.
    m_forgotPassword->setFrame({3 * p, m_passwordTextField->frame().y() + kFieldHeight + p, 250, 40});
    const bool join = m_state == kStateJoin;
    m_confirmPasswordTextField->setAlpha(join ? 1 : 0);
    m_emailTextField->setAlpha(join ? 1 : 0);
    m_forgotPassword->setAlpha(join ? 0 : 1);
    // The control row follows the last visible field. With a padding of 10 it starts at 252 for a
    // join and at 172 for a log-in.
    const float controlTop = join ? m_emailTextField->frame().maxY() + 3 * p : m_passwordTextField->frame().maxY() + 6 * p;
    m_controlView->setFrame({p, controlTop, F - 2 * p, kControlHeight});
    LMLayOutLoginControlRow(*m_controlView, *m_submitFormButton, *m_registerSwitch, kControlHeight, p);

    // Measured for the join layout in both states, so the backdrop is tall enough after a switch.
    // With a padding of 10 it is 312, which is also the join state's content height.
    const float formHeight = m_emailTextField->frame().maxY() + 3 * p + kControlHeight + p;
    const float y = H / 3 < H - formHeight - m_skipButton->frame().height() ? H / 3 : 0;
    // Starts beyond the page's right edge and slides in.
    m_formScrollView->setFrame({bounds().maxX(), y, F, formHeight});
    m_formScrollView->setContentSize({F, m_controlView->frame().maxY() + p});
    m_formScrollViewBackground->setFrame({0, 0, F, formHeight});
}

// Slides the form in from the right while both boxes leave to the left. The layout has to come
// first, because the frame read after it supplies the form's size and its starting place.
void LMFTGLoginPage::showForm() {
    const float W = frame().width();
    layoutTextFields();
    const Rect form = m_formScrollView->frame();
    const float y = formRestingY(form.height());
    View::animate(
        kFormSlideDuration,
        [this, W, form, y] {
            m_formScrollView->setFrame({(W - form.width()) / 2, y, form.width(), form.height()});
            for (auto* box : {m_loginBox.get(), m_signUpBox.get()}) {
                Rect f = box->frame();
                f.origin.x = -W;
                box->setFrame(f);
            }
        },
        [weak = std::weak_ptr<View>(weak_from_this())](bool) {
            // No way back to the boxes: the switch changes between log-in and join from now on.
            if (auto self = std::static_pointer_cast<LMFTGLoginPage>(weak.lock())) {
                self->m_loginBox->setHidden(true);
                self->m_signUpBox->setHidden(true);
            }
        });
}

// Tells the senders apart by address. The log-in branch resets the switch and the submit title,
// while the join branch relies on the values they already have. m_state is set before showForm
// because the layout reads it.
void LMFTGLoginPage::buttonPressed(Control& sender) {
    if (&sender == m_loginButton.get()) {
        m_state = kStateLogIn;
        m_registerSwitch->setOn(false);
        m_submitFormButton->setTitle(LMLocalizedString("Log In"), ControlStateNormal);
        showForm();
    } else if (&sender == m_signUpButton.get()) {
        m_state = kStateJoin;
        showForm();
    } else if (&sender == m_skipButton.get()) {
        if (auto d = delegate.lock())
            d->skipFTG(*this);
    } else if (&sender == m_submitFormButton.get()) {
        submit();
    }
}

// Reached from the submit button and from Return in the last field. Focus is given up first so the
// keyboard can go away, then the texts are read, checked and passed on.
void LMFTGLoginPage::submit() {
    if (m_currentlyFocusedField)
        m_currentlyFocusedField->resignFirstResponder();
    m_currentlyFocusedField = nullptr;
    setupForm();
    const std::string u = m_usernameTextField->text(), p = m_passwordTextField->text();
    const std::string c = m_confirmPasswordTextField->text(), e = m_emailTextField->text();
    const bool join = m_state == kStateJoin;
    // The kit's log-in form's checks, in its order: nothing invalid reaches the guide.
    if (auto failure = LMLoginView::checkForm(u, p, c, e, join)) {
        // Only some failures ask for the passwords to be emptied; the name and the e-mail stay as
        // typed in any case.
        if (failure->clearsPasswords) {
            m_passwordTextField->setText("");
            m_confirmPasswordTextField->setText("");
        }
        showFailure(failure->message);
        return;
    }
    auto d = delegate.lock();
    // With no delegate left, a valid form is dropped without a message.
    if (!d)
        return;
    if (join)
        d->registerUserWithUsernamePasswordAndEmail(u, p, e);
    else
        d->loginUserWithUsernameAndPassword(u, p);
}

// Makes a new HUD for each failure, so a caller can tell a fresh failure by the pointer in
// m_loadingView having changed. The message doubles as the key for its localized text.
void LMFTGLoginPage::showFailure(const std::string& message) {
    const std::string text = LMLocalizedString(message);
    m_loadingView = std::make_shared<LMHUDView>(frame(), text);
    m_loadingView->showInView(*this);
    m_loadingView->failedWithText(text);
}

// Moves the form between log-in and join in place. m_state changes at once, so a submit during the
// animation already follows the new mode, while the button's title waits for the end.
void LMFTGLoginPage::stateChanged() {
    const bool join = m_registerSwitch->isOn();
    m_state = join ? kStateJoin : kStateLogIn;
    const float p = m_padding;
    std::weak_ptr<View> weak = weak_from_this();
    View::animate(
        kSwitchDuration,
        [this, join, p] {
            m_confirmPasswordTextField->setAlpha(join ? 1 : 0);
            m_emailTextField->setAlpha(join ? 1 : 0);
            m_forgotPassword->setAlpha(join ? 0 : 1);
            Rect c = m_controlView->frame();
            c.origin.y = join ? m_emailTextField->frame().maxY() + 3 * p : m_passwordTextField->frame().maxY() + 6 * p;
            m_controlView->setFrame(c);
            // The content shrinks with the control row, so a log-in can't be scrolled down into
            // the space of the hidden fields. With a padding of 10 it is 232 high, against 312 for
            // a join.
            m_formScrollView->setContentSize({m_formScrollView->frame().width(), c.maxY() + p});
        },
        [weak, join](bool) {
            auto self = std::static_pointer_cast<LMFTGLoginPage>(weak.lock());
            if (!self)
                return;
            self->m_submitFormButton->setTitle(LMLocalizedString(join ? "Join" : "Log In"), ControlStateNormal);
            LMTextField* focused = self->m_currentlyFocusedField;
            // After a switch to log-in, the confirmation and e-mail fields are invisible. Focus
            // left in one of them would send typing where it can't be seen, so it goes to the user
            // name.
            if (!join && focused && focused != self->m_usernameTextField.get() && focused != self->m_passwordTextField.get())
                self->m_usernameTextField->becomeFirstResponder();
        });
}

// Only gives up focus; the form moves back when the keyboard's own notification reaches
// hideKeyboard.
void LMFTGLoginPage::dimissKeyboard() {
    if (m_currentlyFocusedField)
        m_currentlyFocusedField->resignFirstResponder();
}

void LMFTGLoginPage::recoverPassword() {
    // The opener is a settable function; while it is empty, a tap on the button does nothing.
    if (LMLoginView::openURL())
        LMLoginView::openURL()(LMLoginView::accountSite() + "/recovery");
}

void LMFTGLoginPage::enableUI(bool enable) {
    // The list's type is spelled out because the pointers are of different classes and would not
    // deduce to one. The skip button is not in it, so it is left as it was.
    for (View* v : std::initializer_list<View*>{m_usernameTextField.get(), m_passwordTextField.get(),
                                               m_confirmPasswordTextField.get(), m_submitFormButton.get(),
                                               m_registerSwitch.get()})
        v->setUserInteractionEnabled(enable);
}

void LMFTGLoginPage::resetFields() {
    for (auto* f : {m_usernameTextField.get(), m_passwordTextField.get(), m_confirmPasswordTextField.get(),
                    m_emailTextField.get()})
        f->setText("");
}

void LMFTGLoginPage::registerKeyboardNotification() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Dropping earlier observers first makes a second call harmless; otherwise each notification
    // would be handled twice.
    if (m_observing)
        center.removeObserver(this);
    center.addObserver(this, kKeyboardWillShowNotification, nullptr, [this](const platform::Notification& n) { keyboardWillShow(n); });
    center.addObserver(this, kKeyboardWillHideNotification, nullptr, [this](const platform::Notification& n) { keyboardWillHide(n); });
    center.addObserver(this, kKeyboardDidChangeFrameNotification, nullptr,
                       [this](const platform::Notification& n) { keyboardDidChangeFrame(n); });
    m_observing = true;
}

void LMFTGLoginPage::unregisterKeyboardNotification() {
    // Focus is given up while the observers are still in place, so a hide notification posted
    // during the call can still bring the form back.
    if (m_currentlyFocusedField)
        m_currentlyFocusedField->resignFirstResponder();
    m_currentlyFocusedField = nullptr;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(this, kKeyboardWillShowNotification, nullptr);
    center.removeObserver(this, kKeyboardWillHideNotification, nullptr);
    center.removeObserver(this, kKeyboardDidChangeFrameNotification, nullptr);
    m_observing = false;
}

void LMFTGLoginPage::keyboardWillShow(const platform::Notification& notification) {
    m_keyboardState = kKeyboardWillShow;
    showKeyboard(notification);
}

void LMFTGLoginPage::keyboardWillHide(const platform::Notification&) {
    m_keyboardState = kKeyboardWillHide;
    hideKeyboard();
}

// Without will-show or will-hide notifications, frame changes alternate: the first counts as
// shown, the second as hidden, the third as shown again. Once either of those notifications has
// arrived, frame changes are ignored.
void LMFTGLoginPage::keyboardDidChangeFrame(const platform::Notification& notification) {
    // A keyboard that reports only frame changes is taken as shown and hidden in turn.
    if (m_keyboardState == kKeyboardWillShow || m_keyboardState == kKeyboardWillHide)
        return;
    if (m_keyboardState == kKeyboardFrameShown) {
        m_keyboardState = kKeyboardFrameHidden;
        hideKeyboard();
    } else {
        m_keyboardState = kKeyboardFrameShown;
        showKeyboard(notification);
    }
}

void LMFTGLoginPage::showKeyboard(const platform::Notification& notification) {
    const auto top = LMKeyboardTopInView(notification, *this);
    // When no keyboard top can be worked out, the form and m_keyboardMinY stay as they were.
    if (!top)
        return;
    m_keyboardMinY = *top;
    setupForm();
}

void LMFTGLoginPage::hideKeyboard() {
    // A negative value means the keyboard is down. Zero or more is its top edge in the page's
    // coordinates, and setupForm and textFieldShouldBeginEditing both test for this.
    m_keyboardMinY = -1;
    setupForm();
}

// Places the form from m_keyboardMinY, the focused field and m_state. It can be called again at
// any time, as it works from the form's full height and not from the current, perhaps shortened,
// one.
void LMFTGLoginPage::setupForm() {
    const float W = frame().width(), H = frame().height();
    const Rect form = m_formScrollView->frame();
    // The form's own height (the keyboard may have shortened the scroll view).
    const float formHeight = m_formScrollViewBackground->frame().height();
    if (m_keyboardMinY < 0) {
        View::animate(kKeyboardDuration, [this, W, H, form, formHeight] {
            m_formScrollView->setFrame({(W - form.width()) / 2, H / 3, form.width(), formHeight});
            // An empty frame takes the area out of the way of touches while there is no keyboard
            // to dismiss.
            m_dismissKeyboardArea->setFrame({});
        });
        return;
    }
    // On a page 480 high with the keyboard's top at 264, a form 312 high is cut to 264 and scrolls
    // inside that. With the top at 700 on a taller page it keeps its 312, and the dismissing area
    // begins right below it.
    const float visible = std::min(formHeight, m_keyboardMinY);
    View::animate(kKeyboardDuration, [this, W, H, form, formHeight, visible] {
        m_formScrollView->setFrame({(W - form.width()) / 2, 0, form.width(), visible});
        m_dismissKeyboardArea->setFrame({0, visible, form.width(), H - formHeight});
    });
    float y;
    const bool join = m_state == kStateJoin;
    // In a join, the password is brought up past the user name, which leaves room for the
    // confirmation field beneath it.
    if (m_currentlyFocusedField == m_passwordTextField.get() && join)
        y = m_usernameTextField->frame().maxY();
    else if (m_currentlyFocusedField == m_usernameTextField.get() || m_currentlyFocusedField == m_passwordTextField.get())
        y = 0;
    else
        y = m_formScrollView->contentSize().height - m_keyboardMinY;
    m_formScrollView->scrollRectToVisible({0, y, form.width(), m_keyboardMinY}, true);
}

bool LMFTGLoginPage::textFieldShouldBeginEditing(LMTextField& field) {
    // Recorded before editing begins, so that a will-show notification arriving afterwards finds
    // the right field in setupForm.
    m_currentlyFocusedField = &field;
    // With the keyboard already up no new will-show comes: keep the newly focused field in view.
    if (m_keyboardMinY >= 0)
        setupForm();
    return true;
}

// Only the user name is checked while typing. A refused change shows its message and returns
// false, which leaves the text as it was; the other fields are checked on submit.
bool LMFTGLoginPage::textFieldShouldChangeCharactersInRange(LMTextField& field, std::size_t, std::size_t length,
                                                            const std::string& replacement) {
    if (&field != m_usernameTextField.get())
        return true;
    if (auto refusal = LMLoginView::checkUsernameChange(field.characterCount(), length, replacement)) {
        showFailure(*refusal);
        return false;
    }
    return true;
}

// Return walks down the visible fields and submits from the last: user name, password for a
// log-in; user name, password, confirmation, e-mail for a join. Each move of focus passes through
// textFieldShouldBeginEditing, which scrolls the next field into view.
bool LMFTGLoginPage::textFieldShouldReturn(LMTextField& field) {
    const bool join = m_state == kStateJoin;
    if (&field == m_usernameTextField.get())
        m_passwordTextField->becomeFirstResponder();
    else if (join && &field == m_passwordTextField.get())
        m_confirmPasswordTextField->becomeFirstResponder();
    else if (join && &field == m_confirmPasswordTextField.get())
        m_emailTextField->becomeFirstResponder();
    else
        submit();
    return false;
}
