#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {

std::string localizedWith(const std::string& format, const std::optional<std::string>& value) {
    return lmshare::formatWithObject(LMLocalizedString(format), value.value_or(""));
}

bool containsNimbo(const std::vector<std::shared_ptr<LKNimbo>>& list, const LKNimbo& nimbo) {
    return std::any_of(list.begin(), list.end(), [&](const auto& held) { return held && held->isEqual(nimbo); });
}

} // namespace

std::shared_ptr<LMChannelDetailsViewController> LMChannelDetailsViewController::channelDetailsWithChannel(
    std::shared_ptr<LKChannel> channel, std::shared_ptr<LKDataManager> dataManager) {
    auto page = std::make_shared<LMChannelDetailsViewController>(std::move(channel), std::move(dataManager));
    page->m_shareChannelUtility->delegate = std::static_pointer_cast<LMShareUtilityDelegate>(page);
    return page;
}

LMChannelDetailsViewController::LMChannelDetailsViewController(std::shared_ptr<LKChannel> channel,
                                                               std::shared_ptr<LKDataManager> dataManager)
    : m_channel(channel ? std::move(channel) : std::make_shared<LKChannel>()),
      m_dataManager(dataManager ? std::move(dataManager) : LKDataManager::sharedDataManager()) {
    m_shareChannelUtility = std::make_shared<LMShareChannelUtility>(m_dataManager);
}

LMChannelDetailsViewController::~LMChannelDetailsViewController() {
    if (m_observing)
        platform::NotificationCenter::defaultCenter().removeObserver(this);
    for (auto* action : {&m_getNimbosAction, &m_getLikesAction, &m_changePrivacyAction, &m_deleteNimboAction,
                         &m_changeSubscriptionAction, &m_likeAction, &m_getTrainingImageAction, &m_getWorldsThumbnails})
        if (*action) {
            (*action)->cancel();
            action->reset();
        }
    if (m_shareChannelUtility)
        m_shareChannelUtility->cancel();
}

std::shared_ptr<LMChannelDetailsViewController> LMChannelDetailsViewController::self() {
    return std::static_pointer_cast<LMChannelDetailsViewController>(shared_from_this());
}

bool LMChannelDetailsViewController::isMyChannel() const { return m_channel->myChannel; }

// ---------------------------------------------------------------------------------------------------------------
// Life

void LMChannelDetailsViewController::viewDidLoad() {
    auto me = self();
    if (m_dataManager && m_dataManager->channelCache() && m_channel->uuid)
        m_channel->subscribed = m_dataManager->channelCache()->isChannelSubscribed(*m_channel->uuid);

    const float width = view()->bounds().width();
    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, width, 35});
    m_titleView->setTitle(m_channel->name.value_or(""));
    navigationItem().titleView = m_titleView;
    m_backButton = std::make_shared<LKButton>(Rect{0, 0, 40, 40}, 11);
    std::weak_ptr<LMChannelDetailsViewController> weak = me;
    m_backButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto page = weak.lock())
            page->backButtonPressed();
    });
    navigationItem().leftBarButtonView = m_backButton;
    m_helpButton = std::make_shared<LKButton>(Rect{0, 0, 40, 40}, 9);
    navigationItem().rightBarButtonView = m_helpButton;

    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->delegate = std::static_pointer_cast<LMHintBubbleManagerDelegate>(me);
    m_hintBubbleManager->setHelpButton(m_helpButton);

    m_headerView = LMChannelHeaderView::headerWithFrameChannelDelegate(
        {}, m_channel, std::static_pointer_cast<LMChannelHeaderViewDelegate>(me), m_dataManager);
    m_headerView->setBackgroundColor(Color::clear());
    m_headerView->setCornerRadius(LKConfig2::cornerRadius());
    m_headerView->setClipsToBounds(true);
    view()->setBackgroundColor(Color::whiteColor());
    m_padding = 2;

    m_myNimbosToolbar = std::make_shared<LMMyNimbosToolbar>();
    m_myNimbosToolbar->setBackgroundColor(LKColor::secondaryToolbarColor());
    m_myNimbosToolbar->delegate = std::static_pointer_cast<LMMyNimbosToolbarDelegate>(me);
    m_myNimbosToolbar->setTitle(LMLocalizedString("Nimbos"));
    view()->addSubview(m_myNimbosToolbar);

    m_borderView = std::make_shared<View>();
    m_borderView->addSubview(m_headerView);
    view()->addSubview(m_borderView);

    m_activityIndicator = std::make_shared<LMTableActivityIndicator>();
    m_activityIndicator->setText(LMLocalizedString("Loading Nimbos..."));

    m_nimbosGridView = std::make_shared<LMGridView>(Rect{}, std::make_shared<LMGridViewFlowLayout>());
    m_nimbosGridView->setBackgroundColor(Color::whiteColor());
    m_nimbosGridView->registerCellFactory([](Rect frame) { return std::make_shared<LMNimboGridViewCell>(frame); },
                                          kCellIdentifier);
    m_nimbosGridView->dataSource = std::static_pointer_cast<CollectionViewDataSource>(me);
    m_nimbosGridView->delegate = std::static_pointer_cast<CollectionViewDelegate>(me);
    m_nimbosGridView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_nimbosGridView->setContentInset({m_padding, 0, 1.5f * m_padding, m_padding});
    m_nimbosGridView->didEndScrollingAnimation = [weak](ScrollView& scrollView) {
        if (auto page = weak.lock())
            page->scrollViewDidEndScrollingAnimation(scrollView);
    };
    view()->addSubview(m_nimbosGridView);
    // Over the grid, so that its text shows where the grid is.
    view()->addSubview(m_activityIndicator);

    m_mapView = std::make_shared<LMMapView>();
    m_mapView->delegate = std::static_pointer_cast<LMMapViewDelegate>(me);

    m_needsLayout = true;
    getLikes();

    platform::NotificationCenter::defaultCenter().addObserver(
        this, kLKNimbosChangedNotification, nullptr, [weak](const platform::Notification&) {
            if (auto page = weak.lock())
                page->didSyncNimbos();
        });
    m_observing = true;
}

void LMChannelDetailsViewController::pushChannelPage(platform::ui::NavigationController* navigation,
                                                     std::shared_ptr<LKChannel> channel,
                                                     std::shared_ptr<LKDataManager> dataManager,
                                                     std::weak_ptr<LMChannelDetailsViewControllerDelegate> delegate,
                                                     std::weak_ptr<platform::ui::ViewController> organizer) {
    if (!channel || !navigation)
        return;
    auto page = channelDetailsWithChannel(std::move(channel), std::move(dataManager));
    page->delegate = std::move(delegate);
    page->modalContextViewController = organizer;
    page->modalContextBubbleDefs = [organizer] {
        auto tabs = std::dynamic_pointer_cast<LMContentTabBarViewController>(organizer.lock());
        return tabs ? tabs->bubbleDefs() : std::vector<std::shared_ptr<LMHintBubbleDef>>{};
    };
    navigation->pushViewController(page, true);
}

void LMChannelDetailsViewController::dressNavigationBarAndPlaceBelowIt(platform::ui::ViewController& screen) {
    auto* navigation = screen.navigationController();
    if (!navigation)
        return;
    auto bar = navigation->navigationBar();
    bar->setBarStyle(1);
    bar->setTranslucent(false);
    bar->setBarTintColor(LKColor::themeColour());
    const Rect area = navigation->view()->bounds();
    if (!screen.view()->superview())
        screen.view()->setFrame(
            {0, NavigationBar::kHeight, area.width(), std::max(0.0f, area.height() - NavigationBar::kHeight)});
}

void LMChannelDetailsViewController::viewWillAppear(bool) {
    dressNavigationBarAndPlaceBelowIt(*this);
    if (!m_nimbos && m_needsLayout)
        layoutFirstTime();
}

void LMChannelDetailsViewController::layoutFirstTime() {
    m_needsLayout = false;
    const float w = view()->bounds().width();
    const float v = view()->bounds().height();
    m_headerView->changeFrame({2, 2, w - 8, 335});
    const float headerHeight = m_headerView->frame().height();
    m_borderView->setFrame({2, 0, m_headerView->frame().width(), headerHeight + 12});
    m_myNimbosToolbar->setFrame(
        {2, m_borderView->frame().maxY(), m_borderView->frame().width(), LKConfig2::myNimbosToolbarHeight()});
    const float toolbarBottom = m_myNimbosToolbar->frame().maxY();
    m_nimbosGridView->setFrame({2, toolbarBottom + 2, w - 4, v - toolbarBottom});
    const float g = m_nimbosGridView->frame().height();
    const float t = m_myNimbosToolbar->frame().height();
    m_activityIndicator->setFrame({m_padding, g + (v - g) / 2 - t / 2, w - 4, t});
    setupHintBubbles();
}

void LMChannelDetailsViewController::viewDidAppear(bool) {
    m_hasLoadedAllNimbos = false;
    getNimbosWithSkip(m_nimbos ? m_nimbos->size() : 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The nimbos

void LMChannelDetailsViewController::getNimbosWithSkip(std::size_t skip) {
    if (m_getNimbosAction || !m_dataManager)
        return;
    if (!m_hasLoadedNimbos) {
        m_activityIndicator->setText(LMLocalizedString("Loading Nimbos..."));
        m_activityIndicator->start();
    }
    auto action = LMActionGetNimbosByChannel::create(m_channel, kPageSize, static_cast<std::uint32_t>(skip),
                                                     std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    m_getNimbosAction = action;
    m_dataManager->startAction(action);
}

void LMChannelDetailsViewController::gotNimbos(const std::vector<std::shared_ptr<LKNimbo>>& page) {
    m_hasLoadedNimbos = true;
    m_hasLoadedAllNimbos = page.size() != kPageSize;
    if (m_nimbos && !m_nimbos->empty()) {
        auto merged = *m_nimbos;
        bool added = false;
        for (const auto& nimbo : page)
            if (nimbo && !containsNimbo(merged, *nimbo)) {
                merged.push_back(nimbo);
                added = true;
            }
        // The list is replaced only when the page brought something new.
        if (added)
            setNimbos(std::move(merged));
    } else {
        setNimbos(page);
    }
    m_headerView->updateCountTextIsCompleteLocation(static_cast<int>(m_nimbos ? m_nimbos->size() : 0),
                                                    m_hasLoadedAllNimbos, m_channel->location);

    std::vector<std::string> triggers;
    if (m_nimbos)
        for (const auto& nimbo : *m_nimbos)
            if (nimbo && nimbo->triggerId && !nimbo->thumbnail())
                triggers.push_back(*nimbo->triggerId);
    if (!triggers.empty()) {
        if (m_getWorldsThumbnails)
            m_getWorldsThumbnails->cancel();
        m_getWorldsThumbnails =
            LMActionFetchWorldThumbnails::create(triggers, std::static_pointer_cast<LKActionDelegate>(self()));
        if (m_getWorldsThumbnails)
            m_dataManager->startAction(m_getWorldsThumbnails);
    }
}

void LMChannelDetailsViewController::setNimbos(std::vector<std::shared_ptr<LKNimbo>> nimbos) {
    m_channel->numberOfNimbos = static_cast<std::uint32_t>(nimbos.size());
    m_nimbos = std::move(nimbos);
    setupToolbar();
    if (m_nimbosGridView)
        m_nimbosGridView->reloadData();
    setupHintBubbles();
}

void LMChannelDetailsViewController::reloadNimbos() {
    m_nimbos.reset();
    getNimbosWithSkip(0);
}

void LMChannelDetailsViewController::didSyncNimbos() {
    if (!isMyChannel() || !m_dataManager)
        return;
    const auto state = m_dataManager->nimbosSyncState();
    if (state == 2 || state == 3)
        reloadNimbos();
}

void LMChannelDetailsViewController::gotThumbnails(const std::any& result) {
    const auto* byId = std::any_cast<std::map<std::string, std::any>>(&result);
    if (!byId || !m_nimbos)
        return;
    for (const auto& [triggerId, value] : *byId) {
        const auto* bytes = std::any_cast<std::vector<std::uint8_t>>(&value);
        if (!bytes)
            continue;
        for (const auto& nimbo : *m_nimbos)
            if (nimbo && nimbo->triggerId == triggerId)
                nimbo->thumbnailData = *bytes;
        m_nimbosGridView->reloadData();
    }
}

std::vector<std::shared_ptr<LKNimbo>> LMChannelDetailsViewController::happenings() const {
    std::vector<std::shared_ptr<LKNimbo>> located;
    if (m_nimbos)
        for (const auto& nimbo : *m_nimbos)
            if (nimbo && nimbo->isLocationNimbo())
                located.push_back(nimbo);
    return located;
}

void LMChannelDetailsViewController::setupToolbar() {
    std::vector<int> items;
    if (!happenings().empty())
        items.push_back(0);
    if (isMyChannel()) {
        items.push_back(1);
        if (m_nimbos && !m_nimbos->empty())
            items.push_back(2);
    }
    m_myNimbosToolbar->setItemsAnimated(items, true);
}

void LMChannelDetailsViewController::setupHintBubbles() {
    if (!m_hintBubbleManager || m_hintBubbleManager->isShowingHintBubbles())
        return;
    const std::string text = LMLocalizedString("Follow to unlock content") + "\n" + LMLocalizedString("Like and Share") +
                             "\n" + LMLocalizedString("Tap images to enlarge");
    const Rect bounds = view()->bounds();
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs{
        LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            250, 250, LMLocalizedString("Detailed Channel Page"), text, view(), {bounds.midX(), bounds.midY()}, 0)};
    if (modalContextBubbleDefs)
        for (auto& def : modalContextBubbleDefs())
            defs.push_back(std::move(def));
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}

// ---------------------------------------------------------------------------------------------------------------
// The grid

int LMChannelDetailsViewController::collectionViewNumberOfItemsInSection(CollectionView& grid, int) {
    if (grid.collectionViewLayout())
        grid.collectionViewLayout()->invalidateLayout();
    return m_nimbos ? static_cast<int>(m_nimbos->size()) : 0;
}

std::shared_ptr<CollectionViewCell> LMChannelDetailsViewController::collectionViewCellForItemAtIndexPath(
    CollectionView& grid, const IndexPath& path) {
    auto cell = std::dynamic_pointer_cast<LMNimboGridViewCell>(
        grid.dequeueReusableCellWithReuseIdentifierForIndexPath(kCellIdentifier, path));
    if (!cell || !m_nimbos || path.item() < 0 || static_cast<std::size_t>(path.item()) >= m_nimbos->size())
        return cell;
    cell->setEditMode(m_myNimbosToolbar->inEditMode());
    cell->setNimbo((*m_nimbos)[static_cast<std::size_t>(path.item())]);
    cell->delegate = std::static_pointer_cast<LMNimboGridViewCellDelegate>(self());
    // The last cell shown asks for the next page.
    if (static_cast<std::size_t>(path.item()) + 1 == m_nimbos->size() && !m_hasLoadedAllNimbos && !m_getNimbosAction)
        getNimbosWithSkip(m_nimbos->size());
    return cell;
}

void LMChannelDetailsViewController::collectionViewDidSelectItemAtIndexPath(CollectionView&, const IndexPath& path) {
    if (m_myNimbosToolbar->inEditMode() || mapMode() || !m_nimbos || path.item() < 0 ||
        static_cast<std::size_t>(path.item()) >= m_nimbos->size())
        return;
    showTrainingImageForNimbo((*m_nimbos)[static_cast<std::size_t>(path.item())]);
}

void LMChannelDetailsViewController::showTrainingImageForNimbo(const std::shared_ptr<LKNimbo>& nimbo) {
    if (!nimbo)
        return;
    m_selectedNimbo = nimbo;
    if (!m_nimboTrainingImageView) {
        m_nimboTrainingImageView = std::make_shared<LMNimboTrainingImageView>(view()->bounds());
        m_nimboTrainingImageView->delegate = std::static_pointer_cast<NimboTrainingImageViewDelegate>(self());
    }
    if (nimbo->trainingImage) {
        m_nimboTrainingImageView->setImage(nimbo->trainingImage);
    } else {
        m_nimboTrainingImageView->setImage(nimbo->thumbnail());
        m_nimboTrainingImageView->activityIndicator()->startAnimating();
        if (m_getTrainingImageAction)
            m_getTrainingImageAction->cancel();
        m_getTrainingImageAction.reset();
        if (nimbo->triggerId && m_dataManager) {
            m_getTrainingImageAction = LKActionGetTriggerImage::create(
                *nimbo->triggerId, false, std::static_pointer_cast<LKActionDelegate>(self()));
            if (m_getTrainingImageAction)
                m_dataManager->startAction(m_getTrainingImageAction);
        }
    }
    if (m_helpButton)
        m_helpButton->setEnabled(false);
    view()->addSubview(m_nimboTrainingImageView);
}

void LMChannelDetailsViewController::hideTraningImage() {
    if (m_getTrainingImageAction) {
        m_getTrainingImageAction->cancel();
        m_getTrainingImageAction.reset();
    }
    m_selectedNimbo.reset();
    if (m_nimboTrainingImageView) {
        m_nimboTrainingImageView->activityIndicator()->stopAnimating();
        m_nimboTrainingImageView->removeFromSuperview();
    }
    if (m_helpButton)
        m_helpButton->setEnabled(true);
}

void LMChannelDetailsViewController::nimboTrainingImageViewDidFinish(LMNimboTrainingImageView&) { hideTraningImage(); }

// ---------------------------------------------------------------------------------------------------------------
// Header and toolbar

void LMChannelDetailsViewController::subscribeButtonPressedInChannelHeaderView(LMChannelHeaderView&) {
    changeChannelSubscription();
}

void LMChannelDetailsViewController::likeButtonPressedInChannelHeaderView(LMChannelHeaderView&) { likeChannel(); }

void LMChannelDetailsViewController::shareButtonPressedInChannelHeaderView(LMChannelHeaderView&) {
    if (isMyChannel() && (!m_dataManager || m_dataManager->loginState() != kLKLoginStateRegistered)) {
        showJoinAlert(1);
        return;
    }
    if (!m_channel->uuid)
        return;
    const Rect icon = m_headerView->iconImageView()->convertRectToView(m_headerView->iconImageView()->bounds(), view().get());
    m_shareChannelUtility->shareChannelWithRect(*m_channel->uuid, icon);
}

void LMChannelDetailsViewController::privacyButtonPressedInChannelHeaderView(LMChannelHeaderView&) {
    const auto user = m_dataManager ? m_dataManager->localUser() : nullptr;
    if (user && user->guest()) {
        showJoinAlert(0);
        return;
    }
    changeChannelPrivacy();
}

bool LMChannelDetailsViewController::shouldShowMapForChannelHeaderView(LMChannelHeaderView&) {
    return !happenings().empty();
}

void LMChannelDetailsViewController::addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    auto context = modalContextViewController.lock();
    if (!context)
        return;
    auto library = std::make_shared<LMAccessoriesViewController>();
    library->setDelegate(std::static_pointer_cast<LMAccessoriesViewControllerDelegate>(self()));
    library->setPrivacy(m_channel->privacy);
    auto navigation = std::make_shared<NoAutorotateNavigationController>(library);
    context->presentViewController(navigation, true);
}

void LMChannelDetailsViewController::accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController&,
                                                                                  int result) {
    if (result != 0) {
        if (auto context = modalContextViewController.lock())
            context->dismissViewController(true);
        return;
    }
    if (auto d = delegate.lock())
        d->channelDetailsViewControllerDidFinishWithResult(*this, 1);
}

void LMChannelDetailsViewController::editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    m_nimbosGridView->reloadData();
}

void LMChannelDetailsViewController::deleteButtonPressedInGridViewCell(LMGridViewCell& cell) {
    auto* nimboCell = dynamic_cast<LMNimboGridViewCell*>(&cell);
    if (!nimboCell || !nimboCell->nimbo())
        return;
    m_nimboToBeDeleted = nimboCell->nimbo();
    m_deleteNimboAlertView = std::make_shared<LMAlertView>(
        LMLocalizedString("Edit Nimbo"), LMLocalizedString("You are about to delete this Nimbo"),
        std::static_pointer_cast<LMAlertViewDelegate>(self()), LMLocalizedString("Cancel"),
        std::vector<std::string>{LMLocalizedString("OK")});
    m_deleteNimboAlertView->show();
}

void LMChannelDetailsViewController::moveButtonPressedInGridViewCell(LMNimboGridViewCell& cell) {
    auto* navigation = navigationController();
    if (!cell.nimbo() || !navigation)
        return;
    auto move = std::make_shared<LMMoveNimboViewController>(
        cell.nimbo(), m_channel->privacy, std::static_pointer_cast<LMMoveNimboViewControllerDelegate>(self()));
    move->setDataManager(m_dataManager);
    navigation->pushViewController(move, true);
}

void LMChannelDetailsViewController::moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController&, int result) {
    if (auto* navigation = navigationController())
        navigation->popViewController(true);
    if (result == 1)
        reloadNimbos();
}

bool LMChannelDetailsViewController::shouldAllowAccesoryControlForMapView(LMMapView&) { return false; }

// ---------------------------------------------------------------------------------------------------------------
// Actions of the header

void LMChannelDetailsViewController::showHUD(const std::string& text) {
    if (m_loadingView)
        m_loadingView->dismiss();
    m_loadingView = std::make_shared<LMHUDView>(view()->frame(), text);
    m_loadingView->showInView(*view());
}

void LMChannelDetailsViewController::getLikes() {
    if (m_getLikesAction) {
        m_getLikesAction->cancel();
        m_getLikesAction.reset();
    }
    if (!m_channel->uuid || !m_dataManager)
        return;
    auto action = LMActionGetLikesForChannel::create(*m_channel->uuid, std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    m_getLikesAction = action;
    m_dataManager->startAction(action);
}

void LMChannelDetailsViewController::likeChannel() {
    if (m_likeAction || !m_channel->uuid || !m_dataManager)
        return;
    auto action = LMActionLikeChannel::create(*m_channel->uuid, std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    m_likeAction = action;
    m_dataManager->startAction(action);
    showHUD(localizedWith("Liking %@", m_channel->name));
}

void LMChannelDetailsViewController::changeChannelSubscription() {
    if (m_changeSubscriptionAction || !m_channel->uuid || !m_dataManager)
        return;
    const std::vector<std::string> id{*m_channel->uuid};
    const bool following = m_channel->subscribed;
    auto action = LMActionChangeSubscriptions::create(following ? std::vector<std::string>{} : id,
                                                      following ? id : std::vector<std::string>{}, {},
                                                      std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    m_changeSubscriptionAction = action;
    m_dataManager->startAction(action);
    showHUD(localizedWith(following ? "Stop following %@" : "Following %@", m_channel->name));
}

void LMChannelDetailsViewController::changeChannelPrivacy() {
    // One change at a time: a second press would orphan the first one's result and its HUD.
    if (m_changePrivacyAction || !m_channel->uuid || !m_dataManager)
        return;
    const bool isPublic = m_channel->privacy == kLKChannelPublic;
    auto action = LMActionChangeChannelPrivacy::create(isPublic ? kLKChannelPrivate : kLKChannelPublic,
                                                       *m_channel->uuid,
                                                       std::static_pointer_cast<LKActionDelegate>(self()));
    if (!action)
        return;
    m_changePrivacyAction = action;
    m_dataManager->startAction(action);
    showHUD(LMLocalizedString(isPublic ? "Making your Channel private..." : "Making your Channel public..."));
}

void LMChannelDetailsViewController::backButtonPressed() {
    if (auto d = delegate.lock())
        d->channelDetailsViewControllerDidFinishWithResult(*this, 0);
}

void LMChannelDetailsViewController::showJoinAlert(int type) {
    m_registerAlertView =
        LMBlockFeatureAlertView::alertViewWithTypeAndDelegate(type, std::static_pointer_cast<LMAlertViewDelegate>(self()));
    m_registerAlertView->show();
}

void LMChannelDetailsViewController::alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) {
    if (m_deleteNimboAlertView && &alertView == m_deleteNimboAlertView.get()) {
        m_deleteNimboAlertView.reset();
        auto nimbo = std::move(m_nimboToBeDeleted);
        // One delete at a time, as with the other changes.
        if (buttonIndex != 1 || !nimbo || m_deleteNimboAction || !m_dataManager)
            return;
        auto action = LMActionDeleteNimbo::create(nimbo, std::static_pointer_cast<LKActionDelegate>(self()));
        if (!action)
            return;
        m_deleteNimboAction = action;
        m_dataManager->startAction(action);
        showHUD(localizedWith("Deleting %@", nimbo->name));
        return;
    }
    if (m_registerAlertView && &alertView == m_registerAlertView.get()) {
        m_registerAlertView.reset();
        if (buttonIndex != 1)
            return;
        auto context = modalContextViewController.lock();
        if (!context)
            return;
        if (!m_loginViewController) {
            m_loginViewController = std::make_shared<LMLoginViewController>();
            m_loginViewController->delegate = std::static_pointer_cast<LKLoginControllerDelegate>(self());
            m_loginViewController->setDataManager(m_dataManager);
        }
        context->presentViewController(std::make_shared<NoAutorotateNavigationController>(m_loginViewController), true);
    }
}

void LMChannelDetailsViewController::loginViewControllerDidFinishWithUser(LMLoginViewController&,
                                                                          const std::shared_ptr<LKUser>&) {
    if (auto context = modalContextViewController.lock())
        context->dismissViewController(true);
    m_loginViewController.reset();
}

std::shared_ptr<ViewController> LMChannelDetailsViewController::presentingViewControllerForShareUtility(LMShareUtility&) {
    return modalContextViewController.lock();
}

void LMChannelDetailsViewController::shareUtilityDidFinishWithResult(LMShareUtility&, int) {}

// ---------------------------------------------------------------------------------------------------------------
// Action outcomes: each matched to its kind by identity, the kind's slot cleared first.

void LMChannelDetailsViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                                const std::any& result) {
    if (!action)
        return;
    if (action == m_getNimbosAction) {
        m_getNimbosAction.reset();
        std::vector<std::shared_ptr<LKNimbo>> page;
        if (const auto* nimbos = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result))
            page = *nimbos;
        if (!page.empty()) {
            m_activityIndicator->stop();
            m_activityIndicator->removeFromSuperview();
        } else {
            m_activityIndicator->stop();
            m_activityIndicator->setText(LMLocalizedString("No Nimbos"));
        }
        gotNimbos(page);
    } else if (action == m_getTrainingImageAction) {
        m_getTrainingImageAction.reset();
        const auto* image = std::any_cast<std::shared_ptr<Image>>(&result);
        if (m_selectedNimbo && image && *image)
            m_selectedNimbo->trainingImage = *image;
        if (m_nimboTrainingImageView) {
            m_nimboTrainingImageView->activityIndicator()->stopAnimating();
            if (m_selectedNimbo && m_selectedNimbo->trainingImage)
                m_nimboTrainingImageView->setImage(m_selectedNimbo->trainingImage);
        }
    } else if (action == m_getWorldsThumbnails) {
        m_getWorldsThumbnails.reset();
        gotThumbnails(result);
    } else if (action == m_getLikesAction) {
        m_getLikesAction.reset();
        if (const auto* details = std::any_cast<std::shared_ptr<LMLikeDetails>>(&result))
            m_channel->setLikeDetails(*details);
    } else if (action == m_likeAction) {
        m_likeAction.reset();
        if (m_loadingView)
            m_loadingView->completedWithText(LMLocalizedString("Liked!"));
        getLikes();
    } else if (action == m_changeSubscriptionAction) {
        m_changeSubscriptionAction.reset();
        m_channel->subscribed = !m_channel->subscribed;
        m_headerView->updateFollowButton(m_channel->subscribed);
        if (m_loadingView)
            m_loadingView->completedWithText(localizedWith(
                m_channel->subscribed ? "You are following %@" : "You have stopped following %@", m_channel->name));
        setupHintBubbles();
    } else if (action == m_changePrivacyAction) {
        m_changePrivacyAction.reset();
        if (const auto* changed = std::any_cast<std::shared_ptr<LKChannel>>(&result); changed && *changed) {
            m_channel->revId = (*changed)->revId;
            m_channel->privacy = (*changed)->privacy;
        }
        m_headerView->updatePrivacyButton(m_channel->privacy);
        if (m_loadingView)
            m_loadingView->completedWithText(LMLocalizedString(
                m_channel->privacy == kLKChannelPublic ? "Your Channel is now public" : "Your Channel is now private"));
        setupHintBubbles();
    } else if (action == m_deleteNimboAction) {
        m_deleteNimboAction.reset();
        const auto* deleted = std::any_cast<std::string>(&result);
        std::optional<std::string> name;
        std::vector<std::shared_ptr<LKNimbo>> kept;
        if (m_nimbos)
            for (const auto& nimbo : *m_nimbos) {
                if (deleted && nimbo && nimbo->uuid == *deleted)
                    name = nimbo->name;
                else
                    kept.push_back(nimbo);
            }
        if (!name)
            if (auto* request = dynamic_cast<LMActionDeleteNimbo*>(action.get()); request && request->nimbo())
                name = request->nimbo()->name;
        if (m_loadingView)
            m_loadingView->completedWithText(localizedWith("Deleted %@", name));
        setNimbos(std::move(kept));
    }
}

void LMChannelDetailsViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                             const platform::Error&) {
    if (!action)
        return;
    if (action == m_getNimbosAction) {
        m_getNimbosAction.reset();
        if (!m_hasLoadedNimbos) {
            m_activityIndicator->stop();
            m_activityIndicator->setText(LMLocalizedString("Failed to load"));
        }
    } else if (action == m_getWorldsThumbnails) {
        m_getWorldsThumbnails.reset();
    } else if (action == m_getLikesAction) {
        m_getLikesAction.reset();
    } else if (action == m_likeAction) {
        m_likeAction.reset();
        if (m_loadingView)
            m_loadingView->failedWithText(localizedWith("There was a problem liking %@. Please try again", m_channel->name));
    } else if (action == m_changeSubscriptionAction) {
        m_changeSubscriptionAction.reset();
        if (m_loadingView)
            m_loadingView->failedWithText(localizedWith(
                m_channel->subscribed ? "Could not stop following %@" : "Could not follow %@", m_channel->name));
    } else if (action == m_changePrivacyAction) {
        m_changePrivacyAction.reset();
        if (m_loadingView)
            m_loadingView->failedWithText(LMLocalizedString(m_channel->privacy == kLKChannelPublic
                                                                ? "Your Channel couldn't be made private"
                                                                : "Your Channel couldn't be made public"));
    } else if (action == m_deleteNimboAction) {
        m_deleteNimboAction.reset();
        std::optional<std::string> name;
        if (auto* request = dynamic_cast<LMActionDeleteNimbo*>(action.get()); request && request->nimbo())
            name = request->nimbo()->name;
        if (m_loadingView)
            m_loadingView->failedWithText(localizedWith("Couldn't delete %@", name));
    } else if (action == m_getTrainingImageAction) {
        m_getTrainingImageAction.reset();
        if (m_nimboTrainingImageView)
            m_nimboTrainingImageView->activityIndicator()->stopAnimating();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Hint bubbles

bool LMChannelDetailsViewController::hintBubbleManagerShouldShowBubbles(LMHintBubbleManager&) {
    if (mapMode() && m_mapModeScrollView) {
        if (m_mapModeScrollView->contentOffset() != Point{0, 0}) {
            m_mapModeScrollView->setContentOffsetAnimated({0, 0}, true);
            m_pendingShowHintBubbles = true;
            return false;
        }
    } else if (m_nimbosGridView && m_nimbosGridView->contentOffset() != Point{0, 0}) {
        m_nimbosGridView->setContentOffsetAnimated({0, 0}, true);
        m_pendingShowHintBubbles = true;
        return false;
    }
    return true;
}

void LMChannelDetailsViewController::hintBubbleManagerDidShowBubbles(LMHintBubbleManager&) {
    m_pendingShowHintBubbles = false;
}

void LMChannelDetailsViewController::hintBubbleManagerDidHideBubbles(LMHintBubbleManager&) { setupHintBubbles(); }

void LMChannelDetailsViewController::scrollViewDidEndScrollingAnimation(ScrollView& scrollView) {
    if (m_pendingShowHintBubbles) {
        if (m_hintBubbleManager)
            m_hintBubbleManager->showHintBubbles();
        return;
    }
    if (mapMode() || (m_mapModeScrollView && &scrollView == m_mapModeScrollView.get()))
        handleMapModeAfterScroll();
}
