/*
 * Runs a screen of three sections: followed channels in a table, the user's own nimbos and
 * channels in a grid, and an account form that is either log-in or settings. Each request sits in
 * a slot of its own; a report is matched against the slots, the slot is emptied and a handler
 * stores the result and refreshes the views. m_tabState decides which views show, while
 * m_loadedSections and the filled slots decide what the indicator says. Notifications about syncs,
 * subscriptions and the user start the loads again. Views are built without frames, so
 * setupSubViews must run before positions mean anything.
 */
#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmactionresults.h"
#include "Kit/LumoraKit/Controllers/Content/lmactionslot.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/navigationcontroller.h"

using platform::ui::IndexPath;
using platform::ui::Rect;
using platform::ui::View;

using namespace lmorganizer;

namespace {

// Names of notifications that viewDidLoad observes. They are matched as plain text, so a name that
// differs from the posted one raises no error; its handler is just not called.
const char* const kMoveNimboSucceeded = "LMActionMoveNimbo_SUCCESS";
const char* const kGetCurrentUserSucceeded = "LMActionGetCurrentUser_SUCCESS";
const char* const kLoginWithAccessTokenSucceeded = "LKActionLoginWithAccessToken_SUCCESS";
const char* const kCreateChannelSucceeded = "LMActionCreateChannel_SUCCESS";
const char* const kDeleteChannelSucceeded = "LMActionDeleteChannel_SUCCESS";

// Gives a pointer into the result itself, or null when it holds another type. The pointer is good
// only as long as the result lives, so callers use it at once and do not keep it.
const std::map<std::string, std::any>* keyedOf(const std::any& result) {
    return std::any_cast<std::map<std::string, std::any>>(&result);
}

} // namespace

// The manager may be null; dataManager() then falls back to the shared one. Code that reads
// m_dataManager directly sees the null.
LMMeViewController::LMMeViewController(std::shared_ptr<LKDataManager> dataManager)
    : m_dataManager(std::move(dataManager)) {}

// self() must not be used from here on: the last shared owner is gone, and shared_from_this would
// throw.
LMMeViewController::~LMMeViewController() {
    // The observers were registered under the raw address of this object, so they have to go
    // before that address becomes invalid.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // Sections 0 and 1 and the single requests; nothing on screen is touched any more.
    for (auto* slot : {&m_getSubscribedChannelsAction, &m_getLikesForSubscribedChannelsAction,
                       &m_getNimboCountForSubscribedChannelsAction, &m_getMyPrivateNimbosAction,
                       &m_getMyPublicNimbosAction, &m_getMyChannelsAction, &m_changeEmailAction,
                       &m_deleteNimboOrChannelAction, &m_getPrivateWorldsThumbnails, &m_getPublicWorldsThumbnails,
                       &m_getTrainingImageAction})
        cancelSlot(*slot);
    // A log-out runs on to its end (the account is signed out on the service); its report finds nobody here.
    if (m_logoutAction)
        m_logoutAction->setDelegate({});
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
    // The forms are null if the view was never loaded. Otherwise their keyboard registration is
    // ended here too, for a screen destroyed without having disappeared first.
    if (m_loginView)
        m_loginView->unregisterKeyboardNotification();
    if (m_settingsView)
        m_settingsView->unregisterKeyboardNotification();
}

// Needs an object already owned by a shared pointer, so it cannot be called from the constructor.
std::shared_ptr<LMMeViewController> LMMeViewController::self() {
    return std::static_pointer_cast<LMMeViewController>(shared_from_this());
}

std::shared_ptr<LKDataManager> LMMeViewController::dataManager() const {
    return m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
}

void LMMeViewController::startInto(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action) {
    startActionInSlot(slot, std::move(action), dataManager());
}

void LMMeViewController::cancelSlot(std::shared_ptr<LKAction>& slot) { cancelActionSlot(slot); }

// The address of this object serves as the key for removal, while the callback holds the screen
// weakly. A notification arriving late is dropped, and during a handler the locked pointer keeps
// the screen alive.
void LMMeViewController::observe(const std::string& name,
                                 void (LMMeViewController::*handler)(const platform::Notification&)) {
    std::weak_ptr<LMMeViewController> weakSelf = self();
    platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr,
                                                              [weakSelf, handler](const platform::Notification& note) {
                                                                  if (auto s = weakSelf.lock())
                                                                      ((*s).*handler)(note);
                                                              });
}

// A guest counts as no user at all, so title, forms and hints treat a guest exactly like someone
// who is logged out.
std::shared_ptr<LKUser> LMMeViewController::getUser() const {
    auto manager = dataManager();
    auto user = manager ? manager->registeredUser() : nullptr;
    return user && !user->guest() ? user : nullptr;
}

// ---- building

void LMMeViewController::loadView() {
    auto me = self();
    std::weak_ptr<LMMeViewController> weakSelf = me;
    auto root = std::make_shared<View>(platform::ui::Screen::main().bounds());
    // The frames stay empty here; setupSubViews fills them in once the size of the screen's view
    // is known.
    m_contentView = std::make_shared<View>(Rect{});
    m_contentView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    root->addSubview(m_contentView);

    m_filterSegmentedControl = std::make_shared<LKSlantedSegmentedControl>(
        std::vector<std::string>{LMLocalizedString("Private"), LMLocalizedString("Public")}, 1);
    // Selected before the target is attached, so setting the starting segment cannot run
    // filterChanged while the views are still being built.
    m_filterSegmentedControl->setSelectedSegmentIndex(0);
    m_filterSegmentedControl->addTarget(platform::ui::ControlEventValueChanged, [weakSelf](platform::ui::Control&) {
        if (auto s = weakSelf.lock())
            s->filterChanged();
    });
    // Without the create tab the control is still created but not shown. The layout code goes on
    // reading its frame, which setupSubViews then leaves empty.
    if (m_showCreateTab)
        m_contentView->addSubview(m_filterSegmentedControl);

    m_myNimbosToolbar = std::make_shared<LMMyNimbosToolbar>();
    m_myNimbosToolbar->delegate = std::static_pointer_cast<LMMyNimbosToolbarDelegate>(me);
    m_myNimbosToolbar->setBackgroundColor(LKColor::secondaryToolbarColor());
    if (m_showCreateTab)
        m_contentView->addSubview(m_myNimbosToolbar);

    m_separator = std::make_shared<View>(Rect{});
    m_separator->setBackgroundColor(platform::ui::Color::whiteColor());
    m_contentView->addSubview(m_separator);

    m_sectionSegmentedControl = std::make_shared<LKSlantedSegmentedControl>(
        std::vector<std::string>{LMLocalizedString("Following"), LMLocalizedString("My Nimbos"),
                                 LMLocalizedString("Account")},
        0);
    m_sectionSegmentedControl->setSelectedSegmentIndex(0);
    m_sectionSegmentedControl->addTarget(platform::ui::ControlEventValueChanged, [weakSelf](platform::ui::Control&) {
        if (auto s = weakSelf.lock())
            s->segmentControlChanged();
    });
    // Added to the root after the content view and so drawn above it. This lets the content slide
    // up behind the section control and hide its filter and toolbar there.
    if (m_showCreateTab)
        root->addSubview(m_sectionSegmentedControl);

    m_subscribedChannelsIndicator = std::make_shared<LMTableActivityIndicator>(Rect{});
    m_subscribedChannelsIndicator->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    m_subscribedChannelsIndicator->setAlignment(1);
    // Lies under the table and the grid, which are added later; adjustActivityIndicator hides
    // those two whenever the indicator has something to say.
    m_contentView->addSubview(m_subscribedChannelsIndicator);

    m_subscribedChannelsTable = std::make_shared<platform::ui::TableView>(Rect{});
    m_subscribedChannelsTable->dataSource = std::static_pointer_cast<platform::ui::TableViewDataSource>(me);
    m_subscribedChannelsTable->delegate = std::static_pointer_cast<platform::ui::TableViewDelegate>(me);
    m_subscribedChannelsTable->setBackgroundColor(LKColor::tableViewBackgroundColor());
    m_subscribedChannelsTable->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    m_subscribedChannelsTable->separatorColor = platform::ui::Color::clear();
    m_contentView->addSubview(m_subscribedChannelsTable);

    m_nimbosGridView = std::make_shared<LMGridView>(Rect{}, std::make_shared<LMGridViewFlowLayout>());
    // The factory keeps a weak pointer, so the grid does not prolong the manager's life. It takes
    // m_dataManager as given, so without one the cells receive an empty pointer.
    std::weak_ptr<LKDataManager> manager = m_dataManager;
    m_nimbosGridView->registerCellFactory(
        [manager](Rect frame) {
            auto cell = std::make_shared<LMNimboGridViewCell>(frame);
            cell->dataManager = manager;
            return cell;
        },
        kNimboCellIdentifier);
    m_nimbosGridView->registerCellFactory([](Rect frame) { return std::make_shared<LMChannelGridViewCell>(frame); },
                                          kChannelCellIdentifier);
    m_nimbosGridView->dataSource = std::static_pointer_cast<platform::ui::CollectionViewDataSource>(me);
    m_nimbosGridView->delegate = std::static_pointer_cast<platform::ui::CollectionViewDelegate>(me);
    m_nimbosGridView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    const float p = static_cast<float>(m_padding);
    m_nimbosGridView->setContentInset({p, 0, static_cast<float>(m_padding * 3 / 2), p});
    m_nimbosGridView->setBackgroundColor(platform::ui::Color::clear());
    m_contentView->addSubview(m_nimbosGridView);

    // Not added to a parent here. Its hidden state follows the grid's in adjustActivityIndicator,
    // which uses it without a null check, so it must exist from the start.
    m_mapView = std::make_shared<LMMapView>();
    m_mapView->delegate = std::static_pointer_cast<LMMapViewDelegate>(me);

    m_loginView = std::make_shared<LMLoginView>();
    m_loginView->delegate = std::static_pointer_cast<LMLoginViewDelegate>(me);
    // Both forms start hidden; setupUIForUser shows the right one when the Account section is
    // open.
    m_loginView->setHidden(true);
    root->addSubview(m_loginView);
    m_loginManager = std::make_shared<LMLoginManager>();
    m_loginManager->delegate = std::static_pointer_cast<LMLoginManagerDelegate>(me);
    // The log-in manager is handed a data manager only if this screen was given one.
    if (m_dataManager)
        m_loginManager->setDataManager(m_dataManager);
    m_settingsView = std::make_shared<LMSettingsView>();
    m_settingsView->delegate = std::static_pointer_cast<LMSettingsViewDelegate>(me);
    m_settingsView->setHidden(true);
    root->addSubview(m_settingsView);

    m_blockFeatureView = std::make_shared<LMBlockFeaturedView>();
    m_blockFeatureView->delegate = std::static_pointer_cast<LMBlockFeaturedViewDelegate>(me);
    m_blockFeatureView->setText(LMLocalizedString("You must join Lumora to unlock this feature"));
    // Added last, so when shown it covers the table, the grid and the indicator within the content
    // view.
    m_contentView->addSubview(m_blockFeatureView);
    setView(root);
}

void LMMeViewController::viewDidLoad() {
    // Has to exist before updateTitle is called, which does nothing without it.
    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, view()->bounds().width(), kTitleViewHeight});
    navigationItem().titleView = m_titleView;
    updateTitle();
    if (auto* nav = navigationController()) {
        auto bar = nav->navigationBar();
        bar->setBarStyle(1);
        bar->setTranslucent(false);
        bar->setBarTintColor(LKColor::themeColour());
    }
    // An empty button of the same size as the help button on the right, so the title has equal
    // room on both sides.
    navigationItem().leftBarButtonView = std::make_shared<platform::ui::Button>(Rect{0, 0, 40, 40});
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = self();
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, 40, 40}, 9);
    // The button is created before it is handed over, and the hint manager and the navigation item
    // then share the same one.
    m_hintBubbleManager->setHelpButton(m_helpButton);
    navigationItem().rightBarButtonView = m_helpButton;
    if (auto* nav = navigationController())
        nav->updateNavigationBar();
    view()->setBackgroundColor(LKColor::backgroundColour());

    // The loads start before the first layout. This is possible because they touch only views that
    // loadView has already created, not their positions.
    getSubscribedChannels();
    getMyNimbos();
    getMyChannels();
    adjustActivityIndicator();
    adjustBlockFeatureView();
    // The frames are still empty at this point; the flag makes viewWillAppear or viewDidAppear lay
    // the views out.
    m_needsLayout = true;
    setSelectedPrivacy(kPrivacyPrivate);

    // Guards against registering twice if the view is loaded again, as each notification would
    // then start its loads twice.
    if (!m_observing) {
        m_observing = true;
        observe(kLKNimbosChangedNotification, &LMMeViewController::didSyncNimbos);
        observe(kMoveNimboSucceeded, &LMMeViewController::didMoveNimbo);
        observe(kSyncChannelsSucceeded, &LMMeViewController::didSyncChannels);
        observe(kChangeSubscriptionsSucceeded, &LMMeViewController::channelSubscriptionChanged);
        observe(kChangePrivacySucceeded, &LMMeViewController::channelPrivacyChanged);
        // These three announcements all mean that the user may have changed, so they share one
        // handler.
        for (const char* name : {kGetCurrentUserSucceeded, kLoginWithAccessTokenSucceeded, kLogoutSucceeded})
            observe(name, &LMMeViewController::userUpdated);
        for (const char* name : {kCreateChannelSucceeded, kDeleteChannelSucceeded})
            observe(name, &LMMeViewController::myChannelsUpdated);
    }
}

void LMMeViewController::viewWillAppear(bool) {
    // The first layout waits until the navigation stack has given the view its place under the bar.
    auto* nav = navigationController();
    if (m_needsLayout && (!nav || view()->bounds().width() == nav->view()->bounds().width()))
        setupSubViews();
    // A log-in or log-out elsewhere (the join prompt's log-in screen, a sign-out notice) changes the title too.
    updateTitle();
    // Decides which of the two forms is visible, and so must come before the keyboard
    // registration, which picks the form by that.
    setupUIForUser(getUser(), m_tabState);
    registerKeyboardNotifications();
}

void LMMeViewController::viewDidAppear(bool) {
    // Catches the layout that viewWillAppear put off because the view did not yet have the width
    // of the navigation stack.
    if (m_needsLayout)
        setupSubViews();
}

// Leaving the screen also starts a sync, after the forms have stopped listening to the keyboard.
void LMMeViewController::viewDidDisappear(bool) {
    unregisterKeyboardNotifications();
    if (auto manager = dataManager())
        manager->startSyncing();
}

// The area shared by table and grid, in the content view's coordinates. Both the toolbar and the
// content view must have their frames first. With the toolbar ending at 78, a padding of 8, a
// width of 320 and a content height of 518, it is {8, 86, 304, 432}.
Rect LMMeViewController::listFrame() {
    const float p = static_cast<float>(m_padding);
    const float top = m_myNimbosToolbar->frame().maxY() + p;
    return {p, top, view()->bounds().width() - 2 * p, m_contentView->bounds().height() - top};
}

void LMMeViewController::setupSubViews() {
    m_needsLayout = false;
    const Rect bounds = view()->bounds();
    const float w = bounds.width();
    const float p = static_cast<float>(m_padding);
    // The frames below build on one another: the section control's bottom places the content view,
    // and the toolbar's bottom places the lists.
    m_sectionSegmentedControl->setFrame(m_showCreateTab ? Rect{0, 0, w, m_sectionSegmentedControl->recommendedHeight()}
                                                        : Rect{});
    const float sectionBottom = m_sectionSegmentedControl->frame().maxY();
    const float filterHeight = m_filterSegmentedControl->recommendedHeight();
    // Starts the content so high that the filter and toolbar lie behind the section control, as
    // the Following section needs. With a section bottom of 40, a filter of 30 and a toolbar of 44
    // this is 40 - 30 - 44 - 4 = -38.
    const float contentTop =
        m_showCreateTab ? sectionBottom - filterHeight - LKConfig2::myNimbosToolbarHeight() - 4 : 0;
    // The height grows by as much as the top goes up, so the bottom edge stays on the screen's:
    // with a height of 480 and a top of -38 it is 518, and -38 + 518 is 480 again.
    m_contentView->setFrame({0, contentTop, w, bounds.height() - contentTop});

    m_separator->setFrame({0, 0, w, kSeparatorHeight});
    if (m_showCreateTab) {
        m_filterSegmentedControl->setFrame({0, m_separator->frame().maxY(), w, filterHeight});
        m_myNimbosToolbar->setFrame(
            {0, m_filterSegmentedControl->frame().maxY() + 2, w, LKConfig2::myNimbosToolbarHeight()});
    } else {
        // Empty frames have their bottom at 0, so the lists and the prompt move up to the top
        // without needing a case of their own.
        m_filterSegmentedControl->setFrame({});
        m_myNimbosToolbar->setFrame({});
    }
    const Rect list = listFrame();
    m_subscribedChannelsTable->setFrame(list);
    m_nimbosGridView->setFrame(list);
    const float filterBottom = m_filterSegmentedControl->frame().maxY();
    // Begins below the filter, so the Private and Public segments are not covered by the prompt.
    m_blockFeatureView->setFrame({0, filterBottom, w, m_contentView->bounds().height() - filterBottom});
    // Centred on the list's height. If the list were 300 high and the indicator 60, 120 would
    // remain above and below.
    m_subscribedChannelsIndicator->setFrame(
        {0, list.y() + (list.height() - kIndicatorHeight) / 2, list.width(), kIndicatorHeight});
    // The forms are children of the root, not of the content view, so their top is measured from
    // the section control directly.
    const float formTop = sectionBottom + p;
    const Rect form{p, formTop, w - 2 * p, m_contentView->bounds().height() - formTop};
    m_loginView->setFrame(form);
    m_settingsView->setFrame(form);
    // A section chosen before the first layout shows its filter and toolbar.
    if (m_tabState == kSectionMyNimbos)
        adjustFilterToolbar();
}

// ---- sections

void LMMeViewController::segmentControlChanged() {
    // The control already shows the new segment, so setTabState finds nothing to write back to it.
    setTabState(static_cast<int>(m_sectionSegmentedControl->selectedSegmentIndex()));
}

void LMMeViewController::setTabState(int tabState) {
    // Choosing the current section again does nothing. This also ends the round trip if moving the
    // control below reports a change back to segmentControlChanged.
    if (tabState == m_tabState)
        return;
    if (m_tabState == kSectionAccount)
        unregisterKeyboardNotifications();
    m_tabState = tabState;
    // Needed when the section is changed from code rather than by a tap; the control is then
    // brought into line.
    if (m_sectionSegmentedControl && m_sectionSegmentedControl->selectedSegmentIndex() != std::size_t(tabState))
        m_sectionSegmentedControl->setSelectedSegmentIndex(std::size_t(tabState));
    setupUIForUser(getUser(), tabState);
    adjustFilterToolbar();
    adjustBlockFeatureView();
    adjustActivityIndicator();
    // Comes last because it depends on the new m_tabState and on the form that setupUIForUser has
    // just made visible.
    if (tabState == kSectionAccount)
        registerKeyboardNotifications();
}

void LMMeViewController::setupUIForUser(const std::shared_ptr<LKUser>& user, int tabState) {
    // Before the view is loaded there is nothing to set; viewWillAppear calls this again with the
    // section chosen by then.
    if (!isViewLoaded())
        return;
    m_contentView->setHidden(tabState == kSectionAccount);
    // Without a user the address is emptied, so the settings form does not keep that of the
    // previous account.
    m_settingsView->setEmail(user ? user->email() : std::string());
    // In the Account section a user sees the settings form and others see the log-in form; in the
    // other sections both are hidden.
    if (user) {
        setVisibility(false);
        m_settingsView->setHidden(tabState != kSectionAccount);
    } else {
        setVisibility(tabState == kSectionAccount);
        m_settingsView->setHidden(true);
    }
}

// Affects the log-in form alone, despite the general name. The hints are rebuilt with it because
// the Account hint depends on whether there is a user.
void LMMeViewController::setVisibility(bool visible) {
    m_loginView->setHidden(!visible);
    setupHints();
}

void LMMeViewController::adjustFilterToolbar() {
    if (!isViewLoaded())
        return;
    const float sectionBottom = m_sectionSegmentedControl->frame().maxY();
    // My Nimbos shows the filter and toolbar just below the section control; other sections pull
    // the content up by the toolbar's bottom edge. With a section bottom of 40, a toolbar ending
    // at 78 and a view 480 high, the target is y 40 and height 440, or y -38 and height 518.
    const float offset = m_tabState == kSectionMyNimbos ? 0 : -m_myNimbosToolbar->frame().maxY();
    const Rect target{0, sectionBottom + offset, view()->bounds().width(),
                      view()->bounds().height() - sectionBottom - offset};
    std::weak_ptr<LMMeViewController> weakSelf = self();
    auto content = m_contentView;
    // The hints wait for the end of the slide because they point at the middle of their target,
    // and the resize can change where that is.
    View::animate(
        kSectionSlideDuration, [content, target] { content->setFrame(target); },
        [weakSelf](bool) {
            if (auto s = weakSelf.lock())
                s->setupHints();
        });
}

void LMMeViewController::registerKeyboardNotifications() {
    // Outside the Account section no form is open, so there is nothing the keyboard could cover.
    if (m_tabState != kSectionAccount || !isViewLoaded())
        return;
    // Only the visible form listens. setupUIForUser has to have run before, since this goes by the
    // hidden flag.
    if (!m_settingsView->isHidden())
        m_settingsView->registerKeyboardNotification();
    else
        m_loginView->registerKeyboardNotification();
}

void LMMeViewController::unregisterKeyboardNotifications() {
    if (!isViewLoaded())
        return;
    // Both forms are taken off, not just the visible one, since a log-in or log-out may have
    // swapped them after the registration.
    m_settingsView->unregisterKeyboardNotification();
    m_loginView->unregisterKeyboardNotification();
}

void LMMeViewController::updateTitle() {
    if (!m_titleView)
        return;
    // Without the create tab the screen has only its Following list, so the user's name is not
    // used as the title.
    if (!m_showCreateTab) {
        m_titleView->setTitle(LMLocalizedString("Following"));
        return;
    }
    auto user = getUser();
    m_titleView->setTitle(user ? user->displayName() : LMLocalizedString("Me"));
}

void LMMeViewController::setupHints() {
    // The manager is created in viewDidLoad; earlier calls leave the hints alone, and a later one
    // sets them up.
    if (!m_hintBubbleManager)
        return;
    // The texts chosen below are keys for LMLocalizedString, so changing their wording here also
    // changes which translation is looked up.
    std::string title, text;
    std::shared_ptr<View> target;
    switch (m_tabState) {
    case kSectionFollowing:
        title = "Following";
        text = "Users and content you\u2019re following";
        target = m_subscribedChannelsTable;
        break;
    case kSectionMyNimbos:
        title = "My Nimbos";
        text = "View and edit Nimbos you've created";
        target = m_nimbosGridView;
        break;
    default:
        title = "Account";
        if (getUser()) {
            text = "Edit your account";
            target = m_settingsView;
        } else {
            text = "Join Lumora to unlock more features";
            target = m_loginView;
        }
        break;
    }
    // Taken in the target's own coordinates, so the bubble points at its middle wherever the
    // content has slid to.
    const Rect b = target->bounds();
    auto own = LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        kHintBubbleWidth, view()->bounds().width() / 2 - 25, LMLocalizedString(title), LMLocalizedString(text),
        target, {b.midX(), b.midY()}, 0);
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    // The tab bar's hints, if there is one, come first and the hint of the current section is
    // added last.
    if (auto tabs = tabBarViewController())
        defs = tabs->bubbleDefs();
    defs.push_back(own);
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}

void LMMeViewController::showLoadingViewWithText(const std::string& text) {
    m_loadingView = std::make_shared<LMHUDView>(view()->frame(), text);
    m_loadingView->showInView(*view());
}

// ---- loading bookkeeping

bool LMMeViewController::isLoadingSection(int section) const {
    switch (section) {
    case kSectionFollowing:
        // The nimbo counts are left out on purpose of the display: the list is complete enough to
        // show without them, so waiting for them is not loading.
        return m_getSubscribedChannelsAction || m_getLikesForSubscribedChannelsAction;
    case kSectionMyNimbos:
        return m_getMyPrivateNimbosAction || m_getMyPublicNimbosAction || m_getMyChannelsAction;
    default:
        // Other sections have no loads of their own. The indicator does not ask for Account, as
        // adjustActivityIndicator returns before that.
        return true;
    }
}

void LMMeViewController::cancelLoadingSection(int section) {
    // The likes and counts belong to the list being cancelled, so they are dropped with it; a late
    // answer would otherwise be applied to a list they were not asked for.
    if (section == kSectionFollowing) {
        cancelSlot(m_getSubscribedChannelsAction);
        cancelSlot(m_getLikesForSubscribedChannelsAction);
        cancelSlot(m_getNimboCountForSubscribedChannelsAction);
    } else if (section == kSectionMyNimbos) {
        cancelLoadingMyNimbos();
        cancelLoadingMyChannels();
    }
    // Runs after the slots are emptied, because the text it picks depends on which of them are
    // still filled. A caller that starts a new load must call it again.
    adjustActivityIndicator();
    if (m_subscribedChannelsTable)
        m_subscribedChannelsTable->reloadData();
}

void LMMeViewController::finishedLoadingSection(int section) {
    // Marks the section as answered even when the answer was empty; this is how the indicator
    // tells an empty section from a failed one.
    m_loadedSections.insert(section);
    if (section == kSectionFollowing) {
        if (m_subscribedChannelsTable)
            m_subscribedChannelsTable->reloadData();
    } else if (section == kSectionMyNimbos) {
        setupToolbar();
        auto content = getContentForPrivacy(m_selectedPrivacy);
        // Unchanged content leaves the grid as it is, so its cells are not rebuilt for nothing.
        // The return also skips the indicator below, but actionDidFinishWithResult adjusts it
        // after the handler anyway.
        if (!needGridReloadForNewContentExistingContent(content, m_gridContent))
            return;
        m_gridContent = std::move(content);
        if (m_nimbosGridView)
            m_nimbosGridView->reloadData();
    }
    // The indicator speaks for the open section, so a load that ends in another one does not touch
    // it here.
    if (section == m_tabState)
        adjustActivityIndicator();
}

void LMMeViewController::adjustActivityIndicator() {
    // The account forms have no indicator. The null test also covers the table, grid and map used
    // below, since loadView creates them all together.
    if (m_tabState == kSectionAccount || !m_subscribedChannelsIndicator)
        return;
    // A list counts as filled only in its own section, so at most one of these two is true and the
    // other list gets hidden.
    const bool listFilled = m_tabState == kSectionFollowing && !m_subscribedChannels.empty();
    const bool gridFilled = m_tabState == kSectionMyNimbos && !m_gridContent.empty();
    m_subscribedChannelsTable->setHidden(!listFilled);
    m_nimbosGridView->setHidden(!gridFilled);
    m_mapView->setHidden(!gridFilled);
    m_subscribedChannelsIndicator->setHidden(listFilled || gridFilled);
    if (listFilled || gridFilled)
        return;
    // The order of the tests matters. A section that has answered before keeps its empty text
    // during a reload instead of going back to the spinner; the spinner is for a first load, and
    // the failure text for a section neither answered nor loading.
    if (m_loadedSections.count(m_tabState)) {
        m_subscribedChannelsIndicator->stop();
        m_subscribedChannelsIndicator->setText(LMLocalizedString(
            m_tabState == kSectionMyNimbos ? "No Nimbos" : "You're not following anything yet"));
    } else if (isLoadingSection(m_tabState)) {
        m_subscribedChannelsIndicator->setText(std::string());
        m_subscribedChannelsIndicator->start();
    } else {
        m_subscribedChannelsIndicator->stop();
        m_subscribedChannelsIndicator->setText(LMLocalizedString("Failed to load"));
    }
}

// ---- Following

void LMMeViewController::getSubscribedChannels() {
    // Cancelling first empties the slot, so an answer to the older request no longer matches it
    // and cannot overwrite the newer list.
    cancelLoadingSection(kSectionFollowing);
    startInto(m_getSubscribedChannelsAction,
              LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSubscribed, self()));
    // cancelLoadingSection judged the indicator with the slots empty; now that the request is in
    // its slot, the spinner can show.
    adjustActivityIndicator();
}

void LMMeViewController::didGetSubscribedChannels(const std::any& result) {
    auto channels = channelsOf(result);
    // What is known of a channel survives a reload of the list; only what is still missing is asked for.
    for (const auto& old : m_subscribedChannels) {
        if (!old)
            continue;
        for (const auto& fresh : channels) {
            // The same object needs no copying; otherwise isEqual finds the channel's earlier
            // copy. If the old one had 12 nimbos and the fresh one an unknown count, the fresh one
            // gets 12 and no count is asked for it.
            if (!fresh || fresh == old || !fresh->isEqual(*old))
                continue;
            if (old->likeDetails())
                fresh->setLikeDetails(old->likeDetails());
            if (old->numberOfNimbos != kNumberOfNimbosUnknown)
                fresh->numberOfNimbos = old->numberOfNimbos;
        }
    }
    // Replaced only after the loop, which still reads the old list.
    m_subscribedChannels = std::move(channels);
    // The rows appear at once, and the likes and counts are filled in when their own requests
    // answer.
    finishedLoadingSection(kSectionFollowing);
    getLikesAndCountsForSubscribedChannels();
}

void LMMeViewController::getLikesAndCountsForSubscribedChannels() {
    if (m_subscribedChannels.empty())
        return;
    // Two lists, because a channel may lack one thing and not the other. If A lacks likes, B lacks
    // a count and C has both, the likes are asked for A and the count for B; an empty list starts
    // no request.
    std::vector<std::string> withoutLikes, withoutCount;
    for (const auto& channel : m_subscribedChannels) {
        if (!channel || !channel->uuid)
            continue;
        if (!channel->likeDetails())
            withoutLikes.push_back(*channel->uuid);
        if (channel->numberOfNimbos == kNumberOfNimbosUnknown)
            withoutCount.push_back(*channel->uuid);
    }
    if (!withoutLikes.empty())
        startInto(m_getLikesForSubscribedChannelsAction, LMActionGetLikesForChannels::create(withoutLikes, self()));
    if (!withoutCount.empty())
        startInto(m_getNimboCountForSubscribedChannelsAction,
                  LMActionGetNimboCountForChannels::actionWithChannelIdsDelegate(withoutCount, self()));
}

// Matches the answer to the rows by channel id. A channel without an entry, or with one of another
// type, keeps what it had and, if still without likes, is asked for again after the next list
// load.
void LMMeViewController::didGetLikesForSubscribedChannels(const std::any& result) {
    if (const auto* keyed = keyedOf(result))
        for (const auto& channel : m_subscribedChannels) {
            if (!channel || !channel->uuid)
                continue;
            auto entry = keyed->find(*channel->uuid);
            if (entry == keyed->end())
                continue;
            if (const auto* details = std::any_cast<std::shared_ptr<LMLikeDetails>>(&entry->second); details && *details)
                channel->setLikeDetails(*details);
        }
    adjustActivityIndicator();
    m_subscribedChannelsTable->reloadData();
}

void LMMeViewController::didGetNimboCountForSubscribedChannels(const std::any& result) {
    if (const auto* keyed = keyedOf(result))
        for (const auto& channel : m_subscribedChannels) {
            if (!channel || !channel->uuid)
                continue;
            auto entry = keyed->find(*channel->uuid);
            if (entry == keyed->end())
                continue;
            // any_cast converts nothing: the count must have been stored as exactly std::uint32_t,
            // and a plain int would be passed over without a sign.
            if (const auto* count = std::any_cast<std::uint32_t>(&entry->second))
                channel->numberOfNimbos = *count;
        }
    adjustActivityIndicator();
    // The counts were written into the channel objects, which the table does not notice by itself.
    m_subscribedChannelsTable->reloadData();
}

int LMMeViewController::tableViewNumberOfRowsInSection(platform::ui::TableView&, int) {
    return static_cast<int>(m_subscribedChannels.size());
}

std::shared_ptr<platform::ui::TableViewCell> LMMeViewController::tableViewCellForRowAtIndexPath(
    platform::ui::TableView& table, const IndexPath& path) {
    std::shared_ptr<LMTableViewCell> cell;
    // The two cell kinds are reused under separate ids, so a waiting cell is of the kind asked
    // for; a new one is made when none is waiting.
    if (path.section == 0) {
        cell = std::dynamic_pointer_cast<LMTableViewCell>(table.dequeueReusableCell(LMTableViewCellLarge::cellID()));
        if (!cell)
            cell = LMTableViewCellLarge::cell();
    } else {
        cell = std::dynamic_pointer_cast<LMTableViewCell>(table.dequeueReusableCell(LMMyTableViewCell::cellID()));
        if (!cell)
            cell = LMMyTableViewCell::cell();
    }
    // A row beyond the list, possible if the list shrank before the table reloaded, returns the
    // cell without setting a channel on it.
    if (path.row >= 0 && std::size_t(path.row) < m_subscribedChannels.size())
        cell->setNimboOrChannel(m_subscribedChannels[std::size_t(path.row)]);
    return cell;
}

float LMMeViewController::tableViewHeightForRowAtIndexPath(platform::ui::TableView&, const IndexPath&) {
    return LMTableViewCellLarge::heightForCell();
}

void LMMeViewController::tableViewDidSelectRowAtIndexPath(platform::ui::TableView&, const IndexPath& path) {
    // The same guard for taps: a row that no longer exists opens nothing.
    if (path.row >= 0 && std::size_t(path.row) < m_subscribedChannels.size())
        openChannelDetailsViewForChannel(m_subscribedChannels[std::size_t(path.row)]);
}

// Passes this screen as the page's delegate, which is how the page's result comes back to
// channelDetailsViewControllerDidFinishWithResult.
void LMMeViewController::openChannelDetailsViewForChannel(const std::shared_ptr<LKChannel>& channel) {
    LMChannelDetailsViewController::pushChannelPage(
        navigationController(), channel, m_dataManager,
        std::static_pointer_cast<LMChannelDetailsViewControllerDelegate>(self()), m_tabBarViewController);
}

void LMMeViewController::channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController&, int result) {
    if (auto* nav = navigationController())
        nav->popViewController(result != 1);
    // Result 1 ends this screen as well, so its own delegate is told, after the page has been
    // popped. Other results only go back to the list.
    if (result == 1)
        if (auto d = delegate())
            d->meviewControllerDidFinish(*this);
}

// ---- notifications

void LMMeViewController::didSyncNimbos(const platform::Notification&) {
    auto manager = dataManager();
    const std::int32_t state = manager ? manager->nimbosSyncState() : 0;
    // Reloads in just these two sync states; without a manager the state counts as 0 and nothing
    // happens.
    if (state == 2 || state == 3)
        getMyNimbos();
}

void LMMeViewController::didMoveNimbo(const platform::Notification&) { getMyNimbos(); }

void LMMeViewController::didSyncChannels(const platform::Notification&) {
    getSubscribedChannels();
    getMyChannels();
}

// Takes the channel just left out of the list straight away, without waiting for the reload below.
// Of several ids in the change the last is removed here; the reload settles the rest.
void LMMeViewController::channelSubscriptionChanged(const platform::Notification& note) {
    std::optional<std::string> unfollowed;
    if (auto entry = note.userInfo.find("result"); entry != note.userInfo.end())
        if (const auto* change = std::any_cast<LMDBChannelsToSubscribe>(&entry->second); change && !change->unsubscribed.empty())
            unfollowed = change->unsubscribed.back();
    if (unfollowed) {
        // Ids are compared by value, and channels without an id stay.
        std::erase_if(m_subscribedChannels,
                      [&](const std::shared_ptr<LKChannel>& c) { return c && c->uuid && *c->uuid == *unfollowed; });
        if (m_subscribedChannelsTable)
            m_subscribedChannelsTable->reloadData();
    }
    // Runs in both cases, because a newly followed channel can only come from a fresh list.
    getSubscribedChannels();
}

void LMMeViewController::channelPrivacyChanged(const platform::Notification&) { getMyChannels(); }

// Another user means other lists, so everything that depends on the account is read again: title,
// followed channels, own channels, own nimbos and the join prompt.
void LMMeViewController::userUpdated(const platform::Notification&) {
    updateTitle();
    getSubscribedChannels();
    getMyChannels();
    getMyNimbos();
    adjustBlockFeatureView();
}

void LMMeViewController::myChannelsUpdated(const platform::Notification&) { getMyChannels(); }

// ---- results

// A report of an action the screen no longer holds (cancelled or replaced) only touches the indicator.
void LMMeViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // A null action would equal an empty slot and be taken for a finished list request, so it must
    // be turned away before the comparisons.
    if (!action) {
        adjustActivityIndicator();
        return;
    }
    if (action == m_getSubscribedChannelsAction) {
        // The slot is emptied before the handler runs, here and in the branches below. The
        // handlers look at the slots to tell what is still loading and may start new requests.
        m_getSubscribedChannelsAction.reset();
        didGetSubscribedChannels(result);
    } else if (action == m_getLikesForSubscribedChannelsAction) {
        m_getLikesForSubscribedChannelsAction.reset();
        didGetLikesForSubscribedChannels(result);
    } else if (action == m_getNimboCountForSubscribedChannelsAction) {
        m_getNimboCountForSubscribedChannelsAction.reset();
        didGetNimboCountForSubscribedChannels(result);
    } else if (action == m_getMyPrivateNimbosAction) {
        m_getMyPrivateNimbosAction.reset();
        didGetMyPrivateNimbos(result);
    } else if (action == m_getMyPublicNimbosAction) {
        m_getMyPublicNimbosAction.reset();
        didGetMyPublicNimbos(result);
    } else if (action == m_getMyChannelsAction) {
        m_getMyChannelsAction.reset();
        didGetMyChannels(result);
    } else if (action == m_changeEmailAction) {
        m_changeEmailAction.reset();
        didChangeEmail(result);
    } else if (action == m_logoutAction) {
        m_logoutAction.reset();
        didLogout(result);
    } else if (action == m_deleteNimboOrChannelAction) {
        m_deleteNimboOrChannelAction.reset();
        // The handler also gets the action, since the slot that held it is already empty.
        didDeleteNimboOrChannel(action, result);
    } else if (action == m_getTrainingImageAction) {
        m_getTrainingImageAction.reset();
        didGetTrainingImage(result);
    } else if (action == m_getPrivateWorldsThumbnails) {
        // The thumbnails of the private and public side have separate slots, so both can be
        // loading at once; the slot tells the handler which side answered.
        m_getPrivateWorldsThumbnails.reset();
        didGetWorldsThumbnails(kPrivacyPrivate, result);
    } else if (action == m_getPublicWorldsThumbnails) {
        m_getPublicWorldsThumbnails.reset();
        didGetWorldsThumbnails(kPrivacyPublic, result);
    }
    // Done once more for every report, as some handlers return without touching the indicator.
    adjustActivityIndicator();
}

void LMMeViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    // As with results, a null action would match the first empty slot and cancel the loads of the
    // Following section.
    if (!action) {
        adjustActivityIndicator();
        return;
    }
    if (action == m_getSubscribedChannelsAction) {
        m_getSubscribedChannelsAction.reset();
        // Without a new list the likes and counts have nothing to belong to, so they are cancelled
        // too. Rows loaded earlier stay in the table.
        cancelLoadingSection(kSectionFollowing);
    } else if (action == m_getLikesForSubscribedChannelsAction) {
        // Missing likes or counts raise no message: the rows stay as they are, and the next list
        // load asks again for what is still unknown.
        m_getLikesForSubscribedChannelsAction.reset();
    } else if (action == m_getNimboCountForSubscribedChannelsAction) {
        m_getNimboCountForSubscribedChannelsAction.reset();
    } else if (action == m_getMyPrivateNimbosAction) {
        m_getMyPrivateNimbosAction.reset();
        // The private nimbos, the public nimbos and the channels feed the same grid, so their
        // failures share one handler.
        didFailToLoadMyNimbos(error);
    } else if (action == m_getMyPublicNimbosAction) {
        m_getMyPublicNimbosAction.reset();
        didFailToLoadMyNimbos(error);
    } else if (action == m_getMyChannelsAction) {
        m_getMyChannelsAction.reset();
        didFailToLoadMyNimbos(error);
    } else if (action == m_changeEmailAction) {
        m_changeEmailAction.reset();
        didFailToChangeEmail(error);
    } else if (action == m_logoutAction) {
        m_logoutAction.reset();
        didFailToLogout(error);
    } else if (action == m_deleteNimboOrChannelAction) {
        m_deleteNimboOrChannelAction.reset();
        // The action goes along so that the handler can still tell which deletion failed.
        didFailToDeleteNimboOrChannel(action, error);
    } else if (action == m_getTrainingImageAction) {
        m_getTrainingImageAction.reset();
        didFailToGetTrainingImage(error);
    } else if (action == m_getPrivateWorldsThumbnails) {
        m_getPrivateWorldsThumbnails.reset();
        didFailToGetWorldsThumbnails(kPrivacyPrivate, error);
    } else if (action == m_getPublicWorldsThumbnails) {
        m_getPublicWorldsThumbnails.reset();
        didFailToGetWorldsThumbnails(kPrivacyPublic, error);
    }
    // With the slot now empty, a section that has not answered yet and has no other load running
    // changes from the spinner to the failure text.
    adjustActivityIndicator();
}
