/*
 * Builds a settings form that checks an e-mail address before reporting it, and a table that works
 * as a wheel with one chosen row. The form passes its events to a weakly held delegate; the
 * keyboard notifications store the keyboard's top edge in m_keyboardMinY, which both setupForm and
 * layoutSubviews read, a negative value meaning no keyboard. In the picker, scrolling, tapping and
 * the setter all write m_selectedIndexPath, centerChosenItem scrolls to it, and the cell display
 * callback colours rows by it. Keyboard handling starts only once registerKeyboardNotification has
 * been called.
 */
#include "Kit/LumoraKit/Controls/lmsettingsview.h"

#include <cmath>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/notificationcenter.h"

using namespace platform::ui;

// ----- LMSettingsView

LMSettingsView::LMSettingsView() : View(Rect{}) {
    m_formScrollView = std::make_shared<ScrollView>();
    m_formScrollView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(m_formScrollView);
    m_emailView = std::make_shared<View>();
    m_emailView->setBorder(2, LKColor::themeColour());
    m_emailView->setCornerRadius(LKConfig2::cornerRadius());
    m_emailView->setClipsToBounds(true);
    m_formScrollView->addSubview(m_emailView);
    m_emailTitleLabel = std::make_shared<Label>();
    m_emailTitleLabel->setText(LMLocalizedString("Email:"));
    m_emailTitleLabel->setFont(LKFont::textFont());
    m_emailTitleLabel->setTextColor(LKColor::themeColour());
    m_emailView->addSubview(m_emailTitleLabel);
    m_emailTextField = std::make_shared<LMTextField>();
    m_emailTextField->font = LKFont::textFieldFont();
    m_emailTextField->textColor = LKColor::themeColour();
    m_emailTextField->autocapitalizationType = 0;
    m_emailTextField->autocorrectionType = 1;
    m_emailTextField->placeholder = LMLocalizedString("(not provided)");
    m_emailTextField->keyboardType = 7;
    m_emailTextField->returnKeyType = 9;
    m_emailTextField->shouldBeginEditing = [](TextField&) { return true; };
    // The callbacks here and on the buttons capture a plain this, so a control kept through an
    // accessor must not fire after the form is gone.
    m_emailTextField->shouldReturn = [this](TextField& f) { return textFieldShouldReturn(f); };
    m_emailView->addSubview(m_emailTextField);
    m_editPasswordButton = std::make_shared<LKTextIconButton>(12);
    EdgeInsets insets = m_editPasswordButton->contentEdgeInsets();
    insets.left = 5;
    m_editPasswordButton->setContentEdgeInsets(insets);
    m_editPasswordButton->addTarget(ControlEventTouchUpInside, [this](Control&) { editPasswordButtonPressed(); });
    m_logoutButton = std::make_shared<LKTextIconButton>(1);
    m_logoutButton->setContentEdgeInsets(insets);
    m_logoutButton->addTarget(ControlEventTouchUpInside, [this](Control&) { logoutPressed(); });
    m_formScrollView->addSubview(m_editPasswordButton);
    m_formScrollView->addSubview(m_logoutButton);
}

// The notification handlers capture this; a registration left behind would call into a destroyed
// form.
LMSettingsView::~LMSettingsView() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// Shows the address without checking it or telling the delegate, and takes back an error border
// left by an earlier entry. An address the user types and confirms goes only to the delegate;
// m_email changes only here.
void LMSettingsView::setEmail(const std::string& email) {
    m_email = email;
    m_emailTextField->setText(email);
    layoutViewWhenValid(*m_emailView, true);
}

void LMSettingsView::layoutViewWhenValid(View& view, bool valid) {
    view.setBorder(2, valid ? LKColor::themeColour() : LKColor::errorColour());
    view.setNeedsDisplay();
}

// Stacks everything from the top down, each frame built on the one before. With W = 320 and p = 5
// the e-mail box is 310 x 55 and ends at y 60, and its text field runs from x 55 to 275.
void LMSettingsView::layoutSubviews() {
    const float W = bounds().width(), p = m_padding;
    // While the keyboard is up, the shortened frame from setupForm has to stay; resetting it here
    // would put the form's lower part behind the keyboard again.
    if (m_keyboardMinY < 0)
        m_formScrollView->setFrame(bounds());
    m_emailView->setFrame({p, p, W - 2 * p, 2 * p + 45});
    m_emailTitleLabel->setFrame({10, LKFont::yCorrectionForFont(m_emailTitleLabel->font()) + 2, 40, 45});
    m_emailTextField->setFrame({m_emailTitleLabel->frame().maxX() + p, p, m_emailView->frame().width() - W / 4 - 2 * p, 45});
    // The ratio is height over width and the height is fixed at 45, so 0.25 gives a width of 180.
    // A ratio of zero or less falls back to a 45-point square. The right edge sits p from the
    // form's edge.
    auto place = [&](LKTextIconButton& button, float top) {
        const float ratio = button.recommendedAspectRatio();
        const float width = ratio > 0 ? 45 / ratio : 45;
        button.setFrame({W - p - width, top, width, 45});
    };
    place(*m_editPasswordButton, m_emailView->frame().maxY() + 20);
    place(*m_logoutButton, m_editPasswordButton->frame().maxY() + 20);
    // Continuing the example, the buttons span y 80..125 and 145..190, so the content is 195 high
    // and scrolls when the frame is shorter.
    m_formScrollView->setContentSize({W, m_logoutButton->frame().maxY() + p});
}

void LMSettingsView::registerKeyboardNotification() {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(this, kKeyboardWillShowNotification, nullptr, [this](const platform::Notification& n) { keyboardWillShow(n); });
    center.addObserver(this, kKeyboardWillHideNotification, nullptr, [this](const platform::Notification& n) { keyboardWillHide(n); });
}

void LMSettingsView::unregisterKeyboardNotification() {
    // The field gives up focus while the observers are still registered, so a hide notification
    // sent during this call still resets m_keyboardMinY.
    m_emailTextField->resignFirstResponder();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(this, kKeyboardWillShowNotification, nullptr);
    center.removeObserver(this, kKeyboardWillHideNotification, nullptr);
}

void LMSettingsView::logoutPressed() {
    if (auto d = delegate.lock())
        d->settingsViewDidPressLogout(*this);
}

void LMSettingsView::editPasswordButtonPressed() {
    if (auto d = delegate.lock())
        d->settingsViewDidPressChangePassword(*this);
}

// Handles the return key. A valid address is reported and the normal border restored; an invalid
// one shows a message, turns the border to the error colour and gives the field its focus back so
// the user can correct it. Both ways return true.
bool LMSettingsView::textFieldShouldReturn(TextField& field) {
    field.resignFirstResponder();
    const std::string text = field.text();
    if (LKUser::isValidEmailAddress(text)) {
        layoutViewWhenValid(*m_emailView, true);
        if (auto d = delegate.lock())
            d->settingsViewDidChangeEmail(*this, text);
        return true;
    }
    const std::string message = LMLocalizedString("Email address is invalid, please try again.");
    // Each failed attempt makes a new HUD; the member holds the latest one for failureHUD().
    m_hud = std::make_shared<LMHUDView>(frame(), message);
    m_hud->showInView(*this);
    m_hud->failedWithText(message);
    layoutViewWhenValid(*m_emailView, false);
    field.becomeFirstResponder();
    return true;
}

bool LMSettingsView::textViewShouldChangeTextInRangeReplacementText(TextView& textView, std::size_t, std::size_t,
                                                                     const std::string& text) {
    textView.directionalLockEnabled = true;
    const Size size = textView.font.sizeOfText(textView.text() + text);
    // Text that fits leaves the content size as it was.
    if (size.width > textView.frame().width())
        textView.setContentSize(size);
    return true;
}

void LMSettingsView::keyboardWillShow(const platform::Notification& notification) {
    auto it = notification.userInfo.find(kKeyboardFrameEndUserInfoKey);
    // The pointer form of any_cast yields null for a value of another type instead of throwing, so
    // a notification without a usable frame is ignored and the layout stays as it is.
    const Rect* end = it == notification.userInfo.end() ? nullptr : std::any_cast<Rect>(&it->second);
    if (!end)
        return;
    // Converted into the form's own coordinates, because setupForm uses the value as a height
    // inside the form.
    m_keyboardMinY = convertPointFromView(end->origin, nullptr).y;
    setupForm();
}

void LMSettingsView::keyboardWillHide(const platform::Notification&) {
    m_keyboardMinY = -1;
    setupForm();
}

// Fits the scroll view to the space above the keyboard. Its frame starts at the form's top, so the
// keyboard's top edge serves directly as the height: an edge at y 300 leaves 300 points.
void LMSettingsView::setupForm() {
    if (m_keyboardMinY < 0) {
        m_formScrollView->setFrame(bounds());
        return;
    }
    const Rect f = m_formScrollView->frame();
    m_formScrollView->setFrame({f.x(), f.y(), f.width(), m_keyboardMinY});
}

// ----- LMPickerView

LMPickerView::LMPickerView(Rect frame, std::weak_ptr<LMTableViewDelegate> d, std::weak_ptr<LMTableViewDataSource> source)
    : LMTableView(frame) {
    delegate = std::move(d);
    datasource = std::move(source);
    // Without bouncing, scrolling stops where the insets from setFrame end, with the first or last
    // row on the middle line.
    contentTableView()->bounces = false;
    // One picture serves both arrows, turned two ways. When the bundle lacks it, the image views
    // are still created, with no image.
    auto arrow = LMResourceManager::imageNamed("channel_picker");
    m_rightArrowImageView = std::make_shared<ImageView>(Rect{}, arrow ? arrow->withOrientation(ImageOrientation::Down, 2.8f) : nullptr);
    m_leftArrowImageView = std::make_shared<ImageView>(Rect{}, arrow ? arrow->withOrientation(ImageOrientation::Up, 2.8f) : nullptr);
    m_rightArrowImageView->sizeToFit();
    m_leftArrowImageView->sizeToFit();
    addSubview(m_rightArrowImageView);
    addSubview(m_leftArrowImageView);
    topFader()->setHidden(false);
    bottomFader()->setHidden(false);
    setFrame(frame);
}

// Insets the table by half the height left over by one row. For a height of 200 and rows of 44 the
// inset is 78, so at offset -78 the middle of row 0 lies at 78 + 22 = 100, the middle line. The
// height of the first row stands for all rows.
void LMPickerView::setFrame(const Rect& frame) {
    View::setFrame(frame);
    // The qualified call runs only the base layout, so the table is sized without the picker's own
    // centring.
    LMTableView::layoutSubviews();
    const float h = heightForRowAtIndexPath({0, 0});
    const float inset = (frame.height() - h) / 2;
    contentTableView()->setContentInset({inset, 0, inset, 0});
}

void LMPickerView::reloadData() {
    // The reload comes first, so the choice is checked against the new number of rows.
    LMTableView::reloadData();
    clearChoiceOutOfRange();
}

void LMPickerView::setSelectedIndexPath(std::optional<IndexPath> path) {
    m_selectedIndexPath = path;
    setNeedsLayout(); // the next layout centres it
}

void LMPickerView::clearChoiceOutOfRange() {
    // A choice whose row went away with a reload is no choice.
    if (m_selectedIndexPath && m_selectedIndexPath->row >= contentTableView()->numberOfRowsInSection(m_selectedIndexPath->section))
        m_selectedIndexPath.reset();
}

void LMPickerView::layoutSubviews() {
    LMTableView::layoutSubviews();
    const Rect b = bounds();
    const Size l = m_leftArrowImageView->bounds().size, r = m_rightArrowImageView->bounds().size;
    m_leftArrowImageView->setFrame({0, (b.height() - l.height) / 2, l.width, l.height});
    m_rightArrowImageView->setFrame({b.width() - r.width, (b.height() - r.height) / 2, r.width, r.height});
    // The middle line moves when the height changes, so each layout pass brings the chosen row
    // back to it.
    if (m_selectedIndexPath)
        centerChosenItem();
}

// Scrolls so that the chosen row's middle meets the view's middle. Row 3 of 44-point rows spans
// 132..176; in a view 200 high the offset becomes 154 - 100 = 54.
void LMPickerView::centerChosenItem() {
    clearChoiceOutOfRange();
    if (!m_selectedIndexPath)
        return;
    auto& table = *contentTableView();
    const Rect row = table.rectForRowAtIndexPath(*m_selectedIndexPath);
    const float y = row.y() + row.height() / 2 - bounds().height() / 2;
    // A row already in place starts no new animation, which matters because every layout pass with
    // a choice comes through here.
    if (y != table.contentOffset().y)
        table.setContentOffsetAnimated({table.contentOffset().x, y}, true);
}

// Chooses the row under the middle line, taken in content coordinates: offset 54 in a view 200
// high gives 154, inside row 3 (132..176). The comparisons are strict, so a line exactly between
// two rows matches neither and the earlier choice stays.
void LMPickerView::scrollViewDidScroll(ScrollView& scrollView) {
    auto& table = *contentTableView();
    const float m = scrollView.contentOffset().y + bounds().height() / 2;
    for (const auto& cell : table.visibleCells()) {
        const auto path = table.indexPathForCell(*cell);
        if (!path)
            continue;
        const Rect r = table.rectForRowAtIndexPath(*path);
        if (m > r.minY() && m < r.maxY()) {
            m_selectedIndexPath = *path;
            break;
        }
    }
    // Reloading sends the visible rows through willDisplayCellForRowAtIndexPath again, which moves
    // the highlight to the current choice.
    reloadData();
}

// Once a fling has run out, the wheel settles with the chosen row exactly on the middle line.
void LMPickerView::scrollViewDidEndDecelerating(ScrollView&) { centerChosenItem(); }

void LMPickerView::didSelectRowAtIndexPath(const IndexPath& path) {
    const int chosen = m_selectedIndexPath ? m_selectedIndexPath->row : 0;
    if (m_selectedIndexPath && path.row == chosen)
        return;
    // With nothing chosen, row 0 already counts as the chosen one, as in the cell colouring below,
    // so a tap on it changes nothing and the choice stays empty.
    if (!m_selectedIndexPath && path.row == 0)
        return;
    // Stored before centring, which reads the row from this member.
    m_selectedIndexPath = path;
    centerChosenItem();
}

// Colours the row for its place on the wheel; with no choice made, row 0 gets the highlight. The
// base class's handling runs only for the other rows. Rows are compared by number alone, without
// the section.
void LMPickerView::willDisplayCellForRowAtIndexPath(TableViewCell& cell, const IndexPath& path) {
    const int chosen = m_selectedIndexPath ? m_selectedIndexPath->row : 0;
    auto* card = dynamic_cast<LMTableViewCell*>(&cell);
    if (path.row == chosen) {
        if (card)
            card->baseView()->setBackgroundColor(LKColor::themeColourWithAlpha(0.5f));
    } else {
        if (card)
            card->baseView()->setBackgroundColor(Color::whiteColor());
        LMTableView::willDisplayCellForRowAtIndexPath(cell, path);
    }
    // Set after the base call, so both faders are shown whatever that call does to them.
    topFader()->setHidden(false);
    bottomFader()->setHidden(false);
}
