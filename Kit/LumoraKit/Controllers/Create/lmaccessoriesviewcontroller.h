#pragma once
// The overlay library, the first step of creating a nimbo ("Choose Overlay"): the content service's overlays on the
// Library tab (type filter, search, pages of 30, a cache per type) and the user's own overlays on the Device tab,
// where they are added (picture or video, through the upload screen) and deleted with the nimbos that use them.
// A tap on an overlay opens the live preview panel; its "Select" hands the overlay to the next step.
//
// The hand-off to the next step: Select stores the overlay in the flow's record (addNimboDetails(), made with the
// screen, its privacy preset by the opener) and makes the trigger-capture step (LMCreateNimboViewController, the
// library its delegate, the record handed on; createNimboStep when set), which is pushed onto the screen's
// navigation controller (presented in a navigation controller of its own on a tablet). The step tells the library
// its end: finished, the library clears the data manager's creation flag, starts a nimbo sync and reports 0 to its
// delegate; not finished, the step is taken away and the library is back as it was.
// Closing the library reports 1. The opener takes the screen away in both cases.
//
// Main thread only; the actions report on the main thread and are told apart by identity.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbodetails.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Create/lmaccessorygridcelldetailsview.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcreatemyaccessoryviewcontroller.h"
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmimagepickerpresenter.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "platform/ui/controls.h"
#include "platform/ui/imagepicker.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

class LKDataManager;
class LKSlantedSegmentedControl;
class LMAccessoriesViewController;
class LMBackgroundView;
class LMBreadCrumbView;
class LMHintBubbleManager;
class LMTableActivityIndicator;
class Tracker;

class LMAccessoriesViewControllerDelegate {
public:
    virtual ~LMAccessoriesViewControllerDelegate() = default;
    // result 1: the user closed the overlay library; 0: the flow has finished its nimbo.
    virtual void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController& controller, int result) = 0;
};

class LMAccessoriesViewController : public platform::ui::ViewController,
                                    public LKActionDelegate,
                                    public LMMyNimbosToolbarDelegate,
                                    public LMAccessoryGridCellDetailsViewDelegate,
                                    public LMGridViewCellDelegate,
                                    public LMAlertViewDelegate,
                                    public LMUserGuideManagerDelegate,
                                    public LMImagePickerPresenterDelegate,
                                    public platform::ui::ImagePickerControllerDelegate,
                                    public LMCreateMyAccessoryViewControllerDelegate,
                                    public LMCreateNimboViewControllerDelegate,
                                    public platform::ui::CollectionViewDataSource,
                                    public platform::ui::CollectionViewDelegate {
public:
    static constexpr std::uint32_t kPageSize = 30;
    static constexpr float kPadding = 5;
    static constexpr std::uintmax_t kMaxMovieBytes = 20971520; // 20 MiB: a larger movie is refused
    static constexpr const char* kCellIdentifier = "accesoriesGridCellIdentifier";
    static constexpr const char* kPreferenceKey = "overlay_library_preference";

    // Sets the data manager's nimbo-creation flag and reads whether the Library tab is offered.
    LMAccessoriesViewController();
    ~LMAccessoriesViewController() override;

    std::shared_ptr<LMAccessoriesViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMAccessoriesViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // The flow's record, made with the screen.
    const std::shared_ptr<LMAddNimboDetails>& addNimboDetails() const { return m_addNimboDetails; }
    // The privacy of the nimbo to be created (1 public, 0 private), kept in the record; preset by the opener.
    int privacy() const { return m_addNimboDetails->privacy(); }
    void setPrivacy(int privacy) { m_addNimboDetails->setPrivacy(privacy); }
    // The overlay chosen with Select (the record's), none before.
    const std::shared_ptr<LKOverlay>& selectedOverlay() const { return m_addNimboDetails->overlay(); }

    // ---- The next step, made by Select (see above): by default the capture step; tests set another. Given the
    // library (its addNimboDetails()), it returns the step; null makes nothing.
    std::function<std::shared_ptr<platform::ui::ViewController>(LMAccessoriesViewController&)> createNimboStep;
    // The step's end.
    void createNimboViewControllerDidFinish(platform::ui::ViewController& step, bool finished);
    void createNimboViewControllerDidFinishFinished(LMCreateNimboViewController& step, bool finished) override {
        createNimboViewControllerDidFinish(step, finished);
    }
    void mainControllerDidClose(LKMainController&) override {}

    // ---- Where its work runs: the shared data manager and its tracker unless set (tests set them).
    std::shared_ptr<LKDataManager> dataManager;
    std::function<std::shared_ptr<Tracker>()> trackerProvider;
    // Starts an action; the data manager's startAction unless set. Null when the action was not started.
    std::function<std::shared_ptr<LKAction>(const std::shared_ptr<LKAction>&)> actionStarter;
    // The replacement of a converted local overlay; the shared conversion manager's unless set.
    std::function<std::shared_ptr<LKOverlay>(const std::shared_ptr<LKOverlay>&)> replacementForOverlay;

    // ---- State
    bool showAccessoriesLibrary() const { return m_showAccessoriesLibrary; }
    int tabState() const { return m_tabState; }
    void setTabState(int state);
    const std::vector<std::shared_ptr<LKOverlay>>& accessories() const { return m_accessories; }
    const std::vector<std::shared_ptr<LKOverlay>>& myAccessories() const { return m_myAccessories; }
    const std::map<std::string, std::vector<std::shared_ptr<LKOverlay>>>& searchResults() const { return m_searchResults; }
    int overlayTypeChosen() const { return m_overlayTypeChosen; }
    void setOverlayTypeChosen(int type);
    bool stopPaging() const { return m_stopPaging; }
    const std::string& searchText() const { return m_searchText; }
    bool filterViewShown() const { return m_filterViewShown; }
    void setFilterViewShown(bool shown);
    const std::shared_ptr<LKAction>& getAccessoriesAction() const { return m_getAccessoriesAction; }
    const std::shared_ptr<LKAction>& getMyAccessoriesAction() const { return m_getMyAccessoriesAction; }
    // The type the running library fetch asked for.
    int requestedOverlayType() const { return m_requestedOverlayType; }
    bool firstTimeGuideDismissed() const { return m_firstTimeGuideDismissed; }

    // The filter codes in segment order, and a code's title.
    static std::vector<int> overlayTypes();
    static std::string titleForOverlayType(int type);

    // ---- Views (the view loads first)
    const std::shared_ptr<LMGridView>& accessoriesGridView();
    const std::shared_ptr<LMTableActivityIndicator>& activityIndicator();
    const std::shared_ptr<LKSlantedSegmentedControl>& filterSegmentedControl();
    const std::shared_ptr<LKSlantedSegmentedControl>& sectionSegmentedControl();
    const std::shared_ptr<platform::ui::TextField>& searchBar();
    const std::shared_ptr<platform::ui::View>& toolbar();
    const std::shared_ptr<LKButton>& filterButton();
    const std::shared_ptr<platform::ui::View>& filterContentView();
    const std::shared_ptr<LMMyNimbosToolbar>& mytoolbar();
    const std::shared_ptr<LKButton>& closeButton();
    const std::shared_ptr<LMBreadCrumbView>& breadCrumbView();
    const std::shared_ptr<platform::ui::View>& searchDismissalView();
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    // The preview panel while it is up.
    const std::shared_ptr<LMAccessoryGridCellDetailsView>& detailsView() const { return m_detailsView; }

    // ---- The library
    void getAccessories();
    void getAccessoriesForOverlayTypeSkipping(int type, std::uint32_t skip);
    void getMyAccessories();
    void segmentControlChanged();
    void sectionControlChanged();
    void filterButtonPressed() { setFilterViewShown(!m_filterViewShown); }
    void closeButtonPressed();
    // Ends the flow with result (1 closed, 0 finished).
    void finishWithResult(int result);
    // Search field.
    bool searchBarShouldBeginEditing();
    void searchBarTextDidChange(const std::string& text);
    void searchBarSearchButtonClicked();
    void handleTap();
    void hideKeyboard();
    void setupToolbar();
    void setupHints();
    void createNimboWithOverlay(const std::shared_ptr<LKOverlay>& overlay);

    // ---- Own overlays
    void addOverlay();
    // 1 camera, 0 photo album; nothing when the source is not there.
    void showImagePickerWithSourceType(int sourceType);
    // A picked picture or movie file: the upload screen opens, unless the movie is over 20 MiB or gone (an error
    // alert).
    void imagePickerDidPickMediaWithInfo(const platform::ui::MediaInfo& info);
    void dismissImagePickerAnimated(bool animated);
    const std::shared_ptr<platform::ui::ImagePickerController>& imagePickerController() const {
        return m_imagePickerController;
    }
    const std::shared_ptr<LMImagePickerPresenter>& imagePickerPresenter() const { return m_imagePickerPresenter; }
    void triggerOverlayDeletionIfNecessary();
    const std::shared_ptr<LKOverlay>& overlayToDelete() const { return m_overlayToDelete; }
    const std::vector<std::shared_ptr<LKNimbo>>& nimbosToDelete() const { return m_nimbosToDelete; }
    const std::shared_ptr<LKOverlay>& newlyCreatedOverlay() const { return m_newlyCreatedOverlay; }
    bool triggerOverlayDeletion() const { return m_triggerOverlayDeletion; }
    const std::shared_ptr<LKAction>& nimbosForOverlayAction() const { return m_nimbosForOverlayAction; }
    const std::shared_ptr<LKAction>& deleteOverlayAction() const { return m_deleteOverlayAction; }
    const std::shared_ptr<LKAction>& deleteOverlayAndAssociatedNimbosAction() const {
        return m_deleteOverlayAndAssociatedNimbosAction;
    }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    // The alert on screen, if any (confirmation, nimbo list or the movie-size error).
    const std::shared_ptr<LMAlertView>& currentAlert() const { return m_currentAlert; }
    // The two-source choice while it is up.
    const std::shared_ptr<platform::ui::AlertController>& sourceChooser() const { return m_sourceChooser; }

    // ---- Delegate calls it answers
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    void mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) override {}
    void addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    void editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) override;
    void accessoryGridCellDetailsViewDidPressAdd(LMAccessoryGridCellDetailsView& view) override;
    void accessoryGridCellDetailsViewDidPressDismiss(LMAccessoryGridCellDetailsView& view) override;
    void deleteButtonPressedInGridViewCell(LMGridViewCell& cell) override;
    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) override;
    void userGuideManagerDidDismissHelpPage() override { m_firstTimeGuideDismissed = true; }
    void imagePickerPresenterDidFinishPickingMediaWithInfo(LMImagePickerPresenter& presenter,
                                                           const platform::ui::MediaInfo& info) override;
    void imagePickerPresenterDidCancel(LMImagePickerPresenter& presenter) override;
    std::shared_ptr<platform::ui::View> viewForImagePickerPopover(LMImagePickerPresenter&) override { return m_toolbar; }
    void imagePickerControllerDidFinishPickingMediaWithInfo(platform::ui::ImagePickerController& picker,
                                                            const platform::ui::MediaInfo& info) override;
    void imagePickerControllerDidCancel(platform::ui::ImagePickerController& picker) override;
    void createMyAccessoryViewControllerDidfinishFinishedWithOverlay(LMCreateMyAccessoryViewController& screen,
                                                                     bool finished,
                                                                     const std::shared_ptr<LKOverlay>& overlay) override;
    int collectionViewNumberOfItemsInSection(platform::ui::CollectionView& view, int section) override;
    std::shared_ptr<platform::ui::CollectionViewCell>
    collectionViewCellForItemAtIndexPath(platform::ui::CollectionView& view, const platform::ui::IndexPath& path) override;
    void collectionViewDidSelectItemAtIndexPath(platform::ui::CollectionView& view,
                                                const platform::ui::IndexPath& path) override;

    // ---- Life cycle
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    unsigned supportedInterfaceOrientations() const override { return 2; }

private:
    std::shared_ptr<LMAccessoriesViewController> self();
    std::shared_ptr<LKDataManager> manager() const;
    std::shared_ptr<LKAction> start(const std::shared_ptr<LKAction>& action);
    void setupSubViews();
    // Where the drawer (filter control over the grid) stands for the tab and the filter's state.
    platform::ui::Rect drawerFrame();
    void showIndicator(const std::optional<std::string>& text, bool spinning);
    void showListState(const std::vector<std::shared_ptr<LKOverlay>>& list);
    void removeDetailsView();
    void showAlert(std::shared_ptr<LMAlertView> alert);
    void deletionFinished(bool ok);
    void libraryPageArrived(const std::vector<std::shared_ptr<LKOverlay>>& page);
    void nimbosForOverlayArrived(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void clearSearchResults();
    const std::vector<std::shared_ptr<LKOverlay>>& shownList() const;
    std::shared_ptr<LKOverlay> replacement(const std::shared_ptr<LKOverlay>& overlay) const;
    // The navigation controller that presents the pickers and the upload screen (the screen itself without one).
    std::shared_ptr<platform::ui::ViewController> presenter();

    std::weak_ptr<LMAccessoriesViewControllerDelegate> m_delegate;
    std::shared_ptr<LMAddNimboDetails> m_addNimboDetails = std::make_shared<LMAddNimboDetails>();
    bool m_showAccessoriesLibrary = true;
    int m_tabState = 0;
    std::vector<std::shared_ptr<LKOverlay>> m_accessories;
    std::vector<std::shared_ptr<LKOverlay>> m_myAccessories;
    std::map<std::string, std::vector<std::shared_ptr<LKOverlay>>> m_searchResults;
    // Per type key: its last page was short, so its cached list is whole.
    std::map<std::string, bool> m_completeTypes;
    int m_overlayTypeChosen = 0;
    int m_requestedOverlayType = 0;
    // Bumped whenever the cache is emptied: a page asked for before belongs to no list.
    unsigned m_cacheGeneration = 0;
    unsigned m_requestedCacheGeneration = 0;
    bool m_stopPaging = false;
    std::string m_searchText;
    std::shared_ptr<LKAction> m_getAccessoriesAction;
    std::shared_ptr<LKAction> m_getMyAccessoriesAction;
    bool m_filterViewShown = false;
    bool m_needsLayout = false;
    std::string m_previousAudioCategory;
    bool m_firstTimeGuideDismissed = false;

    std::shared_ptr<LMBackgroundView> m_backgroundView;
    std::shared_ptr<platform::ui::View> m_toolbar;
    std::shared_ptr<platform::ui::TextField> m_searchBar;
    std::shared_ptr<LKButton> m_filterButton;
    std::shared_ptr<platform::ui::View> m_filterContentView;
    std::shared_ptr<LKSlantedSegmentedControl> m_filterSegmentedControl;
    std::shared_ptr<LKSlantedSegmentedControl> m_sectionSegmentedControl;
    std::shared_ptr<LMGridView> m_accessoriesGridView;
    std::shared_ptr<LMTableActivityIndicator> m_activityIndicator;
    std::shared_ptr<LMMyNimbosToolbar> m_mytoolbar;
    std::shared_ptr<LMBreadCrumbView> m_breadCrumbView;
    std::shared_ptr<LKButton> m_closeButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<platform::ui::View> m_searchDismissalView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMUserGuideManager> m_userGuideManager;
    std::shared_ptr<LMAccessoryGridCellDetailsView> m_detailsView;

    // Own overlays.
    std::shared_ptr<platform::ui::ImagePickerController> m_imagePickerController;
    std::shared_ptr<LMImagePickerPresenter> m_imagePickerPresenter;
    std::shared_ptr<LKOverlay> m_newlyCreatedOverlay;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<LKOverlay> m_overlayToDelete;
    std::vector<std::shared_ptr<LKNimbo>> m_nimbosToDelete;
    std::shared_ptr<LKAction> m_nimbosForOverlayAction;
    std::shared_ptr<LKAction> m_deleteOverlayAction;
    std::shared_ptr<LKAction> m_deleteOverlayAndAssociatedNimbosAction;
    bool m_triggerOverlayDeletion = false;
    std::shared_ptr<LMAlertView> m_currentAlert;
    std::shared_ptr<platform::ui::AlertController> m_sourceChooser;
};
