#pragma once
// The search screen, a page of the organizer. A toolbar at the top holds the search field and the map button.
// In list mode the service's global search answers a typed text with nimbos and channels, 20 at a time, shown in a
// table under a three-way filter ("All", "Nimbos", "Channels") whose segments carry the counts; scrolling to the
// end of the table asks for the next 20. A row opens the channel page of the channel, or of the nimbo's channel.
// In map mode (lmfindviewcontroller_mapmode.cpp) a map of nearby nimbos slides in over the table and the search
// field looks up addresses. Everything is read through data actions; main thread only.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

namespace platform {
class Geocoder;
struct Notification;
} // namespace platform
namespace platform::ui {
class TextField;
} // namespace platform::ui

class LKButton;
class LKDataManager;
class LKSlantedSegmentedControl;
class LMHintBubbleDef;
class LMHintBubbleManager;
class LMTitleView;
class LMFindViewController;

class LMFindViewControllerDelegate {
public:
    virtual ~LMFindViewControllerDelegate() = default;
    virtual void findViewControllerDidFinish(LMFindViewController& controller) = 0;
};

class LMFindViewController : public platform::ui::ViewController,
                             public platform::ui::TableViewDataSource,
                             public platform::ui::TableViewDelegate,
                             public LMChannelDetailsViewControllerDelegate,
                             public LMMapViewDelegate,
                             public LKActionDelegate {
public:
    // One result: a nimbo (carrying its channel) or a channel.
    using SearchItem = std::variant<std::shared_ptr<LKNimbo>, std::shared_ptr<LKChannel>>;

    static constexpr std::uint32_t kPageSize = 20;
    // Scrolling this far past the end of the table asks for the next page.
    static constexpr float kPagingOverscroll = 10;
    static constexpr double kFilterSlideDuration = 0.25;
    static constexpr double kMapSlideDuration = 0.4;
    static constexpr double kMapSearchIndicatorSlideDuration = 0.25;
    static constexpr std::uint32_t kDatabaseHappeningsLimit = 300;
    static constexpr std::uint32_t kNearbyHappeningsLimit = 30;
    // The longest search text sent, in characters: longer ones are refused here with a message (the service takes
    // no form over 8 KiB, and a character may take 12 bytes there).
    static constexpr std::size_t kMaximumSearchLength = 500;
    // Filter choices.
    static constexpr std::int32_t kFilterAll = 0;
    static constexpr std::int32_t kFilterNimbos = 1;
    static constexpr std::int32_t kFilterChannels = 2;

    // Actions go to dataManager (the shared data manager when null).
    explicit LMFindViewController(std::shared_ptr<LKDataManager> dataManager = nullptr);
    ~LMFindViewController() override;

    std::shared_ptr<LMFindViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMFindViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // The organizer: where the screen's modal screens are presented from and whose hint bubbles follow the
    // screen's own; not owned.
    std::shared_ptr<platform::ui::ViewController> modalContextViewController() const { return m_modalContext.lock(); }
    void setModalContextViewController(std::weak_ptr<platform::ui::ViewController> controller) {
        m_modalContext = std::move(controller);
    }

    // ---- life
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    void setupSubViews();
    void setupHintBubbles();

    // ---- the search
    void getSearchResults();
    void getSearchResultsSkipping(std::int32_t skip);
    void cancelSearchActions();
    void showSearchResults();
    void segmentControlChanged();
    std::vector<SearchItem> getItemsForContentFilter(std::int32_t filter) const;
    void setSegementedControlTitles();
    void setShowFilterToolbarWithPostCompletionBlock(bool show, std::function<void()> block = {});
    void pushDetailsViewControllerWithChannel(const std::shared_ptr<LKChannel>& channel);

    // ---- the search field and the dismissal view
    bool searchBarShouldBeginEditing();
    void searchBarTextDidChange(const std::string& text);
    void searchBarSearchButtonClicked();
    // A touch on the dismissal view: closes the keyboard and takes the view away; the touch goes nowhere.
    bool gestureRecognizerShouldReceiveTouch();

    // ---- the table
    int tableViewNumberOfRowsInSection(platform::ui::TableView& table, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> tableViewCellForRowAtIndexPath(
        platform::ui::TableView& table, const platform::ui::IndexPath& path) override;
    float tableViewHeightForRowAtIndexPath(platform::ui::TableView& table, const platform::ui::IndexPath& path) override;
    void tableViewDidSelectRowAtIndexPath(platform::ui::TableView& table, const platform::ui::IndexPath& path) override;
    void scrollViewDidScroll(platform::ui::ScrollView& scrollView);

    // ---- delegate answers
    void channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController& controller, int result) override;
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // ---- map mode
    // The map button: switches between the list and the map.
    void buttonPressed();
    // Reads the nimbos of the map's visible region: from the database and nearby ones from the service.
    void loadNearbyHappenings();
    // The half spans of the map's region, each times 1.1, capped at 90 (latitude) and 180 (longitude) degrees.
    void mapViewRegionLatidudeDeltaLongitudeDelta(double* latitudeDelta, double* longitudeDelta) const;
    // Looks the address up and moves the map to the place found.
    void setRegionForAddress(const std::string& address);
    void cancelMapActions();
    // The subscriptions changed: while the map shows, its nimbos are read again.
    void channelSubscriptionChanged(const platform::Notification& note);
    bool shouldAllowAccesoryControlForMapView(LMMapView& mapView) override;
    void loadHappeningsForMapViewAndCancelActions(LMMapView& mapView, bool cancelActions) override;
    void didTapCalloutAccessoryControlWithAnnotationView(platform::ui::AnnotationView& view) override;

    // ---- state, for the shell and for tests
    const std::shared_ptr<LKAction>& findAction() const { return m_findAction; }
    const std::shared_ptr<LKAction>& getChannelLikesAction() const { return m_getChannelLikesAction; }
    const std::shared_ptr<LKAction>& getNimboLikesAction() const { return m_getNimboLikesAction; }
    float padding() const { return m_padding; }
    const std::shared_ptr<platform::ui::TextField>& searchBar() const { return m_searchBar; }
    const std::shared_ptr<platform::ui::View>& toolbar() const { return m_toolbar; }
    const std::shared_ptr<LKButton>& nearbyButton() const { return m_nearbyButton; }
    const std::shared_ptr<LKSlantedSegmentedControl>& filterSegmentedControl() const { return m_filterSegmentedControl; }
    const std::vector<std::string>& filterTitles() const { return m_filterTitles; }
    std::int32_t currentFilterChoice() const { return m_currentFilterChoice; }
    bool showFilterToolbar() const { return m_showFilterToolbar; }
    const std::shared_ptr<platform::ui::View>& tableContentView() const { return m_tableContentView; }
    const std::shared_ptr<platform::ui::TableView>& searchTable() const { return m_searchTable; }
    const std::shared_ptr<LMTableActivityIndicator>& activityIndicator() const { return m_activityIndicator; }
    const std::shared_ptr<platform::ui::View>& searchDismissalView() const { return m_searchDismissalView; }
    const std::vector<SearchItem>& gridContent() const { return m_gridContent; }
    // Null until the first page of a search has come.
    const std::optional<std::vector<SearchItem>>& allResults() const { return m_allResults; }
    const std::optional<std::vector<std::shared_ptr<LKNimbo>>>& nimboResults() const { return m_nimboResults; }
    const std::optional<std::vector<std::shared_ptr<LKChannel>>>& channelResults() const { return m_channelResults; }
    bool continuePaging() const { return m_continuePaging; }
    const std::string& resultsSearchText() const { return m_resultsSearchText; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    bool shouldSetupSubviews() const { return m_shouldSetupSubviews; }
    bool shouldSetupHintBubbles() const { return m_shouldSetupHintBubbles; }
    bool animationInProgress() const { return m_animationInProgress; }
    bool mapViewShown() const { return m_mapViewShown; }

    const std::shared_ptr<LMMapView>& mapView() const { return m_mapView; }
    const std::shared_ptr<LKAction>& getHappeningsAction() const { return m_getHappeningsAction; }
    const std::shared_ptr<LKAction>& getUnsubscribedHappeningsAction() const { return m_getUnsubscribedHappeningsAction; }
    const std::shared_ptr<LKAction>& subscribedChannelsAction() const { return m_subscribedChannelsAction; }
    const std::shared_ptr<LKAction>& unsubscribedChannelsAction() const { return m_unsubscribedChannelsAction; }
    const std::set<std::string>& subscribedChannelIds() const { return m_subscribedChannelIds; }
    const std::set<std::string>& unsubscribedChannelIds() const { return m_unsubscribedChannelIds; }
    const std::vector<std::shared_ptr<LKChannel>>& nearbyChannels() const { return m_nearbyChannels; }
    const std::string& searchString() const { return m_searchString; }
    void setSearchString(const std::string& text) { m_searchString = text; }
    const std::string& mapModeString() const { return m_mapModeString; }
    void setMapModeString(const std::string& text) { m_mapModeString = text; }
    // The address geocoder; tests may hand in their own before the view loads.
    const std::shared_ptr<platform::Geocoder>& geoCoder() const { return m_geoCoder; }
    void setGeoCoder(std::shared_ptr<platform::Geocoder> geoCoder) { m_geoCoder = std::move(geoCoder); }
    const std::shared_ptr<LMTableActivityIndicator>& mapSearchIndicator() const { return m_mapSearchIndicator; }

private:
    std::shared_ptr<LMFindViewController> self();
    std::shared_ptr<LKDataManager> dataManager() const;
    // Starts the action into slot (cancelling what the slot held); the slot keeps it until it reports.
    void startInto(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action);
    static void cancelSlot(std::shared_ptr<LKAction>& slot);
    void gotSearchPage(const std::any& result);
    void closeKeyboard();

    // Map mode's part of the screen's life (lmfindviewcontroller_mapmode.cpp).
    // Made in loadView: the map view, the address strip and the geocoder.
    void loadMapModeViews(platform::ui::View& root);
    // Laid out once with the rest of the screen.
    void setupMapModeSubViews();
    // True when the action was one of map mode's (then handled there).
    bool mapModeActionDidFinish(const std::shared_ptr<LKAction>& action, const std::any& result);
    bool mapModeActionDidFail(const std::shared_ptr<LKAction>& action, const platform::Error& error);
    // On release: map mode's reads and look-ups stopped, the map's delegate cleared.
    void tearDownMapMode();

    std::shared_ptr<LKDataManager> m_dataManager;
    std::weak_ptr<LMFindViewControllerDelegate> m_delegate;
    std::weak_ptr<platform::ui::ViewController> m_modalContext;

    // ---- list mode
    std::shared_ptr<LKAction> m_findAction;
    std::shared_ptr<LKAction> m_getChannelLikesAction;
    std::shared_ptr<LKAction> m_getNimboLikesAction;
    float m_padding = 10;
    std::shared_ptr<platform::ui::TextField> m_searchBar;
    std::shared_ptr<platform::ui::View> m_toolbar;
    std::shared_ptr<LKButton> m_nearbyButton;
    std::shared_ptr<LKSlantedSegmentedControl> m_filterSegmentedControl;
    std::vector<std::string> m_filterTitles;
    std::int32_t m_currentFilterChoice = 0;
    bool m_showFilterToolbar = false;
    std::shared_ptr<platform::ui::View> m_tableContentView;
    std::shared_ptr<platform::ui::TableView> m_searchTable;
    std::shared_ptr<LMTableActivityIndicator> m_activityIndicator;
    std::shared_ptr<platform::ui::View> m_searchDismissalView;
    std::vector<SearchItem> m_gridContent;
    std::optional<std::vector<SearchItem>> m_allResults;
    std::optional<std::vector<std::shared_ptr<LKNimbo>>> m_nimboResults;
    std::optional<std::vector<std::shared_ptr<LKChannel>>> m_channelResults;
    bool m_continuePaging = false;
    // The text the shown results were searched with: later pages ask for the same, whatever the field holds now.
    std::string m_resultsSearchText;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMTitleView> m_titleView;
    bool m_shouldSetupSubviews = false;
    bool m_shouldSetupHintBubbles = false;
    bool m_animationInProgress = false;
    bool m_mapViewShown = false;
    bool m_observing = false;

    // ---- map mode
    std::shared_ptr<LMMapView> m_mapView;
    std::shared_ptr<LKAction> m_getHappeningsAction;
    std::shared_ptr<LKAction> m_getUnsubscribedHappeningsAction;
    std::shared_ptr<LKAction> m_subscribedChannelsAction;
    std::shared_ptr<LKAction> m_unsubscribedChannelsAction;
    std::set<std::string> m_subscribedChannelIds;
    std::set<std::string> m_unsubscribedChannelIds;
    std::vector<std::shared_ptr<LKChannel>> m_nearbyChannels;
    std::string m_searchString;
    std::string m_mapModeString;
    std::shared_ptr<platform::Geocoder> m_geoCoder;
    std::shared_ptr<LMTableActivityIndicator> m_mapSearchIndicator;
};
