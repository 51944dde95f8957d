/*
 * Builds the screen once, lays it out on each appearance and turns the name, description and
 * picked image into one create-channel action run by the data manager. m_createChannelAction
 * steers the flow: while it is set a second press is dropped, and a callback counts when it
 * carries that same action. Success hands the channel to the delegate and the back button hands it
 * null. A failure stays on the screen with the fields untouched, so the user can press Finish
 * again. The image picker runs beside this and leaves its choice in m_thumbnail for the next
 * press.
 */
#include "Kit/LumoraKit/Controllers/Channels/lmcreatechannelviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"

using namespace platform::ui;

namespace {
// The translation is looked up first and the name put in place of %@ afterwards, so a translated
// text has to keep that marker. In English the name "Trips" gives "Creating Trips...".
const char* const kCreatingText = "Creating %@...";
const char* const kCreatedText = "Created %@";
const char* const kFailedText = "There was a problem creating your Channel. Please try again.";
} // namespace

// Records the privacy and nothing else. The views wait for viewDidLoad, and the weak reference
// they need can be had only once a shared_ptr owns the controller, which is not yet so here.
LMCreateChannelViewController::LMCreateChannelViewController(std::int32_t privacy) : m_privacy(privacy) {}

LMCreateChannelViewController::~LMCreateChannelViewController() {
    // A creation still running when the screen goes is cancelled: nobody is left to hear of it.
    if (m_createChannelAction) {
        // Detached before cancelling, so a report set off by cancel() finds no delegate.
        m_createChannelAction->setDelegate({});
        m_createChannelAction->cancel();
    }
    // The presenter and the hint manager are shared objects that may outlive this screen, so their
    // links back to it are cut here.
    if (m_imagePickerPresenter)
        m_imagePickerPresenter->setDelegate({});
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
}

// Asked again at each use, so a manager set after construction still counts. The caller checks the
// result for null.
std::shared_ptr<LKDataManager> LMCreateChannelViewController::dataManager() const {
    return m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
}

void LMCreateChannelViewController::viewDidLoad() {
    auto& root = view();
    // The closures below copy this weak reference. The controller owns the views and the views own
    // the closures, so a strong reference would form a cycle and the destructor, with its
    // cancelling, would not run.
    std::weak_ptr<LMCreateChannelViewController> weak =
        std::static_pointer_cast<LMCreateChannelViewController>(shared_from_this());

    // The bar: the title by privacy, the back arrow, the help button.
    setTitle(LMLocalizedString(m_privacy == 0 ? "Create Private Channel" : "Create Public Channel"));
    LMComposeBar bar = LMComposeBar::dress(*this, {kBarButtonSide, kBarButtonSide}, [weak] {
        if (auto me = weak.lock())
            me->backButtonPressed();
    });
    m_titleView = bar.titleView;
    m_backButton = bar.backButton;
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kHelpButtonType);
    m_helpButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto me = weak.lock())
            me->helpButtonPressed();
    });
    navigationItem().rightBarButtonView = m_helpButton;
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = weak;
    m_hintBubbleManager->setHelpButton(m_helpButton);

    m_backgroundView = std::make_shared<LMBackgroundView>(root->bounds());
    root->addSubview(m_backgroundView);

    // The frame around the thumbnail. The picture is added first and the label second, and later
    // subviews lie on top, which is what lets the prompt cover the empty picture.
    m_iconView = std::make_shared<View>();
    m_iconView->setBackgroundColor(Color::clear());
    m_iconView->setCornerRadius(LKConfig2::cornerRadius());
    m_iconView->setClipsToBounds(true);
    m_iconView->setBorder(2, LKColor::themeColour());

    m_iconImageView = std::make_shared<ImageView>();
    m_iconImageView->setCornerRadius(LKConfig2::cornerRadius());
    m_iconImageView->setClipsToBounds(true);
    m_iconImageView->setContentMode(ContentMode::ScaleAspectFill);
    m_iconImageView->setBackgroundColor(LKColor::tableCellDarkColour());
    m_iconImageView->setUserInteractionEnabled(true);
    m_iconView->addSubview(m_iconImageView);
    // One handler serves two recognizers, the picture's and the dismissal view's; handleTap tells
    // them apart by address. The cast holds because the closure is given to tap recognizers alone.
    auto onTap = [weak](GestureRecognizer& recognizer) {
        if (auto me = weak.lock())
            me->handleTap(static_cast<TapGestureRecognizer&>(recognizer));
    };
    m_iconTapGestureRecognizer = std::make_shared<TapGestureRecognizer>(onTap);
    m_iconImageView->addGestureRecognizer(m_iconTapGestureRecognizer);

    // Over the picture until one is chosen; taps go through it to the picture.
    m_iconLabel = std::make_shared<Label>();
    m_iconLabel->setCornerRadius(LKConfig2::cornerRadius());
    m_iconLabel->setClipsToBounds(true);
    m_iconLabel->setBackgroundColor(LKColor::backgroundColour());
    m_iconLabel->setFont(LKFont::boldFontWithSize(18));
    m_iconLabel->setTextColor(LKColor::textColour());
    m_iconLabel->setText(LMLocalizedString("Tap to add thumbnail"));
    m_iconLabel->setLineBreakMode(LineBreakMode::WordWrap);
    m_iconLabel->setNumberOfLines(0);
    m_iconLabel->setTextAlignment(TextAlignment::Center);
    m_iconLabel->setUserInteractionEnabled(false);
    m_iconView->addSubview(m_iconLabel);
    root->addSubview(m_iconView);

    // Borrowing the locals by reference works because makeField runs only inside this method. The
    // two closures it stores in the field live on after the method, so they copy weak instead.
    auto makeField = [&](const std::string& placeholder) {
        auto field = std::make_shared<LMTextField>();
        field->setCornerRadius(LKConfig2::cornerRadius());
        field->setClipsToBounds(true);
        field->setBorder(2, LKColor::themeColour());
        field->textColor = LKColor::themeColour();
        field->setBackgroundColor(LKColor::backgroundColour());
        field->font = LKFont::textFieldFont();
        field->autocorrectionType = 1; // no
        field->autocapitalizationType = 0; // none
        field->placeholder = LMLocalizedString(placeholder);
        field->shouldBeginEditing = [weak](TextField& f) {
            auto me = weak.lock();
            return me ? me->textFieldShouldBeginEditing(f) : true;
        };
        field->shouldReturn = [weak](TextField& f) {
            auto me = weak.lock();
            return me ? me->textFieldShouldReturn(f) : true;
        };
        root->addSubview(field);
        return field;
    };
    m_nameTextView = makeField("Name");
    m_descTextView = makeField("Description (optional)");

    m_finishButton = LKTextIconButton::buttonWithType(kFinishButtonType);
    m_finishButton->addTarget(ControlEventTouchUpInside, [weak](Control& sender) {
        if (auto me = weak.lock())
            me->buttonPressed(&sender);
    });
    // The left margin gives way when the root view changes width, which keeps the button at its
    // distance from the right edge between two layouts.
    m_finishButton->setAutoresizingMask(FlexibleLeftMargin);
    root->addSubview(m_finishButton);

    // Made here but not added to the root: textFieldShouldBeginEditing puts it over the whole
    // screen and endEditing takes it away. While it is up, a tap outside the keyboard, even over
    // the finish button, ends editing first.
    m_keyboardDismissalView = std::make_shared<View>();
    m_keyboardDismissalView->setBackgroundColor(Color::clear());
    m_dismissTapGestureRecogniser = std::make_shared<TapGestureRecognizer>(onTap);
    m_keyboardDismissalView->addGestureRecognizer(m_dismissTapGestureRecogniser);
}

void LMCreateChannelViewController::viewWillAppear(bool) {
    view(); // a navigation controller may announce the screen before showing its view
    LMComposeBar::applyBarStyle(*this);
    setupSubViews();
    setupHintBubbles();
}

// Stacks the views from top to bottom, each placed from the frame of the one before, so the order
// of the lines matters. With a width of 320 and a padding of 10 the icon sits at x 85, y 12 and
// ends at 112, the name field runs from 122 to 167, the description from 177 to 222, and the
// finish button starts at 242.
void LMCreateChannelViewController::setupSubViews() {
    const Rect b = view()->bounds();
    const float p = m_padding, w = b.width();
    m_backgroundView->setFrame(b);
    m_keyboardDismissalView->setFrame(b);
    m_iconView->setFrame({w / 2 - kIconWidth / 2, p + 2, kIconWidth, kIconHeight});
    // Label and picture lie inside the icon view, so they take its bounds, which the line above
    // has just sized, and not its frame.
    m_iconLabel->setFrame(m_iconView->bounds());
    m_iconImageView->setFrame(m_iconView->bounds());
    m_nameTextView->setFrame({p, m_iconView->frame().maxY() + p, w - 2 * p, kFieldHeight});
    m_descTextView->setFrame({p, m_nameTextView->frame().maxY() + p, w - 2 * p, kFieldHeight});
    // The ratio is height over width and must not be zero. A ratio of 0.5 makes the button 80
    // wide, with its left edge at 230 on a width of 320.
    const float finishWidth = kFinishButtonHeight / m_finishButton->recommendedAspectRatio();
    m_finishButton->setFrame(
        {w - p - finishWidth, m_descTextView->frame().maxY() + 2 * p, finishWidth, kFinishButtonHeight});
}

// Sets the one bubble on the first call and returns early afterwards, so its target point stays at
// what was the middle of the view at that time.
void LMCreateChannelViewController::setupHintBubbles() {
    if (!m_hintBubbleManager->bubbleDefs().empty())
        return;
    const Rect b = view()->bounds();
    m_hintBubbleManager->setBubbleDefs(
        {LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, b.width() / 2 - 25, LMLocalizedString("Create Channel"),
            LMLocalizedString("Create a new Channel to place and share Nimbos"), view(), {b.midX(), b.midY()}, 0)});
}

// Leaves a running creation alone; the destructor cancels it when the last owner lets the screen
// go.
void LMCreateChannelViewController::backButtonPressed() {
    if (auto d = delegate.lock())
        d->createChannelViewControllerDidFinishWithChannel(*this, nullptr);
}

void LMCreateChannelViewController::buttonPressed(View*) {
    if (m_createChannelAction)
        return; // one creation at a time
    const std::string name = m_nameTextView->text();
    // The name is taken as typed, so a single space passes this test. The alert gets no delegate
    // because nothing follows its OK.
    if (name.empty()) {
        auto alert = std::make_shared<LMAlertView>(LMLocalizedString("Create Channel"),
                                                   LMLocalizedString("Enter a name for this Channel"),
                                                   std::weak_ptr<LMAlertViewDelegate>{}, LMLocalizedString("OK"),
                                                   std::vector<std::string>{});
        alert->show();
        return;
    }
    std::weak_ptr<LMCreateChannelViewController> weak =
        std::static_pointer_cast<LMCreateChannelViewController>(shared_from_this());
    // Zero means private and any other value public, the same test the title uses. The thumbnail
    // is null when none was picked, and the description may be empty.
    auto action = LMActionCreateChannel::create(name, m_privacy == 0 ? kLKChannelPrivate : kLKChannelPublic,
                                                m_thumbnail, m_descTextView->text(), weak);
    auto manager = dataManager();
    // What startAction returns is kept, as the callbacks are compared with that pointer. A null
    // action or manager leaves it null, which leads to the failure text below.
    m_createChannelAction = action && manager ? manager->startAction(action) : nullptr;
    // The HUD of an earlier attempt may still be in the view, so it goes before the new one is
    // shown.
    if (m_hudView)
        m_hudView->removeFromSuperview();
    m_hudView = std::make_shared<LMHUDView>(view()->frame(), lmshare::formatWithObject(LMLocalizedString(kCreatingText), name));
    m_hudView->showInView(*view());
    // Nothing to wait for (a thumbnail that cannot be sent, or no data manager): the same end as a refusal.
    if (!m_createChannelAction)
        m_hudView->failedWithText(LMLocalizedString(kFailedText));
}

void LMCreateChannelViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                              const std::any& result) {
    // The null test is needed because a null action would equal the empty member while nothing
    // runs.
    if (!action || action != m_createChannelAction)
        return;
    // Cleared before anyone is told, so the destructor finds nothing to cancel if the opener drops
    // the screen during the report.
    m_createChannelAction.reset();
    std::shared_ptr<LKChannel> channel;
    // This form of any_cast gives null for another type instead of throwing. The name in the text
    // is then empty and the delegate receives a null channel.
    if (const auto* made = std::any_cast<std::shared_ptr<LKChannel>>(&result))
        channel = *made;
    if (m_hudView)
        m_hudView->completedWithText(
            lmshare::formatWithObject(LMLocalizedString(kCreatedText), channel && channel->name ? *channel->name : ""));
    // Comes last, since the opener may release the screen in this call; no member is touched after
    // it.
    if (auto d = delegate.lock())
        d->createChannelViewControllerDidFinishWithChannel(*this, channel);
}

void LMCreateChannelViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                           const platform::Error&) {
    if (!action || action != m_createChannelAction)
        return;
    // Clearing the action lets Finish work again. The delegate is not told of a failure.
    m_createChannelAction.reset();
    if (m_hudView)
        m_hudView->failedWithText(LMLocalizedString(kFailedText));
}

bool LMCreateChannelViewController::textFieldShouldBeginEditing(TextField& field) {
    // A borrowed pointer: the fields are members and live as long as the controller.
    m_currentTextField = dynamic_cast<LMTextField*>(&field);
    // Moving from one field to the other begins editing again while the dismissal view is already
    // up, so it is added only when it has no superview.
    if (!m_keyboardDismissalView->superview())
        view()->addSubview(m_keyboardDismissalView);
    return true;
}

bool LMCreateChannelViewController::textFieldShouldReturn(TextField& field) {
    if (&field == m_nameTextView.get()) {
        m_descTextView->becomeFirstResponder();
    } else if (&field == m_descTextView.get()) {
        // Editing ends first, so the keyboard and the dismissal view are out of the way before an
        // alert or the HUD appears.
        endEditing();
        buttonPressed(nullptr);
    }
    return true;
}

// The field pointer is kept afterwards, so a second call resigns the same field again; before any
// editing it is null and skipped.
void LMCreateChannelViewController::endEditing() {
    m_keyboardDismissalView->removeFromSuperview();
    if (m_currentTextField)
        m_currentTextField->resignFirstResponder();
}

void LMCreateChannelViewController::handleTap(TapGestureRecognizer& recognizer) {
    if (&recognizer == m_iconTapGestureRecognizer.get())
        showImagePicker();
    else
        endEditing();
}

void LMCreateChannelViewController::showImagePicker() {
    m_imagePickerController = std::make_shared<ImagePickerController>();
    m_imagePickerController->setNavigationBarTintColor(Color::black());
    m_imagePickerController->setSourceType(ImagePickerSourceTypePhotoLibrary);
    m_imagePickerController->setMediaTypes({kUTTypeImage});
    m_imagePickerPresenter = LMImagePickerPresenter::createWithImagePicker(m_imagePickerController);
    // Set before presenting, so the presenter has its delegate by the time the user can pick or
    // cancel.
    m_imagePickerPresenter->setDelegate(std::static_pointer_cast<LMCreateChannelViewController>(shared_from_this()));
    m_imagePickerPresenter->presentOnViewControllerAnimated(shared_from_this(), true);
}

// A missing key or a value of another type leaves the type empty or the image null, and the pick
// then changes nothing. An earlier thumbnail stays in that case.
void LMCreateChannelViewController::imagePickerDidPickMediaWithInfo(const MediaInfo& info) {
    std::string type;
    if (auto it = info.find(kImagePickerControllerMediaType); it != info.end())
        if (const auto* text = std::any_cast<std::string>(&it->second))
            type = *text;
    std::shared_ptr<Image> image;
    if (auto it = info.find(kImagePickerControllerOriginalImage); it != info.end())
        if (const auto* picked = std::any_cast<std::shared_ptr<Image>>(&it->second))
            image = *picked;
    if (type == kUTTypeImage && image) {
        // This member is what buttonPressed sends; the image view just displays it.
        m_thumbnail = image;
        m_iconImageView->setImage(image);
        m_iconImageView->setBackgroundColor(Color::clear());
        m_iconView->sendSubviewToBack(m_iconLabel.get());
    }
    m_imagePickerController.reset();
    dismissImagePicker();
}

void LMCreateChannelViewController::dismissImagePicker() {
    // The presenter is kept until its own report has returned.
    auto presenter = std::move(m_imagePickerPresenter);
    // The move above left the member null, so a second call finds no presenter and does nothing.
    if (presenter)
        presenter->dismissFromViewControllerAnimated(shared_from_this(), true);
}

void LMCreateChannelViewController::imagePickerPresenterDidFinishPickingMediaWithInfo(LMImagePickerPresenter&,
                                                                                      const MediaInfo& info) {
    imagePickerDidPickMediaWithInfo(info);
}

// A thumbnail from an earlier pick is kept; just the picker and its presenter go.
void LMCreateChannelViewController::imagePickerPresenterDidCancel(LMImagePickerPresenter&) {
    m_imagePickerController.reset();
    dismissImagePicker();
}

std::shared_ptr<View> LMCreateChannelViewController::viewForImagePickerPopover(LMImagePickerPresenter&) {
    return m_iconView;
}
