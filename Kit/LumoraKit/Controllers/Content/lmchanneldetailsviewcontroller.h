#pragma once
// The channel page: the channel's header (follow, like, share, privacy), the "Nimbos" toolbar (map, edit, add) and
// a grid of the channel's nimbos, read in pages of 15 from the content service (the user's own channel from the
// database, all at once). In map mode a map of the located nimbos slides in over the grid. Explore, Search and the
// profile push it; it answers them through its delegate. Main thread only.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Channels/lmmovenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmchannelheaderview.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbogridviewcell.h"
#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/LumoraKit/Controls/lmnimbotrainingimageview.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

class LKDataManager;
class LMBlockFeatureAlertView;
class LMChannelDetailsViewController;
class LMShareChannelUtility;

class LMChannelDetailsViewControllerDelegate {
public:
    virtual ~LMChannelDetailsViewControllerDelegate() = default;
    // 0: the back button (pop with animation); 1: a nimbo was created from the page (pop without animation and
    // close the content screens).
    virtual void channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController& controller,
                                                                 int result) = 0;
};

class LMChannelDetailsViewController : public platform::ui::ViewController,
                                       public LMChannelHeaderViewDelegate,
                                       public LMMyNimbosToolbarDelegate,
                                       public LMNimboGridViewCellDelegate,
                                       public LMMapViewDelegate,
                                       public LMHintBubbleManagerDelegate,
                                       public LMShareUtilityDelegate,
                                       public LMAlertViewDelegate,
                                       public LKLoginControllerDelegate,
                                       public LMAccessoriesViewControllerDelegate,
                                       public LMMoveNimboViewControllerDelegate,
                                       public NimboTrainingImageViewDelegate,
                                       public LKActionDelegate,
                                       public platform::ui::CollectionViewDataSource,
                                       public platform::ui::CollectionViewDelegate {
public:
    static constexpr std::uint32_t kPageSize = 15;
    static constexpr double kMapModeSlideDuration = 0.4;
    static inline const std::string kCellIdentifier = "channelDetailsNimbosGridCellIdentifier";

    // The page for a channel; actions go to dataManager (the shared data manager when null).
    static std::shared_ptr<LMChannelDetailsViewController> channelDetailsWithChannel(
        std::shared_ptr<LKChannel> channel, std::shared_ptr<LKDataManager> dataManager = nullptr);
    // Pushes the page of a channel onto a screen's navigation stack: told to delegate, with the organizer as its
    // modal context and the organizer's hint bubbles after its own. Nothing without a channel or a stack.
    static void pushChannelPage(platform::ui::NavigationController* navigation, std::shared_ptr<LKChannel> channel,
                                std::shared_ptr<LKDataManager> dataManager,
                                std::weak_ptr<LMChannelDetailsViewControllerDelegate> delegate,
                                std::weak_ptr<platform::ui::ViewController> organizer);
    // Dresses the navigation bar in the theme (opaque, the theme's tint) and, before the first layout, gives the
    // screen the area below the bar, so that nothing is laid out under it.
    static void dressNavigationBarAndPlaceBelowIt(platform::ui::ViewController& screen);
    // Use channelDetailsWithChannel.
    LMChannelDetailsViewController(std::shared_ptr<LKChannel> channel, std::shared_ptr<LKDataManager> dataManager);
    ~LMChannelDetailsViewController() override;

    std::weak_ptr<LMChannelDetailsViewControllerDelegate> delegate;
    // Presents the page's modal screens (log-in, the create flow); not owned.
    std::weak_ptr<platform::ui::ViewController> modalContextViewController;
    // The hint bubbles of the modal context (the organizer's tab bubbles), shown after the page's own.
    std::function<std::vector<std::shared_ptr<LMHintBubbleDef>>()> modalContextBubbleDefs;

    // ---- life
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // ---- the nimbos
    void getNimbosWithSkip(std::size_t skip);
    void gotNimbos(const std::vector<std::shared_ptr<LKNimbo>>& page);
    void setNimbos(std::vector<std::shared_ptr<LKNimbo>> nimbos);
    // Drops the list and reads it again from the start (a sync of the own channel, a finished move).
    void reloadNimbos();
    void didSyncNimbos();
    // The located nimbos of the list, in order.
    std::vector<std::shared_ptr<LKNimbo>> happenings() const;
    void setupToolbar();
    void setupHintBubbles();

    // ---- the header's actions
    void getLikes();
    void likeChannel();
    void changeChannelSubscription();
    void changeChannelPrivacy();
    void backButtonPressed();

    // ---- map mode
    bool mapMode() const;
    void setMapMode(bool on);
    void handleMapModeAfterScroll();
    float maxGridViewHeight(float height) const;

    // ---- delegate answers
    void subscribeButtonPressedInChannelHeaderView(LMChannelHeaderView& header) override;
    void likeButtonPressedInChannelHeaderView(LMChannelHeaderView& header) override;
    void shareButtonPressedInChannelHeaderView(LMChannelHeaderView& header) override;
    void privacyButtonPressedInChannelHeaderView(LMChannelHeaderView& header) override;
    bool shouldShowMapForChannelHeaderView(LMChannelHeaderView& header) override;

    void mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    void addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    void editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;

    void deleteButtonPressedInGridViewCell(LMGridViewCell& cell) override;
    void moveButtonPressedInGridViewCell(LMNimboGridViewCell& cell) override;

    bool shouldAllowAccesoryControlForMapView(LMMapView& mapView) override;

    bool hintBubbleManagerShouldShowBubbles(LMHintBubbleManager& manager) override;
    void hintBubbleManagerDidShowBubbles(LMHintBubbleManager& manager) override;
    void hintBubbleManagerDidHideBubbles(LMHintBubbleManager& manager) override;

    std::shared_ptr<platform::ui::ViewController> presentingViewControllerForShareUtility(LMShareUtility& utility) override;
    void shareUtilityDidFinishWithResult(LMShareUtility& utility, int result) override;

    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) override;
    void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                              const std::shared_ptr<LKUser>& user) override;
    void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController& controller, int result) override;
    void moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController& controller, int result) override;
    void nimboTrainingImageViewDidFinish(LMNimboTrainingImageView& view) override;

    // ---- the training image
    void showTrainingImageForNimbo(const std::shared_ptr<LKNimbo>& nimbo);
    void hideTraningImage();

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    int collectionViewNumberOfItemsInSection(platform::ui::CollectionView& view, int section) override;
    std::shared_ptr<platform::ui::CollectionViewCell> collectionViewCellForItemAtIndexPath(
        platform::ui::CollectionView& view, const platform::ui::IndexPath& path) override;
    void collectionViewDidSelectItemAtIndexPath(platform::ui::CollectionView& view,
                                                const platform::ui::IndexPath& path) override;

    // The page's scroll views' end of an animated scroll (the grid's and the map-mode scroll view's).
    void scrollViewDidEndScrollingAnimation(platform::ui::ScrollView& scrollView);

    // ---- state, for the screens that own the page and for tests
    const std::shared_ptr<LKChannel>& channel() const { return m_channel; }
    // Null until the first page.
    const std::optional<std::vector<std::shared_ptr<LKNimbo>>>& nimbos() const { return m_nimbos; }
    bool hasLoadedNimbos() const { return m_hasLoadedNimbos; }
    bool hasLoadedAllNimbos() const { return m_hasLoadedAllNimbos; }
    const std::shared_ptr<LMChannelHeaderView>& headerView() const { return m_headerView; }
    const std::shared_ptr<platform::ui::View>& borderView() const { return m_borderView; }
    const std::shared_ptr<LMMyNimbosToolbar>& myNimbosToolbar() const { return m_myNimbosToolbar; }
    const std::shared_ptr<LMGridView>& nimbosGridView() const { return m_nimbosGridView; }
    const std::shared_ptr<LMTableActivityIndicator>& activityIndicator() const { return m_activityIndicator; }
    const std::shared_ptr<LMMapView>& mapView() const { return m_mapView; }
    const std::shared_ptr<platform::ui::ScrollView>& mapModeScrollView() const { return m_mapModeScrollView; }
    bool animationInProgress() const { return m_animationInProgress; }
    float prevDiff() const { return m_prevDiff; }
    float padding() const { return m_padding; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    const std::shared_ptr<LMShareChannelUtility>& shareChannelUtility() const { return m_shareChannelUtility; }
    const std::shared_ptr<LMBlockFeatureAlertView>& registerAlertView() const { return m_registerAlertView; }
    const std::shared_ptr<LMAlertView>& deleteNimboAlertView() const { return m_deleteNimboAlertView; }
    const std::shared_ptr<LMLoginViewController>& loginViewController() const { return m_loginViewController; }
    const std::shared_ptr<LKNimbo>& selectedNimbo() const { return m_selectedNimbo; }
    const std::shared_ptr<LMNimboTrainingImageView>& nimboTrainingImageView() const { return m_nimboTrainingImageView; }
    const std::shared_ptr<LKAction>& getTrainingImageAction() const { return m_getTrainingImageAction; }
    const std::shared_ptr<LKAction>& getNimbosAction() const { return m_getNimbosAction; }
    const std::shared_ptr<LKAction>& getLikesAction() const { return m_getLikesAction; }
    const std::shared_ptr<LKAction>& changeSubscriptionAction() const { return m_changeSubscriptionAction; }
    const std::shared_ptr<LKAction>& likeAction() const { return m_likeAction; }
    const std::shared_ptr<LKAction>& changePrivacyAction() const { return m_changePrivacyAction; }
    const std::shared_ptr<LKAction>& deleteNimboAction() const { return m_deleteNimboAction; }
    const std::shared_ptr<LKAction>& getWorldsThumbnails() const { return m_getWorldsThumbnails; }

private:
    std::shared_ptr<LMChannelDetailsViewController> self();
    std::shared_ptr<LKDataManager> dataManager() const { return m_dataManager; }
    void layoutFirstTime();
    void showHUD(const std::string& text);
    void gotThumbnails(const std::any& result);
    void showJoinAlert(int type);
    // Puts the header's holder, the toolbar and the grid back above the grid as in the first layout.
    void restoreListLayout(platform::ui::Point gridOffset);
    void mapModeAnimationDidFinish(bool entering);
    bool isMyChannel() const;

    std::shared_ptr<LKChannel> m_channel;
    std::shared_ptr<LKDataManager> m_dataManager;
    std::optional<std::vector<std::shared_ptr<LKNimbo>>> m_nimbos;
    bool m_hasLoadedNimbos = false;
    bool m_hasLoadedAllNimbos = false;
    std::shared_ptr<LMChannelHeaderView> m_headerView;
    std::shared_ptr<platform::ui::View> m_borderView;
    std::shared_ptr<LMMyNimbosToolbar> m_myNimbosToolbar;
    std::shared_ptr<LMGridView> m_nimbosGridView;
    std::shared_ptr<LMTableActivityIndicator> m_activityIndicator;
    float m_padding = 2;
    std::shared_ptr<LMMapView> m_mapView;
    std::shared_ptr<platform::ui::ScrollView> m_mapModeScrollView;
    bool m_animationInProgress = false;
    float m_prevDiff = 0;
    float m_initialPosition = 0;
    bool m_needsLayout = false;
    bool m_pendingShowHintBubbles = false;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<LMShareChannelUtility> m_shareChannelUtility;
    std::shared_ptr<LMLoginViewController> m_loginViewController;
    std::shared_ptr<LMBlockFeatureAlertView> m_registerAlertView;
    std::shared_ptr<LMAlertView> m_deleteNimboAlertView;
    std::shared_ptr<LKNimbo> m_nimboToBeDeleted;
    std::shared_ptr<LKNimbo> m_selectedNimbo;
    std::shared_ptr<LMNimboTrainingImageView> m_nimboTrainingImageView;
    std::shared_ptr<LKAction> m_getNimbosAction;
    std::shared_ptr<LKAction> m_getLikesAction;
    std::shared_ptr<LKAction> m_changeSubscriptionAction;
    std::shared_ptr<LKAction> m_likeAction;
    std::shared_ptr<LKAction> m_changePrivacyAction;
    std::shared_ptr<LKAction> m_deleteNimboAction;
    std::shared_ptr<LKAction> m_getTrainingImageAction;
    std::shared_ptr<LKAction> m_getWorldsThumbnails;
    bool m_observing = false;
};
