/*
 * Runs the form that gives a nimbo its name, privacy and optional channel, then publishes it. Name
 * and privacy edits go straight into the shared addNimboDetails, which should be set before the
 * view loads because the fields start from it; the channel is written there when finish is
 * pressed. The channel table and the finish step take their rows from the same privacy-filtered
 * list. Reading channels and publishing are asynchronous actions, each held in a member while it
 * runs, and the two result callbacks tell them apart by that pointer. The delegate hears true
 * after a publish and false when the user goes back.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimbodetailsviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbobar.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using namespace lmaddnimbo;

namespace {

constexpr std::int32_t kFinishButtonType = 3;
constexpr float kAddChannelItemWidth = 34;
// Each post of this notification makes the screen read the user's channels again.
const char* const kChannelsSyncedNotification = "LMActionSyncChannels_SUCCESS";

} // namespace

// Fallbacks are resolved once, so the screen works with the same manager and functions from then
// on.
LMCreateNimboDetailsViewController::LMCreateNimboDetailsViewController(LMAddNimboServices services)
    : m_services(services.resolved()) {}

// Cuts the ties to objects that may outlive the screen and cancels what is still running, so a
// publish in progress is cancelled when the screen is destroyed.
LMCreateNimboDetailsViewController::~LMCreateNimboDetailsViewController() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // The picker may be null when the view was never loaded, because the panel is built in
    // viewDidLoad.
    if (m_panel.channelPickerView) {
        m_panel.channelPickerView->delegate.reset();
        m_panel.channelPickerView->datasource.reset();
    }
    if (m_addNimboAction)
        m_addNimboAction->cancel();
    if (m_getMyChannelsAction)
        m_getMyChannelsAction->cancel();
    if (m_userGuideManager)
        m_userGuideManager->delegate.reset();
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
}

// The channels that match the nimbo's privacy, in table order. Row numbers are indexes into this
// list, so the row count and the finish step must both use it. Missing details count as private.
std::vector<std::shared_ptr<LKChannel>> LMCreateNimboDetailsViewController::shownChannels() const {
    return m_panel.channels(addNimboDetails && addNimboDetails->privacy() != 0);
}

// Creates the views without placing them, then starts the first channel read. The controller must
// already be owned by a shared_ptr, since shared_from_this is used at once. Handlers capture it
// weakly: the controller owns the controls, and a strong capture would form a cycle that keeps
// both alive.
void LMCreateNimboDetailsViewController::viewDidLoad() {
    auto& root = view();
    const auto self = std::static_pointer_cast<LMCreateNimboDetailsViewController>(shared_from_this());
    std::weak_ptr<LMCreateNimboDetailsViewController> weak = self;
    const float W = root->bounds().width();

    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, W, kTitleViewHeight});
    m_titleView->setTitle(LMLocalizedString("Create"));
    m_backButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kBackButtonType);
    m_backButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto me = weak.lock())
            me->backButtonPressed();
    });
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kHelpButtonType);
    auto& item = navigationItem();
    item.titleView = m_titleView;
    item.leftBarButtonView = m_backButton;
    item.rightBarButtonView = m_helpButton;

    m_backgroundView = std::make_shared<LMBackgroundView>(root->bounds());
    root->addSubview(m_backgroundView);

    m_nameTextView = std::make_shared<LMTextField>();
    m_nameTextView->setCornerRadius(LKConfig2::cornerRadius());
    m_nameTextView->setClipsToBounds(true);
    m_nameTextView->setBorder(2, LKColor::themeColour());
    m_nameTextView->textColor = LKColor::contrastTextColor();
    m_nameTextView->setBackgroundColor(LKColor::backgroundColour());
    m_nameTextView->font = LKFont::textFieldFont();
    // Starts from the stored name, so details that already carry one show it again.
    m_nameTextView->setText(addNimboDetails ? addNimboDetails->name() : std::string());
    m_nameTextView->placeholder = LMLocalizedString("Name");
    m_nameTextView->autocorrectionType = 1;
    m_nameTextView->autocapitalizationType = 0;
    m_nameTextView->shouldBeginEditing = [weak](TextField&) {
        auto me = weak.lock();
        return me ? me->textFieldShouldBeginEditing() : true;
    };
    m_nameTextView->shouldReturn = [weak](TextField&) {
        auto me = weak.lock();
        return me ? me->textFieldShouldReturn() : true;
    };
    // Each edit is copied into the details, which is where the finish step reads the name from.
    m_nameTextView->addTarget(ControlEventValueChanged, [weak](Control&) {
        if (auto me = weak.lock())
            me->titleChanged();
    });
    root->addSubview(m_nameTextView);

    // The segment index uses the same values as the privacy, 0 and 1, which is why privacyChanged
    // can store the index directly. The last callback is shared with the finish button and sorts
    // out the sender itself.
    m_panel.build(
        *root, addNimboDetails && addNimboDetails->privacy() != 0 ? 1 : 0,
        std::static_pointer_cast<LMTableViewDelegate>(self), std::static_pointer_cast<LMTableViewDataSource>(self),
        [weak] {
            if (auto me = weak.lock())
                me->privacyChanged();
        },
        [weak] {
            if (auto me = weak.lock())
                me->addToChannelChanged();
        },
        [weak](Control& sender) {
            if (auto me = weak.lock())
                me->buttonPressed(sender);
        });
    // A plus sign stands in when the icon image cannot be loaded.
    if (!LMResourceManager::imageNamed("noline_add_icon.png"))
        m_panel.addChannelButtonItem->setTitle("+", ControlStateNormal);

    m_breadCrumbView = std::make_shared<LMBreadCrumbView>(LMResourceManager::imageNamed("icon_breadcrumb4"));
    m_breadCrumbView->setTitle(LMLocalizedString("Add details"));
    m_breadCrumbView->setColors({LKColor::segmentedControlGradientTopColor(), LKColor::segmentedControlGradientBottomColor()});
    root->addSubview(m_breadCrumbView);

    m_finishButton = LKTextIconButton::buttonWithType(kFinishButtonType);
    m_finishButton->addTarget(ControlEventTouchUpInside, [weak](Control& sender) {
        if (auto me = weak.lock())
            me->buttonPressed(sender);
    });
    m_finishButton->setCornerRadius(LKConfig2::buttonCornerRadius());
    m_finishButton->setClipsToBounds(true);
    root->addSubview(m_finishButton);

    // A clear view that catches taps outside the name field. It joins the view tree when editing
    // begins and leaves it when editing ends through handleTap.
    m_keyboardDismissalView = std::make_shared<View>();
    m_keyboardDismissalView->setBackgroundColor(Color::clear());
    m_keyboardDismissalView->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([weak](GestureRecognizer&) {
        if (auto me = weak.lock())
            me->handleTap();
    }));

    // Frames are set on the first appearance, after the root view has been given its real size.
    m_needsLayout = true;
    m_observing = true;
    // Registered under this pointer, the key the destructor removes, while the handler goes
    // through the weak one.
    platform::NotificationCenter::defaultCenter().addObserver(this, kChannelsSyncedNotification, nullptr,
                                                              [weak](const platform::Notification&) {
                                                                  if (auto me = weak.lock())
                                                                      me->channelsReplenished();
                                                              });
    // Must follow the panel's build, because starting a read changes the panel's display at once.
    getMyChannels();

    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = weak;
    m_hintBubbleManager->setHelpButton(m_helpButton);
    m_userGuideManager = std::make_shared<LMUserGuideManager>();
    m_userGuideManager->delegate = std::static_pointer_cast<LMUserGuideManagerDelegate>(self);
}

// The frame is renewed on each appearance but the subviews are laid out just once. The hint
// bubbles come last because they point at positions taken from the finished layout.
void LMCreateNimboDetailsViewController::viewWillAppear(bool) {
    view()->setFrame(Screen::main().applicationFrame());
    if (m_needsLayout) {
        m_needsLayout = false;
        setupSubviews();
    }
    setupHintBubbles();
}

// Lays the form out from top to bottom, each row starting from the bottom edge of the one above,
// so the order of the steps matters. With a padding of 10 the name field spans 12 to 57, the
// privacy control 67 to 97, the choice label 107 to 152 and the channel box 162 to 325.
void LMCreateNimboDetailsViewController::setupSubviews() {
    const auto& root = view();
    const float P = m_padding;
    const float W = root->bounds().width(), H = root->bounds().height();
    const float B = LKConfig2::breadCrumbViewHeight();
    m_backgroundView->setFrame(root->bounds());
    m_nameTextView->setFrame({P, P + 2, W - 2 * P, 45});
    const Rect name = m_nameTextView->frame();
    m_panel.privacySegmentedControl->setFrame({P, name.maxY() + P, name.width(), 30});
    const Size switchSize = m_panel.channelSwitch->bounds().size;
    // The label gives up the switch's width plus one padding. On a width of 320 with padding 10
    // and a switch 51 wide, the label is 239 wide and the switch runs from 259 to 310, level with
    // the name field's right edge.
    m_panel.choiceLabel->setFrame({P, m_panel.privacySegmentedControl->frame().maxY() + P, name.width() - switchSize.width - P,
                             name.height()});
    const Rect choice = m_panel.choiceLabel->frame();
    m_panel.channelSwitch->setFrame({choice.maxX() + P, choice.midY() - switchSize.height / 2, switchSize.width,
                               switchSize.height});
    // The height of 163 is the toolbar's 43 plus the picker's 120; change them together.
    m_panel.channelsView->setFrame({P, choice.maxY() + P, name.width(), 163});
    const float inner = m_panel.channelsView->bounds().width();
    m_panel.channelToolbar->setFrame({0, 0, inner, 43});
    // With padding 10 and a box 300 wide, the label runs from -15 to 226 and stays clear of the
    // add button, which starts at 262.
    m_panel.channelsLabel->setFrame({-1.5f * P, 0, name.width() - 2.5f * P - kAddChannelItemWidth, name.height()});
    m_panel.addChannelButtonItem->setFrame({inner - kAddChannelItemWidth - 4, (43 - kAddChannelItemWidth) / 2,
                                      kAddChannelItemWidth, kAddChannelItemWidth});
    m_panel.channelPickerView->setFrame({0, m_panel.channelToolbar->frame().maxY(), inner, 120});
    m_panel.myChannelsIndicator->setFrame(m_panel.channelPickerView->frame());
    const float aspect = m_finishButton->recommendedAspectRatio();
    // The ratio is height over width, so at a height of 40 a ratio of 0.4 gives a width of 100. A
    // ratio that is not positive falls back to a square.
    const float finishWidth = aspect > 0 ? 40 / aspect : 40;
    m_finishButton->setFrame({W - P - finishWidth, m_panel.channelsView->frame().maxY() + P, finishWidth, 40});
    // The strip at the bottom is raised by the bar's height when the bar is translucent, and by
    // nothing for an opaque bar or no navigation controller. With a height of 480, a strip of 30
    // and a bar of 44 it sits at 406 instead of 450.
    float barHeight = 0;
    if (auto* navigation = navigationController())
        barHeight = navigation->navigationBar()->isTranslucent() ? navigation->navigationBar()->bounds().height() : 0;
    m_breadCrumbView->setFrame({0, H - B - barHeight, W, B});
    // Starts below the name field, so touches inside the field still reach it while the rest of
    // the form is covered.
    m_keyboardDismissalView->setFrame({0, name.maxY(), W, H});
}

void LMCreateNimboDetailsViewController::titleChanged() {
    if (addNimboDetails)
        addNimboDetails->setName(m_nameTextView->text());
}

// The superview check keeps the tap catcher from being added twice when editing begins again.
// Being added last, it lies over the other controls.
bool LMCreateNimboDetailsViewController::textFieldShouldBeginEditing() {
    if (!m_keyboardDismissalView->superview())
        view()->addSubview(m_keyboardDismissalView);
    return true;
}

bool LMCreateNimboDetailsViewController::textFieldShouldReturn() {
    handleTap();
    return true;
}

// Shared by a tap outside the field and the return key. The tap catcher has to go as well as the
// keyboard, or it would keep taking the touches meant for the form.
void LMCreateNimboDetailsViewController::handleTap() {
    m_keyboardDismissalView->removeFromSuperview();
    TextField::endEditingIn(*view());
}

// Stores the chosen privacy and shows the channels that fit it. A guest who picks anything but
// private is asked to join first: neither the details nor the list change yet, and the segment
// stays on the choice until the alert or the login answers. Having no user at all does not count
// as being a guest.
void LMCreateNimboDetailsViewController::privacyChanged() {
    const int chosen = static_cast<int>(m_panel.privacySegmentedControl->selectedSegmentIndex());
    auto user = m_services.registeredUser ? m_services.registeredUser() : nullptr;
    if (user && user->guest() && chosen != 0) {
        const auto self = std::static_pointer_cast<LMCreateNimboDetailsViewController>(shared_from_this());
        m_registrationAlertView = std::make_shared<LMAlertView>(
            LMLocalizedString("Alert"), LMLocalizedString("Join to unlock this feature"),
            std::static_pointer_cast<LMAlertViewDelegate>(self), LMLocalizedString("Cancel"),
            std::vector<std::string>{LMLocalizedString("Join")});
        m_registrationAlertView->show();
        return;
    }
    if (addNimboDetails)
        addNimboDetails->setPrivacy(chosen);
    loadChannels();
}

// Handles the answer to the join alert and ignores other alerts, compared by address.
void LMCreateNimboDetailsViewController::alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) {
    if (&alertView != m_registrationAlertView.get())
        return;
    // May release the last owner of the alert, so alertView must not be used after this.
    m_registrationAlertView.reset();
    // Index 0 is Cancel and puts the control back on private; the details need no change, as the
    // guest's choice was never stored. Index 1 is Join.
    if (buttonIndex == 0) {
        m_panel.privacySegmentedControl->setSelectedSegmentIndex(0);
        return;
    }
    if (buttonIndex != 1)
        return;
    // Reused if one is still held; it is dropped when the login reports that it has finished.
    if (!m_loginViewController) {
        m_loginViewController = std::make_shared<LMLoginViewController>();
        m_loginViewController->delegate = std::static_pointer_cast<LKLoginControllerDelegate>(
            std::static_pointer_cast<LMCreateNimboDetailsViewController>(shared_from_this()));
        if (m_services.dataManager)
            m_loginViewController->setDataManager(m_services.dataManager);
    }
    presentViewController(std::make_shared<NoAutorotateNavigationController>(m_loginViewController), true);
}

// Settles the choice that was left open when the guest was asked to join. With a user, the
// segment's value is now stored and the list reloaded; without one the control returns to private.
void LMCreateNimboDetailsViewController::loginViewControllerDidFinishWithUser(LMLoginViewController&,
                                                                               const std::shared_ptr<LKUser>& user) {
    dismissViewController(true);
    m_loginViewController.reset();
    if (user) {
        if (addNimboDetails)
            addNimboDetails->setPrivacy(static_cast<int>(m_panel.privacySegmentedControl->selectedSegmentIndex()));
        loadChannels();
    } else {
        m_panel.privacySegmentedControl->setSelectedSegmentIndex(0);
    }
}

// Switches the wish for a channel on or off; the finish step demands a selected row only while it
// is on. The box is faded, not removed, so its place in the layout stays. The bubbles are rebuilt
// because one of them exists only while the switch is on.
void LMCreateNimboDetailsViewController::addToChannelChanged() {
    m_shouldAddChannel = m_panel.channelSwitch->isOn();
    if (m_shouldAddChannel) {
        loadChannels();
        View::animate(kChannelsFadeDuration, [this] { m_panel.channelsView->setAlpha(1); });
    } else {
        View::animate(kChannelsFadeDuration, [this] { m_panel.channelsView->setAlpha(0); });
    }
    setupHintBubbles();
}

// Reads the user's own channels, one read at a time: a call made while one is running does
// nothing. The member is cleared when the action finishes or fails, which allows the next read.
void LMCreateNimboDetailsViewController::getMyChannels() {
    if (m_getMyChannelsAction)
        return;
    m_panel.readStarted();
    auto action = LMActionGetChannels::actionWithActionCodeDelegate(
        kLMActionGetChannelsMine, std::static_pointer_cast<LKActionDelegate>(
            std::static_pointer_cast<LMCreateNimboDetailsViewController>(shared_from_this())));
    // Keeps the action that startAction answers, since the callbacks are matched against this
    // pointer. When nothing started, no callback will come, so the panel is told of the failure
    // here.
    m_getMyChannelsAction = action && m_services.startAction ? m_services.startAction(action) : nullptr;
    if (!m_getMyChannelsAction)
        m_panel.readFailed();
}

void LMCreateNimboDetailsViewController::channelsReplenished() { getMyChannels(); }

// Refreshes the panel from channels already read, without starting a new read.
void LMCreateNimboDetailsViewController::loadChannels() {
    m_panel.show(addNimboDetails && addNimboDetails->privacy() != 0);
}

int LMCreateNimboDetailsViewController::tableViewNumberOfRowsInSection(LMTableView&, int) {
    return static_cast<int>(shownChannels().size());
}

// Passes the same public or private flag that the row count uses, so cell and row refer to the
// same channel.
std::shared_ptr<TableViewCell> LMCreateNimboDetailsViewController::tableViewCellForRowAtIndexPath(
    LMTableView& table, const IndexPath& path) {
    return m_panel.cellForRow(table, path, addNimboDetails && addNimboDetails->privacy() != 0);
}

float LMCreateNimboDetailsViewController::tableViewHeightForRowAtIndexPath(LMTableView&, const IndexPath&) {
    return LMTableViewCell::heightForCell();
}

// One handler for two buttons, told apart by address.
void LMCreateNimboDetailsViewController::buttonPressed(Control& sender) {
    if (&sender == m_panel.addChannelButtonItem.get())
        createChannel();
    else if (&sender == m_finishButton.get())
        finishPressed();
}

// Opens the channel form with the nimbo's current privacy, or private when there are no details.
void LMCreateNimboDetailsViewController::createChannel() {
    m_createChannelViewController = std::make_shared<LMCreateChannelViewController>(
        addNimboDetails ? addNimboDetails->privacy() : 0);
    m_createChannelViewController->delegate = std::static_pointer_cast<LMCreateChannelViewControllerDelegate>(
        std::static_pointer_cast<LMCreateNimboDetailsViewController>(shared_from_this()));
    if (m_services.dataManager)
        m_createChannelViewController->setDataManager(m_services.dataManager);
    presentViewController(std::make_shared<NoAutorotateNavigationController>(m_createChannelViewController), true);
}

// A null channel means none was made, so the list is left alone. Otherwise the channels are read
// again instead of adding the new one by hand.
void LMCreateNimboDetailsViewController::createChannelViewControllerDidFinishWithChannel(
    LMCreateChannelViewController&, const std::shared_ptr<LKChannel>& channel) {
    dismissViewController(true);
    m_createChannelViewController.reset();
    m_panel.channelPickerView->setNeedsLayout();
    if (channel)
        getMyChannels();
}

// Checks the input, records the channel, builds the request and starts the publish. The checks
// come before anything is changed, so a refused press leaves the button enabled and the details as
// they were.
void LMCreateNimboDetailsViewController::finishPressed() {
    // One publish at a time: the button is off until it answers, and a press that slipped through starts nothing.
    if (!addNimboDetails || m_addNimboAction)
        return;
    const std::int32_t privacy = addNimboDetails->privacy();
    const auto list = shownChannels();
    const auto selected = m_panel.channelPickerView->selectedIndexPath();
    // The selection is tested against the list as it is now, which may be shorter than when the
    // row was chosen: with three channels, rows 0 to 2 pass and row 3 is refused.
    const bool rowInList = selected && selected->row >= 0 && selected->row < static_cast<int>(list.size());
    if (addNimboDetails->name().empty()) {
        showMessage(LMLocalizedString("Enter a name for this Nimbo"));
        return;
    }
    // With the switch off, a row that is still selected is ignored.
    if (m_shouldAddChannel && !rowInList) {
        showMessage(LMLocalizedString("Please choose a Channel for this Nimbo"));
        return;
    }
    // Turned on again if the publish cannot start or fails; after a success it stays off and the
    // delegate takes over.
    m_finishButton->setEnabled(false);
    // Cleared first, so a channel stored by an earlier attempt is not sent after the switch has
    // been turned off.
    addNimboDetails->setChannelId(std::nullopt);
    if (m_shouldAddChannel && rowInList)
        addNimboDetails->setChannelId(list[static_cast<std::size_t>(selected->row)]->uuid);
    // Asked at the moment of publishing, because a local overlay may have been replaced since it
    // was chosen. The request takes the uuid of the answer, while the overlay in the details is
    // left unchanged.
    auto overlay = m_services.replacementForOverlay ? m_services.replacementForOverlay(addNimboDetails->overlay())
                                                    : addNimboDetails->overlay();
    std::vector<LKPoint3D> anchors;
    for (const auto& p : addNimboDetails->anchorpoints())
        anchors.push_back({p[0], p[1], p[2]});
    // A missing overlay uuid or trigger id becomes an empty string. The location is not part of
    // this record and goes to the action directly.
    LMAddNimboRequest request{overlay && overlay->uuid ? *overlay->uuid : std::string(), addNimboDetails->name(),
                              addNimboDetails->triggerId().value_or(""), addNimboDetails->channelId(), privacy,
                              anchors};
    m_lastAddNimboRequest = request;
    auto action = LKActionAddNimbo::create(
        request.overlayId, request.name, request.triggerId, addNimboDetails->location(), request.channelId,
        request.privacy, request.anchorPoints,
        std::static_pointer_cast<LKActionDelegate>(
            std::static_pointer_cast<LMCreateNimboDetailsViewController>(shared_from_this())));
    m_addNimboAction = action && m_services.startAction ? m_services.startAction(action) : nullptr;
    // Shown even when nothing started, so the branch below has a view on which to show the
    // failure.
    m_hudView = std::make_shared<LMHUDView>(view()->frame(), LMLocalizedString("Creating your Nimbo..."));
    m_hudView->showInView(*view());
    if (!m_addNimboAction) {
        // Nothing could be sent (no overlay, name or trigger): nothing will report, so the screen answers now.
        m_hudView->failedWithText("");
        m_finishButton->setEnabled(true);
        showMessage(LMLocalizedString("This Nimbo cannot be created. Please go back and try again."));
    }
}

// Takes the results of both actions; one that matches neither member is ignored. The member is
// cleared before the result is used, so a new read or publish can be started from there on.
void LMCreateNimboDetailsViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                                   const std::any& result) {
    if (!action)
        return;
    if (action == m_getMyChannelsAction) {
        m_getMyChannelsAction.reset();
        m_panel.readFinished(result, addNimboDetails && addNimboDetails->privacy() != 0);
    } else if (action == m_addNimboAction) {
        m_addNimboAction.reset();
        if (m_hudView)
            m_hudView->completedWithText("");
        // Comes last, since the listener may close this screen in response.
        if (auto d = delegate.lock())
            d->createNimboDetailsViewControllerDidFinishFinished(*this, true);
    }
}

// A failed channel read shows only in the panel, while a failed publish also raises an alert with
// the error's text. Clearing the member and enabling the button are both needed for a second try,
// because finishPressed refuses while an action is held.
void LMCreateNimboDetailsViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                                const platform::Error& error) {
    if (!action)
        return;
    if (action == m_getMyChannelsAction) {
        m_getMyChannelsAction.reset();
        m_panel.readFailed();
    } else if (action == m_addNimboAction) {
        m_addNimboAction.reset();
        if (m_hudView)
            m_hudView->failedWithText("");
        m_alertView = LMAlertView::alertViewWithError(error.localizedDescription());
        m_alertView->show();
        m_finishButton->setEnabled(true);
    }
}

// Only reports the wish to leave; the name and privacy entered so far remain in the shared
// details.
void LMCreateNimboDetailsViewController::backButtonPressed() {
    if (auto d = delegate.lock())
        d->createNimboDetailsViewControllerDidFinishFinished(*this, false);
}

// The alert has no delegate, so its answer changes nothing here. The member keeps it alive and is
// replaced by the next message.
void LMCreateNimboDetailsViewController::showMessage(const std::string& message) {
    m_alertView = std::make_shared<LMAlertView>(LMLocalizedString("Create Nimbo"), message,
                                                std::weak_ptr<LMAlertViewDelegate>{}, LMLocalizedString("OK"),
                                                std::vector<std::string>{});
    m_alertView->show();
}

// Rebuilds the whole set of bubbles from the current frames, so it has to run after layout. It
// does nothing until both the manager and the view exist.
void LMCreateNimboDetailsViewController::setupHintBubbles() {
    if (!m_hintBubbleManager || !isViewLoaded())
        return;
    using Def = LMHintBubbleDef;
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    const float W = view()->bounds().width();
    // With a view 320 wide and the field at x = 10, the second width comes to 160 - 20 - 10 = 130.
    // The target point is on the field's bottom edge, 20 in from its left.
    defs.push_back(Def::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        220, W / 2 - 20 - m_nameTextView->frame().x(), LMLocalizedString("Name"),
        LMLocalizedString("Name your Nimbo so that other users can find it"), m_nameTextView,
        {20, m_nameTextView->bounds().maxY()}, 3));
    // Points at the add button through the toolbar that holds it. On a toolbar 300 wide and 43
    // high the target is (278, 38), next to the button's centre line at 279 and just inside its
    // bottom edge at 38.5.
    if (m_panel.channelSwitch->isOn())
        defs.push_back(Def::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, 200, LMLocalizedString("Create Channel"),
            LMLocalizedString("Create a new Channel in which to put this Nimbo"), m_panel.channelToolbar,
            {m_panel.channelToolbar->bounds().width() - kAddChannelItemWidth / 2 - 5, m_panel.channelToolbar->bounds().maxY() - 5},
            2));
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}
