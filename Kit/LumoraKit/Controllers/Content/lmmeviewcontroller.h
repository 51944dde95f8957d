/*
 * Acts as delegate and data source for the views and flows of one screen, and owns the data they
 * display. A get method starts an action, startInto puts it in a member slot, and
 * actionDidFinishWithResult or actionDidFailWithError later finds that slot by identity and hands
 * over to the matching did method. Those handlers and the notification handlers work on the same
 * member lists, which the table and the grid show. m_tabState and m_selectedPrivacy hold the
 * current choice of content. The creator sets the delegate, the tab bar controller and the
 * create-tab flag first, because the view is built from them.
 */
#pragma once
// The profile screen, the organizer's last page, in three sections chosen by a slanted segmented control:
// Following (the channels the user follows, as a table), My Nimbos (the user's own channels and nimbos of one
// privacy, as a grid or a map) and Account (the log-in / join form for a guest, the settings for a registered
// user). Sections 0 and 1 load at once when the view loads and keep their content while another is shown; a spinner
// with a status text stands in for an empty list or grid. The sections' code lives in three files: this screen's
// frame and Following in lmmeviewcontroller.cpp, My Nimbos in lmmeviewcontroller_mynimbos.cpp, Account in
// lmmeviewcontroller_account.cpp. Main thread only.

#include <any>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Channels/lmcreatechannelviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Channels/lmmovenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmeditpasswordviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbogridviewcell.h"
#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginmanager.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/LumoraKit/Controls/lmnimbotrainingimageview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

// These types appear below only behind pointers and references, so a declaration is enough here;
// code that calls into them has to include their headers. LMMeViewController is declared ahead
// because the delegate interface refers to it before the class is defined.
class LKButton;
class LKDataManager;
class LKSlantedSegmentedControl;
class LMContentTabBarViewController;
class LMEditPasswordViewController;
class LMHintBubbleManager;
class LMMeViewController;
class LMTitleView;

// The screen holds this interface through a weak_ptr, so the implementer has to be owned by a
// shared_ptr elsewhere. Once that owner lets go, the screen has nobody left to tell that it is
// done.
class LMMeViewControllerDelegate {
public:
    virtual ~LMMeViewControllerDelegate() = default;
    // The organizer closes and the camera comes back.
    virtual void meviewControllerDidFinish(LMMeViewController& controller) = 0;
};

// Each interface in the base list is one source of callbacks, which lets the screen hand itself to
// its subviews, modal flows and actions as their delegate. The callbacks are marked override, so a
// signature that changes in an interface breaks the build here instead of silently no longer being
// called.
class LMMeViewController : public platform::ui::ViewController,
                           public LKActionDelegate,
                           public platform::ui::TableViewDataSource,
                           public platform::ui::TableViewDelegate,
                           public platform::ui::CollectionViewDataSource,
                           public platform::ui::CollectionViewDelegate,
                           public LMChannelDetailsViewControllerDelegate,
                           public LMLoginViewDelegate,
                           public LMLoginManagerDelegate,
                           public LKLoginControllerDelegate,
                           public LMSettingsViewDelegate,
                           public LMEditPasswordViewControllerDelegate,
                           public LMBlockFeaturedViewDelegate,
                           public LMAccessoriesViewControllerDelegate,
                           public LMCreateChannelViewControllerDelegate,
                           public LMMoveNimboViewControllerDelegate,
                           public LMMyNimbosToolbarDelegate,
                           public LMNimboGridViewCellDelegate,
                           public LMMapViewDelegate,
                           public NimboTrainingImageViewDelegate,
                           public LMAlertViewDelegate {
public:
    // An unscoped enum over int, so its values pass straight into setTabState, isLoadingSection
    // and the set of loaded sections. The numbers matter: a fresh screen has m_tabState 0, which
    // is Following.
    enum Section : int { kSectionFollowing = 0, kSectionMyNimbos = 1, kSectionAccount = 2 };
    // My Nimbos state comes in pairs along this value: two nimbo lists, two channel lists, two
    // nimbo requests and two thumbnail requests. A fresh screen has m_selectedPrivacy 0, so it
    // starts on the private side.
    enum Privacy : int { kPrivacyPrivate = 0, kPrivacyPublic = 1 };
    // Toolbar item codes.
    enum ToolbarItem : int { kToolbarItemMap = 0, kToolbarItemAdd = 1, kToolbarItemEdit = 2 };
    // Two separate reuse identifiers keep the two kinds of grid cell apart, so a recycled channel
    // cell is not handed out for a nimbo. The string used to register a cell class must equal the
    // one used to dequeue it; taking both from these constants ensures that.
    static inline const std::string kNimboCellIdentifier = "meNimbosGridCellIdentifier";
    static inline const std::string kChannelCellIdentifier = "meChannelGridCellIdentifier";
    // What a channel's nimbo count holds until it is known.
    static constexpr std::uint32_t kNumberOfNimbosUnknown = 2147483647;
    static constexpr double kSectionSlideDuration = 0.25;
    static constexpr double kMapSlideDuration = 0.25;
    static constexpr float kIndicatorHeight = 30;
    static constexpr float kTitleViewHeight = 35;
    static constexpr float kSeparatorHeight = 2;
    static constexpr float kHintBubbleWidth = 200;

    // A grid element: std::shared_ptr<LKChannel> or std::shared_ptr<LKNimbo>.
    using GridItem = std::any;

    // Actions go to dataManager (the shared data manager when null).
    explicit LMMeViewController(std::shared_ptr<LKDataManager> dataManager = nullptr);
    ~LMMeViewController() override;

    // ---- set by the creator
    std::shared_ptr<LMMeViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    // Only a weak reference is stored, so setting the delegate does not keep it alive. delegate()
    // returns null after it has gone; test the returned pointer and keep it in a local for the
    // length of the call.
    void setDelegate(std::weak_ptr<LMMeViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // Presents and dismisses the modal flows and gives the base hint bubbles; not owned.
    std::shared_ptr<LMContentTabBarViewController> tabBarViewController() const { return m_tabBarViewController.lock(); }
    void setTabBarViewController(std::weak_ptr<LMContentTabBarViewController> controller) {
        m_tabBarViewController = std::move(controller);
    }
    // NO: only the Following table, titled "Following" (set before the view loads).
    bool showCreateTab() const { return m_showCreateTab; }
    // Stores the flag and does nothing else: no subview is added, removed or laid out again by
    // calling it.
    void setShowCreateTab(bool show) { m_showCreateTab = show; }

    // ---- life
    void loadView() override;
    // Runs once for a loaded view, while the appear and disappear methods run on every visit,
    // including the return from a modal flow. Work that must not be repeated belongs here, and
    // work that must be refreshed or undone per visit belongs in the others.
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // ---- the frame of the screen (lmmeviewcontroller.cpp)
    void setupSubViews();
    void segmentControlChanged();
    // Takes a plain int, so the compiler does not stop a value outside Section. When showCreateTab
    // is false only section 0 has content to show.
    void setTabState(int tabState);
    int tabState() const { return m_tabState; }
    void updateTitle();
    // user: the registered user or null.
    void setupUIForUser(const std::shared_ptr<LKUser>& user, int tabState);
    // Shows or hides the log-in view and rebuilds the hint bubbles.
    void setVisibility(bool visible);
    void adjustFilterToolbar();
    void adjustActivityIndicator();
    // Must be balanced by unregisterKeyboardNotifications, or keyboard changes meant for another
    // screen would still reach this one.
    void registerKeyboardNotifications();
    void unregisterKeyboardNotifications();
    void setupHints();
    // The registered user, or null for none or a guest.
    std::shared_ptr<LKUser> getUser() const;
    // A new HUD with the view's frame and text becomes loadingView and is shown in the view.
    void showLoadingViewWithText(const std::string& text);

    // ---- loading bookkeeping
    bool isLoadingSection(int section) const;
    // Works per section, not per request. Following has three request slots and My Nimbos has five
    // for its content, so cancelling a section concerns several slots at once.
    void cancelLoadingSection(int section);
    void finishedLoadingSection(int section);

    // ---- Following
    void getSubscribedChannels();
    void getLikesAndCountsForSubscribedChannels();
    // The result is a std::any, so the cast must name exactly the type that was stored. The
    // pointer form of any_cast gives null on a mismatch, while the value form throws
    // std::bad_any_cast.
    void didGetSubscribedChannels(const std::any& result);
    void didGetLikesForSubscribedChannels(const std::any& result);
    void didGetNimboCountForSubscribedChannels(const std::any& result);
    void openChannelDetailsViewForChannel(const std::shared_ptr<LKChannel>& channel);
    void channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController& controller, int result) override;

    // ---- notifications
    void didSyncNimbos(const platform::Notification& note);
    void didMoveNimbo(const platform::Notification& note);
    void didSyncChannels(const platform::Notification& note);
    void channelSubscriptionChanged(const platform::Notification& note);
    void channelPrivacyChanged(const platform::Notification& note);
    void userUpdated(const platform::Notification& note);
    void myChannelsUpdated(const platform::Notification& note);

    // ---- results of every action the screen starts, matched by identity in a fixed order
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    // Counterpart of the finish callback, with the same matching against the slots. A newly added
    // request needs a branch in both methods, otherwise one of its two outcomes leaves the slot
    // filled and the section looking busy.
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // ---- the Following table
    int tableViewNumberOfRowsInSection(platform::ui::TableView& table, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> tableViewCellForRowAtIndexPath(
        platform::ui::TableView& table, const platform::ui::IndexPath& path) override;
    float tableViewHeightForRowAtIndexPath(platform::ui::TableView& table, const platform::ui::IndexPath& path) override;
    void tableViewDidSelectRowAtIndexPath(platform::ui::TableView& table, const platform::ui::IndexPath& path) override;

    // ---- My Nimbos (lmmeviewcontroller_mynimbos.cpp)
    void getMyNimbos();
    // Takes no privacy and has a single slot, although the channels are kept in a private and a
    // public list: one request serves both.
    void getMyChannels();
    void cancelLoadingMyNimbos();
    void cancelLoadingMyChannels();
    // Called by the dispatch after it cleared the matching action.
    void didGetMyPrivateNimbos(const std::any& result);
    void didGetMyPublicNimbos(const std::any& result);
    void didGetMyChannels(const std::any& result);
    // Gets only the error, not the privacy, so a failed private load and a failed public load are
    // treated alike here.
    void didFailToLoadMyNimbos(const platform::Error& error);
    // privacy: the list the thumbnails were asked for.
    void didGetWorldsThumbnails(int privacy, const std::any& result);
    // The privacy argument may differ from m_selectedPrivacy, since the user can switch the filter
    // while the request runs. Use the argument to choose the list, and the member to decide
    // whether the visible grid is affected.
    void didFailToGetWorldsThumbnails(int privacy, const platform::Error& error);
    // One slot covers the deletion of a nimbo and of a channel. The finished action is passed
    // along so that the handler has the request itself at hand, which the result alone need not
    // describe.
    void didDeleteNimboOrChannel(const std::shared_ptr<LKAction>& action, const std::any& result);
    void didFailToDeleteNimboOrChannel(const std::shared_ptr<LKAction>& action, const platform::Error& error);
    void didGetTrainingImage(const std::any& result);
    void didFailToGetTrainingImage(const platform::Error& error);

    void filterChanged();
    void setSelectedPrivacy(int privacy);
    int selectedPrivacy() const { return m_selectedPrivacy; }
    void adjustBlockFeatureView();
    void setupToolbar();
    // The user's channels of privacy followed by the user's nimbos of privacy.
    std::vector<GridItem> getContentForPrivacy(int privacy) const;
    // Returns a new vector and leaves the input as it was, but the elements are shared pointers,
    // so both vectors refer to the same nimbo objects. A change made through one is visible
    // through the other.
    static std::vector<std::shared_ptr<LKNimbo>> happenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    static bool hasLocationNimbo(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    static std::string revisionForNimboOrChannel(const GridItem& item);
    // Both parameters have the same type, so swapped arguments would still compile: the new
    // content goes first, the content now on show second. The method is static and sees only these
    // two lists, so they must hold all that the decision depends on.
    static bool needGridReloadForNewContentExistingContent(const std::vector<GridItem>& newContent,
                                                           const std::vector<GridItem>& existingContent);
    // No flag for the map is kept among the fields, so the answer is worked out from other state.
    // During a slide that state can be between the two modes; m_animationInProgress marks that
    // time.
    bool mapMode() const;
    void setMapMode(bool on);
    // Runs at the end of the slide. The direction comes in as an argument, so the closing work
    // does not depend on what mapMode() reports at that moment.
    void mapModeAnimationDidFinish(bool entering);
    // The image arrives later through didGetTrainingImage, which is given the result but no nimbo.
    // Whatever that handler needs to know about the nimbo has to be kept in a member until then.
    void showTrainingImageForNimbo(const std::shared_ptr<LKNimbo>& nimbo);
    void hideTraningImage();
    void addNimboPressed();
    void addChannelPressed();
    // The create sheet's choice: 0 nimbo, 1 channel, anything else nothing.
    void actionSheetClickedButtonAtIndex(int buttonIndex);

    void mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    void addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    void editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    int numberOfSectionsInCollectionView(platform::ui::CollectionView& view) override;
    int collectionViewNumberOfItemsInSection(platform::ui::CollectionView& view, int section) override;
    // A cell may be a recycled one that still shows its former item, so everything visible in it
    // must be set again. The item is a std::any and its held type decides which of the two cell
    // identifiers applies.
    std::shared_ptr<platform::ui::CollectionViewCell> collectionViewCellForItemAtIndexPath(
        platform::ui::CollectionView& view, const platform::ui::IndexPath& path) override;
    void collectionViewDidSelectItemAtIndexPath(platform::ui::CollectionView& view,
                                                const platform::ui::IndexPath& path) override;
    // The callback names the cell, not the item, so the item has to be found from the cell at
    // once: cells are reused and may stand for something else after a reload. The item then waits
    // in m_nimboOrChannelToBeDeleted while the alert is open.
    void deleteButtonPressedInGridViewCell(LMGridViewCell& cell) override;
    // Takes the nimbo cell type where deletion takes the general grid cell, so moving is offered
    // for nimbos only.
    void moveButtonPressedInGridViewCell(LMNimboGridViewCell& cell) override;
    void alertViewDidDismissWithButtonIndex(LMAlertView& alertView, int buttonIndex) override;
    void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController& controller, int result) override;
    void createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController& controller,
                                                         const std::shared_ptr<LKChannel>& channel) override;
    void moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController& controller, int result) override;
    void nimboTrainingImageViewDidFinish(LMNimboTrainingImageView& view) override;
    bool shouldAllowAccesoryControlForMapView(LMMapView& mapView) override;

    // ---- Account (lmmeviewcontroller_account.cpp)
    void loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) override;
    void registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                  const std::string& email) override;
    // Log-in and registration have no action slot in this class. Their progress is reported by
    // this callback and the two after it, so cancelSlot cannot stop them, and a loading view shown
    // at the start has to be removed on success as well as on failure.
    void didStartLoginActionWithLoadingText(const std::string& text) override;
    void didFinishWithResultAndFinishText(const std::any& result, const std::string& text) override;
    void didFailWithErrorAndAlertText(const platform::Error& error, const std::string& text) override;
    void settingsViewDidChangeEmail(LMSettingsView& view, const std::string& email) override;
    void settingsViewDidPressChangePassword(LMSettingsView& view) override;
    void settingsViewDidPressLogout(LMSettingsView& view) override;
    void editPasswordViewControllerDidFinish(LMEditPasswordViewController& controller) override;
    void registerButtonPressedInBlockFeaturedView(LMBlockFeaturedView& view) override;
    void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                              const std::shared_ptr<LKUser>& user) override;
    // Called by the dispatch after it cleared the matching action.
    void didChangeEmail(const std::any& result);
    // The settings view took the new address before the server answered, so after a failure the
    // view and the stored user may disagree until one of them is set again.
    void didFailToChangeEmail(const platform::Error& error);
    void didLogout(const std::any& result);
    void didFailToLogout(const platform::Error& error);

    // ---- state, for the owner and for tests
    int padding() const { return m_padding; }
    bool needsLayout() const { return m_needsLayout; }
    const std::set<int>& loadedSections() const { return m_loadedSections; }
    // The accessors below return references to members, not copies. A reference must not outlive
    // the screen, and a loop over one of the lists must not run code that replaces that list; copy
    // the vector first if it might.
    const std::vector<std::shared_ptr<LKChannel>>& subscribedChannels() const { return m_subscribedChannels; }
    const std::vector<std::shared_ptr<LKNimbo>>& myPrivateNimbos() const { return m_myPrivateNimbos; }
    const std::vector<std::shared_ptr<LKNimbo>>& myPublicNimbos() const { return m_myPublicNimbos; }
    const std::vector<std::shared_ptr<LKChannel>>& myPrivateChannels() const { return m_myPrivateChannels; }
    const std::vector<std::shared_ptr<LKChannel>>& myPublicChannels() const { return m_myPublicChannels; }
    const std::vector<GridItem>& gridContent() const { return m_gridContent; }
    // A slot is null when no such request is running. The reference follows the slot, so copy the
    // shared_ptr to go on holding a particular action after the slot is cleared or refilled.
    const std::shared_ptr<LKAction>& getSubscribedChannelsAction() const { return m_getSubscribedChannelsAction; }
    const std::shared_ptr<LKAction>& getLikesForSubscribedChannelsAction() const {
        return m_getLikesForSubscribedChannelsAction;
    }
    const std::shared_ptr<LKAction>& getNimboCountForSubscribedChannelsAction() const {
        return m_getNimboCountForSubscribedChannelsAction;
    }
    const std::shared_ptr<LKAction>& getMyPrivateNimbosAction() const { return m_getMyPrivateNimbosAction; }
    const std::shared_ptr<LKAction>& getMyPublicNimbosAction() const { return m_getMyPublicNimbosAction; }
    const std::shared_ptr<LKAction>& getMyChannelsAction() const { return m_getMyChannelsAction; }
    const std::shared_ptr<LKAction>& getPrivateWorldsThumbnails() const { return m_getPrivateWorldsThumbnails; }
    const std::shared_ptr<LKAction>& getPublicWorldsThumbnails() const { return m_getPublicWorldsThumbnails; }
    const std::shared_ptr<LKAction>& deleteNimboOrChannelAction() const { return m_deleteNimboOrChannelAction; }
    const std::shared_ptr<LKAction>& getTrainingImageAction() const { return m_getTrainingImageAction; }
    const std::shared_ptr<LKAction>& changeEmailAction() const { return m_changeEmailAction; }
    const std::shared_ptr<LKAction>& logoutAction() const { return m_logoutAction; }
    const std::shared_ptr<platform::ui::View>& contentView() const { return m_contentView; }
    const std::shared_ptr<LKSlantedSegmentedControl>& sectionSegmentedControl() const { return m_sectionSegmentedControl; }
    const std::shared_ptr<LKSlantedSegmentedControl>& filterSegmentedControl() const { return m_filterSegmentedControl; }
    const std::shared_ptr<platform::ui::View>& separator() const { return m_separator; }
    const std::shared_ptr<LMMyNimbosToolbar>& myNimbosToolbar() const { return m_myNimbosToolbar; }
    const std::shared_ptr<platform::ui::TableView>& subscribedChannelsTable() const { return m_subscribedChannelsTable; }
    const std::shared_ptr<LMGridView>& nimbosGridView() const { return m_nimbosGridView; }
    const std::shared_ptr<LMTableActivityIndicator>& subscribedChannelsIndicator() const {
        return m_subscribedChannelsIndicator;
    }
    const std::shared_ptr<LMMapView>& mapView() const { return m_mapView; }
    const std::shared_ptr<LMBlockFeaturedView>& blockFeatureView() const { return m_blockFeatureView; }
    const std::shared_ptr<LMLoginView>& loginView() const { return m_loginView; }
    const std::shared_ptr<LMLoginManager>& loginManager() const { return m_loginManager; }
    const std::shared_ptr<LMSettingsView>& settingsView() const { return m_settingsView; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMAlertView>& deleteAlertView() const { return m_deleteAlertView; }
    const GridItem& nimboOrChannelToBeDeleted() const { return m_nimboOrChannelToBeDeleted; }
    const std::shared_ptr<LMNimboTrainingImageView>& nimboTrainingImageView() const { return m_nimboTrainingImageView; }
    const std::shared_ptr<LKNimbo>& selectedNimbo() const { return m_selectedNimbo; }
    bool animationInProgress() const { return m_animationInProgress; }
    const std::shared_ptr<platform::ui::AlertController>& createActionSheet() const { return m_createActionSheet; }

private:
    // Gives callers a shared owner of the screen, which works only if a shared_ptr already owns
    // it. It is therefore of no use in the constructor, and a callback that stores the result
    // keeps the screen alive.
    std::shared_ptr<LMMeViewController> self();
    std::shared_ptr<LKDataManager> dataManager() const;
    // Starts the action into slot (cancelling what the slot held); the slot keeps it until it reports.
    void startInto(std::shared_ptr<LKAction>& slot, std::shared_ptr<LKAction> action);
    // Takes the slot by reference so that it can empty the caller's member as well as cancel the
    // action; with a copy, the member would go on holding the cancelled action.
    static void cancelSlot(std::shared_ptr<LKAction>& slot);
    void observe(const std::string& name, void (LMMeViewController::*handler)(const platform::Notification&));
    // The frame the table and the grid share.
    platform::ui::Rect listFrame();

    std::shared_ptr<LKDataManager> m_dataManager;
    // Weak because the tab bar controller presents this screen; a strong pointer in both
    // directions would keep the two alive for ever.
    std::weak_ptr<LMContentTabBarViewController> m_tabBarViewController;
    std::weak_ptr<LMMeViewControllerDelegate> m_delegate;
    bool m_showCreateTab = true;
    int m_tabState = 0;
    int m_selectedPrivacy = 0;
    // Can change at run time, unlike the constexpr sizes above, so layout code has to read the
    // field and not assume 5.
    int m_padding = 5;
    bool m_needsLayout = false;
    // A set, so finishing the same section twice leaves one entry. For example, finishing 0, 1 and
    // 0 again gives {0, 1}.
    std::set<int> m_loadedSections;

    std::vector<std::shared_ptr<LKChannel>> m_subscribedChannels;
    std::vector<std::shared_ptr<LKNimbo>> m_myPrivateNimbos;
    std::vector<std::shared_ptr<LKNimbo>> m_myPublicNimbos;
    std::vector<std::shared_ptr<LKChannel>> m_myPrivateChannels;
    std::vector<std::shared_ptr<LKChannel>> m_myPublicChannels;
    // Channels and nimbos share this vector, so each reader must test the held type.
    // getContentForPrivacy puts channels first: with 2 channels and 3 nimbos, indexes 0 and 1 are
    // channels and 2 to 4 are nimbos.
    std::vector<GridItem> m_gridContent;

    // Matching by identity is what makes restarts work. If action A is replaced by B in its slot,
    // a late report from A equals no slot and is ignored, while B is still recognised. Two
    // requests must therefore never share a slot at the same time.
    std::shared_ptr<LKAction> m_getSubscribedChannelsAction;
    std::shared_ptr<LKAction> m_getLikesForSubscribedChannelsAction;
    std::shared_ptr<LKAction> m_getNimboCountForSubscribedChannelsAction;
    std::shared_ptr<LKAction> m_getMyPrivateNimbosAction;
    std::shared_ptr<LKAction> m_getMyPublicNimbosAction;
    std::shared_ptr<LKAction> m_getMyChannelsAction;
    // Separate slots let the private and public thumbnail requests run side by side; with one
    // slot, starting the second would cancel the first.
    std::shared_ptr<LKAction> m_getPrivateWorldsThumbnails;
    std::shared_ptr<LKAction> m_getPublicWorldsThumbnails;
    std::shared_ptr<LKAction> m_deleteNimboOrChannelAction;
    std::shared_ptr<LKAction> m_getTrainingImageAction;
    std::shared_ptr<LKAction> m_changeEmailAction;
    std::shared_ptr<LKAction> m_logoutAction;

    std::shared_ptr<platform::ui::View> m_contentView;
    std::shared_ptr<LKSlantedSegmentedControl> m_sectionSegmentedControl;
    std::shared_ptr<LKSlantedSegmentedControl> m_filterSegmentedControl;
    std::shared_ptr<platform::ui::View> m_separator;
    std::shared_ptr<LMMyNimbosToolbar> m_myNimbosToolbar;
    std::shared_ptr<platform::ui::TableView> m_subscribedChannelsTable;
    std::shared_ptr<LMGridView> m_nimbosGridView;
    std::shared_ptr<LMTableActivityIndicator> m_subscribedChannelsIndicator;
    std::shared_ptr<LMMapView> m_mapView;
    std::shared_ptr<LMBlockFeaturedView> m_blockFeatureView;
    std::shared_ptr<LMLoginView> m_loginView;
    std::shared_ptr<LMLoginManager> m_loginManager;
    std::shared_ptr<LMSettingsView> m_settingsView;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMAlertView> m_deleteAlertView;
    // An empty std::any means that no deletion is pending. While filled, it holds a shared_ptr, so
    // the object survives even if a reload drops it from the lists before the alert is answered.
    GridItem m_nimboOrChannelToBeDeleted;
    std::shared_ptr<LMNimboTrainingImageView> m_nimboTrainingImageView;
    std::shared_ptr<LKNimbo> m_selectedNimbo;
    // An animation is still running when the call that started it returns, so a further tap can
    // arrive before it ends. Each path that sets this flag needs a matching one that clears it, or
    // the screen stays marked as busy.
    bool m_animationInProgress = false;
    std::shared_ptr<platform::ui::AlertController> m_createActionSheet;
    bool m_observing = false;
};
