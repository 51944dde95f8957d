/*
 * Runs the Explore screen, where nimbos, featured channels and viewed nimbos share one grid that
 * is filled by asynchronous reads. A read sits in a slot member, or in a list for the likes and
 * counts of channels, and its report is recognised by comparing pointers with these. A nimbo list
 * is followed by a read of its channels; then didFetchGridContent copies the selected section into
 * m_gridContent, from which the grid's callbacks answer. The grid does not exist until
 * setupSubViews has run, so methods that may come earlier test for it.
 */
#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"

#include <algorithm>
#include <cstdio>

#include "Kit/LumoraKit/Controllers/Content/lmactionresults.h"
#include "Kit/LumoraKit/Controllers/Content/lmactionslot.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbogridviewcell.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/navigationcontroller.h"

using platform::ui::CollectionView;
using platform::ui::Color;
using platform::ui::IndexPath;
using platform::ui::Rect;
using platform::ui::ScrollView;
using platform::ui::View;

using namespace lmorganizer;

namespace {

const char* const kDeleteOverlaySucceeded = "LMActionDeleteOverlayAndAssociatedNimbos_SUCCESS";

// The localised text of key with its first "%i" or "%@" replaced by value.
std::string format(const std::string& key, const std::string& value) {
    // One marker is replaced, and "%i" is looked for before "%@". Both are two characters long,
    // hence the 2 in replace: "%i hours" with "3" gives "3 hours". A text with neither marker
    // comes back unchanged.
    std::string text = LMLocalizedString(key);
    for (const char* marker : {"%i", "%@"})
        if (auto at = text.find(marker); at != std::string::npos)
            return text.replace(at, 2, value);
    return text;
}

// A page of nimbos: a list, or nothing at all (the service's empty page).
std::vector<std::shared_ptr<LKNimbo>> nimbosOf(const std::any& result) {
    // A result of any other type ends as an empty list. For the merge that adds nothing, and for
    // the paging of super channels a page of length 0 means that the channel is used up.
    if (const auto* list = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result))
        return *list;
    if (const auto* keyed = std::any_cast<LMKeyedResults>(&result)) {
        std::vector<std::shared_ptr<LKNimbo>> nimbos;
        for (const auto& [id, value] : *keyed)
            if (auto nimbo = itemAs<LKNimbo>(value))
                nimbos.push_back(nimbo);
        return nimbos;
    }
    return {};
}

} // namespace

LMNimbosViewController::LMNimbosViewController(std::shared_ptr<LKDataManager> dataManager)
    : m_dataManager(std::move(dataManager)) {}

// Reads that still run are cancelled and the delayed call of updateStateText is dropped, since
// both were started on behalf of this object. Slots may be empty and are tested first; the entries
// of m_getLikesAndCountsActions need no test, because startChannelRead refuses a null action.
LMNimbosViewController::~LMNimbosViewController() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    platform::RunLoop::main()->cancelPerformRequestsWithTarget(this);
    for (auto* slot : {&m_getAllNimbosAction, &m_getChannelsAction, &m_getRecommendedChannelsAction,
                       &m_getSuperChannelsAction, &m_getNimbosAction, &m_getNimboViewsAction,
                       &m_getViewedNimboChannelsAction, &m_getWorldsThumbnails, &m_getViewedWorldsThumbnails,
                       &m_getNimboTrainingImageAction})
        if (*slot)
            (*slot)->cancel();
    for (const auto& action : m_getLikesAndCountsActions)
        action->cancel();
    if (m_refreshHeaderView)
        m_refreshHeaderView->delegate.reset();
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
}

std::shared_ptr<LMNimbosViewController> LMNimbosViewController::self() {
    // shared_from_this needs a shared_ptr that already owns the screen, so this must not be called
    // from the constructor or the destructor.
    return std::static_pointer_cast<LMNimbosViewController>(shared_from_this());
}

std::shared_ptr<LKDataManager> LMNimbosViewController::dataManager() const {
    return m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
}

void LMNimbosViewController::startInto(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action) {
    startActionInSlot(slot, std::move(action), dataManager());
}

// The handler holds a weak reference, so a registration does not keep the screen alive and a
// notification after its end does nothing. The raw this is only the key under which the destructor
// removes the registrations.
void LMNimbosViewController::observe(const std::string& name, void (LMNimbosViewController::*handler)()) {
    std::weak_ptr<LMNimbosViewController> weakSelf = self();
    platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr,
                                                              [weakSelf, handler](const platform::Notification&) {
                                                                  if (auto s = weakSelf.lock())
                                                                      ((*s).*handler)();
                                                              });
}

// ---- life

void LMNimbosViewController::loadView() {
    // What the screen's creation would do: it needs the screen's own reference, which exists from here on.
    if (!m_observing) {
        // Set once, so that loading the view again does not register the observers a second time
        // and run each handler twice per notification.
        m_observing = true;
        observe(kLMNetworkManagerCombinedNetworkStatusChange, &LMNimbosViewController::networkStatusUpdated);
        observe(kDeleteOverlaySucceeded, &LMNimbosViewController::overlayAndAssociatedNimbosDeleted);
        // Super channels are read and watched only with server side matching on. Without it
        // m_superChannelsInDatabase is not filled, and the paging that depends on it finds no
        // channel to ask for.
        if (LMGlobalOptions::sharedOptions().serverSideMatchingEnabled()) {
            m_observesSuperChannels = true;
            observe(kSyncChannelsSucceeded, &LMNimbosViewController::fetchSuperChannels);
            startInto(m_getSuperChannelsAction,
                      LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSuper, self()));
        }
    }
    const Rect screen = platform::ui::Screen::main().bounds();
    auto root = std::make_shared<View>(screen);
    root->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    // The views start with empty frames, because their places depend on the height of the
    // segmented control, which setupSubViews works out later.
    m_contentView = std::make_shared<View>(Rect{});
    m_contentView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    root->addSubview(m_contentView);
    m_gridActivityIndicator = std::make_shared<LMTableActivityIndicator>(Rect{});
    m_gridActivityIndicator->setText(LMLocalizedString("Loading Nimbos..."));
    m_contentView->addSubview(m_gridActivityIndicator);
    m_activityIndicator = std::make_shared<LMTableActivityIndicator>(Rect{});
    m_activityIndicator->setText(LMLocalizedString("Checking for new Nimbos..."));
    m_activityIndicator->setTextFont(LKFont::gridViewStatusFont());
    m_activityIndicator->setTextColour(LKColor::contrastTextColor());
    m_activityIndicator->setAlignment(0);
    m_contentView->addSubview(m_activityIndicator);
    setView(root);
}

void LMNimbosViewController::viewDidLoad() {
    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, view()->bounds().width(), 35});
    m_titleView->setTitle(LMLocalizedString("Explore"));
    navigationItem().titleView = m_titleView;
    if (auto* nav = navigationController()) {
        auto bar = nav->navigationBar();
        bar->setBarStyle(1);
        bar->setTranslucent(false);
        bar->setBarTintColor(LKColor::themeColour());
    }
    view()->setBackgroundColor(LKColor::backgroundColour());
    navigationItem().leftBarButtonView = std::make_shared<View>(Rect{0, 0, 40, 40});
    m_sectionSegmentedControl = std::make_shared<LKSlantedSegmentedControl>(
        std::vector<std::string>{LMLocalizedString("Nimbos"), LMLocalizedString("Featured"), LMLocalizedString("Viewed")},
        0);
    m_sectionSegmentedControl->setSelectedSegmentIndex(0);
    // The control belongs to the screen, so a strong reference in its handler would form a cycle
    // and neither would be freed.
    std::weak_ptr<LMNimbosViewController> weakSelf = self();
    m_sectionSegmentedControl->addTarget(platform::ui::ControlEventValueChanged, [weakSelf](platform::ui::Control&) {
        if (auto s = weakSelf.lock())
            s->sectionChanged();
    });
    view()->addSubview(m_sectionSegmentedControl);
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kLKNimbosChangedNotification, nullptr, [weakSelf](const platform::Notification& note) {
            if (auto s = weakSelf.lock())
                s->didSyncNimbos(note);
        });
    observe(kSyncChannelsSucceeded, &LMNimbosViewController::didSyncChannels);
    observe(kChangeSubscriptionsSucceeded, &LMNimbosViewController::channelSubscriptionChanged);
    observe(kLogoutSucceeded, &LMNimbosViewController::loggedOut);
    observe(kChangePrivacySucceeded, &LMNimbosViewController::channelPrivacyChanged);
    // The observers above are registered before the sync is asked for, so that its first
    // notification is not missed.
    if (auto manager = dataManager())
        manager->syncNimbos();
    updateStateText();
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = self();
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, 40, 40}, 9);
    m_hintBubbleManager->setHelpButton(m_helpButton);
    navigationItem().rightBarButtonView = m_helpButton;
    if (auto* nav = navigationController())
        nav->updateNavigationBar();
    // The view may not have its final width yet. The frames are left to setupSubViews, which
    // viewWillAppear calls, or viewDidAppear at the latest.
    m_shouldSetupLayout = true;
}

void LMNimbosViewController::viewWillAppear(bool) {
    auto* nav = navigationController();
    // Layout runs here only if the width already agrees with that of the navigation controller's
    // view, or if there is no such controller. On a mismatch, say 320 against 375, it waits for
    // viewDidAppear, so that no frames are computed from a width that is about to change.
    if (m_shouldSetupLayout && (!nav || view()->bounds().width() == nav->view()->bounds().width()))
        setupSubViews();
    if (selectedSection() == 2 && !isFetchingContentForSection(2))
        getViewedNimbos();
    m_gridContent = getContentForCurrentSection();
    reloadIfNecessary();
    setupHintBubbles();
}

void LMNimbosViewController::viewDidAppear(bool) {
    if (m_shouldSetupLayout)
        setupSubViews();
    // All three sections are read on each appearance, whichever is selected, so a change of
    // section finds either data or a read under way.
    getAllNimbos();
    getFeaturedChannels();
    getViewedNimbos();
}

// ---- section readers

void LMNimbosViewController::getAllNimbos() {
    // A channel read that still runs was asked for the ids of the old list. It is dropped, because
    // the report of the nimbo read calls getNimboChannels again with the ids of the merged list.
    // With the slot reset, a late report of the dropped read matches nothing.
    if (m_getChannelsAction)
        m_getChannelsAction->cancel();
    m_getChannelsAction.reset();
    startInto(m_getAllNimbosAction, LKActionGetAllNimbos::actionWithDelegate(self()));
    adjustGridActivityIndicator();
}

void LMNimbosViewController::getFeaturedChannels() {
    startInto(m_getRecommendedChannelsAction,
              LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsRecommended, self()));
    adjustGridActivityIndicator();
}

void LMNimbosViewController::getViewedNimbos() {
    if (m_getViewedNimboChannelsAction)
        m_getViewedNimboChannelsAction->cancel();
    m_getViewedNimboChannelsAction.reset();
    startInto(m_getNimboViewsAction, LKActionGetLatestNimboViews::create(0, self()));
    adjustGridActivityIndicator();
}

void LMNimbosViewController::getNimboChannels() {
    // While the list itself is being read nothing is started here: a successful report of that
    // read calls this method again, and then the ids of the new nimbos are included.
    if (m_getAllNimbosAction)
        return;
    if (m_getChannelsAction)
        m_getChannelsAction->cancel();
    m_getChannelsAction.reset();
    // Each channel is asked for once, in the order in which the nimbos first name it: ids a, b, a
    // give the request a, b. Nimbos without a channel id are passed over.
    std::vector<std::string> ids;
    for (const auto& nimbo : m_allNimbos)
        if (nimbo->channelId && std::find(ids.begin(), ids.end(), *nimbo->channelId) == ids.end())
            ids.push_back(*nimbo->channelId);
    // Without ids there is no action whose report could finish the section, so it is finished
    // here. Otherwise the failure mark would stay and the grid would not be reloaded.
    if (ids.empty())
        finishFetchNimbos();
    else
        startInto(m_getChannelsAction, LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate(ids, true, self()));
    adjustGridActivityIndicator();
}

void LMNimbosViewController::getViewedNimboChannels() {
    if (m_getNimboViewsAction)
        return;
    if (m_getViewedNimboChannelsAction)
        m_getViewedNimboChannelsAction->cancel();
    m_getViewedNimboChannelsAction.reset();
    std::vector<std::string> ids;
    // The list is nullopt until the first views have arrived. It is then treated as empty, so the
    // method ends in finishFetchViewedNimbos without a request.
    for (const auto& nimbo : m_viewedNimbos.value_or(std::vector<std::shared_ptr<LKNimbo>>{}))
        if (nimbo->channelId && std::find(ids.begin(), ids.end(), *nimbo->channelId) == ids.end())
            ids.push_back(*nimbo->channelId);
    if (ids.empty())
        finishFetchViewedNimbos();
    else
        startInto(m_getViewedNimboChannelsAction,
                  LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate(ids, true, self()));
    adjustGridActivityIndicator();
}

void LMNimbosViewController::fetchSuperChannels() {
    // A channel sync that is announced while this read is still running does not restart it.
    if (!m_getSuperChannelsAction)
        startInto(m_getSuperChannelsAction,
                  LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSuper, self()));
}

void LMNimbosViewController::startSuperPage(const std::shared_ptr<LKChannel>& channel, std::uint32_t skip) {
    startInto(m_getNimbosAction, LMActionGetSuperNimbosByChannel::create(channel, kSuperPageSize, skip, self()));
}

// nullopt means that no page of this channel has been recorded yet, which the callers take as 0.
// The number is kept as text under "skip" and written as "0" or through to_string, so stoul finds
// digits to convert.
std::optional<std::uint32_t> LMNimbosViewController::recordedSkipForChannel(const std::string& channelId) const {
    auto found = m_channelsInMemoryRanges.find(channelId);
    if (found == m_channelsInMemoryRanges.end())
        return std::nullopt;
    auto skip = found->second.find("skip");
    if (skip == found->second.end())
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(skip->second));
}

void LMNimbosViewController::beginFetchingSuperNimbos() {
    // All pages share the one slot m_getNimbosAction, so a page that is still running keeps
    // another from being started. The index test covers the case that earlier pages have used up
    // all the channels.
    if (m_getNimbosAction || m_superChannelsInDatabase.empty() ||
        m_channelIndexToFetch >= m_superChannelsInDatabase.size())
        return;
    const auto& channel = m_superChannelsInDatabase[m_channelIndexToFetch];
    m_channelsInMemoryRanges[channel->uuid.value_or("")] = {{"skip", "0"}};
    startSuperPage(channel, 0);
}

// Lets the size of each page decide the next request. After 20 nimbos from a channel recorded at 0
// the same channel is asked again with skip 20; an empty page moves m_channelIndexToFetch on, and
// the next channel starts at 0. The caller must have emptied m_getNimbosAction before, since the
// next page is started in that slot.
void LMNimbosViewController::downloadNimbosManagementWithResult(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    const auto k = static_cast<std::uint32_t>(nimbos.size());
    m_nimbosInThisScroll += k;
    processFetchedNimbos(nimbos);
    if (k == 0)
        ++m_channelIndexToFetch;
    // Ends the chain once this scroll has brought more than kSuperNimbosPerScroll nimbos or the
    // channels have run out. The count goes back to 0 when the grid asks for its last cell, which
    // lets the paging go on.
    if (m_nimbosInThisScroll > kSuperNimbosPerScroll || m_channelIndexToFetch >= m_superChannelsInDatabase.size())
        return;
    const auto& channel = m_superChannelsInDatabase[m_channelIndexToFetch];
    const std::string id = channel->uuid.value_or("");
    const std::uint32_t skip = k > 0 ? recordedSkipForChannel(id).value_or(0) + k : 0;
    m_channelsInMemoryRanges[id] = {{"skip", std::to_string(skip)}};
    startSuperPage(channel, skip);
}

namespace {
// One read per channel and kind at a time: a cell asked for again while its read runs starts nothing.
template <class Read>
bool readRunsForChannel(const std::vector<std::shared_ptr<LKAction>>& running, const LKChannel& channel) {
    // Kinds are told apart by the action's type, so a running likes read does not hold back the
    // count of the same channel. Channels are compared by uuid and not by pointer, since a later
    // fetch may bring another object for the same channel.
    for (const auto& action : running) {
        if (!dynamic_cast<Read*>(action.get()))
            continue;
        const auto held = itemAs<LKChannel>(action->userData());
        if (held && held->uuid == channel.uuid)
            return true;
    }
    return false;
}
} // namespace

void LMNimbosViewController::startChannelRead(const std::shared_ptr<LKAction>& action,
                                              const std::shared_ptr<LKChannel>& channel) {
    if (!action)
        return;
    // The report hands back only the action, so the channel to fill in has to travel with it as
    // user data. This and the entry in the list must both be in place before the start, so that
    // even an early report finds them.
    action->setUserData(channel);
    m_getLikesAndCountsActions.push_back(action);
    if (auto manager = dataManager())
        manager->startAction(action);
}

void LMNimbosViewController::getLikesForChannel(const std::shared_ptr<LKChannel>& channel) {
    if (!channel || !channel->uuid || readRunsForChannel<LMActionGetLikesForChannel>(m_getLikesAndCountsActions, *channel))
        return;
    startChannelRead(LMActionGetLikesForChannel::create(*channel->uuid, self()), channel);
}

void LMNimbosViewController::getNimboCountForChannel(const std::shared_ptr<LKChannel>& channel) {
    if (!channel || !channel->uuid ||
        readRunsForChannel<LMActionGetNimboCountForChannel>(m_getLikesAndCountsActions, *channel))
        return;
    startChannelRead(LMActionGetNimboCountForChannel::actionWithChannelIdDelegate(*channel->uuid, self()), channel);
}

// ---- merging

void LMNimbosViewController::processFetchedNimbos(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    // Null entries are left out first, because the comparison and the merge below dereference each
    // entry.
    std::vector<std::shared_ptr<LKNimbo>> sorted;
    for (const auto& nimbo : nimbos)
        if (nimbo)
            sorted.push_back(nimbo);
    // The highest syncNumber comes first, and among equal ones the oldest lastUpdatedTime: number
    // 5 at time 20, 7 at 30 and 5 at 10 become 7 at 30, 5 at 10, 5 at 20. This order shows only
    // for nimbos new to the list, because those already held keep their place.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a->syncNumber != b->syncNumber)
            return a->syncNumber > b->syncNumber;
        return a->lastUpdatedTime < b->lastUpdatedTime;
    });
    m_allNimbos = completeNimbosArrayWithDifferenceFrom(m_allNimbos, std::move(sorted));
}

// Merges by uuid without moving what is already in the list: a held nimbo keeps its position and
// is replaced only if its revision differs, and what remains of fetched is appended in its own
// order. Held A1, B1 with fetched B2, C1 gives A1, B2, C1. Held nimbos that fetched does not
// contain stay, and a nimbo without a uuid is not matched with any other.
std::vector<std::shared_ptr<LKNimbo>> LMNimbosViewController::completeNimbosArrayWithDifferenceFrom(
    std::vector<std::shared_ptr<LKNimbo>> held, std::vector<std::shared_ptr<LKNimbo>> fetched) {
    // Ids of fetched to their positions, so a long list merges in one pass.
    std::map<std::string, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < fetched.size(); ++i)
        if (fetched[i]->uuid)
            positions[*fetched[i]->uuid].push_back(i);
    // Marks the fetched entries that already have a partner. If a uuid occurs twice on both sides,
    // the first held one is paired with the first fetched one and the second with the second; a
    // surplus fetched one is appended at the end.
    std::vector<bool> taken(fetched.size(), false);
    for (auto& item : held) {
        if (!item->uuid)
            continue;
        auto found = positions.find(*item->uuid);
        if (found == positions.end())
            continue;
        auto& list = found->second;
        auto first = std::find_if(list.begin(), list.end(), [&](std::size_t i) { return !taken[i]; });
        if (first == list.end())
            continue;
        taken[*first] = true;
        // With an equal revision the held object stays, and with it the thumbnail, channel and
        // training image that were loaded into it since.
        if (revisionForNimbo(*item) != revisionForNimbo(*fetched[*first]))
            item = fetched[*first];
    }
    for (std::size_t i = 0; i < fetched.size(); ++i)
        if (!taken[i])
            held.push_back(fetched[i]);
    return held;
}

// ---- content

std::size_t LMNimbosViewController::selectedSection() const {
    // Until viewDidLoad has made the control, section 0 counts as selected.
    return m_sectionSegmentedControl ? m_sectionSegmentedControl->selectedSegmentIndex() : 0;
}

// Builds a fresh list from the section's own store. Any index above 1 means the viewed nimbos,
// which give an empty list as long as none have been fetched.
std::vector<LMNimbosViewController::GridItem> LMNimbosViewController::contentForSection(std::size_t section) const {
    std::vector<GridItem> items;
    if (section == 0) {
        for (const auto& nimbo : m_allNimbos)
            items.emplace_back(nimbo);
    } else if (section == 1) {
        for (const auto& channel : m_allFeaturedChannels)
            items.emplace_back(channel);
    } else if (m_viewedNimbos) {
        for (const auto& nimbo : *m_viewedNimbos)
            items.emplace_back(nimbo);
    }
    return items;
}

std::vector<LMNimbosViewController::GridItem> LMNimbosViewController::getContentForCurrentSection() const {
    return contentForSection(selectedSection());
}

bool LMNimbosViewController::isFetchingContentForSection(std::size_t section) const {
    switch (section) {
    // A nimbo section counts as loading until its channels have been read too, so the message for
    // an empty section does not flash up between the two steps.
    case 0:
        return m_getAllNimbosAction || m_getChannelsAction;
    case 1:
        return static_cast<bool>(m_getRecommendedChannelsAction);
    case 2:
        return m_getNimboViewsAction || m_getViewedNimboChannelsAction;
    default:
        return false;
    }
}

// Clears the failure mark in any case, but refreshes the grid only if this section is selected.
// Otherwise its content reaches m_gridContent later, when sectionChanged selects it.
void LMNimbosViewController::finishFetchNimbos() {
    m_failedToLoadSections.erase(0);
    if (selectedSection() == 0)
        didFetchGridContent();
}

void LMNimbosViewController::finishFetchFeaturedChannels() {
    m_failedToLoadSections.erase(1);
    // Has to come before didFetchGridContent, which builds the section from m_allFeaturedChannels
    // and not from m_recommendedChannels.
    loadChannels();
    if (selectedSection() == 1)
        didFetchGridContent();
}

void LMNimbosViewController::finishFetchViewedNimbos() {
    m_failedToLoadSections.erase(2);
    if (selectedSection() == 2)
        didFetchGridContent();
}

void LMNimbosViewController::loadChannels() { m_allFeaturedChannels = m_recommendedChannels.value_or(std::vector<std::shared_ptr<LKChannel>>{}); }

// Takes over the selected section, asks for a batch of missing nimbo thumbnails and reloads the
// grid. When the batch arrives, actionDidFinishWithResult calls this method again, which asks for
// the next one: with a limit of 30, say, 70 missing thumbnails go out as 30, 30 and 10. The rounds
// end because ids that did not arrive are kept in m_triedThumbnailIds and are skipped. The ids
// come from m_allNimbos, whichever section is selected.
void LMNimbosViewController::didFetchGridContent() {
    auto content = getContentForCurrentSection();
    std::vector<std::string> ids;
    for (const auto& nimbo : m_allNimbos) {
        if (ids.size() >= kThumbnailsPerRequest)
            break;
        // A trigger whose thumbnail was asked for and never came is not asked again until the next sync.
        if (!nimbo->thumbnail() && nimbo->triggerId && !nimbo->triggerId->empty() &&
            !m_triedThumbnailIds.count(*nimbo->triggerId) &&
            std::find(ids.begin(), ids.end(), *nimbo->triggerId) == ids.end())
            ids.push_back(*nimbo->triggerId);
    }
    m_gridContent = std::move(content);
    // One batch runs at a time, and m_askedThumbnails is set only when a batch starts. At the
    // report it therefore still names the ids of exactly that batch.
    if (!ids.empty() && !m_getWorldsThumbnails) {
        m_askedThumbnails = ids;
        startInto(m_getWorldsThumbnails, LMActionFetchWorldThumbnails::create(ids, self()));
    }
    // m_allowReload is 0 with nothing pending, 1 while a reload waits for the finger to leave the
    // grid and 2 once it is due. m_gridContent is already the new list here although the grid
    // still works with its old count, which is why the cell and selection callbacks check their
    // index.
    if (m_nimbosGridView && m_nimbosGridView->isTracking()) {
        m_allowReload = 1;
        return;
    }
    if (m_nimbosGridView)
        m_nimbosGridView->reloadData();
    m_allowReload = 0;
}

void LMNimbosViewController::reloadIfNecessary() {
    // A value of 1 is not enough. Only the end of a drag raises it to 2, so calls from
    // viewWillAppear or after a network change do not reload the grid under the finger.
    if (m_allowReload == 2 && m_nimbosGridView) {
        m_nimbosGridView->reloadData();
        m_allowReload = 0;
    }
}

void LMNimbosViewController::sectionChanged() {
    // The viewed nimbos are read again on each visit to their section. A read that is already
    // running is left alone, since getViewedNimbos would start it over.
    if (selectedSection() == 2 && !isFetchingContentForSection(2))
        getViewedNimbos();
    m_gridContent = getContentForCurrentSection();
    if (m_nimbosGridView)
        m_nimbosGridView->reloadData();
    adjustGridActivityIndicator();
    updateStateText();
    setupHintBubbles();
    // Pulling to refresh belongs to the first section. The scroll handlers also test whether the
    // header is hidden, so in the other sections it does not react to a drag.
    if (m_refreshHeaderView)
        m_refreshHeaderView->setHidden(selectedSection() != 0);
}

// ---- status

std::string LMNimbosViewController::durationStringForDateSyncTypeNow(std::optional<double> date, int syncType,
                                                                     double now) {
    const bool downloaded = syncType == 1;
    if (!date)
        return LMLocalizedString(downloaded ? "Last downloaded a while ago" : "Last checked a while ago");
    const double seconds = now - *date;
    // The fraction is cut off, and the next unit takes over at 60 minutes and at 24 hours: 300
    // seconds give "5 minutes", 9000 give "2 hours" and 200000 give "2 days". This text then goes
    // into the outer sentence, so 9000 with sync type 1 reads "Last downloaded 2 hours ago" if the
    // keys are their own translation.
    std::string number;
    if (seconds / 60 < 60)
        number = format("%i minutes", std::to_string(static_cast<int>(seconds / 60)));
    else if (seconds / 3600 < 24)
        number = format("%i hours", std::to_string(static_cast<int>(seconds / 3600)));
    else
        number = format("%i days", std::to_string(static_cast<int>(seconds / 86400)));
    return format(downloaded ? "Last downloaded %@ ago" : "Last checked %@ ago", number);
}

std::string LMNimbosViewController::durationStringForDateSyncType(std::optional<double> date, int syncType) const {
    return durationStringForDateSyncTypeNow(date, syncType, platform::Clock::currentTime());
}

void LMNimbosViewController::showRestingText() {
    if (!m_activityIndicator)
        return;
    if (!m_allNimbos.empty())
        m_activityIndicator->setText(durationStringForDateSyncType(LMSettings::lastNimboDownloadedDate(), 1));
    else
        m_activityIndicator->setText(durationStringForDateSyncType(LMSettings::lastNewNimboCheckDate(), 0));
}

void LMNimbosViewController::updateStateText() {
    // Numbers each update, so that the delayed call below can tell whether its text is still the
    // current one. If update 7 shows "3 new Nimbos" and a change of section makes update 8, the
    // call that holds 7 does nothing. The count has to go up before the first return, so that each
    // path outdates a waiting call.
    const unsigned number = ++m_stateUpdateNumber;
    if (!m_activityIndicator)
        return;
    const std::size_t section = selectedSection();
    if (section == 2) {
        m_activityIndicator->setText(std::string());
        m_activityIndicator->stop();
        return;
    }
    if (section == 1) {
        m_activityIndicator->setText(LMLocalizedString("Follow to unlock content"));
        m_activityIndicator->stop();
        return;
    }
    auto manager = dataManager();
    const std::int32_t state = manager ? manager->nimbosSyncState() : 0;
    m_activityIndicator->start();
    if (state == 1) {
        m_activityIndicator->setText(LMLocalizedString("Checking for new Nimbos..."));
        // Remembers that a sync was seen under way, so that the next idle update announces the
        // number of nimbos. If none was seen, the idle update goes straight to the resting text.
        m_showNumberNimbosDownloaded = true;
        return;
    }
    if (state == 2) {
        m_activityIndicator->setText(LMLocalizedString("Loading new Nimbos..."));
        m_showNumberNimbosDownloaded = true;
        return;
    }
    m_activityIndicator->stop();
    if (!m_showNumberNimbosDownloaded) {
        showRestingText();
        return;
    }
    if (m_numberOfNimbosDownloaded == 0)
        m_activityIndicator->setText(LMLocalizedString("No new Nimbos"));
    else if (m_numberOfNimbosDownloaded == 1)
        m_activityIndicator->setText(LMLocalizedString("1 new Nimbo"));
    else
        m_activityIndicator->setText(format("%i new Nimbos", std::to_string(m_numberOfNimbosDownloaded)));
    // The number is announced once; later idle updates show the resting text until another sync
    // has been seen.
    m_showNumberNimbosDownloaded = false;
    std::weak_ptr<LMNimbosViewController> weakSelf = self();
    // After one second the number gives way to the resting text. The call is registered with this
    // as its target, which is what lets the destructor cancel it.
    platform::RunLoop::main()->performAfterDelay(
        1.0,
        [weakSelf, number] {
            auto s = weakSelf.lock();
            if (s && s->m_stateUpdateNumber == number)
                s->showRestingText();
        },
        this);
}

// Returns the key and not the translated text; adjustGridActivityIndicator passes it through
// LMLocalizedString. An index of 3 or more would lie outside the table and gives an empty string.
std::string LMNimbosViewController::loadingMessageForSection(std::size_t section) {
    static const char* const kKeys[] = {"Loading Nimbos...", "Loading Featured Content...", "Loading Viewed Nimbos..."};
    return section < 3 ? kKeys[section] : std::string();
}

std::string LMNimbosViewController::noContentMessageKeyForSection(std::size_t section) {
    static const char* const kKeys[] = {"No Nimbos", "No Featured Content", "No Viewed Nimbos"};
    return section < 3 ? kKeys[section] : std::string();
}

// The message is meant for an empty grid: as soon as there is content it is hidden, even while a
// new read runs or after one has failed. For an empty grid, loading takes precedence over failure,
// and failure over the plain message for no content. Callers have to update the slots,
// m_failedToLoadSections and m_gridContent first, because the choice is read from these.
void LMNimbosViewController::adjustGridActivityIndicator() {
    if (!m_gridActivityIndicator)
        return;
    if (!m_gridContent.empty()) {
        m_gridActivityIndicator->setHidden(true);
        return;
    }
    m_gridActivityIndicator->setHidden(false);
    const std::size_t section = selectedSection();
    if (isFetchingContentForSection(section)) {
        m_gridActivityIndicator->setText(LMLocalizedString(loadingMessageForSection(section)));
        m_gridActivityIndicator->start();
        return;
    }
    m_gridActivityIndicator->stop();
    m_gridActivityIndicator->setText(LMLocalizedString(m_failedToLoadSections.count(section)
                                                           ? std::string("Failed to load")
                                                           : noContentMessageKeyForSection(section)));
}

// ---- layout and navigation

void LMNimbosViewController::setupSubViews() {
    // Cleared at the start, so that viewDidAppear does not build a second grid after
    // viewWillAppear has already laid out the screen.
    m_shouldSetupLayout = false;
    const Rect bounds = view()->bounds();
    const float segmentHeight = m_sectionSegmentedControl->recommendedHeight();
    m_sectionSegmentedControl->setFrame({0, 0, bounds.width(), segmentHeight});
    m_contentView->setFrame({0, segmentHeight, bounds.width(), bounds.height() - segmentHeight});
    auto line = std::make_shared<View>(Rect{0, 0, bounds.width(), 2});
    line->setBackgroundColor(Color::whiteColor());
    line->setAutoresizingMask(platform::ui::FlexibleWidth);
    m_contentView->addSubview(line);
    // With a padding of 8, for instance, the status line starts at y 8, is 22 high and the grid
    // begins at 30. Both reach the right edge, since each width is reduced by just the left
    // offset.
    const float p = m_padding;
    m_activityIndicator->setFrame({2 * p, p, bounds.width() - 2 * p, 22});
    const float gridTop = m_activityIndicator->frame().maxY();
    auto layout = std::make_shared<LMGridViewFlowLayout>();
    m_nimbosGridView = std::make_shared<LMGridView>(
        Rect{p, gridTop, bounds.width() - p, m_contentView->bounds().height() - gridTop}, layout);
    m_nimbosGridView->setContentInset({p, 0, 1.5f * p, p});
    m_nimbosGridView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    std::weak_ptr<LMNimbosViewController> weakSelf = self();
    // Empty if the screen was created without a manager. The cell then falls back to the shared
    // one when it looks up a download status.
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
    // Both have to be set before the reloadData at the end, which asks the data source for the
    // count and the cells. They are weak, like the references in the scroll handlers, because the
    // screen owns the grid.
    m_nimbosGridView->dataSource = weakSelf;
    m_nimbosGridView->delegate = weakSelf;
    m_nimbosGridView->didScroll = [weakSelf](ScrollView& scrollView) {
        if (auto s = weakSelf.lock())
            s->scrollViewDidScroll(scrollView);
    };
    m_nimbosGridView->didEndDragging = [weakSelf](ScrollView& scrollView, bool decelerate) {
        if (auto s = weakSelf.lock())
            s->scrollViewDidEndDraggingWillDecelerate(scrollView, decelerate);
    };
    m_contentView->addSubview(m_nimbosGridView);
    if (!m_refreshHeaderView) {
        const float gridHeight = m_nimbosGridView->bounds().height();
        // The header lies directly above the first row, outside the visible part: for a grid 400
        // high it runs from -400 to 0. As a subview of the grid it moves with the content and
        // comes into view when the grid is pulled down.
        m_refreshHeaderView = std::make_shared<LMRefreshHeaderView>(Rect{0, -gridHeight, bounds.width(), gridHeight},
                                                                    "blackArrow.png", Color::darkGray());
        m_refreshHeaderView->setBackgroundColor(LKColor::backgroundColour());
        m_refreshHeaderView->delegate = weakSelf;
        m_nimbosGridView->addSubview(m_refreshHeaderView);
        m_refreshHeaderView->refreshLastUpdatedDate();
        m_refreshHeaderView->setHidden(selectedSection() != 0);
    }
    setGridActivityIndicatorFrame();
    m_gridActivityIndicator->removeFromSuperview();
    m_contentView->addSubview(m_gridActivityIndicator); // over the grid
    // Must be filled before the reload, as the number of items is taken from it.
    m_gridContent = getContentForCurrentSection();
    m_nimbosGridView->reloadData();
    adjustGridActivityIndicator();
}

void LMNimbosViewController::setGridActivityIndicatorFrame() {
    if (!m_gridActivityIndicator || !m_contentView)
        return;
    const float p = m_padding;
    float top = m_activityIndicator ? m_activityIndicator->frame().maxY() : 0;
    if (m_refreshHeaderView && !m_refreshHeaderView->isHidden() && m_nimbosGridView) {
        // The header moves with the grid, so its lower edge is converted to the coordinates of the
        // content view. Once it is pulled down past the status line, the free space for the
        // message begins below it.
        const Rect header = m_refreshHeaderView->convertRectToView(m_refreshHeaderView->bounds(), m_contentView.get());
        top = std::max(top, header.maxY());
    }
    const float bottom = m_contentView->bounds().height();
    // Centres the message, 40 high, in the free space. With top 30 and bottom 430 the y is 30 +
    // 360 / 2 = 210, which leaves 180 above and 180 below.
    m_gridActivityIndicator->setFrame({p, top + (bottom - top - 40) / 2, m_contentView->bounds().width() - 2 * p, 40});
}

void LMNimbosViewController::setupHintBubbles() {
    // The bubble points at the middle of the grid, so there is nothing to set up until
    // setupSubViews has created it. sectionChanged and viewWillAppear call this again, because the
    // texts depend on the section.
    if (!m_hintBubbleManager || !m_nimbosGridView)
        return;
    static const std::pair<const char*, const char*> kBubbles[] = {
        {"Nimbos", "Explore Nimbos. Tap images for more info"},
        {"Featured", "Follow to unlock featured content. Tap images for more info"},
        {"Viewed", "Nimbos you\u2019ve viewed. Tap images for more info"},
    };
    const std::size_t section = std::min<std::size_t>(selectedSection(), 2);
    const Rect grid = m_nimbosGridView->bounds();
    auto own = LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        200, view()->bounds().width() / 2 - 25, LMLocalizedString(kBubbles[section].first),
        LMLocalizedString(kBubbles[section].second), m_nimbosGridView, {grid.midX(), grid.midY()}, 0);
    // The organizer's bubbles come first and the section's own one last. Without an organizer the
    // section's bubble stands alone.
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    if (auto organizer = tabBarViewController())
        defs = organizer->bubbleDefs();
    defs.push_back(own);
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}

// The pop-up is created once and used again, so channel and picture have to be set on each
// opening. A training image the nimbo already holds is shown at once. Otherwise the thumbnail or
// the placeholder stands in while the image is read; the report stores it in the nimbo, so the
// next opening needs no read.
void LMNimbosViewController::showGridDetailsPopUpForNimbo(const std::shared_ptr<LKNimbo>& nimbo) {
    m_selectedNimbo = nimbo;
    if (!m_gridDetailsPopUp) {
        m_gridDetailsPopUp = std::make_shared<LMGridDetailsPopUp>(view()->bounds());
        m_gridDetailsPopUp->delegate = std::static_pointer_cast<GridDetailsPopUpDelegate>(self());
    }
    m_gridDetailsPopUp->setChannel(nimbo->channel);
    if (nimbo->trainingImage) {
        m_gridDetailsPopUp->setImage(nimbo->trainingImage);
    } else {
        auto thumbnail = nimbo->thumbnail();
        m_gridDetailsPopUp->setImage(thumbnail ? thumbnail : LMNimboGridViewCell::placeholderImage());
        m_gridDetailsPopUp->activityIndicator()->startAnimating();
        startInto(m_getNimboTrainingImageAction,
                  nimbo->triggerId ? LKActionGetTriggerImage::create(*nimbo->triggerId, false, self()) : nullptr);
        // A nimbo without a triggerId has no image to ask for. With the slot empty no report will
        // come to stop the spinner, so it is stopped here.
        if (!m_getNimboTrainingImageAction)
            m_gridDetailsPopUp->activityIndicator()->stopAnimating();
    }
    if (m_helpButton)
        m_helpButton->setEnabled(false);
    view()->addSubview(m_gridDetailsPopUp);
}

void LMNimbosViewController::hideGridDetailsPopUp() {
    // With the read cancelled and its slot empty, a late image matches nothing and cannot turn up
    // in the pop-up of the next nimbo.
    if (m_getNimboTrainingImageAction)
        m_getNimboTrainingImageAction->cancel();
    m_getNimboTrainingImageAction.reset();
    m_selectedNimbo.reset();
    if (m_gridDetailsPopUp) {
        m_gridDetailsPopUp->activityIndicator()->stopAnimating();
        m_gridDetailsPopUp->removeFromSuperview();
    }
    if (m_helpButton)
        m_helpButton->setEnabled(true);
}

void LMNimbosViewController::channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController&,
                                                                             int result) {
    // Result 1 closes more than the channel page: the page is popped with false as the argument,
    // and the delegate is then told that this screen has closed as well. Any other result only
    // returns to this screen.
    if (auto* nav = navigationController())
        nav->popViewController(result != 1);
    if (result == 1)
        if (auto d = delegate())
            d->nimbosViewControllerDidClose(*this);
}

// ---- notifications

void LMNimbosViewController::didSyncNimbos(const platform::Notification& note) {
    // A missing entry, or one that does not hold an int32, leaves the state at 0. That does not
    // count as a finished sync, but the nimbos are still read again below.
    std::int32_t state = 0;
    if (auto found = note.userInfo.find("syncState"); found != note.userInfo.end())
        if (const auto* value = std::any_cast<std::int32_t>(&found->second))
            state = *value;
    if (state == 3) {
        // Taken over before updateStateText runs, which may announce this very number. If the
        // entry is missing, the earlier number stays.
        if (auto found = note.userInfo.find("numberDownloaded"); found != note.userInfo.end())
            if (const auto* value = std::any_cast<std::int32_t>(&found->second))
                m_numberOfNimbosDownloaded = *value;
        // A finished sync may have brought the thumbnails that were missing: ask for them again.
        m_triedThumbnailIds.clear();
    }
    updateStateText();
    // State 1 goes with the text about checking for new nimbos, when there is nothing new to fetch
    // yet. Any other state leads to a new read of the list.
    if (state != 1)
        getAllNimbos();
}

void LMNimbosViewController::didSyncChannels() {
    // If a nimbo list is still being read, its channel step returns at once. Nothing is lost by
    // that, as the successful report of the list read asks for the channels itself.
    getNimboChannels();
    getFeaturedChannels();
    getViewedNimboChannels();
}

void LMNimbosViewController::channelSubscriptionChanged() { didSyncChannels(); }
void LMNimbosViewController::loggedOut() { didSyncChannels(); }

void LMNimbosViewController::channelPrivacyChanged() {
    getNimboChannels();
    getViewedNimboChannels();
}

void LMNimbosViewController::overlayAndAssociatedNimbosDeleted() {
    if (!m_getAllNimbosAction)
        startInto(m_getAllNimbosAction, LKActionGetAllNimbos::actionWithDelegate(self()));
}

void LMNimbosViewController::networkStatusUpdated() { reloadIfNecessary(); }

// ---- action results

void LMNimbosViewController::assignChannels(std::vector<std::shared_ptr<LKNimbo>>& nimbos, const std::any& result) {
    // The index by id spares a pass over all channels for each nimbo. A nimbo whose channel is not
    // in the result keeps the one it had.
    std::map<std::string, std::shared_ptr<LKChannel>> byId;
    for (const auto& channel : channelsOf(result))
        if (channel && channel->uuid)
            byId.emplace(*channel->uuid, channel); // the first of an id wins
    for (auto& nimbo : nimbos)
        if (nimbo->channelId)
            if (auto found = byId.find(*nimbo->channelId); found != byId.end())
                nimbo->channel = found->second;
}

// Only bytes that decode to an image count as arrived; the other ids that were asked for go into
// m_triedThumbnailIds. If a, b and c were asked for, a decodes, b does not and c is absent, then b
// and c are marked. A result that is not keyed marks all of them.
void LMNimbosViewController::applyThumbnails(std::vector<std::shared_ptr<LKNimbo>>& nimbos, const std::any& result,
                                             const std::vector<std::string>& asked) {
    std::set<std::string> arrived;
    if (const auto* keyed = std::any_cast<LMKeyedResults>(&result)) {
        for (const auto& [triggerId, value] : *keyed) {
            const auto* bytes = std::any_cast<std::vector<std::uint8_t>>(&value);
            if (!bytes)
                continue;
            auto image = platform::ui::Image::imageWithData(*bytes);
            if (!image)
                continue;
            arrived.insert(triggerId);
            // Several nimbos may share a triggerId, which was asked for only once, so the search
            // does not stop at the first match.
            for (auto& nimbo : nimbos)
                if (nimbo->triggerId == triggerId) {
                    nimbo->thumbnailData = *bytes;
                    nimbo->setThumbnail(image);
                }
        }
    }
    for (const auto& id : asked)
        if (!arrived.count(id))
            m_triedThumbnailIds.insert(id);
}

void LMNimbosViewController::finishRecommendedOrSuper() {
    // Called after the recommended read and after the super channel read, in whichever order they
    // end. If the super channels come first, the recommended ones are still nullopt or on their
    // way, and the section is left unfinished until their own report.
    if (m_recommendedChannels && !m_getRecommendedChannelsAction)
        finishFetchFeaturedChannels();
}

// Each branch empties its slot before it does anything else, because the follow-up methods test
// the same slots. With m_getAllNimbosAction still set, getNimboChannels would return at once, and
// the section would go on counting as loading.
void LMNimbosViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    if (!action)
        return;
    if (action == m_getAllNimbosAction) {
        m_getAllNimbosAction.reset();
        processFetchedNimbos(nimbosOf(result));
        getNimboChannels();
    } else if (action == m_getChannelsAction) {
        m_getChannelsAction.reset();
        assignChannels(m_allNimbos, result);
        finishFetchNimbos();
    } else if (action == m_getNimboViewsAction) {
        m_getNimboViewsAction.reset();
        std::vector<std::shared_ptr<LKNimbo>> viewed;
        if (const auto* infos = std::any_cast<std::vector<std::shared_ptr<LMNimboViewingInfo>>>(&result))
            for (const auto& info : *infos)
                if (info && info->nimbo)
                    viewed.push_back(info->nimbo);
        // From here on the list counts as fetched, even if it is empty. The report of the channel
        // read, good or bad, depends on this difference from nullopt.
        m_viewedNimbos = viewed;
        // The missing thumbnails of the viewed nimbos go out in one request, without the limit
        // that didFetchGridContent applies. They have a slot and a list of asked ids of their own,
        // so both requests can run side by side.
        std::vector<std::string> ids;
        for (const auto& nimbo : viewed)
            if (!nimbo->thumbnail() && nimbo->triggerId && !m_triedThumbnailIds.count(*nimbo->triggerId) &&
                std::find(ids.begin(), ids.end(), *nimbo->triggerId) == ids.end())
                ids.push_back(*nimbo->triggerId);
        if (!ids.empty() && !m_getViewedWorldsThumbnails) {
            m_askedViewedThumbnails = ids;
            startInto(m_getViewedWorldsThumbnails, LMActionFetchWorldThumbnails::create(ids, self()));
        }
        getViewedNimboChannels();
    } else if (action == m_getViewedNimboChannelsAction) {
        m_getViewedNimboChannelsAction.reset();
        if (m_viewedNimbos)
            assignChannels(*m_viewedNimbos, result);
        finishFetchViewedNimbos();
    } else if (dynamic_cast<LMActionGetLikesForChannel*>(action.get()) ||
               dynamic_cast<LMActionGetNimboCountForChannel*>(action.get())) {
        // Many of these reads can run at once, one for each channel and kind, so a list takes the
        // place of a slot and shows which reports are still expected.
        auto running = std::find(m_getLikesAndCountsActions.begin(), m_getLikesAndCountsActions.end(), action);
        if (running == m_getLikesAndCountsActions.end())
            return; // not one of ours any more
        // Taken out before the result is looked at. If the result has an unexpected type, the
        // channel stays as it was, and the next request for its cell can start a new read.
        m_getLikesAndCountsActions.erase(running);
        if (auto channel = itemAs<LKChannel>(action->userData())) {
            if (dynamic_cast<LMActionGetLikesForChannel*>(action.get())) {
                if (const auto* details = std::any_cast<std::shared_ptr<LMLikeDetails>>(&result))
                    channel->setLikeDetails(*details);
            } else if (const auto* count = std::any_cast<std::uint32_t>(&result)) {
                channel->numberOfNimbos = *count;
            }
        }
    } else if (action == m_getWorldsThumbnails) {
        m_getWorldsThumbnails.reset();
        applyThumbnails(m_allNimbos, result, m_askedThumbnails);
        didFetchGridContent();
    } else if (action == m_getViewedWorldsThumbnails) {
        m_getViewedWorldsThumbnails.reset();
        if (m_viewedNimbos)
            applyThumbnails(*m_viewedNimbos, result, m_askedViewedThumbnails);
        didFetchGridContent();
    } else if (action == m_getNimboTrainingImageAction) {
        m_getNimboTrainingImageAction.reset();
        const auto* image = std::any_cast<std::shared_ptr<platform::ui::Image>>(&result);
        if (m_selectedNimbo && image && *image)
            m_selectedNimbo->trainingImage = *image;
        if (m_gridDetailsPopUp) {
            m_gridDetailsPopUp->activityIndicator()->stopAnimating();
            if (image && *image)
                m_gridDetailsPopUp->setImage(*image);
        }
    } else if (action == m_getNimbosAction) {
        // Must be emptied before the next call, which may start the following page in this same
        // slot; a reset afterwards would lose that page's report.
        m_getNimbosAction.reset();
        downloadNimbosManagementWithResult(nimbosOf(result));
        finishFetchNimbos();
    } else if (action == m_getRecommendedChannelsAction) {
        m_getRecommendedChannelsAction.reset();
        m_recommendedChannels = channelsOf(result);
        finishRecommendedOrSuper();
    } else if (action == m_getSuperChannelsAction) {
        m_getSuperChannelsAction.reset();
        // Has to be stored before the paging begins, since beginFetchingSuperNimbos picks its
        // channel from this list.
        m_superChannelsInDatabase = channelsOf(result);
        beginFetchingSuperNimbos();
        finishRecommendedOrSuper();
    } else {
        // A late report of an action the screen no longer waits for (replaced or cancelled): nothing changes.
        QXLog(0, "LMNimbosViewController - not implemented");
        return;
    }
    adjustGridActivityIndicator();
}

// A failed read empties its slot just as a successful one does; a slot left set would keep the
// loading text up and block the methods that wait for it to be free. A section is marked as failed
// only when its main list is missing. Channels, thumbnails and training images can be absent while
// the nimbos are still shown.
void LMNimbosViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    if (!action)
        return;
    if (action == m_getAllNimbosAction) {
        m_getAllNimbosAction.reset();
        m_failedToLoadSections.insert(0);
    } else if (action == m_getChannelsAction) {
        m_getChannelsAction.reset();
        finishFetchNimbos(); // the nimbos show without their channels
    } else if (action == m_getRecommendedChannelsAction) {
        m_getRecommendedChannelsAction.reset();
        m_failedToLoadSections.insert(1);
    } else if (action == m_getSuperChannelsAction) {
        m_getSuperChannelsAction.reset();
    } else if (action == m_getNimboViewsAction) {
        m_getNimboViewsAction.reset();
        m_failedToLoadSections.insert(2);
    } else if (action == m_getViewedNimboChannelsAction) {
        m_getViewedNimboChannelsAction.reset();
        // If the viewed nimbos themselves are there, the section is finished without new channels;
        // with no list at all it counts as failed.
        if (m_viewedNimbos)
            finishFetchViewedNimbos();
        else
            m_failedToLoadSections.insert(2);
    } else if (action == m_getWorldsThumbnails) {
        m_getWorldsThumbnails.reset();
        // The whole batch counts as tried. It is not asked for again until a finished sync clears
        // the set in didSyncNimbos.
        m_triedThumbnailIds.insert(m_askedThumbnails.begin(), m_askedThumbnails.end());
    } else if (action == m_getViewedWorldsThumbnails) {
        m_getViewedWorldsThumbnails.reset();
        m_triedThumbnailIds.insert(m_askedViewedThumbnails.begin(), m_askedViewedThumbnails.end());
    } else if (action == m_getNimboTrainingImageAction) {
        m_getNimboTrainingImageAction.reset();
        if (m_gridDetailsPopUp)
            m_gridDetailsPopUp->activityIndicator()->stopAnimating();
    } else if (action == m_getNimbosAction) {
        m_getNimbosAction.reset();
    } else {
        // A failed like or count read is dropped, so the next cell asked for may read again.
        auto running = std::find(m_getLikesAndCountsActions.begin(), m_getLikesAndCountsActions.end(), action);
        if (running != m_getLikesAndCountsActions.end())
            m_getLikesAndCountsActions.erase(running);
    }
    adjustGridActivityIndicator();
}

// ---- the grid

int LMNimbosViewController::collectionViewNumberOfItemsInSection(CollectionView& view, int) {
    // The layout is worked out anew each time the count is asked for, so that it cannot go on with
    // positions for an earlier number of items.
    view.collectionViewLayout()->invalidateLayout();
    return static_cast<int>(m_gridContent.size());
}

std::shared_ptr<platform::ui::CollectionViewCell>
LMNimbosViewController::collectionViewCellForItemAtIndexPath(CollectionView& view, const IndexPath& path) {
    const auto index = static_cast<std::size_t>(path.item());
    // A request for the last cell, index 9 of 10, means that the end of the list is near, so the
    // next page of super nimbos is started from the recorded skip. The test adds 1 to the index
    // instead of taking 1 from the size, which would wrap round for an empty list.
    if (index + 1 == m_gridContent.size()) {
        m_nimbosInThisScroll = 0;
        if (m_channelIndexToFetch < m_superChannelsInDatabase.size() && !m_getNimbosAction) {
            const auto& channel = m_superChannelsInDatabase[m_channelIndexToFetch];
            startSuperPage(channel, recordedSkipForChannel(channel->uuid.value_or("")).value_or(0));
        }
    }
    // Can happen while a reload is held back and the new m_gridContent is shorter than the count
    // the grid still uses. The grid needs a cell in any case, so it gets a nimbo cell that is not
    // filled in.
    if (index >= m_gridContent.size())
        return view.dequeueReusableCellWithReuseIdentifierForIndexPath(kNimboCellIdentifier, path);
    const GridItem& item = m_gridContent[index];
    if (auto channel = itemAs<LKChannel>(item)) {
        // Likes and counts are read only when a channel's cell is asked for. Scrolling back and
        // forth does not pile up reads, because a running one for the same channel and kind is
        // detected.
        if (!channel->likeDetails())
            getLikesForChannel(channel);
        if (channel->numberOfNimbos == static_cast<std::uint32_t>(kNumberOfNimbosUnknown))
            getNimboCountForChannel(channel);
        auto cell = std::static_pointer_cast<LMChannelGridViewCell>(
            view.dequeueReusableCellWithReuseIdentifierForIndexPath(kChannelCellIdentifier, path));
        cell->setChannel(channel);
        return cell;
    }
    auto cell = std::static_pointer_cast<LMNimboGridViewCell>(
        view.dequeueReusableCellWithReuseIdentifierForIndexPath(kNimboCellIdentifier, path));
    // Cells are reused and may still show another nimbo, perhaps in grey. setNimbo therefore goes
    // before setNetworkStatus: it puts the colour picture back and supplies the uuid by which the
    // download status is looked up.
    cell->setDisplayNimboStatus(true);
    cell->setNimbo(itemAs<LKNimbo>(item));
    auto manager = dataManager();
    cell->setNetworkStatus(manager ? manager->combinedNetworkStatus() : 0);
    return cell;
}

void LMNimbosViewController::collectionViewDidSelectItemAtIndexPath(CollectionView&, const IndexPath& path) {
    const auto index = static_cast<std::size_t>(path.item());
    // The same guard as for cells: while a reload is held back, a tap may name an item that the
    // new list no longer has.
    if (index >= m_gridContent.size())
        return;
    if (auto nimbo = itemAs<LKNimbo>(m_gridContent[index]))
        showGridDetailsPopUpForNimbo(nimbo);
    else
        showChannelDetailsViewController(itemAs<LKChannel>(m_gridContent[index]));
}

void LMNimbosViewController::scrollViewDidScroll(ScrollView& scrollView) {
    if (m_refreshHeaderView && !m_refreshHeaderView->isHidden()) {
        m_refreshHeaderView->refreshScrollViewDidScroll(scrollView);
        // The header's lower edge moves with each scroll step, so the message is centred again in
        // the space that remains.
        setGridActivityIndicatorFrame();
    }
}

void LMNimbosViewController::scrollViewDidEndDraggingWillDecelerate(ScrollView& scrollView, bool) {
    if (m_refreshHeaderView && !m_refreshHeaderView->isHidden())
        m_refreshHeaderView->refreshScrollViewDidEndDragging(scrollView);
    // The finger has left the grid: a reload held back while it was there is due now.
    if (m_allowReload == 1)
        m_allowReload = 2;
    reloadIfNecessary();
}

// ---- pop-up and header delegates

void LMNimbosViewController::gridDetailsPopUpViewDidFinish(LMGridDetailsPopUp&) { hideGridDetailsPopUp(); }

void LMNimbosViewController::gridDetailsPopUpViewMorePressed(LMGridDetailsPopUp&) {
    // The channel may be missing, for example when its read has failed or is still running; the
    // press then does nothing.
    if (m_selectedNimbo && m_selectedNimbo->channel)
        showChannelDetailsViewController(m_selectedNimbo->channel);
}

void LMNimbosViewController::refreshHeaderDidTriggerRefresh(LMRefreshHeaderView& header) {
    // The flag is true only during the call to syncNimbos. The header is told right afterwards
    // that loading has finished; how the sync goes on is shown by the status line, which is
    // updated through kLKNimbosChangedNotification.
    m_reloading = true;
    if (auto manager = dataManager())
        manager->syncNimbos();
    m_reloading = false;
    if (m_nimbosGridView)
        header.refreshScrollViewDataSourceDidFinishedLoading(*m_nimbosGridView);
}

bool LMNimbosViewController::refreshHeaderDataSourceIsLoading(LMRefreshHeaderView&) { return m_reloading; }

std::optional<std::string> LMNimbosViewController::refreshHeaderDataSourceLastUpdated(LMRefreshHeaderView&) {
    // Sync type 0 selects the wording for the last check, also in the case that no date is known.
    return durationStringForDateSyncType(LMSettings::lastNewNimboCheckDate(), 0);
}

void LMNimbosViewController::showChannelDetailsViewController(const std::shared_ptr<LKChannel>& channel) {
    // The manager is passed on as it was given to this screen, which may be null, and not replaced
    // by the shared one. As the page's delegate, this screen gets
    // channelDetailsViewControllerDidFinishWithResult and pops the page there.
    LMChannelDetailsViewController::pushChannelPage(
        navigationController(), channel, m_dataManager,
        std::static_pointer_cast<LMChannelDetailsViewControllerDelegate>(self()), m_tabBarViewController);
}
