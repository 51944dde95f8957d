/*
 * Shows a three-row password form, checks the entries locally and sends one change at a time
 * through the data manager. viewDidLoad builds the rows, and the first viewWillAppear gives them
 * their frames. Finish, or Return in the last field, runs the three checks in order and starts the
 * action; m_changePasswordAction holds it until its answer comes, serving both as the busy flag
 * and as the test for which answer counts. Focus and keyboard events store their state in
 * m_currentlyFocusedField and m_keyboardMinY, from which setupForm works out the scroll view's
 * height and position.
 */
#include "Kit/LumoraKit/Controllers/Content/lmeditpasswordviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

// ----- LMEditPasswordRowView

LMEditPasswordRowView::LMEditPasswordRowView() : View(Rect{}) {
    setCornerRadius(LKConfig2::cornerRadius());
    setClipsToBounds(true);
    // Sets the first border: m_valid starts out true, but the row has no border until setValid has
    // run.
    setValid(true);
}

void LMEditPasswordRowView::setValid(bool valid) {
    // The flag is stored first because borderColour() reads it.
    m_valid = valid;
    setBorder(2, borderColour());
    setNeedsDisplay();
}

Color LMEditPasswordRowView::borderColour() const { return m_valid ? LKColor::themeColour() : LKColor::errorColour(); }

// ----- LMEditPasswordViewController

LMEditPasswordViewController::LMEditPasswordViewController(std::shared_ptr<LKDataManager> dataManager)
    : m_dataManager(dataManager ? std::move(dataManager) : LKDataManager::sharedDataManager()) {}

LMEditPasswordViewController::~LMEditPasswordViewController() {
    // The notification centre knows the screen by its raw address, so the registration has to end
    // before that address becomes invalid.
    observeKeyboard(false);
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
    // A filled slot here means the screen goes away while a change is still running, for example
    // after Back was pressed during the request.
    if (m_changePasswordAction) {
        m_changePasswordAction->cancel();
        m_changePasswordAction.reset();
        // Nothing will end the change's HUD now.
        if (m_loadingView)
            m_loadingView->removeFromSuperview();
    }
}

std::shared_ptr<LMEditPasswordViewController> LMEditPasswordViewController::self() {
    // Works only while a shared_ptr owns the screen, so neither the constructor nor the destructor
    // may call it: shared_from_this throws there.
    return std::static_pointer_cast<LMEditPasswordViewController>(shared_from_this());
}

void LMEditPasswordViewController::hookField(LMTextField& field) {
    // The handlers tell the fields apart by address and take an LMTextField, which the hook's own
    // TextField argument does not give them. The raw pointer stays valid because the closure lives
    // inside the field it points to. The screen is held weakly, since it owns the field and a
    // strong pointer would close a cycle.
    LMTextField* raw = &field;
    std::weak_ptr<LMEditPasswordViewController> weak = self();
    field.shouldBeginEditing = [weak, raw](TextField&) {
        auto me = weak.lock();
        return me ? me->textFieldShouldBeginEditing(*raw) : true;
    };
    field.shouldReturn = [weak, raw](TextField&) {
        auto me = weak.lock();
        return me ? me->textFieldShouldReturn(*raw) : true;
    };
}

void LMEditPasswordViewController::viewDidLoad() {
    auto me = self();
    std::weak_ptr<LMEditPasswordViewController> weak = me;
    const float width = view()->bounds().width();
    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, width, 35});
    m_titleView->setTitle(LMLocalizedString("Edit Password"));
    navigationItem().titleView = m_titleView;

    m_backButton = std::make_shared<LKButton>(Rect{0, 0, 40, 40}, 11);
    m_backButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto screen = weak.lock())
            screen->backButtonPressed();
    });
    navigationItem().leftBarButtonView = m_backButton;
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = me;
    m_helpButton = std::make_shared<LKButton>(Rect{0, 0, 40, 40}, 9);
    m_hintBubbleManager->setHelpButton(m_helpButton);
    navigationItem().rightBarButtonView = m_helpButton;
    view()->setBackgroundColor(Color::whiteColor());

    m_padding = 5;
    // A negative value means that no keyboard is up; setupForm tests for it.
    m_keyboardMinY = -1;
    m_formScrollView = std::make_shared<ScrollView>(view()->bounds());
    m_formScrollView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    view()->addSubview(m_formScrollView);

    // Points at the members a row has to fill, so that one loop can build all three rows alike and
    // store the row, label and field it made. The members are null before their turn in the loop.
    struct RowSpec {
        std::shared_ptr<LMEditPasswordRowView>* row;
        std::shared_ptr<Label>* label;
        std::shared_ptr<LMTextField>* field;
        const char* title;
        const char* placeholder;
        int returnKey;
    };
    // The order here is the order on screen, in layoutForm and in textFieldShouldReturn. The
    // return keys match it too: the first two rows move on to the next field, and the last one
    // submits.
    const RowSpec rows[] = {
        {&m_passwordView, &m_passwordTitleLabel, &m_passwordTextField, "Current Password:", "password", kReturnKeyNext},
        {&m_changedPasswordView, &m_changedPasswordTitleLabel, &m_changedPasswordTextField, "New Password:",
         "new password", kReturnKeyNext},
        {&m_confirmPasswordView, &m_confirmPasswordTitleLabel, &m_confirmPasswordTextField, "Confirm password:",
         "new password", kReturnKeyDone},
    };
    for (const RowSpec& spec : rows) {
        auto row = std::make_shared<LMEditPasswordRowView>();
        auto label = std::make_shared<Label>();
        label->setText(LMLocalizedString(spec.title));
        auto field = std::make_shared<LMTextField>();
        field->placeholder = LMLocalizedString(spec.placeholder);
        field->returnKeyType = spec.returnKey;
        label->setFont(LKFont::textFont());
        label->setAdjustsFontSizeToFitWidth(false);
        label->setTextColor(LKColor::themeColour());
        label->setBackgroundColor(LKColor::backgroundColour());
        field->textColor = LKColor::themeColour();
        field->setBackgroundColor(LKColor::backgroundColour());
        field->secureTextEntry = true;
        field->font = LKFont::textFieldFont();
        field->autocapitalizationType = 0;
        field->autocorrectionType = 1;
        hookField(*field);
        row->addSubview(label);
        row->addSubview(field);
        m_formScrollView->addSubview(row);
        *spec.row = row;
        *spec.label = label;
        *spec.field = field;
    }
    m_changedPasswordTitleLabel->setNumberOfLines(0);
    m_confirmPasswordTitleLabel->setNumberOfLines(0);
    m_confirmPasswordTitleLabel->setLineBreakMode(LineBreakMode::WordWrap);

    m_finishButton = std::make_shared<LKTextIconButton>(3);
    m_finishButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto screen = weak.lock())
            screen->submitPasswordChange();
    });
    m_formScrollView->addSubview(m_finishButton);
    // The rows have no frames yet. viewWillAppear lays them out once and clears this flag, so
    // later appearances keep the layout.
    m_setupLayout = true;
}

void LMEditPasswordViewController::viewWillAppear(bool) {
    // This comes before layoutForm, which takes its measures from the view's bounds.
    LMChannelDetailsViewController::dressNavigationBarAndPlaceBelowIt(*this);
    observeKeyboard(true);
    if (m_setupLayout) {
        m_setupLayout = false;
        layoutForm();
    }
}

// While the screen is covered or gone, a keyboard raised by another screen must not resize this
// form. viewWillAppear registers again.
void LMEditPasswordViewController::viewDidDisappear(bool) { observeKeyboard(false); }

void LMEditPasswordViewController::observeKeyboard(bool on) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // One observer of each kind however often the screen appears.
    if (m_observingKeyboard) {
        center.removeObserver(this, kKeyboardWillShowNotification, nullptr);
        center.removeObserver(this, kKeyboardWillHideNotification, nullptr);
        m_observingKeyboard = false;
    }
    // Switching off must return before self() is called: the destructor comes this way too, when
    // no shared owner is left and shared_from_this would throw.
    if (!on)
        return;
    std::weak_ptr<LMEditPasswordViewController> weak = self();
    center.addObserver(this, kKeyboardWillShowNotification, nullptr, [weak](const platform::Notification& n) {
        if (auto screen = weak.lock())
            screen->keyboardWillShow(n);
    });
    center.addObserver(this, kKeyboardWillHideNotification, nullptr, [weak](const platform::Notification& n) {
        if (auto screen = weak.lock())
            screen->keyboardWillHide(n);
    });
    m_observingKeyboard = true;
}

void LMEditPasswordViewController::layoutForm() {
    // With a padding of 5 and a content height of 45, a row is 55 high and the rows start at 5, 65
    // and 125. The last one ends at 180, the Finish button runs from 195 to 235, and the content
    // is 240 high.
    const float p = m_padding;
    const float W = view()->bounds().width();
    const float rowHeight = 2 * p + kRowContentHeight;
    float y = p;
    for (auto* row : {&m_passwordView, &m_changedPasswordView, &m_confirmPasswordView}) {
        (*row)->setFrame({p, y, W - 2 * p, rowHeight});
        y += rowHeight + p;
    }
    for (auto [label, field] : {std::pair{m_passwordTitleLabel.get(), m_passwordTextField.get()},
                                std::pair{m_changedPasswordTitleLabel.get(), m_changedPasswordTextField.get()},
                                std::pair{m_confirmPasswordTitleLabel.get(), m_confirmPasswordTextField.get()}}) {
        // The rows must have their frames by now, as the field takes what its row leaves over. In
        // a view 320 wide the row is 310, the label runs from 5 to 137, and the field starts at
        // 142 and is 163 wide.
        label->setFrame({p, p, kLabelWidth - 2 * p, kRowContentHeight});
        const float rowWidth = label->superview()->bounds().width();
        field->setFrame({kLabelWidth, p, rowWidth - kLabelWidth - p, kRowContentHeight});
    }
    const float ratio = m_finishButton->recommendedAspectRatio();
    // The ratio is height over width: at the fixed height of 40, a ratio of 0.4 gives a width of
    // 100. A ratio of zero or less would divide badly, so the button becomes a 40 by 40 square.
    const float finishWidth = ratio > 0 ? 40 / ratio : 40;
    m_finishButton->setFrame({W - p - finishWidth, m_confirmPasswordView->frame().maxY() + 3 * p, finishWidth, 40});
    m_formScrollView->setFrame(view()->bounds());
    m_formScrollView->setContentSize({W, m_finishButton->frame().maxY() + p});
    if (auto tabs = tabController.lock())
        m_hintBubbleManager->setBubbleDefs(tabs->bubbleDefs());
}

// ---------------------------------------------------------------------------------------------------------------
// Keyboard and focus

void LMEditPasswordViewController::keyboardWillShow(const platform::Notification& notification) {
    const auto top = LMKeyboardTopInView(notification, *view());
    // Without a usable keyboard position the form keeps the height and scroll position it has.
    if (!top)
        return;
    m_keyboardMinY = *top;
    setupForm();
}

void LMEditPasswordViewController::keyboardWillHide(const platform::Notification&) {
    m_keyboardMinY = -1;
    setupForm();
}

void LMEditPasswordViewController::setupForm() {
    // The fields and the scroll view are made in viewDidLoad; before that there is nothing to
    // arrange.
    if (!m_formScrollView)
        return;
    if (m_keyboardMinY < 0) {
        m_formScrollView->setFrame(view()->bounds());
        m_lastScrolledRect.reset();
        return;
    }
    // The scroll view starts at the top of the view, so the keyboard's top edge in view
    // coordinates is also the height left: an edge at 300 gives a height of 300.
    Rect f = m_formScrollView->frame();
    f.size.height = m_keyboardMinY;
    m_formScrollView->setFrame(f);
    const float p = m_padding, w = f.width();
    // For the first field, or with no field in focus, the band stays an empty strip at the top,
    // which asks for the start of the form. For the second field it runs from the end of row one
    // to the end of row two: 60 to 120 with the usual padding.
    Rect band{0, 0, w, 0};
    if (m_currentlyFocusedField == m_changedPasswordTextField.get())
        band = {0, m_passwordView->frame().maxY(), w, m_changedPasswordView->frame().height() + p};
    else if (m_currentlyFocusedField == m_confirmPasswordTextField.get())
        // Below the Finish button, so that the button shows above the keyboard.
        band = {0, m_finishButton->frame().maxY(), w, m_finishButton->frame().height() + p};
    m_lastScrolledRect = band;
    m_formScrollView->scrollRectToVisible(band, true);
}

bool LMEditPasswordViewController::textFieldShouldBeginEditing(LMTextField& field) {
    // Touching a field takes back its error border, so a row marked by a failed check looks normal
    // while the user corrects it.
    if (auto* row = dynamic_cast<LMEditPasswordRowView*>(field.superview()))
        layoutViewWhenValid(*row, true);
    // The focus is stored before setupForm reads it. If the keyboard is already up, as when moving
    // between fields, the form scrolls at once; otherwise keyboardWillShow calls setupForm again
    // and finds the field recorded.
    m_currentlyFocusedField = &field;
    setupForm();
    return true;
}

bool LMEditPasswordViewController::textFieldShouldReturn(LMTextField& field) {
    if (&field == m_passwordTextField.get()) {
        m_changedPasswordTextField->becomeFirstResponder();
    } else if (&field == m_changedPasswordTextField.get()) {
        m_confirmPasswordTextField->becomeFirstResponder();
    } else if (&field == m_confirmPasswordTextField.get()) {
        field.resignFirstResponder();
        // Clearing the focus first makes setupForm scroll back to the top if the keyboard still
        // counts as shown. The change is submitted last, after editing has ended.
        m_currentlyFocusedField = nullptr;
        setupForm();
        submitPasswordChange();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Checks and the change

void LMEditPasswordViewController::layoutViewWhenValid(LMEditPasswordRowView& row, bool valid) { row.setValid(valid); }

std::shared_ptr<LMHUDView> LMEditPasswordViewController::showHUD(const std::string& text) {
    // One HUD at a time: the earlier one is dismissed even if it belongs to another check or to
    // the last change.
    if (m_shownHUD)
        m_shownHUD->dismiss();
    m_shownHUD = std::make_shared<LMHUDView>(view()->frame(), text);
    m_shownHUD->showInView(*view());
    return m_shownHUD;
}

void LMEditPasswordViewController::failCheck(std::shared_ptr<LMHUDView>& property, const std::string& text,
                                             TextField& emptied) {
    // The HUD is kept in the check's own property as well as in m_shownHUD, so it stays known
    // which check failed. Emptying the field makes the user type the entry again.
    property = showHUD(text);
    property->failedWithText(text);
    emptied.setText("");
}

bool LMEditPasswordViewController::validatePasswordField() {
    if (!isFieldEmpty(*m_passwordTextField))
        return true;
    layoutViewWhenValid(*m_passwordView, false);
    failCheck(m_passwordValidationHUDView, LMLocalizedString("Password is not valid, please try again."),
              *m_passwordTextField);
    return false;
}

bool LMEditPasswordViewController::validateNewPasswordField() {
    if (!isFieldEmpty(*m_changedPasswordTextField))
        return true;
    layoutViewWhenValid(*m_changedPasswordView, false);
    failCheck(m_changedpasswordValidationHUDView, LMLocalizedString("New password is not valid, please try again."),
              *m_changedPasswordTextField);
    return false;
}

bool LMEditPasswordViewController::validatePasswordMatch() {
    // Byte for byte: letter case counts, as it does at the service.
    if (m_changedPasswordTextField->text() == m_confirmPasswordTextField->text())
        return true;
    // Either entry may be the mistyped one, so both rows are marked, but only the confirmation is
    // emptied.
    layoutViewWhenValid(*m_confirmPasswordView, false);
    layoutViewWhenValid(*m_changedPasswordView, false);
    failCheck(m_passwordMatchHUDView,
              LMLocalizedString("New password does not match the retyped password, please try again."),
              *m_confirmPasswordTextField);
    return false;
}

void LMEditPasswordViewController::submitPasswordChange() {
    // While a change is on its way a press does nothing: a second change would be sent with the old password the
    // first may already have replaced.
    if (!isViewLoaded() || m_changePasswordAction || !m_dataManager)
        return;
    // The checks stop at the first failure, so one HUD appears even when several fields are empty.
    // Equality comes last: two empty new passwords would pass it, and the check before it catches
    // them.
    if (!validatePasswordField() || !validateNewPasswordField() || !validatePasswordMatch())
        return;
    // After a mismatch the user may retype only the confirmation, which restores that row alone.
    // The new password's row would still show the error colour without this.
    layoutViewWhenValid(*m_changedPasswordView, true);
    layoutViewWhenValid(*m_confirmPasswordView, true);
    auto action = LKActionChangeUserPassword::create(std::static_pointer_cast<LKActionDelegate>(self()),
                                                     m_passwordTextField->text(), m_confirmPasswordTextField->text());
    // No action means no request: the slot stays empty and the next press can try again.
    if (!action)
        return;
    // The slot and the HUD are filled before the start, so that an answer arriving during
    // startAction is recognised and has a HUD to report in.
    m_changePasswordAction = action;
    m_loadingView = showHUD(LMLocalizedString("Changing password..."));
    m_dataManager->startAction(action);
}

std::string LMEditPasswordViewController::failureText(const platform::Error& error) {
    const auto& info = error.userInfo;
    if (info.is_object()) {
        const auto code = info.find("error");
        const auto description = info.find("error_description");
        // The types are checked before the values are read as strings. An error of
        // "password_policy" with the description "Use 8 letters" gives that description; another
        // code, or a missing description, gives the general text below.
        if (code != info.end() && code->is_string() && code->get<std::string>() == "password_policy" &&
            description != info.end() && description->is_string())
            return description->get<std::string>();
    }
    return LMLocalizedString("Password change failed.");
}

void LMEditPasswordViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any&) {
    // The null test matters when no change is running: a null action would equal the empty slot
    // and be taken for its answer.
    if (!action || action != m_changePasswordAction)
        return;
    // The slot is emptied before the delegate hears of it. If the delegate lets go of the screen,
    // the destructor finds no running change to cancel and leaves the success HUD alone.
    m_changePasswordAction.reset();
    if (m_loadingView)
        m_loadingView->completedWithText(LMLocalizedString("Password changed."));
    if (auto d = delegate.lock())
        d->editPasswordViewControllerDidFinish(*this);
}

void LMEditPasswordViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                          const platform::Error& error) {
    if (!action || action != m_changePasswordAction)
        return;
    // An empty slot lets the user press Finish again; the fields keep their text.
    m_changePasswordAction.reset();
    if (m_loadingView)
        m_loadingView->failedWithText(failureText(error));
}

void LMEditPasswordViewController::backButtonPressed() {
    // A running change is not stopped here. It is cancelled by the destructor if the delegate's
    // answer leads to the screen being released.
    if (auto d = delegate.lock())
        d->editPasswordViewControllerDidFinish(*this);
}
