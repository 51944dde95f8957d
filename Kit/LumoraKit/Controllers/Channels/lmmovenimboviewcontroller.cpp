/*
 * Moves a nimbo to one of the user's channels, or to plain "public" or "private" when no channel
 * is chosen. Two actions run through the data manager, one reading the channels and one doing the
 * move; both report to the same callbacks, which tell them apart by pointer. m_channelPrivacy
 * decides which half of the channels the picker shows, which fallback target applies and whether a
 * guest must log in first. The log-in and channel-creation screens are shown in turn through
 * m_modalNavigation, and m_afterLogin remembers which button to carry on with after a log-in.
 */
#include "Kit/LumoraKit/Controllers/Channels/lmmovenimboviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"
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
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {
// The first and last texts take the nimbo's name, the middle one the name of the target.
const char* const kMovingText = "Moving %@";
const char* const kMovedText = "Moved nimbo to %@";
const char* const kMoveFailedText = "Failed to move %@";
constexpr std::int32_t kMyChannelsCode = 6;
// The channel sync's success, wherever in the application it ran.
const char* const kChannelSyncSucceeded = "LMActionSyncChannels_SUCCESS";

// A null or unnamed nimbo gives an empty string, so the texts can be built without further checks.
std::string nameOf(const std::shared_ptr<LKNimbo>& nimbo) { return nimbo && nimbo->name ? *nimbo->name : ""; }
} // namespace

// A null nimbo is accepted: later uses test for it, and moveNimbo then passes an empty uuid to the
// action.
LMMoveNimboViewController::LMMoveNimboViewController(std::shared_ptr<LKNimbo> nimbo, std::int32_t privacy,
                                                     std::weak_ptr<LMMoveNimboViewControllerDelegate> d)
    : delegate(std::move(d)), m_nimbo(std::move(nimbo)), m_channelPrivacy(privacy) {}

LMMoveNimboViewController::~LMMoveNimboViewController() {
    // viewDidLoad registered the observer under this pointer. Left in place, the entry would name
    // an address that another object may get later.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // Walks over the addresses of the two members, so one body detaches and then cancels whichever
    // action still runs.
    for (auto* action : {&m_getMyChannelsAction, &m_moveNimboAction})
        if (*action) {
            (*action)->setDelegate({});
            (*action)->cancel();
        }
    // A navigation controller may still hold either child screen, so the links back to this object
    // are cut before it goes.
    if (m_loginViewController)
        m_loginViewController->delegate.reset();
    if (m_createChannel)
        m_createChannel->delegate.reset();
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
}

std::shared_ptr<LKDataManager> LMMoveNimboViewController::dataManager() const {
    return m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
}

// Presenting and dismissing both come through here, so a modal screen is closed by the controller
// that opened it.
ViewController& LMMoveNimboViewController::presenter() {
    if (auto* navigation = navigationController())
        return *navigation;
    return *this;
}

void LMMoveNimboViewController::viewDidLoad() {
    auto& root = view();
    // The strong reference lasts for this method; build takes it as weak pointers for the table's
    // delegate and data source, and the closures copy weak, so the views do not keep the screen
    // alive.
    auto self = std::static_pointer_cast<LMMoveNimboViewController>(shared_from_this());
    std::weak_ptr<LMMoveNimboViewController> weak = self;

    setTitle(LMLocalizedString("Move Nimbo"));
    LMComposeBar bar = LMComposeBar::dress(*this, {kBarButtonSide, kBarButtonSide}, [weak] {
        if (auto me = weak.lock())
            me->backButtonPressed();
    });
    m_titleView = bar.titleView;
    m_backButton = bar.backButton;
    // The help button has no action of its own: it is the hint bubble manager's.
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kHelpButtonType);
    navigationItem().rightBarButtonView = m_helpButton;
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = weak;
    m_hintBubbleManager->setHelpButton(m_helpButton);

    m_backgroundView = std::make_shared<LMBackgroundView>(root->bounds());
    root->addSubview(m_backgroundView);

    // The panel starts on segment 0 whatever privacy the opener asked for; setupSubviews selects
    // the right one at the first appearance. The add button's closure shares buttonPressed with
    // the finish button.
    m_panel.build(
        *root, 0, self, self,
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
                me->buttonPressed(&sender);
        });

    m_finishButton = LKTextIconButton::buttonWithType(kFinishButtonType);
    m_finishButton->addTarget(ControlEventTouchUpInside, [weak](Control& sender) {
        if (auto me = weak.lock())
            me->buttonPressed(&sender);
    });
    m_finishButton->setCornerRadius(LKConfig2::buttonCornerRadius());
    m_finishButton->setClipsToBounds(true);
    root->addSubview(m_finishButton);

    m_needsLayout = true;
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kChannelSyncSucceeded, nullptr,
        [weak](const platform::Notification&) {
            if (auto me = weak.lock())
                me->channelsReplenished();
        });
    // Comes after build, because starting or failing a read changes the panel's views.
    getMyChannels();
}

void LMMoveNimboViewController::viewWillAppear(bool) {
    view(); // a navigation controller may announce the screen before showing its view
    LMComposeBar::applyBarStyle(*this);
    // The layout runs at the first appearance only, so coming back from the log-in or the channel
    // screen leaves the views as they are.
    if (m_needsLayout) {
        m_needsLayout = false;
        setupSubviews();
    }
}

void LMMoveNimboViewController::setupSubviews() {
    // Brings the control in line with the opener's privacy. Zero needs no step, as the control was
    // built on that segment.
    if (m_channelPrivacy != 0)
        m_panel.privacySegmentedControl->setSelectedSegmentIndex(1);
    const float p = m_padding, w = view()->bounds().width();
    m_backgroundView->setFrame(view()->bounds());
    m_panel.privacySegmentedControl->setFrame({p, p, w - 2 * p, kSegmentedControlHeight});
    const Rect control = m_panel.privacySegmentedControl->frame();
    const Size switchSize = m_panel.channelSwitch->bounds().size;
    // The label takes what the switch leaves over. With a width of 320, a padding of 10 and a
    // switch 50 wide, the label runs from 10 to 250 and the switch from 260 to 310, which is also
    // the right edge of the control above.
    m_panel.choiceLabel->setFrame({p, control.maxY() + p, control.width() - switchSize.width - p, kChoiceLabelHeight});
    const Rect label = m_panel.choiceLabel->frame();
    m_panel.channelSwitch->setFrame(
        {label.maxX() + p, label.midY() - switchSize.height / 2, switchSize.width, switchSize.height});
    m_panel.channelsView->setFrame({p, label.maxY() + p, w - 2 * p, kChannelsViewHeight});
    const float panelWidth = m_panel.channelsView->bounds().width();
    m_panel.channelToolbar->setFrame({0, 0, panelWidth, kChannelToolbarHeight});
    // Three paddings are taken off: left of the label, between label and button, and right of the
    // button. In a panel 300 wide, a button of 30 would leave the label 10 to 250 and sit at 260
    // to 290 itself.
    m_panel.channelsLabel->setFrame({p, 0, panelWidth - kAddChannelItemWidth - 3 * p, kChannelToolbarHeight});
    m_panel.addChannelButtonItem->setFrame({panelWidth - kAddChannelItemWidth - p, (kChannelToolbarHeight - kAddChannelItemWidth) / 2,
                                      kAddChannelItemWidth, kAddChannelItemWidth});
    m_panel.channelPickerView->setFrame({0, m_panel.channelToolbar->frame().maxY(), panelWidth, kPickerHeight});
    // The indicator takes the picker's frame, set just above, so the wait shows where the rows
    // will be.
    m_panel.myChannelsIndicator->setFrame(m_panel.channelPickerView->frame());
    // The button goes below the panel even while that is faded out, so turning the switch does not
    // move it.
    const float finishWidth = kFinishButtonHeight / m_finishButton->recommendedAspectRatio();
    m_finishButton->setFrame(
        {w - p - finishWidth, m_panel.channelsView->frame().maxY() + p, finishWidth, kFinishButtonHeight});
}

// The reference points into the panel's own lists. Use it at once and do not hold it across a
// read, which can replace them.
const std::vector<std::shared_ptr<LKChannel>>& LMMoveNimboViewController::shownChannels() const {
    return m_panel.channels(m_channelPrivacy != 0);
}

// One read at a time: a request during a running read is dropped, not queued. The wait is shown
// before the action starts, so that readFailed, here or in the callback, has something to end.
void LMMoveNimboViewController::getMyChannels() {
    if (m_getMyChannelsAction)
        return;
    m_panel.readStarted();
    auto action = LMActionGetChannels::actionWithActionCodeDelegate(
        kMyChannelsCode, std::static_pointer_cast<LMMoveNimboViewController>(shared_from_this()));
    auto manager = dataManager();
    m_getMyChannelsAction = manager ? manager->startAction(action) : nullptr;
    if (!m_getMyChannelsAction)
        m_panel.readFailed();
}

void LMMoveNimboViewController::channelsReplenished() { getMyChannels(); }

void LMMoveNimboViewController::loadChannels() { m_panel.show(m_channelPrivacy != 0); }

std::shared_ptr<LKChannel> LMMoveNimboViewController::selectedChannel() const {
    if (!m_shouldAddChannel || !m_panel.channelPickerView)
        return nullptr;
    const auto& chosen = m_panel.channelPickerView->selectedIndexPath();
    const auto& list = shownChannels();
    // The chosen row may not fit the list now shown, so it is checked: with three channels rows 0
    // to 2 pass and row 3 gives null. An empty list gives null for any row, and moveNimbo then
    // falls back to the privacy alone.
    if (!chosen || chosen->row < 0 || chosen->row >= static_cast<int>(list.size()))
        return nullptr;
    return list[static_cast<std::size_t>(chosen->row)];
}

// The segment index serves as the privacy, 0 private and 1 public. It is stored first because
// loadChannels reads it.
void LMMoveNimboViewController::privacyChanged() {
    m_channelPrivacy = static_cast<std::int32_t>(m_panel.privacySegmentedControl->selectedSegmentIndex());
    loadChannels();
}

void LMMoveNimboViewController::addToChannelChanged() {
    m_shouldAddChannel = m_panel.channelSwitch->isOn();
    // The animations hold the panel view and not this object, so they can run on after the screen
    // has gone.
    auto panel = m_panel.channelsView;
    if (m_shouldAddChannel) {
        // The rows are brought up to date before the panel fades in.
        loadChannels();
        View::animate(kChannelsFadeDuration, [panel] { panel->setAlpha(1); });
    } else {
        View::animate(kChannelsFadeDuration, [panel] { panel->setAlpha(0); });
    }
}

// Any sender but the finish button counts as the add button. A running move blocks Finish but not
// the making of a channel.
void LMMoveNimboViewController::buttonPressed(View* sender) {
    const bool finish = sender == m_finishButton.get();
    if (finish && m_moveNimboAction)
        return; // the move already runs
    auto manager = dataManager();
    auto user = manager ? manager->registeredUser() : nullptr;
    // Guests are stopped for public channels alone. With no manager or no registered user the test
    // is false and the step goes ahead.
    if (m_channelPrivacy != 0 && user && user->guest()) {
        // Noted before the alert is shown, because the answer comes later, in another call that no
        // longer knows the button.
        m_afterLogin = finish ? AfterLogin::MoveNimbo : AfterLogin::CreateChannel;
        m_registrationAlertView = std::make_shared<LMAlertView>(
            "Alert",
            LMLocalizedString(finish ? "You must join Lumora to unlock this feature" : "Join to unlock this feature"),
            std::static_pointer_cast<LMMoveNimboViewController>(shared_from_this()), "Cancel",
            std::vector<std::string>{"Register"});
        m_registrationAlertView->show();
        return;
    }
    if (finish)
        moveNimbo();
    else
        createChannel();
}

void LMMoveNimboViewController::alertViewClickedButtonAtIndex(LMAlertView& alertView, int index) {
    if (&alertView != m_registrationAlertView.get())
        return;
    m_registrationAlertView.reset();
    // Cancel is index 0 and Register index 1. Any answer but Register forgets the waiting step, so
    // a later log-in cannot carry it on.
    if (index == 1)
        presentLogin();
    else
        m_afterLogin = AfterLogin::Nothing;
}

// An existing log-in screen is used again, while its navigation controller is new each time. The
// data manager is passed on only if one was set here.
void LMMoveNimboViewController::presentLogin() {
    if (!m_loginViewController) {
        m_loginViewController = std::make_shared<LMLoginViewController>();
        if (m_dataManager)
            m_loginViewController->setDataManager(m_dataManager);
    }
    m_loginViewController->delegate = std::static_pointer_cast<LMMoveNimboViewController>(shared_from_this());
    m_modalNavigation = std::make_shared<NoAutorotateNavigationController>(m_loginViewController);
    presenter().presentViewController(m_modalNavigation, true);
}

void LMMoveNimboViewController::loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                                                     const std::shared_ptr<LKUser>& user) {
    if (&controller != m_loginViewController.get())
        return;
    // This method runs inside a call from the log-in screen, and the reset below drops the
    // member's hold on it. The local copy keeps it alive until the method returns.
    auto keep = m_loginViewController;
    presenter().dismissViewController(true);
    m_modalNavigation.reset();
    m_loginViewController->delegate.reset();
    m_loginViewController.reset();
    // The button that led to the log-in is the one that goes on.
    const AfterLogin next = m_afterLogin;
    // Cleared before the user is checked, so a log-in that ends without a user also drops the
    // waiting step.
    m_afterLogin = AfterLogin::Nothing;
    if (!user)
        return;
    // The step is called directly and not through buttonPressed, so the guest test is not
    // repeated.
    if (next == AfterLogin::MoveNimbo)
        moveNimbo();
    else if (next == AfterLogin::CreateChannel)
        createChannel();
}

void LMMoveNimboViewController::backButtonPressed() {
    // The result is 0 for leaving by the back button and 1 for a move that succeeded.
    if (auto d = delegate.lock())
        d->moveNimboViewControllerDidFinishWithResult(*this, 0);
}

void LMMoveNimboViewController::moveNimbo() {
    // Tested here as well as in buttonPressed, because the path through the log-in comes straight
    // to this method.
    if (m_moveNimboAction)
        return;
    auto channel = selectedChannel();
    std::string target;
    // A channel without a uuid cannot be named as a target and counts as no choice. With privacy 1
    // and the switch off, the target is "public" and the name shown is "Public".
    if (channel && channel->uuid) {
        target = *channel->uuid;
        // Kept for the success text, since the user may change the selection while the move runs.
        m_moveTargetName = channel->name.value_or("");
    } else {
        target = m_channelPrivacy != 0 ? "public" : "private";
        m_moveTargetName = m_channelPrivacy != 0 ? "Public" : "Private";
    }
    auto action = LMActionMoveNimbo::create(m_nimbo && m_nimbo->uuid ? *m_nimbo->uuid : std::string(), target,
                                            std::static_pointer_cast<LMMoveNimboViewController>(shared_from_this()));
    auto manager = dataManager();
    // A missing action or manager leaves this null; the HUD is still shown and then turned to the
    // failure text.
    m_moveNimboAction = action && manager ? manager->startAction(action) : nullptr;
    if (m_hudView)
        m_hudView->removeFromSuperview();
    m_hudView = std::make_shared<LMHUDView>(view()->frame(),
                                            lmshare::formatWithObject(LMLocalizedString(kMovingText), nameOf(m_nimbo)));
    m_hudView->showInView(*view());
    if (!m_moveNimboAction)
        m_hudView->failedWithText(lmshare::formatWithObject(LMLocalizedString(kMoveFailedText), nameOf(m_nimbo)));
}

// Makes a new screen each time, with the privacy selected at this moment.
void LMMoveNimboViewController::createChannel() {
    m_createChannel = std::make_shared<LMCreateChannelViewController>(m_channelPrivacy);
    m_createChannel->delegate = std::static_pointer_cast<LMMoveNimboViewController>(shared_from_this());
    if (m_dataManager)
        m_createChannel->setDataManager(m_dataManager);
    m_modalNavigation = std::make_shared<NoAutorotateNavigationController>(m_createChannel);
    presenter().presentViewController(m_modalNavigation, true);
}

void LMMoveNimboViewController::createChannelViewControllerDidFinishWithChannel(
    LMCreateChannelViewController& controller, const std::shared_ptr<LKChannel>& channel) {
    if (&controller != m_createChannel.get())
        return;
    // As after a log-in, the local copy keeps the child screen alive until its own call has
    // returned.
    auto keep = m_createChannel;
    presenter().dismissViewController(true);
    m_modalNavigation.reset();
    m_createChannel->delegate.reset();
    m_createChannel.reset();
    m_panel.channelPickerView->setNeedsLayout();
    // A null channel means the user went back, so the list is read again only when a channel was
    // made.
    if (channel)
        getMyChannels();
}

void LMMoveNimboViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                          const std::any& result) {
    if (!action)
        return;
    if (action == m_moveNimboAction) {
        // Cleared before the delegate is told, so if the opener releases this screen the
        // destructor has no finished move to cancel.
        m_moveNimboAction.reset();
        if (m_hudView)
            m_hudView->completedWithText(
                lmshare::formatWithObject(LMLocalizedString(kMovedText), m_moveTargetName));
        if (auto d = delegate.lock())
            d->moveNimboViewControllerDidFinishWithResult(*this, 1);
    } else if (action == m_getMyChannelsAction) {
        m_getMyChannelsAction.reset();
        // The privacy is read now and not when the read began, so a segment changed meanwhile gets
        // its own list.
        m_panel.readFinished(result, m_channelPrivacy != 0);
    }
}

void LMMoveNimboViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                       const platform::Error&) {
    if (!action)
        return;
    if (action == m_moveNimboAction) {
        // Clearing the action lets the user try the move again; the delegate is not told and the
        // screen stays.
        m_moveNimboAction.reset();
        if (m_hudView)
            m_hudView->failedWithText(lmshare::formatWithObject(LMLocalizedString(kMoveFailedText), nameOf(m_nimbo)));
    } else if (action == m_getMyChannelsAction) {
        m_getMyChannelsAction.reset();
        m_panel.readFailed();
    }
}

// Counts the same list that cellForRow is asked to draw from, both chosen by m_channelPrivacy, so
// rows and cells agree.
int LMMoveNimboViewController::tableViewNumberOfRowsInSection(LMTableView&, int) {
    return static_cast<int>(shownChannels().size());
}

std::shared_ptr<TableViewCell> LMMoveNimboViewController::tableViewCellForRowAtIndexPath(LMTableView& tableView,
                                                                                         const IndexPath& path) {
    return m_panel.cellForRow(tableView, path, m_channelPrivacy != 0);
}

float LMMoveNimboViewController::tableViewHeightForRowAtIndexPath(LMTableView&, const IndexPath&) {
    return LMTableViewCell::heightForCell();
}
