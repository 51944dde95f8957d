/*
 * Declares the controller behind the grid screen and the small interface through which it reports
 * that it closed. The get and fetch methods hand actions to the data manager, and their outcome
 * returns through the two action callbacks. Results settle in typed lists of nimbos and channels,
 * from which one type-erased list is built for the grid. The same object also answers the grid,
 * the pop-up, the refresh header and the channel page, so all these callbacks work on the same
 * members, which carry no lock.
 */
#pragma once
// The explore screen, first page of the organizer: one grid in three sections chosen by a slanted segmented
// control: every nimbo held locally completed page by page with the super channels' nimbos, the recommended
// channels, and the nimbos viewed last. A tap on a nimbo shows the grid pop-up with its training image, a tap on a
// channel (or the pop-up's more button) opens the channel page. A pull-to-refresh header over the nimbos starts a
// nimbo sync, and a status line tells where the periodic sync stands. Everything is read through data actions and
// nothing kept on disk. Main thread only.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/CameraViews/lmgriddetailspopup.h"
#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmrefreshheaderview.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

// Pointers and references to these types need no full definition here, which keeps their headers
// away from whoever includes this one. Code that calls into them has to include those headers
// itself.
class LKButton;
class LKDataManager;
class LKSlantedSegmentedControl;
class LMHintBubbleDef;
class LMHintBubbleManager;
// Needed ahead of its definition because the delegate interface below takes a reference to it.
class LMNimbosViewController;
class LMOrganizerTabBarViewController;
class LMTableActivityIndicator;
class LMTitleView;

// The sender comes as a reference, which lets one object serve several controllers but passes on
// no ownership.
class LMNimbosViewControllerDelegate {
public:
    virtual ~LMNimbosViewControllerDelegate() = default;
    virtual void nimbosViewControllerDidClose(LMNimbosViewController& controller) = 0;
};

// One object takes all the callbacks, so a handler has to tell from its arguments, such as the
// action or view passed, which request or child view it concerns.
class LMNimbosViewController : public platform::ui::ViewController,
                               public LKActionDelegate,
                               public LMChannelDetailsViewControllerDelegate,
                               public GridDetailsPopUpDelegate,
                               public LMRefreshHeaderViewDelegate,
                               public platform::ui::CollectionViewDataSource,
                               public platform::ui::CollectionViewDelegate {
public:
    // Two identifiers keep recycled nimbo cells apart from recycled channel cells. Being inline
    // strings they are built at run time, so the initialiser of a static object elsewhere must not
    // read them.
    static inline const std::string kNimboCellIdentifier = "nimbosGridCellIdentifier";
    static inline const std::string kChannelCellIdentifier = "channelGridCellIdentifier";
    // Together with the per-scroll limit below, full pages bring the count to 15, 30 and then 45:
    // since 30 is not more than 30, a third page is still loaded.
    static constexpr std::uint32_t kSuperPageSize = 15;
    // A scroll to the grid's end loads super pages until more than this many have come.
    static constexpr std::uint32_t kSuperNimbosPerScroll = 30;
    // An upper bound, so seven missing thumbnails take at least three requests, for example 3, 3
    // and 1.
    static constexpr std::size_t kThumbnailsPerRequest = 3;
    // The largest std::int32_t, so it cannot be mistaken for a plausible count. Compare with it
    // before doing arithmetic, because adding even 1 overflows.
    static constexpr std::int32_t kNumberOfNimbosUnknown = 2147483647;

    // Actions go to dataManager (the shared data manager when null).
    explicit LMNimbosViewController(std::shared_ptr<LKDataManager> dataManager = nullptr);
    ~LMNimbosViewController() override;

    // Returns null once the delegate is gone or if none was set. Test the result, and keep the
    // returned pointer for as long as the delegate is being used.
    std::shared_ptr<LMNimbosViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    // Does not keep the delegate alive, so the caller must own it elsewhere. An empty weak_ptr
    // detaches the current one.
    void setDelegate(std::weak_ptr<LMNimbosViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // The organizer hosting the page, not owned.
    std::shared_ptr<LMOrganizerTabBarViewController> tabBarViewController() const { return m_tabBarViewController.lock(); }
    // Held weakly because a host that owns its pages would otherwise form a cycle with them, and
    // neither would be freed.
    void setTabBarViewController(std::weak_ptr<LMOrganizerTabBarViewController> controller) {
        m_tabBarViewController = std::move(controller);
    }

    // ---- life
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    int preferredStatusBarStyle() const { return 1; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // ---- section readers
    void getAllNimbos();
    // The readers in this group return nothing. Results arrive through the action callbacks, so a
    // caller must not count on the lists having changed when the call returns.
    void getFeaturedChannels();
    void getViewedNimbos();
    void getNimboChannels();
    void getViewedNimboChannels();
    void fetchSuperChannels();
    void beginFetchingSuperNimbos();
    void downloadNimbosManagementWithResult(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void getLikesForChannel(const std::shared_ptr<LKChannel>& channel);
    void getNimboCountForChannel(const std::shared_ptr<LKChannel>& channel);

    // ---- merging
    void processFetchedNimbos(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    // Keeps held's order, replaces in place an item whose revision changed, drops none, appends the rest of fetched.
    static std::vector<std::shared_ptr<LKNimbo>> completeNimbosArrayWithDifferenceFrom(
        std::vector<std::shared_ptr<LKNimbo>> held, std::vector<std::shared_ptr<LKNimbo>> fetched);
    // A missing revision is an empty optional, and two empty optionals compare equal, so comparing
    // two nimbos without one shows no change. As an example of the merge above, held A1, B1 with
    // fetched B2, C1 gives A1, B2, C1, the digit being the revision.
    static std::optional<std::string> revisionForNimbo(const LKNimbo& nimbo) { return nimbo.revisionId; }

    // ---- content
    using GridItem = std::any; // std::shared_ptr<LKNimbo> or std::shared_ptr<LKChannel>
    // Returns a list of its own, though the items still point to the shared nimbos and channels.
    // An any_cast must name the exact shared_ptr type stored; the pointer form yields null on a
    // mismatch, where the value form throws.
    std::vector<GridItem> getContentForCurrentSection() const;
    std::vector<GridItem> contentForSection(std::size_t section) const;
    // An empty list alone cannot tell a section that is still loading from one that has nothing to
    // show.
    bool isFetchingContentForSection(std::size_t section) const;
    void finishFetchNimbos();
    void finishFetchFeaturedChannels();
    void finishFetchViewedNimbos();
    void loadChannels();
    void didFetchGridContent();
    void reloadIfNecessary();
    std::size_t selectedSection() const;
    void sectionChanged();

    // ---- status
    void updateStateText();
    // "Last downloaded %@ ago" (type 1) or "Last checked %@ ago" (type 0) for a date (seconds) seen at now.
    static std::string durationStringForDateSyncTypeNow(std::optional<double> date, int syncType, double now);
    // Takes no current time, unlike the static form above, whose result depends on its arguments
    // alone: date 1000 and now 4600 are 3600 seconds apart on every run. An empty date means no
    // known time, which differs from 0, a real moment.
    std::string durationStringForDateSyncType(std::optional<double> date, int syncType) const;
    void adjustGridActivityIndicator();
    static std::string loadingMessageForSection(std::size_t section);
    static std::string noContentMessageKeyForSection(std::size_t section);

    // ---- layout and navigation
    void setupSubViews();
    void setGridActivityIndicatorFrame();
    void setupHintBubbles();
    void showGridDetailsPopUpForNimbo(const std::shared_ptr<LKNimbo>& nimbo);
    void hideGridDetailsPopUp();
    void showChannelDetailsViewController(const std::shared_ptr<LKChannel>& channel);
    void channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController& controller, int result) override;

    // ---- notifications
    void didSyncNimbos(const platform::Notification& note);
    // This handler and those below have no parameters because observe accepts just that member
    // function type.
    void didSyncChannels();
    void channelSubscriptionChanged();
    void channelPrivacyChanged();
    void loggedOut();
    void overlayAndAssociatedNimbosDeleted();
    void networkStatusUpdated();

    // ---- delegates
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    void gridDetailsPopUpViewDidFinish(LMGridDetailsPopUp& popUp) override;
    void gridDetailsPopUpViewMorePressed(LMGridDetailsPopUp& popUp) override;
    void refreshHeaderDidTriggerRefresh(LMRefreshHeaderView& view) override;
    bool refreshHeaderDataSourceIsLoading(LMRefreshHeaderView& view) override;
    // An empty optional lets the header tell "no time known" from an empty text.
    std::optional<std::string> refreshHeaderDataSourceLastUpdated(LMRefreshHeaderView& view) override;
    // The count and the cells must come from the same list. If that list changes without the grid
    // being reloaded, an index path can point past its end.
    int collectionViewNumberOfItemsInSection(platform::ui::CollectionView& view, int section) override;
    std::shared_ptr<platform::ui::CollectionViewCell> collectionViewCellForItemAtIndexPath(
        platform::ui::CollectionView& view, const platform::ui::IndexPath& path) override;
    void collectionViewDidSelectItemAtIndexPath(platform::ui::CollectionView& view,
                                                const platform::ui::IndexPath& path) override;
    void scrollViewDidScroll(platform::ui::ScrollView& scrollView);
    // When decelerate is true the content moves on after the finger lifts, so the offset seen here
    // is not yet the resting one.
    void scrollViewDidEndDraggingWillDecelerate(platform::ui::ScrollView& scrollView, bool decelerate);

    // ---- state, for the organizer's root and for tests
    const std::vector<std::shared_ptr<LKNimbo>>& allNimbos() const { return m_allNimbos; }
    // These readers return references to live members. Copy a list before doing anything that may
    // start or finish a load, since replacing it invalidates iterators.
    const std::vector<std::shared_ptr<LKChannel>>& allFeaturedChannels() const { return m_allFeaturedChannels; }
    const std::optional<std::vector<std::shared_ptr<LKNimbo>>>& viewedNimbos() const { return m_viewedNimbos; }
    const std::vector<std::shared_ptr<LKChannel>>& superChannelsInDatabase() const { return m_superChannelsInDatabase; }
    const std::vector<GridItem>& gridContent() const { return m_gridContent; }
    std::size_t channelIndexToFetch() const { return m_channelIndexToFetch; }
    std::uint32_t nimbosInThisScroll() const { return m_nimbosInThisScroll; }
    // The recorded skip of a super channel's next page.
    std::optional<std::uint32_t> recordedSkipForChannel(const std::string& channelId) const;
    const std::set<std::size_t>& failedToLoadSections() const { return m_failedToLoadSections; }
    unsigned allowReload() const { return m_allowReload; }
    bool reloading() const { return m_reloading; }
    std::int32_t numberOfNimbosDownloaded() const { return m_numberOfNimbosDownloaded; }
    const std::shared_ptr<LMGridView>& nimbosGridView() const { return m_nimbosGridView; }
    const std::shared_ptr<LKSlantedSegmentedControl>& sectionSegmentedControl() const { return m_sectionSegmentedControl; }
    const std::shared_ptr<LMTableActivityIndicator>& gridActivityIndicator() const { return m_gridActivityIndicator; }
    const std::shared_ptr<LMTableActivityIndicator>& activityIndicator() const { return m_activityIndicator; }
    const std::shared_ptr<LMRefreshHeaderView>& refreshHeaderView() const { return m_refreshHeaderView; }
    const std::shared_ptr<LMGridDetailsPopUp>& gridDetailsPopUp() const { return m_gridDetailsPopUp; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LKNimbo>& selectedNimbo() const { return m_selectedNimbo; }
    const std::shared_ptr<platform::ui::View>& contentView() const { return m_contentView; }
    // The slot readers give null while no action is held.
    const std::shared_ptr<LKAction>& getAllNimbosAction() const { return m_getAllNimbosAction; }
    const std::shared_ptr<LKAction>& getChannelsAction() const { return m_getChannelsAction; }
    const std::shared_ptr<LKAction>& getRecommendedChannelsAction() const { return m_getRecommendedChannelsAction; }
    const std::shared_ptr<LKAction>& getSuperChannelsAction() const { return m_getSuperChannelsAction; }
    const std::shared_ptr<LKAction>& getNimbosAction() const { return m_getNimbosAction; }
    const std::shared_ptr<LKAction>& getNimboViewsAction() const { return m_getNimboViewsAction; }
    const std::shared_ptr<LKAction>& getViewedNimboChannelsAction() const { return m_getViewedNimboChannelsAction; }
    const std::shared_ptr<LKAction>& getWorldsThumbnails() const { return m_getWorldsThumbnails; }
    const std::shared_ptr<LKAction>& getViewedWorldsThumbnails() const { return m_getViewedWorldsThumbnails; }
    const std::shared_ptr<LKAction>& getNimboTrainingImageAction() const { return m_getNimboTrainingImageAction; }
    const std::vector<std::shared_ptr<LKAction>>& getLikesAndCountsActions() const { return m_getLikesAndCountsActions; }
    // Trigger ids whose thumbnail was asked for and did not come, skipped until the next nimbo sync.
    const std::set<std::string>& triedThumbnailIds() const { return m_triedThumbnailIds; }

private:
    // An owning pointer to this object can exist only once a shared_ptr owns it, so this is of no
    // use in the constructor.
    std::shared_ptr<LMNimbosViewController> self();
    // Use this rather than the member, which may be null when the constructor got its default
    // argument.
    std::shared_ptr<LKDataManager> dataManager() const;
    // Holds a like or count read with its channel and starts it.
    void startChannelRead(const std::shared_ptr<LKAction>& action, const std::shared_ptr<LKChannel>& channel);
    // Starts the action into slot (cancelling what the slot held); the slot keeps it until it reports.
    void startInto(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action);
    void observe(const std::string& name, void (LMNimbosViewController::*handler)());
    // With pages of 15, skip 0 covers items 0 to 14 and skip 15 continues at item 15.
    void startSuperPage(const std::shared_ptr<LKChannel>& channel, std::uint32_t skip);
    void finishRecommendedOrSuper();
    void assignChannels(std::vector<std::shared_ptr<LKNimbo>>& nimbos, const std::any& result);
    // The asked ids are needed because the result cannot show what is absent: if a, b and c were
    // asked for and a and c came, b is the one to remember as tried.
    void applyThumbnails(std::vector<std::shared_ptr<LKNimbo>>& nimbos, const std::any& result,
                         const std::vector<std::string>& asked);
    void showRestingText();

    std::shared_ptr<LKDataManager> m_dataManager;
    std::weak_ptr<LMNimbosViewControllerDelegate> m_delegate;
    std::weak_ptr<LMOrganizerTabBarViewController> m_tabBarViewController;

    // A slot holds one action at a time, and starting another cancels it, so two kinds of load
    // must not share a slot.
    std::shared_ptr<LKAction> m_getAllNimbosAction;
    std::shared_ptr<LKAction> m_getChannelsAction;
    std::shared_ptr<LKAction> m_getRecommendedChannelsAction;
    std::shared_ptr<LKAction> m_getSuperChannelsAction;
    std::shared_ptr<LKAction> m_getNimbosAction;
    std::shared_ptr<LKAction> m_getNimboViewsAction;
    std::shared_ptr<LKAction> m_getViewedNimboChannelsAction;
    std::shared_ptr<LKAction> m_getWorldsThumbnails;
    std::shared_ptr<LKAction> m_getViewedWorldsThumbnails;
    std::shared_ptr<LKAction> m_getNimboTrainingImageAction;
    // A list instead of a slot, because reads for several channels can run together and a single
    // slot would cancel all but the last.
    std::vector<std::shared_ptr<LKAction>> m_getLikesAndCountsActions;
    std::vector<std::string> m_askedThumbnails;       // the ids of the running download for allNimbos
    // Kept apart because both downloads can run at once, each needing its own ids when it reports.
    std::vector<std::string> m_askedViewedThumbnails; // the same for viewedNimbos
    // Without this memory, a thumbnail that never comes would be asked for again on each pass.
    std::set<std::string> m_triedThumbnailIds;
    std::set<std::size_t> m_failedToLoadSections;

    std::shared_ptr<LMGridView> m_nimbosGridView;
    float m_padding = 5;
    std::shared_ptr<LMTableActivityIndicator> m_gridActivityIndicator;
    std::shared_ptr<LMTableActivityIndicator> m_activityIndicator;
    std::shared_ptr<LMRefreshHeaderView> m_refreshHeaderView;
    bool m_reloading = false;
    unsigned m_stateUpdateNumber = 0;
    std::vector<GridItem> m_gridContent;
    std::vector<std::shared_ptr<LKNimbo>> m_allNimbos;
    // Empty optional means not answered yet, an empty vector means answered with no channels. The
    // plain list below cannot express that difference.
    std::optional<std::vector<std::shared_ptr<LKChannel>>> m_recommendedChannels;
    std::vector<std::shared_ptr<LKChannel>> m_allFeaturedChannels;
    std::optional<std::vector<std::shared_ptr<LKNimbo>>> m_viewedNimbos;
    std::vector<std::shared_ptr<LKChannel>> m_superChannelsInDatabase;
    // A position, not a pointer: if the super channels are replaced by a shorter list it may lie
    // past the end, so check it against the size first.
    std::size_t m_channelIndexToFetch = 0;
    // Keyed by channel id, with the inner values kept as text, so a skip has to be converted to a
    // number when read. A channel without an entry is different from one whose skip is 0.
    std::map<std::string, std::map<std::string, std::string>> m_channelsInMemoryRanges;
    // Has to return to 0 for a new scroll, or the total of earlier scrolls would use up the limit
    // and no further page would load.
    std::uint32_t m_nimbosInThisScroll = 0;
    std::shared_ptr<LKSlantedSegmentedControl> m_sectionSegmentedControl;
    // Starts as a known count of zero; an unknown count has to be set explicitly with the constant
    // above.
    std::int32_t m_numberOfNimbosDownloaded = 0;
    bool m_showNumberNimbosDownloaded = false;
    std::shared_ptr<platform::ui::View> m_contentView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMTitleView> m_titleView;
    bool m_shouldSetupLayout = false;
    // A strong reference, so the chosen nimbo outlives its replacement in the lists by a newer
    // revision.
    std::shared_ptr<LKNimbo> m_selectedNimbo;
    std::shared_ptr<LMGridDetailsPopUp> m_gridDetailsPopUp;
    // Unsigned, so decrementing it at 0 would wrap to the largest value instead of going negative.
    unsigned m_allowReload = 0;
    bool m_observesSuperChannels = false;
    bool m_observing = false;
};
