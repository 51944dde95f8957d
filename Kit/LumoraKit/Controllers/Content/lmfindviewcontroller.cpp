/*
 * Runs a paged text search and shows its hits in a table that can be narrowed to Nimbos or
 * channels. The search key starts an action in m_findAction; gotSearchPage appends its page to the
 * result lists, asks for the likes of the new items and refills m_gridContent, the list the table
 * reads. Scrolling past the end asks for the next page. The action slots decide which answers
 * count, so a cancelled search cannot add to the lists. In map mode the same field takes an
 * address, and answers that match no search slot go to the map code.
 */
#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmactionslot.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"

using platform::ui::Color;
using platform::ui::Control;
using platform::ui::IndexPath;
using platform::ui::Rect;
using platform::ui::ScrollView;
using platform::ui::TableView;
using platform::ui::TextField;
using platform::ui::View;

namespace {

// Asks the screen, at the first touch on the dismissal view, whether to take it; the screen closes the keyboard
// there and says no, so the touch reaches nothing under the view.
class DismissalRecognizer : public platform::ui::GestureRecognizer {
public:
    explicit DismissalRecognizer(std::function<bool()> shouldReceiveTouch)
        : GestureRecognizer({}), m_shouldReceiveTouch(std::move(shouldReceiveTouch)) {}
    void touchBegan(const platform::ui::Touch&) override {
        // Failing at the first touch means this recognizer never recognises a gesture. It exists
        // for the side effect of the question it asks.
        if (!m_shouldReceiveTouch || !m_shouldReceiveTouch())
            setState(State::Failed);
    }
    void touchMoved(const platform::ui::Touch&) override {}
    void touchEnded(const platform::ui::Touch&) override { setState(State::Failed); }
    void touchCancelled(const platform::ui::Touch&) override { setState(State::Failed); }

private:
    std::function<bool()> m_shouldReceiveTouch;
};

// The localised format with its "%@" and "%i" markers replaced by the values, in order.
std::string formatted(const std::string& key, const std::vector<std::string>& values) {
    std::string text = LMLocalizedString(key);
    // The search position moves past each inserted value, so a marker inside a value is left
    // alone. "%@ (%i%@)" with "Nimbos", "12" and "+" becomes "Nimbos (%i%@)", then "Nimbos
    // (12%@)", then "Nimbos (12+)".
    std::size_t from = 0;
    for (const auto& value : values) {
        std::size_t at = std::string::npos;
        for (const char* marker : {"%@", "%i"}) {
            const std::size_t found = text.find(marker, from);
            // npos is the largest possible size, so this keeps the earlier of the two markers and
            // ignores one that was not found.
            if (found < at)
                at = found;
        }
        // Values left over once the markers run out are dropped.
        if (at == std::string::npos)
            break;
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

} // namespace

LMFindViewController::LMFindViewController(std::shared_ptr<LKDataManager> dataManager)
    : m_dataManager(std::move(dataManager)) {}

LMFindViewController::~LMFindViewController() {
    // The observer is registered under the raw this pointer, which must leave the notification
    // centre before the object dies.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    cancelSearchActions();
    tearDownMapMode();
    if (m_hintBubbleManager)
        m_hintBubbleManager->presentingViewController.reset();
    if (m_searchBar) {
        // The field can outlive the screen if something else still holds it, so its hooks are
        // taken off.
        m_searchBar->shouldBeginEditing = nullptr;
        m_searchBar->shouldReturn = nullptr;
    }
}

std::shared_ptr<LMFindViewController> LMFindViewController::self() {
    // Requires a shared owner, so it must not be called from the constructor or the destructor.
    return std::static_pointer_cast<LMFindViewController>(shared_from_this());
}

std::shared_ptr<LKDataManager> LMFindViewController::dataManager() const {
    // The shared manager is looked up at each call and not stored, so m_dataManager stays null
    // when none was given.
    return m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
}

void LMFindViewController::startInto(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action) {
    startActionInSlot(slot, std::move(action), dataManager());
}

void LMFindViewController::cancelSlot(std::shared_ptr<LKAction>& slot) { cancelActionSlot(slot); }

// ---- life

void LMFindViewController::loadView() {
    const Rect screen = platform::ui::Screen::main().bounds();
    auto root = std::make_shared<View>(screen);
    root->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    // The closures below sit in controls that the screen owns. Holding the screen weakly avoids a
    // cycle and makes late events harmless once it is gone.
    std::weak_ptr<LMFindViewController> weak = self();

    m_currentFilterChoice = kFilterAll;
    // The order matters: segmentControlChanged uses the segment's index directly as the filter
    // value, and the counts and the empty texts are listed in the same order.
    m_filterTitles = {LMLocalizedString("All"), LMLocalizedString("Nimbos"), LMLocalizedString("Channels")};
    m_filterSegmentedControl = std::make_shared<LKSlantedSegmentedControl>(m_filterTitles, 1);
    m_filterSegmentedControl->setSelectedSegmentIndex(0);
    m_filterSegmentedControl->setAutoresizingMask(platform::ui::FlexibleWidth);
    m_filterSegmentedControl->addTarget(platform::ui::ControlEventValueChanged, [weak](Control&) {
        if (auto s = weak.lock())
            s->segmentControlChanged();
    });
    // Added before the toolbar, so the toolbar covers it while it is slid up.
    root->addSubview(m_filterSegmentedControl);

    m_searchBar = std::make_shared<TextField>();
    m_searchBar->placeholder = LMLocalizedString("Search Lumora");
    m_searchBar->setAutoresizingMask(platform::ui::FlexibleWidth);
    // The field's own background is white on the toolbar's colour.
    m_searchBar->setBackgroundColor(Color::whiteColor());
    m_searchBar->shouldBeginEditing = [weak](TextField&) {
        auto s = weak.lock();
        return s ? s->searchBarShouldBeginEditing() : true;
    };
    m_searchBar->addTarget(platform::ui::ControlEventValueChanged, [weak](Control& field) {
        if (auto s = weak.lock())
            s->searchBarTextDidChange(static_cast<TextField&>(field).text());
    });
    m_searchBar->shouldReturn = [weak](TextField&) {
        if (auto s = weak.lock())
            s->searchBarSearchButtonClicked();
        // The key press is fully handled by the search, so the field is told not to process Return
        // itself.
        return false;
    };

    const float icon = LKConfig2::toolbarIconSize();
    m_nearbyButton = LKButton::buttonWithFrameButtonType({0, 0, icon, icon}, 14);
    m_nearbyButton->setAutoresizingMask(platform::ui::FlexibleLeftMargin);
    m_nearbyButton->addTarget(platform::ui::ControlEventTouchUpInside, [weak](Control&) {
        if (auto s = weak.lock())
            s->buttonPressed();
    });
    m_toolbar = std::make_shared<View>(Rect{0, -1, screen.width(), LKConfig2::toolbarHeight()});
    m_toolbar->setBackgroundColor(LKColor::toolbarColor());
    m_toolbar->setAutoresizingMask(platform::ui::FlexibleWidth);
    m_toolbar->addSubview(m_searchBar);
    m_toolbar->addSubview(m_nearbyButton);
    root->addSubview(m_toolbar);

    m_tableContentView = std::make_shared<View>();
    m_tableContentView->setBackgroundColor(LKColor::tableViewBackgroundColor());
    m_tableContentView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    root->addSubview(m_tableContentView);
    m_activityIndicator = std::make_shared<LMTableActivityIndicator>();
    m_activityIndicator->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    m_activityIndicator->setText(LMLocalizedString("Search for Nimbos, Channels and other users"));
    m_activityIndicator->stop();
    m_tableContentView->addSubview(m_activityIndicator);

    loadMapModeViews(*root);

    m_searchTable = std::make_shared<TableView>();
    // The table reads its rows from m_gridContent through these two, so that list has to be
    // changed before reloadData is called.
    m_searchTable->dataSource = std::static_pointer_cast<platform::ui::TableViewDataSource>(self());
    m_searchTable->delegate = std::static_pointer_cast<platform::ui::TableViewDelegate>(self());
    m_searchTable->setBackgroundColor(LKColor::backgroundColour());
    m_searchTable->separatorColor = Color::clear();
    m_searchTable->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    m_searchTable->didScroll = [weak](ScrollView& scrollView) {
        if (auto s = weak.lock())
            s->scrollViewDidScroll(scrollView);
    };
    m_tableContentView->addSubview(m_searchTable);

    m_searchString.clear();
    m_mapModeString.clear();
    setView(root);
}

void LMFindViewController::viewDidLoad() {
    m_titleView = std::make_shared<LMTitleView>(Rect{0, 0, view()->bounds().width(), 35});
    m_titleView->setTitle(LMLocalizedString("Search"));
    navigationItem().titleView = m_titleView;
    if (auto* nav = navigationController()) {
        auto bar = nav->navigationBar();
        bar->setBarStyle(1);
        bar->setTranslucent(false);
        bar->setBarTintColor(LKColor::themeColour());
    }
    // An empty view of the help button's size takes the left side of the navigation bar.
    navigationItem().leftBarButtonView = std::make_shared<View>(Rect{0, 0, 40, 40});
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, 40, 40}, 9);
    navigationItem().rightBarButtonView = m_helpButton;
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->setHelpButton(m_helpButton);
    m_hintBubbleManager->presentingViewController = self();
    m_shouldSetupHintBubbles = true;
    if (auto* nav = navigationController())
        nav->updateNavigationBar();

    std::weak_ptr<LMFindViewController> weak = self();
    // Made here but not yet shown: searchBarShouldBeginEditing puts it into the view and
    // closeKeyboard takes it out.
    m_searchDismissalView = std::make_shared<View>();
    m_searchDismissalView->setBackgroundColor(Color::clear());
    m_searchDismissalView->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    m_searchDismissalView->addGestureRecognizer(std::make_shared<DismissalRecognizer>([weak] {
        auto s = weak.lock();
        return s ? s->gestureRecognizerShouldReceiveTouch() : false;
    }));

    // Guards against a second registration should the view load again, which would handle each
    // change twice.
    if (!m_observing) {
        m_observing = true;
        platform::NotificationCenter::defaultCenter().addObserver(
            this, LMChannelCacheSubscriptionsUpdatedNotification, nullptr,
            [weak](const platform::Notification& note) {
                if (auto s = weak.lock())
                    s->channelSubscriptionChanged(note);
            });
    }
    // Frames wait until the screen appears, because they depend on the view's bounds.
    m_shouldSetupSubviews = true;
}

void LMFindViewController::viewWillAppear(bool) {
    // Subviews come before hints: the hint's target point is taken from the toolbar's frame.
    if (m_shouldSetupSubviews)
        setupSubViews();
    if (m_shouldSetupHintBubbles)
        setupHintBubbles();
}

void LMFindViewController::setupSubViews() {
    m_shouldSetupSubviews = false;
    const Rect bounds = view()->bounds();
    const float W = bounds.width();
    const float H = LKConfig2::toolbarHeight();
    m_toolbar->setFrame({0, -1, W, H});
    m_searchBar->setFrame({0, -1, W - 68, H - 2});
    const float icon = LKConfig2::toolbarIconSize();
    m_nearbyButton->setFrame({W - icon - 8, (H - icon) / 2, icon, icon});
    const float filterHeight = m_filterSegmentedControl->recommendedHeight();
    // Hidden behind the toolbar until there are results to filter.
    m_filterSegmentedControl->setFrame({0, H - filterHeight - 1, W, filterHeight});
    const float top = m_toolbar->frame().maxY();
    // The table area takes what is left below the toolbar, and never a negative height in a very
    // low view.
    m_tableContentView->setFrame({0, top, W, std::max(0.0f, bounds.height() - top)});
    const Rect content = m_tableContentView->bounds();
    const Rect inner{m_padding, 0, std::max(0.0f, content.width() - 2 * m_padding), content.height()};
    m_activityIndicator->setFrame(inner);
    m_searchTable->setFrame(inner);
    // Covers the area below the toolbar, so the search field and the nearby button stay usable
    // while typing.
    m_searchDismissalView->setFrame({0, top, W, bounds.height() - top + 1});
    setupMapModeSubViews();
}

void LMFindViewController::setupHintBubbles() {
    m_shouldSetupHintBubbles = false;
    if (!m_hintBubbleManager)
        return;
    const float W = view()->bounds().width();
    const Rect bar = m_toolbar->frame();
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs{
        LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, W / 2 - 25, LMLocalizedString("Map"), LMLocalizedString("Use map to find nearby location Nimbos"),
            m_toolbar, {W - 25, bar.maxY() - 5}, 2)};
    // The organizer's own hints are added after this screen's when the modal context is one; with
    // another controller or none, the cast gives null and the list keeps its single hint.
    if (auto organizer = std::dynamic_pointer_cast<LMContentTabBarViewController>(modalContextViewController())) {
        auto more = organizer->bubbleDefs();
        defs.insert(defs.end(), more.begin(), more.end());
    }
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}

// ---- the search

void LMFindViewController::getSearchResults() {
    // An empty text starts nothing and leaves what is on screen.
    if (!m_searchBar || m_searchBar->text().empty())
        return;
    // The lists become unset rather than empty: gotSearchPage takes an unset m_allResults as the
    // sign that the coming page is the first.
    m_allResults.reset();
    m_nimboResults.reset();
    m_channelResults.reset();
    m_searchTable->setHidden(true);
    // Scrolled back while hidden, so the new results show from their first row.
    m_searchTable->setContentOffset(m_searchTable->minimumContentOffset());
    m_activityIndicator->setHidden(false);
    // A text over the limit is refused without a request. The old results are already dropped, so
    // the filter bar goes as well.
    if (m_searchBar->characterCount() > kMaximumSearchLength) {
        m_activityIndicator->setText(LMLocalizedString("The search text is too long"));
        m_activityIndicator->stop();
        setShowFilterToolbarWithPostCompletionBlock(false);
        return;
    }
    m_activityIndicator->setText(LMLocalizedString("Searching..."));
    m_activityIndicator->start();
    // Remembered for the later pages, since the field may be edited while these results are shown.
    m_resultsSearchText = m_searchBar->text();
    getSearchResultsSkipping(0);
}

void LMFindViewController::getSearchResultsSkipping(std::int32_t skip) {
    // A later page belongs to the results shown: a text typed since, not yet searched for, would mix another
    // search's page into them.
    const std::string text = skip > 0 ? m_resultsSearchText : (m_searchBar ? m_searchBar->text() : std::string());
    std::weak_ptr<LKActionDelegate> delegate = std::static_pointer_cast<LKActionDelegate>(self());
    // A negative skip is raised to 0 before the cast; unsigned, -1 would become 4294967295.
    auto action = LKActionSearch::create(text, "all", kPageSize, static_cast<std::uint32_t>(std::max(0, skip)), delegate);
    startInto(m_findAction, action);
}

void LMFindViewController::cancelSearchActions() {
    cancelSlot(m_findAction);
    cancelSlot(m_getChannelLikesAction);
    cancelSlot(m_getNimboLikesAction);
}

void LMFindViewController::gotSearchPage(const std::any& result) {
    std::vector<SearchItem> page;
    // The pointer form of any_cast gives null for another type instead of throwing. Such an answer
    // counts as an empty page.
    if (const auto* items = std::any_cast<std::vector<SearchItem>>(&result))
        page = *items;
    // A full page suggests that more follow. Were the page size 20, then 40 hits would take a
    // third request, whose empty page ends the paging; 45 hits end with a page of 5.
    m_continuePaging = page.size() == kPageSize;
    // Emptied before the table is shown again, because scrollViewDidScroll takes a filled slot as
    // a page still on its way.
    m_findAction.reset();
    m_activityIndicator->stop();
    if (!m_allResults) {
        m_allResults = page;
        m_nimboResults.emplace();
        m_channelResults.emplace();
    } else {
        m_allResults->insert(m_allResults->end(), page.begin(), page.end());
    }
    if (!page.empty()) {
        // Ids are collected from this page alone, so likes are not asked for again for earlier
        // pages. An item without an id stays in the lists but is left out of the request.
        std::vector<std::string> nimboIds, channelIds;
        for (const auto& item : page) {
            if (const auto* nimbo = std::get_if<std::shared_ptr<LKNimbo>>(&item)) {
                m_nimboResults->push_back(*nimbo);
                if (*nimbo && (*nimbo)->uuid)
                    nimboIds.push_back(*(*nimbo)->uuid);
            } else if (const auto* channel = std::get_if<std::shared_ptr<LKChannel>>(&item)) {
                m_channelResults->push_back(*channel);
                if (*channel && (*channel)->uuid)
                    channelIds.push_back(*(*channel)->uuid);
            }
        }
        std::weak_ptr<LKActionDelegate> delegate = std::static_pointer_cast<LKActionDelegate>(self());
        if (!channelIds.empty())
            startInto(m_getChannelLikesAction, LMActionGetLikesForChannels::create(channelIds, delegate));
        if (!nimboIds.empty())
            startInto(m_getNimboLikesAction, LMActionGetLikesForNimbos::create(nimboIds, delegate));
        showSearchResults();
    }
    // Reached with an empty list only when the first page brought nothing; an empty later page
    // leaves the earlier results on screen.
    if (m_allResults->empty()) {
        m_activityIndicator->setText(LMLocalizedString("No results found"));
        setSegementedControlTitles();
        setShowFilterToolbarWithPostCompletionBlock(false);
    }
}

void LMFindViewController::showSearchResults() {
    // The filter chosen earlier stays in force for new pages and new searches. The list is
    // refilled before reloadData, which counts its rows from it.
    m_gridContent = getItemsForContentFilter(m_currentFilterChoice);
    m_activityIndicator->setHidden(true);
    m_searchTable->setHidden(false);
    m_searchTable->reloadData();
    setSegementedControlTitles();
    // In map mode the table's filter bar is left where it is.
    if (!m_mapViewShown)
        setShowFilterToolbarWithPostCompletionBlock(true);
}

std::vector<LMFindViewController::SearchItem> LMFindViewController::getItemsForContentFilter(std::int32_t filter) const {
    // A list that is not set yet, or a filter value not known here, gives an empty result.
    std::vector<SearchItem> items;
    switch (filter) {
    case kFilterAll:
        if (m_allResults)
            items = *m_allResults;
        break;
    case kFilterNimbos:
        if (m_nimboResults)
            items.assign(m_nimboResults->begin(), m_nimboResults->end());
        break;
    case kFilterChannels:
        if (m_channelResults)
            items.assign(m_channelResults->begin(), m_channelResults->end());
        break;
    default:
        break;
    }
    return items;
}

void LMFindViewController::setSegementedControlTitles() {
    // These count the items loaded so far, not all hits at the service; the plus sign tells that
    // more pages may follow.
    const std::size_t counts[] = {m_allResults ? m_allResults->size() : 0, m_nimboResults ? m_nimboResults->size() : 0,
                                  m_channelResults ? m_channelResults->size() : 0};
    const std::string more = m_continuePaging ? "+" : "";
    for (std::size_t i = 0; i < 3 && i < m_filterTitles.size(); ++i)
        m_filterSegmentedControl->setTitleForSegmentAtIndex(
            formatted("%@ (%i%@)", {m_filterTitles[i], std::to_string(counts[i]), more}), i);
}

void LMFindViewController::segmentControlChanged() {
    m_currentFilterChoice = static_cast<std::int32_t>(m_filterSegmentedControl->selectedSegmentIndex());
    m_gridContent = getItemsForContentFilter(m_currentFilterChoice);
    if (m_gridContent.empty()) {
        static const char* const kEmpty[] = {"No results found", "No Nimbos", "No channels"};
        // The clamp keeps the index inside the three texts, for instance when no segment is
        // selected and the index is negative.
        m_activityIndicator->setText(LMLocalizedString(kEmpty[std::clamp(m_currentFilterChoice, 0, 2)]));
        m_activityIndicator->stop();
        m_activityIndicator->setHidden(false);
    } else {
        m_activityIndicator->setHidden(true);
    }
    m_searchTable->reloadData();
}

void LMFindViewController::setShowFilterToolbarWithPostCompletionBlock(bool show, std::function<void()> block) {
    // The frames are moved by a distance, not set to fixed places, so sliding twice in the same
    // direction would push them too far. The block still runs, since the wanted state is reached.
    if (show == m_showFilterToolbar) {
        if (block)
            block();
        return;
    }
    m_showFilterToolbar = show;
    m_animationInProgress = true;
    // Were the toolbar height 44 and the control 30 high, the control would wait at 13, behind the
    // toolbar, with the table at 43. Showing moves both by 31: the control covers 44 to 74 and the
    // table starts at 74. Hiding takes the same 31 back.
    const float d = (m_filterSegmentedControl->frame().height() + 1) * (show ? 1 : -1);
    // The views are captured as owners so that they last through the animation, while the screen
    // is held weakly. The completion therefore runs the caller's block even if the screen is gone.
    auto filter = m_filterSegmentedControl;
    auto content = m_tableContentView;
    std::weak_ptr<LMFindViewController> weak = self();
    View::animate(
        kFilterSlideDuration,
        [filter, content, d] {
            filter->setFrame(filter->frame().offsetBy(0, d));
            Rect frame = content->frame();
            // The table area gives up the same height as it moves down, so its lower edge stays in
            // place.
            content->setFrame({frame.x(), frame.y() + d, frame.width(), frame.height() - d});
        },
        [weak, block](bool) {
            if (auto s = weak.lock())
                s->m_animationInProgress = false;
            if (block)
                block();
        });
}

void LMFindViewController::pushDetailsViewControllerWithChannel(const std::shared_ptr<LKChannel>& channel) {
    // A page without its channel shows nothing: only a real channel is opened.
    LMChannelDetailsViewController::pushChannelPage(
        navigationController(), channel, m_dataManager,
        std::static_pointer_cast<LMChannelDetailsViewControllerDelegate>(self()), m_modalContext);
}

// ---- the search field and the dismissal view

void LMFindViewController::closeKeyboard() {
    // Ends typing and takes the dismissal view away with it; left in place, that view would keep
    // swallowing touches meant for the table.
    if (m_searchBar)
        m_searchBar->resignFirstResponder();
    if (m_searchDismissalView)
        m_searchDismissalView->removeFromSuperview();
}

bool LMFindViewController::searchBarShouldBeginEditing() {
    // Added last and so on top: while the user types, a touch below the toolbar closes the
    // keyboard instead of selecting a row.
    if (m_searchDismissalView)
        view()->addSubview(m_searchDismissalView);
    return true;
}

void LMFindViewController::searchBarTextDidChange(const std::string& text) {
    // Only clearing the field matters here, since a search waits for the search key. In map mode
    // the field belongs to the map and the results are kept.
    if (!text.empty() || m_mapViewShown)
        return;
    // A search still running would bring its page back under the empty field: it stops here.
    cancelSearchActions();
    m_activityIndicator->setText(LMLocalizedString("Search for Nimbos, Channels and other users"));
    m_activityIndicator->stop();
    m_activityIndicator->setHidden(false);
    m_searchTable->setHidden(true);
    m_allResults.reset();
    m_nimboResults.reset();
    m_channelResults.reset();
    setShowFilterToolbarWithPostCompletionBlock(false);
}

void LMFindViewController::searchBarSearchButtonClicked() {
    closeKeyboard();
    if (m_mapViewShown) {
        // In map mode the text is an address to move the map to, and no search is started.
        setRegionForAddress(m_searchBar->text());
        return;
    }
    // The old search is stopped first, so its page cannot arrive among the results of the new one.
    cancelSearchActions();
    getSearchResults();
}

bool LMFindViewController::gestureRecognizerShouldReceiveTouch() {
    closeKeyboard();
    // The answer makes the recognizer fail, so the touch does nothing but close the keyboard.
    return false;
}

// ---- the table

int LMFindViewController::tableViewNumberOfRowsInSection(TableView&, int) {
    return static_cast<int>(m_gridContent.size());
}

std::shared_ptr<platform::ui::TableViewCell> LMFindViewController::tableViewCellForRowAtIndexPath(TableView& table,
                                                                                                 const IndexPath& path) {
    // A reused cell of another type gives null in the cast and is replaced by a new one.
    auto cell = std::dynamic_pointer_cast<LMTableViewCellLarge>(table.dequeueReusableCell(LMTableViewCellLarge::cellID()));
    if (!cell)
        cell = LMTableViewCellLarge::cell();
    const auto row = static_cast<std::size_t>(path.row);
    // A row beyond the list, possible if the list shrank before the table reloaded, gives a cell
    // that is not filled.
    if (row < m_gridContent.size())
        std::visit([&](const auto& item) { cell->setNimboOrChannel(item); }, m_gridContent[row]);
    return cell;
}

float LMFindViewController::tableViewHeightForRowAtIndexPath(TableView&, const IndexPath&) {
    return LMTableViewCellLarge::heightForCell();
}

void LMFindViewController::tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& path) {
    const auto row = static_cast<std::size_t>(path.row);
    if (row >= m_gridContent.size())
        return;
    std::shared_ptr<LKChannel> channel;
    // A Nimbo has no page of its own here: selecting it opens its channel, and nothing happens if
    // it has none.
    if (const auto* nimbo = std::get_if<std::shared_ptr<LKNimbo>>(&m_gridContent[row]))
        channel = *nimbo ? (*nimbo)->channel : nullptr;
    else
        channel = std::get<std::shared_ptr<LKChannel>>(m_gridContent[row]);
    if (channel)
        pushDetailsViewControllerWithChannel(channel);
}

void LMFindViewController::scrollViewDidScroll(ScrollView& scrollView) {
    // One page at a time: the scroll callback fires many times, and without the slot test each
    // call could ask for the same page.
    if (!m_continuePaging || m_findAction)
        return;
    // The lower visible edge in content coordinates: an offset of 700 in a table 400 high, with no
    // inset, reaches 1100. With content 1000 high the user has pulled 100 past the end, and the
    // next page is asked for if that is at least kPagingOverscroll.
    const float reach = scrollView.contentOffset().y + scrollView.bounds().height() - scrollView.contentInset().bottom;
    if (reach >= scrollView.contentSize().height + kPagingOverscroll)
        getSearchResultsSkipping(static_cast<std::int32_t>(m_allResults ? m_allResults->size() : 0));
}

// ---- delegate answers

void LMFindViewController::channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController&, int result) {
    // Result 1 ends the search together with the channel page: the page is popped with false and
    // the delegate is told afterwards. Another result pops with true and stays on the search.
    if (auto* nav = navigationController())
        nav->popViewController(result != 1);
    if (result == 1)
        if (auto d = delegate())
            d->findViewControllerDidFinish(*this);
}

void LMFindViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // A null action would equal an empty slot and be taken for that slot's answer.
    if (!action)
        return;
    if (action == m_findAction) {
        gotSearchPage(result);
        return;
    }
    const bool nimboLikes = action == m_getNimboLikesAction;
    if (nimboLikes || action == m_getChannelLikesAction) {
        (nimboLikes ? m_getNimboLikesAction : m_getChannelLikesAction).reset();
        const auto* details = std::any_cast<std::map<std::string, std::any>>(&result);
        // An answer of another type is ignored; the items then keep the likes they had.
        if (!details)
            return;
        auto detailsFor = [&](const std::optional<std::string>& id) -> std::shared_ptr<LMLikeDetails> {
            if (!id)
                return nullptr;
            // Items are matched by id, so the order of the answer does not matter and one without
            // an entry is left unchanged. The lists share their objects, so likes set through
            // m_nimboResults or m_channelResults also reach m_allResults and m_gridContent.
            auto found = details->find(*id);
            if (found == details->end())
                return nullptr;
            const auto* value = std::any_cast<std::shared_ptr<LMLikeDetails>>(&found->second);
            return value ? *value : nullptr;
        };
        if (nimboLikes && m_nimboResults) {
            for (const auto& nimbo : *m_nimboResults)
                if (nimbo)
                    if (auto d = detailsFor(nimbo->uuid))
                        nimbo->setLikeDetails(d);
        } else if (!nimboLikes && m_channelResults) {
            for (const auto& channel : *m_channelResults)
                if (channel)
                    if (auto d = detailsFor(channel->uuid))
                        channel->setLikeDetails(d);
        }
        return;
    }
    // An action that matches none of the search slots is left to the map code.
    mapModeActionDidFinish(action, result);
}

void LMFindViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (!action)
        return;
    if (action == m_findAction) {
        // Freeing the slot allows another try. After a failed later page the results stay, and the
        // next scroll past the end asks for the same page again because the item count has not
        // changed.
        m_findAction.reset();
        m_activityIndicator->setText(LMLocalizedString("There was a problem, please try again"));
        m_activityIndicator->stop();
        return;
    }
    if (action == m_getNimboLikesAction) {
        // Likes are an extra: without them the results stay as they are and no error is shown.
        m_getNimboLikesAction.reset();
        return;
    }
    if (action == m_getChannelLikesAction) {
        m_getChannelLikesAction.reset();
        return;
    }
    mapModeActionDidFail(action, error);
}
