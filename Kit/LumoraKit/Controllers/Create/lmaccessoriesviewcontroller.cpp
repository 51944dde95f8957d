/*
 * Runs the overlay chooser of the create flow: one grid shows either the paged, searchable library
 * (tab 0) or the user's own overlays (tab 1), and m_tabState decides which list, toolbar and
 * drawer position apply. Every fetch and deletion goes through start(), which keeps the running
 * action in a member; the outcome comes back to the action callbacks at the end, which tell
 * actions apart by comparing pointers with those members. A tap on a cell opens a preview panel on
 * the tracker, and its add button leads to the next create step. Views are built in viewDidLoad
 * but get their frames on the first viewWillAppear.
 */
#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/userdefaults.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {

using OverlayList = std::vector<std::shared_ptr<LKOverlay>>;

// A stored preference's truth as the phone reads a string's boolean value: after blanks, a sign and leading
// zeros, "Y", "y", "T", "t" or a digit 1-9.
bool stringBoolValue(const std::string& text) {
    // The index only moves forward, so one character decides: " +007" loses the blank, the sign
    // and both zeros and is true because of the 7; "No" is false because of the N.
    std::size_t i = 0;
    // The cast is needed because isspace is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    // Blank text, a lone sign and text of zeros alone, such as "-00", end here as false.
    if (i >= text.size())
        return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Key under which m_searchResults and m_completeTypes file a type; both maps must be read and
// written through it.
std::string typeKey(int type) { return std::to_string(type); }

// Compares by isEqual, not by address, because a refetched list brings new objects for the same
// overlays. A null matches nothing, not even another null.
bool sameOverlay(const std::shared_ptr<LKOverlay>& a, const std::shared_ptr<LKOverlay>& b) {
    return a && b && a->isEqual(*b);
}

// A device that does not answer the idiom question counts as a phone.
bool isTablet() {
    const Device& device = Device::current();
    return device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
}

} // namespace

// ----- making and ending

LMAccessoriesViewController::LMAccessoriesViewController() {
    // The shared manager is asked directly because the dataManager member cannot have been set
    // from outside yet. The destructor and a finished create step take this flag back.
    if (auto manager = LKDataManager::sharedDataManager())
        manager->setNimboCreationProcess(true);
    // Without a stored preference the member keeps its initial value.
    if (auto preference = platform::UserDefaults::standardUserDefaults()->stringForKey(kPreferenceKey))
        m_showAccessoriesLibrary = stringBoolValue(*preference);
}

LMAccessoriesViewController::~LMAccessoriesViewController() {
    // The list holds the members' addresses, so the loop takes no extra references. Actions still
    // running are cancelled because nobody is left to receive their results.
    for (auto* action : {&m_getAccessoriesAction, &m_getMyAccessoriesAction, &m_nimbosForOverlayAction,
                         &m_deleteOverlayAction, &m_deleteOverlayAndAssociatedNimbosAction})
        if (*action)
            (*action)->cancel();
    if (auto m = manager())
        m->setNimboCreationProcess(false);
    if (m_imagePickerController)
        m_imagePickerController->setDelegate({});
    if (m_imagePickerPresenter)
        m_imagePickerPresenter->setDelegate({});
    if (m_searchBar) {
        m_searchBar->shouldBeginEditing = nullptr;
        m_searchBar->shouldReturn = nullptr;
    }
    // The panel is a subview and would otherwise stay on a view that someone else still holds. Its
    // delegate is dropped first, in the same order as in removeDetailsView.
    if (m_detailsView) {
        m_detailsView->delegate.reset();
        m_detailsView->removeFromSuperview();
    }
}

// Works only while a shared_ptr owns the controller, so neither the constructor nor the destructor
// may call it.
std::shared_ptr<LMAccessoriesViewController> LMAccessoriesViewController::self() {
    return std::static_pointer_cast<LMAccessoriesViewController>(shared_from_this());
}

// A manager set from outside wins over the shared one. The result can be null, and callers check
// for that.
std::shared_ptr<LKDataManager> LMAccessoriesViewController::manager() const {
    return dataManager ? dataManager : LKDataManager::sharedDataManager();
}

// Returns the action that is now running, or null if none was given or there is no manager.
// Callers store this returned pointer, not the one they created, because the callbacks are matched
// against it; a null leaves their "already running" guards open.
std::shared_ptr<LKAction> LMAccessoriesViewController::start(const std::shared_ptr<LKAction>& action) {
    if (!action)
        return nullptr;
    if (actionStarter)
        return actionStarter(action);
    auto m = manager();
    return m ? m->startAction(action) : nullptr;
}

// Gives the overlay to use in place of a local one that has been converted. Null passes straight
// through, so callers may hand in an overlay they have not checked.
std::shared_ptr<LKOverlay> LMAccessoriesViewController::replacement(const std::shared_ptr<LKOverlay>& overlay) const {
    if (!overlay)
        return overlay;
    if (replacementForOverlay)
        return replacementForOverlay(overlay);
    return LMConvertLocalNimbosManager::sharedManager()->replacementForOverlay(overlay);
}

// The close button reports 1 and a finished create step reports 0. The controller does not close
// itself here; without a delegate nothing happens.
void LMAccessoriesViewController::finishWithResult(int result) {
    if (auto d = delegate())
        d->accessoriesViewControllerDidFinishWithResult(*this, result);
}

void LMAccessoriesViewController::closeButtonPressed() { finishWithResult(1); }

// The order is that of the filter's segments: viewDidLoad makes the titles from this list and
// segmentControlChanged turns the selected index back into a type, so index 2 means
// kLMAugTypeImage in both places. A new type also needs a case in titleForOverlayType, or its
// segment reads "All".
std::vector<int> LMAccessoriesViewController::overlayTypes() {
    return {kLMAugTypeUnknown, kLMAugTypeAnimation, kLMAugTypeImage, kLMAugTypeModelLGF};
}

std::string LMAccessoriesViewController::titleForOverlayType(int type) {
    switch (type) {
    case kLMAugTypeModelLGF:
        return "3D";
    case kLMAugTypeAnimation:
        return "Animation";
    case kLMAugTypeImage:
        return "Image";
    default:
        return "All";
    }
}

// ----- the view

void LMAccessoriesViewController::loadView() {
    auto root = std::make_shared<View>(Screen::main().applicationFrame());
    root->setBackgroundColor(Color::whiteColor());
    setView(root);
}

// Builds all views and wires their callbacks, then asks for both lists. The order matters towards
// the end: the tab and the chosen type must be settled before the fetches, which read them.
void LMAccessoriesViewController::viewDidLoad() {
    // The callbacks below capture this weak pointer. The controller owns the controls and they own
    // their callbacks, so a strong capture would form a cycle and the destructor would never run.
    auto weak = std::weak_ptr<LMAccessoriesViewController>(self());
    View& root = *view();
    const float W = root.bounds().width();

    m_searchText.clear();
    auto titleView = std::make_shared<LMTitleView>(Rect{0, 0, W, 35});
    titleView->setTitle(LMLocalizedString("Create"));
    navigationItem().titleView = titleView;

    m_closeButton = std::make_shared<LKButton>(Rect{0, 0, 40, 40}, 12);
    m_closeButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            self->closeButtonPressed();
    });
    navigationItem().leftBarButtonView = m_closeButton;

    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_helpButton = std::make_shared<LKButton>(Rect{0, 0, 40, 40}, 9);
    m_hintBubbleManager->presentingViewController = std::weak_ptr<ViewController>(self());
    m_hintBubbleManager->setHelpButton(m_helpButton);
    navigationItem().rightBarButtonView = m_helpButton;
    m_userGuideManager = std::make_shared<LMUserGuideManager>();
    m_userGuideManager->delegate = weak;

    m_backgroundView = std::make_shared<LMBackgroundView>(root.bounds());
    root.addSubview(m_backgroundView);
    m_filterContentView = std::make_shared<View>(root.bounds());
    m_filterContentView->setBackgroundColor(Color::clear());
    m_filterContentView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    root.addSubview(m_filterContentView);

    std::vector<std::string> filterTitles;
    for (int type : overlayTypes())
        filterTitles.push_back(LMLocalizedString(titleForOverlayType(type)));
    m_filterSegmentedControl = std::make_shared<LKSlantedSegmentedControl>(filterTitles, 1);
    m_filterSegmentedControl->setSelectedSegmentIndex(0);
    m_filterSegmentedControl->addTarget(ControlEventValueChanged, [weak](Control&) {
        if (auto self = weak.lock())
            self->segmentControlChanged();
    });
    m_filterContentView->addSubview(m_filterSegmentedControl);

    m_searchBar = std::make_shared<TextField>();
    m_searchBar->placeholder = LMLocalizedString("Search Overlays");
    m_searchBar->setAutoresizingMask(FlexibleWidth);
    m_searchBar->setBackgroundColor(Color::whiteColor());
    // Once the controller is gone the field may still be edited; the answer then is simply true.
    m_searchBar->shouldBeginEditing = [weak](TextField&) {
        auto self = weak.lock();
        return self ? self->searchBarShouldBeginEditing() : true;
    };
    m_searchBar->addTarget(ControlEventValueChanged, [weak](Control& field) {
        if (auto self = weak.lock())
            self->searchBarTextDidChange(static_cast<TextField&>(field).text());
    });
    m_searchBar->shouldReturn = [weak](TextField&) {
        if (auto self = weak.lock())
            self->searchBarSearchButtonClicked();
        return false;
    };

    const float icon = LKConfig2::toolbarIconSize();
    m_filterButton = std::make_shared<LKButton>(Rect{0, 0, icon, icon}, 13);
    m_filterButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            self->filterButtonPressed();
    });
    m_toolbar = std::make_shared<View>(Rect{0, -1, W, LKConfig2::toolbarHeight()});
    m_toolbar->setBackgroundColor(LKColor::toolbarColor());
    m_toolbar->setAutoresizingMask(FlexibleWidth);
    m_toolbar->addSubview(m_searchBar);
    m_toolbar->addSubview(m_filterButton);

    m_activityIndicator = std::make_shared<LMTableActivityIndicator>();
    m_activityIndicator->setText(LMLocalizedString("loading"));
    m_activityIndicator->setHidden(true);

    // setupToolbar needs the bar to exist and m_myAccessories is still empty here, so the bar
    // starts with item 1 alone and out of edit mode. It is laid out again whenever the own list
    // arrives or shrinks.
    m_mytoolbar = std::make_shared<LMMyNimbosToolbar>();
    m_mytoolbar->delegate = weak;
    m_mytoolbar->setBackgroundColor(LKColor::secondaryToolbarColor());
    setupToolbar();
    m_mytoolbar->setHidden(true);

    m_accessoriesGridView = std::make_shared<LMGridView>(root.bounds(), std::make_shared<LMGridViewFlowLayout>());
    m_accessoriesGridView->registerCellFactory([](Rect f) { return std::make_shared<LMAccessoryGridViewCell>(f); },
                                               kCellIdentifier);
    m_accessoriesGridView->dataSource = weak;
    m_accessoriesGridView->delegate = weak;
    m_accessoriesGridView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_accessoriesGridView->setContentInset({kPadding * 0.5f, 0, kPadding * 2, 0});
    m_filterContentView->addSubview(m_accessoriesGridView);

    std::vector<std::string> sections;
    // With the library switched off the single "Device" segment has index 0, although the Device
    // tab is state 1; sectionControlChanged makes up for that difference.
    if (m_showAccessoriesLibrary)
        sections = {LMLocalizedString("Library"), LMLocalizedString("Device")};
    else
        sections = {LMLocalizedString("Device")};
    m_sectionSegmentedControl = std::make_shared<LKSlantedSegmentedControl>(sections, 0);
    m_sectionSegmentedControl->setSelectedSegmentIndex(0);
    m_sectionSegmentedControl->addTarget(ControlEventValueChanged, [weak](Control&) {
        if (auto self = weak.lock())
            self->sectionControlChanged();
    });
    // The state is set directly and the views that setTabState would switch are switched here by
    // hand. This has to come before the fetches: getAccessories hides the grid and spins only on
    // tab 0, getMyAccessories only on tab 1.
    if (!m_showAccessoriesLibrary) {
        m_tabState = 1;
        m_toolbar->setHidden(true);
        m_filterSegmentedControl->setHidden(true);
        m_mytoolbar->setHidden(false);
    }

    m_breadCrumbView = std::make_shared<LMBreadCrumbView>(LMResourceManager::imageNamed("icon_breadcrumb1"));
    m_breadCrumbView->setTitle(LMLocalizedString("Choose Overlay"));
    m_breadCrumbView->setColors(
        {LKColor::segmentedControlGradientTopColor(), LKColor::segmentedControlGradientBottomColor()});

    m_overlayTypeChosen = 0;
    // Created here but not added to the view; searchBarShouldBeginEditing puts it in and
    // hideKeyboard takes it out, so it catches taps only while a search is being typed.
    m_searchDismissalView = std::make_shared<View>();
    m_searchDismissalView->setBackgroundColor(Color::clear());
    m_searchDismissalView->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([weak](GestureRecognizer&) {
        if (auto self = weak.lock())
            self->handleTap();
    }));

    // These go in after the drawer and therefore lie above it. That is what lets the toolbar cover
    // the filter control while the drawer is closed.
    root.addSubview(m_toolbar);
    root.addSubview(m_mytoolbar);
    root.addSubview(m_activityIndicator);
    root.addSubview(m_sectionSegmentedControl);
    root.addSubview(m_breadCrumbView);

    // Frames wait for the first viewWillAppear, which calls setupSubViews when it finds this flag.
    m_needsLayout = true;
    // Both lists are fetched whichever tab is showing. The own list also decides which items the
    // own-overlays bar offers, and a later tab switch shows what is already loaded without asking
    // again.
    getAccessories();
    getMyAccessories();
}

// Lays out everything from the root's bounds, from the bottom up: bread crumb, section control,
// then the drawer above them. It reads m_tabState and, through drawerFrame, whether the filter is
// open.
void LMAccessoriesViewController::setupSubViews() {
    View& root = *view();
    const float W = root.bounds().width();
    const float H = root.bounds().height();
    const float crumb = LKConfig2::breadCrumbViewHeight();
    const float section = m_sectionSegmentedControl->recommendedHeight();
    const float filter = m_filterSegmentedControl->recommendedHeight();
    // The upper bar in use differs by tab, and its height shifts the indicator and the dismissal
    // view as well.
    const float T = m_tabState == 1 ? LKConfig2::myNimbosToolbarHeight() : LKConfig2::toolbarHeight();

    m_backgroundView->setFrame(root.bounds());
    m_breadCrumbView->setFrame({0, H - crumb, W, crumb});
    m_sectionSegmentedControl->setFrame({0, H - crumb - section, W, section});
    m_toolbar->setFrame({0, -1, W, T});
    // Must come before the grid's frame below, which is measured from the drawer's bounds.
    m_filterContentView->setFrame(drawerFrame());
    m_filterSegmentedControl->setFrame({0, 0, W, filter});
    m_searchBar->setFrame({0, -1, W - 68, T - 2});
    const float icon = LKConfig2::toolbarIconSize();
    m_filterButton->setFrame({W - icon - 8, (T - icon) / 2, icon, icon});
    m_mytoolbar->setFrame({0, 3, W, LKConfig2::myNimbosToolbarHeight()});
    const float below = T;
    const float area = H - crumb - section - below;
    // Centres the indicator between the upper bar and the section control. With H 568, a crumb of
    // 40 and 44 each for section and bar, the area is 440 high and the indicator starts at 44 +
    // (440 - 44) / 2 = 242.
    m_activityIndicator->setFrame({kPadding, below + (area - section) / 2, W - 2 * kPadding, section});
    // The grid is a child of the drawer, so this is a position inside the drawer: one point below
    // the filter control, whether that is visible or not. drawerFrame counts on it.
    const float gridTop = filter + 1;
    m_accessoriesGridView->setFrame(
        {kPadding, gridTop, W - 2 * kPadding, m_filterContentView->bounds().height() - gridTop});
    // Covers everything below the toolbar but not the search field itself, so the field stays
    // usable while any tap elsewhere ends the typing.
    m_searchDismissalView->setFrame({0, T, W, H - T});
}

// Runs at each appearance, but the layout happens only at the first; later ones leave the frames
// as they are.
void LMAccessoriesViewController::viewWillAppear(bool) {
    view();
    if (m_needsLayout) {
        m_needsLayout = false;
        setupSubViews();
    }
    if (!(LKDataManager::enabledFeaturesSwitch() & 0x10))
        m_firstTimeGuideDismissed = true;
    setupHints();
    auto session = platform::AudioSession::shared();
    // Has to be read before the category is changed, since viewDidDisappear puts this value back.
    // Errors from the session are only logged, and the screen appears all the same.
    m_previousAudioCategory = session->category();
    if (auto error = session->setCategory(platform::kAudioSessionCategoryPlayback))
        QXLog(0, "Could not set playback category on audio session. Error: %s", error->domain.c_str());
    if (auto error = session->setActive(true))
        QXLog(0, "Could not activate audio session. Error: %s", error->domain.c_str());
}

void LMAccessoriesViewController::viewDidDisappear(bool) {
    // Empty means there is no earlier category to return to, so the session is left alone.
    if (!m_previousAudioCategory.empty())
        platform::AudioSession::shared()->setCategory(m_previousAudioCategory);
}

// The members are null until viewDidLoad has run, so this getter and those below call view() first
// to make the view load.
const std::shared_ptr<LMGridView>& LMAccessoriesViewController::accessoriesGridView() {
    view();
    return m_accessoriesGridView;
}
const std::shared_ptr<LMTableActivityIndicator>& LMAccessoriesViewController::activityIndicator() {
    view();
    return m_activityIndicator;
}
const std::shared_ptr<LKSlantedSegmentedControl>& LMAccessoriesViewController::filterSegmentedControl() {
    view();
    return m_filterSegmentedControl;
}
const std::shared_ptr<LKSlantedSegmentedControl>& LMAccessoriesViewController::sectionSegmentedControl() {
    view();
    return m_sectionSegmentedControl;
}
const std::shared_ptr<TextField>& LMAccessoriesViewController::searchBar() {
    view();
    return m_searchBar;
}
const std::shared_ptr<View>& LMAccessoriesViewController::toolbar() {
    view();
    return m_toolbar;
}
const std::shared_ptr<LKButton>& LMAccessoriesViewController::filterButton() {
    view();
    return m_filterButton;
}
const std::shared_ptr<View>& LMAccessoriesViewController::filterContentView() {
    view();
    return m_filterContentView;
}
const std::shared_ptr<LMMyNimbosToolbar>& LMAccessoriesViewController::mytoolbar() {
    view();
    return m_mytoolbar;
}
const std::shared_ptr<LKButton>& LMAccessoriesViewController::closeButton() {
    view();
    return m_closeButton;
}
const std::shared_ptr<LMBreadCrumbView>& LMAccessoriesViewController::breadCrumbView() {
    view();
    return m_breadCrumbView;
}
const std::shared_ptr<View>& LMAccessoriesViewController::searchDismissalView() {
    view();
    return m_searchDismissalView;
}

// Called at each appearance and after a change of section, because the filter hint points at the
// search toolbar, which is hidden on the Device tab.
void LMAccessoriesViewController::setupHints() {
    if (!m_hintBubbleManager)
        return;
    const Rect b = view()->bounds();
    // Half the width less 25, so 135 on a view 320 points wide.
    const float disclosure = b.width() / 2 - 25;
    std::vector<std::shared_ptr<LMHintBubbleDef>> defs;
    if (m_tabState == 0)
        defs.push_back(LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
            200, disclosure, LMLocalizedString("Filter"), LMLocalizedString("Sort Overlays by type"), m_toolbar,
            {b.width() - 25, m_toolbar->frame().y() + m_toolbar->frame().height() - 5}, 2));
    const Rect grid = m_accessoriesGridView->bounds();
    defs.push_back(LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientation(
        200, disclosure, LMLocalizedString("Overlays"),
        LMLocalizedString("Tap on an Overlay to see a preview, then click + to create your own Nimbo"),
        m_accessoriesGridView, {grid.midX(), grid.midY()}, 0));
    m_hintBubbleManager->setBubbleDefs(std::move(defs));
}

// Call it after every change of m_myAccessories. Item 2 is offered only while there are own
// overlays; when the last one goes, edit mode is ended too, since the bar would otherwise stay in
// it with nothing left to edit.
void LMAccessoriesViewController::setupToolbar() {
    if (!m_mytoolbar)
        return;
    std::vector<int> items{1};
    if (!m_myAccessories.empty())
        items.push_back(2);
    else
        m_mytoolbar->setInEditMode(false);
    m_mytoolbar->setItemsAnimated(items, true);
}

// Computes the drawer's frame from the tab and the filter state without changing anything.
// Whatever y comes out, the height shrinks by the same distance, so the bottom edge stays at
// closedY + H - 12 - crumb - section and only the top moves.
Rect LMAccessoriesViewController::drawerFrame() {
    View& root = *view();
    const float W = root.bounds().width();
    const float H = root.bounds().height();
    const float filter = m_filterSegmentedControl->recommendedHeight();
    // Closed on the Library tab the filter control lies hidden under the search toolbar; open, it shows below it.
    const float closedY = LKConfig2::toolbarHeight() - filter;
    // With a toolbar of 44 and a filter of 30, closedY is 14: closed, the filter spans 14 to 44
    // under the toolbar; open, it starts at 45.
    float y = closedY + (m_filterViewShown ? filter + 1 : 0);
    // On the Device tab the grid starts right below the my-overlays bar.
    if (m_tabState == 1)
        y = 3 + LKConfig2::myNimbosToolbarHeight() - filter;
    // The filter control is hidden on this tab, so the drawer is pulled up by its height. With a
    // bar of 40 and a filter of 30, y is 13 and the grid, 31 further down, starts at 44, one point
    // below the bar's end at 43.
    const float height = H - 12 - LKConfig2::breadCrumbViewHeight() - m_sectionSegmentedControl->recommendedHeight();
    return {0, y, W, height - (y - closedY)};
}

// The button's selected state is set even when nothing changes, but the drawer is animated only on
// a real change.
void LMAccessoriesViewController::setFilterViewShown(bool shown) {
    if (!m_filterContentView)
        return;
    const bool changed = shown != m_filterViewShown;
    m_filterViewShown = shown;
    m_filterButton->setSelected(shown);
    if (!changed)
        return;
    // The animation holds the view and a ready frame instead of the controller, so it does not
    // depend on the controller's lifetime. The frame is computed after m_filterViewShown was set,
    // because drawerFrame reads it.
    auto content = m_filterContentView;
    const Rect frame = drawerFrame();
    View::animate(0.25, [content, frame] { content->setFrame(frame); });
}

// ----- the indicator and the lists

void LMAccessoriesViewController::showIndicator(const std::optional<std::string>& text, bool spinning) {
    // The text is a key that is localized here, so callers pass it untranslated. No text at all
    // leaves just the spinner, as the two fetches use it. The grid's visibility is the caller's
    // business.
    if (!m_activityIndicator)
        return;
    m_activityIndicator->setText(text ? std::optional<std::string>(LMLocalizedString(*text)) : std::nullopt);
    m_activityIndicator->setHidden(false);
    if (spinning)
        m_activityIndicator->start();
    else
        m_activityIndicator->stop();
}

// Ends the loading state: the fetches hide the grid while they run and this shows it again, with a
// message over it if the list is empty. Callers check first that the list belongs to the tab on
// screen.
void LMAccessoriesViewController::showListState(const OverlayList& list) {
    if (!m_activityIndicator)
        return;
    m_activityIndicator->stop();
    m_accessoriesGridView->setHidden(false);
    if (list.empty())
        showIndicator("No Overlays found", false);
    else
        m_activityIndicator->setHidden(true);
}

// Returns a reference to the member, not a copy, so it follows a later change of that list but
// stays on the same list if the tab changes.
const OverlayList& LMAccessoriesViewController::shownList() const {
    return m_tabState == 1 ? m_myAccessories : m_accessories;
}

// Asks for the first page of the chosen type. If a library request is already running, nothing is
// sent; the spinner stays up and libraryPageArrived asks again when that older page turns out not
// to fit. On the Device tab the shared grid must not be hidden, hence the check.
void LMAccessoriesViewController::getAccessories() {
    if (m_tabState == 0 && m_accessoriesGridView) {
        m_accessoriesGridView->setHidden(true);
        showIndicator(std::nullopt, true);
    }
    getAccessoriesForOverlayTypeSkipping(m_overlayTypeChosen, 0);
}

void LMAccessoriesViewController::getAccessoriesForOverlayTypeSkipping(int type, std::uint32_t skip) {
    // One library request at a time. This also swallows repeated calls from the grid when its last
    // cell is built several times.
    if (m_getAccessoriesAction)
        return;
    // Remembers the text that is really sent, which handleTap later restores to the field.
    if (m_searchBar)
        m_searchText = m_searchBar->text();
    std::weak_ptr<LKActionDelegate> weak = self();
    // An empty search text is sent as no text at all.
    auto action = LMGetAccessoriesAction::create(
        m_searchText.empty() ? std::nullopt : std::optional<std::string>(m_searchText), type, kPageSize, skip, weak);
    // Type and generation are noted with the request because the filter or the search may change
    // before the answer; libraryPageArrived compares both with the current values.
    m_requestedOverlayType = type;
    m_requestedCacheGeneration = m_cacheGeneration;
    m_getAccessoriesAction = start(action);
}

// Forgets the pages of all types, since they belong to the old search. The raised generation makes
// a page still on its way count as outdated. m_accessories is not cleared, so it keeps the old
// rows until the new page comes.
void LMAccessoriesViewController::clearSearchResults() {
    m_searchResults.clear();
    m_completeTypes.clear();
    ++m_cacheGeneration;
}

// The own list comes in one piece, without paging or search. A call while it is already being
// fetched does nothing.
void LMAccessoriesViewController::getMyAccessories() {
    if (m_getMyAccessoriesAction)
        return;
    if (m_tabState == 1 && m_accessoriesGridView) {
        m_accessoriesGridView->setHidden(true);
        showIndicator(std::nullopt, true);
    }
    // Declared with the delegate's type, since the action takes a weak reference to
    // LKActionDelegate and not to this class.
    std::weak_ptr<LKActionDelegate> weak = self();
    m_getMyAccessoriesAction = start(LKActionGetMyOverlays::create(weak));
}

// Files a page under the type and search it was asked for, then decides whether it concerns the
// list on screen. Three cases: outdated search, other type, current type.
void LMAccessoriesViewController::libraryPageArrived(const OverlayList& page) {
    // Must be cleared first, or the calls to getAccessories below would stop at the guard for a
    // running request.
    m_getAccessoriesAction = nullptr;
    if (m_requestedCacheGeneration != m_cacheGeneration) {
        // The search changed while the page was on its way: it belongs to no list any more.
        getAccessories();
        return;
    }
    // Kept under the type it was asked for, whatever the filter shows now.
    auto& cached = m_searchResults[typeKey(m_requestedOverlayType)];
    // Pages are appended in the order they arrive, which is right because only one is requested at
    // a time with skip set to the length so far. An empty page still creates the entry, so an
    // empty type counts as loaded and is not asked for again.
    cached.insert(cached.end(), page.begin(), page.end());
    // The filter was changed while this page was on its way. It stays cached for later; if the
    // type now chosen has no list yet, it is asked for here, because the request made on choosing
    // it was turned away by the guard.
    if (m_requestedOverlayType != m_overlayTypeChosen) {
        m_completeTypes[typeKey(m_requestedOverlayType)] = page.size() < kPageSize;
        auto current = m_searchResults.find(typeKey(m_overlayTypeChosen));
        if (current == m_searchResults.end())
            getAccessories();
        return;
    }
    // A page shorter than kPageSize is the last. If the total is an exact multiple, the last page
    // is full and one more request follows, whose empty answer ends the paging.
    m_stopPaging = page.size() < kPageSize;
    m_completeTypes[typeKey(m_requestedOverlayType)] = m_stopPaging;
    // A copy, so that clearing or extending the cache does not change the rows under the grid
    // before reloadData.
    m_accessories = cached;
    if (m_tabState == 0)
        showListState(m_accessories);
    if (m_accessoriesGridView)
        m_accessoriesGridView->reloadData();
}

// Shows a type's list from the cache or fetches it. On a miss m_accessories keeps the former
// type's rows until the page arrives.
void LMAccessoriesViewController::setOverlayTypeChosen(int type) {
    m_overlayTypeChosen = type;
    m_stopPaging = false;
    auto cached = m_searchResults.find(typeKey(type));
    if (cached == m_searchResults.end()) {
        getAccessories();
        return;
    }
    // A cached list whose last page was short is whole: showing its end asks for nothing more.
    m_stopPaging = m_completeTypes[typeKey(type)];
    m_accessories = cached->second;
    if (m_tabState == 0)
        showListState(m_accessories);
    m_accessoriesGridView->reloadData();
}

void LMAccessoriesViewController::segmentControlChanged() {
    const auto types = overlayTypes();
    const std::size_t index = m_filterSegmentedControl->selectedSegmentIndex();
    // An index beyond the list falls back to 0, the value viewDidLoad starts with.
    setOverlayTypeChosen(index < types.size() ? types[index] : 0);
}

void LMAccessoriesViewController::sectionControlChanged() {
    m_activityIndicator->setHidden(true);
    const int index = static_cast<int>(m_sectionSegmentedControl->selectedSegmentIndex());
    // Without the library there is one segment with index 0, which still means the Device tab,
    // state 1.
    setTabState(m_showAccessoriesLibrary ? index : 1);
    setupHints();
}

// Switches the shared grid to the other list along with the bars that belong to it. No fetch is
// started here; what has been loaded so far is shown.
void LMAccessoriesViewController::setTabState(int state) {
    if (state == m_tabState)
        return;
    // Set before everything else, because shownList, the cells' edit mode and drawerFrame all read
    // it.
    m_tabState = state;
    view();
    m_accessoriesGridView->reloadData();
    if (state == 1) {
        m_mytoolbar->setHidden(false);
        m_toolbar->setHidden(true);
        m_filterSegmentedControl->setHidden(true);
        m_filterContentView->setFrame(drawerFrame());
        m_accessoriesGridView->setHidden(false);
        if (m_myAccessories.empty())
            showIndicator("No Overlays found", false);
        else
            m_activityIndicator->setHidden(true);
    } else {
        m_mytoolbar->setHidden(true);
        m_toolbar->setHidden(false);
        m_filterSegmentedControl->setHidden(false);
        m_filterContentView->setFrame(drawerFrame());
        if (!m_accessories.empty()) {
            m_activityIndicator->setHidden(true);
            m_accessoriesGridView->setHidden(false);
        } else {
            showIndicator("No Overlays found", false);
        }
    }
}

// ----- search

bool LMAccessoriesViewController::searchBarShouldBeginEditing() {
    // Added last, so it lies on top and takes the taps that would otherwise reach the grid or the
    // bars.
    view()->addSubview(m_searchDismissalView);
    return true;
}

void LMAccessoriesViewController::handleTap() {
    // A search typed but not sent is given up: after a search for "cat", a tap beside the field
    // turns "cats" back into "cat". An emptied field is left empty, since emptying it already
    // started an unfiltered fetch.
    if (!m_searchBar->text().empty())
        m_searchBar->setText(m_searchText);
    hideKeyboard();
}

void LMAccessoriesViewController::hideKeyboard() {
    m_searchDismissalView->removeFromSuperview();
    m_searchBar->resignFirstResponder();
}

// Typing alone sends nothing; only emptying the field acts at once and brings back the unfiltered
// list. Other text waits for the search button.
void LMAccessoriesViewController::searchBarTextDidChange(const std::string& text) {
    if (!text.empty())
        return;
    clearSearchResults();
    getAccessories();
}

void LMAccessoriesViewController::searchBarSearchButtonClicked() {
    hideKeyboard();
    // The cache has to go first. Its raised generation also makes sure that a page of the old
    // search still under way is thrown away and asked for anew with the new text.
    clearSearchResults();
    getAccessories();
}

// ----- the grid

int LMAccessoriesViewController::collectionViewNumberOfItemsInSection(CollectionView& grid, int) {
    // The count is asked for when the list may have changed, so the layout computed for the former
    // list is dropped here.
    grid.collectionViewLayout()->invalidateLayout();
    return static_cast<int>(shownList().size());
}

std::shared_ptr<CollectionViewCell>
LMAccessoriesViewController::collectionViewCellForItemAtIndexPath(CollectionView& grid, const IndexPath& path) {
    const OverlayList& list = shownList();
    // Building the last cell fetches the next page: with 40 overlays, row 39 asks with skip 40. It
    // stops once a short page has set m_stopPaging, and it never happens for the own list.
    if (m_tabState == 0 && !m_stopPaging && static_cast<std::size_t>(path.row) + 1 == list.size())
        getAccessoriesForOverlayTypeSkipping(m_overlayTypeChosen, static_cast<std::uint32_t>(list.size()));
    // The static cast holds only because the factory registered under kCellIdentifier in
    // viewDidLoad makes cells of this class.
    auto cell = std::static_pointer_cast<LMAccessoryGridViewCell>(
        grid.dequeueReusableCellWithReuseIdentifierForIndexPath(kCellIdentifier, path));
    cell->setBackgroundColor(LKColor::gridCellBackgroundColour());
    // Cells learn the edit mode only here, so every change of it must be followed by reloadData to
    // show or hide the delete buttons.
    cell->setEditMode(m_tabState == 1 && m_mytoolbar->inEditMode());
    const OverlayList& shown = shownList(); // a page read above may not change it, but be safe
    cell->setOverlay(static_cast<std::size_t>(path.row) < shown.size() ? shown[path.row] : nullptr);
    cell->delegate = std::weak_ptr<LMGridViewCellDelegate>(self());
    return cell;
}

void LMAccessoriesViewController::collectionViewDidSelectItemAtIndexPath(CollectionView&, const IndexPath& path) {
    const OverlayList& list = shownList();
    // Ignores a row that the list no longer has, and a second tap while a panel is already open.
    if (static_cast<std::size_t>(path.row) >= list.size() || m_detailsView)
        return;
    // May stay null if there is neither a provider nor a manager; the panel is then created
    // without a tracker.
    std::shared_ptr<Tracker> tracker;
    if (trackerProvider)
        tracker = trackerProvider();
    else if (auto m = manager())
        tracker = trackerOfDataManager(*m);
    const Rect b = view()->bounds();
    m_detailsView = LMAccessoryGridCellDetailsView::create({0, 0, b.width(), b.height()}, tracker, list[path.row]);
    // Set before the panel enters the view, so nothing it reports from then on is lost.
    m_detailsView->delegate = std::weak_ptr<LMAccessoryGridCellDetailsViewDelegate>(self());
    view()->addSubview(m_detailsView);
}

// ----- the preview and the next step

void LMAccessoriesViewController::removeDetailsView() {
    if (!m_detailsView)
        return;
    // The move empties m_detailsView before the panel leaves the view, so code running meanwhile
    // sees no open panel, and the local reference keeps the panel alive until it has been removed.
    auto panel = std::move(m_detailsView);
    panel->delegate.reset();
    panel->removeFromSuperview();
}

void LMAccessoriesViewController::accessoryGridCellDetailsViewDidPressAdd(LMAccessoryGridCellDetailsView& panel) {
    // The next step opens before the panel goes. A screen that takes over the tracker can thus do
    // so first, and the leaving panel then leaves the tracker to it.
    auto overlay = panel.accessory();
    createNimboWithOverlay(overlay);
    removeDetailsView();
}

void LMAccessoriesViewController::accessoryGridCellDetailsViewDidPressDismiss(LMAccessoryGridCellDetailsView&) {
    removeDetailsView();
}

void LMAccessoriesViewController::createNimboWithOverlay(const std::shared_ptr<LKOverlay>& overlay) {
    // Stored before the step is made: createNimboStep receives only this controller and has to
    // find the chosen overlay through it.
    m_addNimboDetails->setOverlay(overlay);
    std::shared_ptr<ViewController> step;
    if (createNimboStep) {
        step = createNimboStep(*this);
    } else if (auto capture = LMCreateNimboViewController::create(
                   std::weak_ptr<LMCreateNimboViewControllerDelegate>(self()))) {
        capture->setAddNimboDetails(m_addNimboDetails);
        step = capture;
    }
    // Without a step nothing opens and the user stays on this screen.
    if (!step)
        return;
    // On a tablet, or without a navigation controller to push on, the step is presented in a
    // navigation controller of its own. createNimboViewControllerDidFinish must be able to undo
    // both ways.
    if (isTablet() || !navigationController()) {
        presentViewController(std::make_shared<NoAutorotateNavigationController>(step), true);
        return;
    }
    navigationController()->pushViewController(step, true);
}

void LMAccessoriesViewController::createNimboViewControllerDidFinish(ViewController& step, bool finished) {
    // A finished step ends the whole create flow: the flag set in the constructor is taken back, a
    // sync is requested, and closing the screens is left to the delegate. An unfinished one only
    // goes back to the overlay chooser, by dismissing or popping to match how the step was opened.
    if (finished) {
        if (auto m = manager()) {
            m->setNimboCreationProcess(false);
            m->syncNimbos();
        }
        finishWithResult(0);
        return;
    }
    if (presentedViewController())
        dismissViewController(true);
    else if (step.navigationController())
        step.navigationController()->popViewController(true);
}

// ----- own overlays: adding

void LMAccessoriesViewController::addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar& toolbar) {
    // Adding ends edit mode, and the reload takes the delete buttons off the cells.
    toolbar.setInEditMode(false);
    m_accessoriesGridView->reloadData();
    addOverlay();
}

void LMAccessoriesViewController::editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    // The cells read the mode from the bar only when they are built, so the reload carries the
    // change over to them.
    m_accessoriesGridView->reloadData();
}

void LMAccessoriesViewController::addOverlay() {
    // The alert is kept in m_sourceChooser and its actions refer back to the controller, so they
    // hold it weakly to avoid a cycle. Each action lets go of the alert, including Cancel.
    auto weak = std::weak_ptr<LMAccessoriesViewController>(self());
    auto chooser = std::make_shared<AlertController>("", "");
    chooser->addAction({LMLocalizedString("Camera"), AlertController::ActionStyle::Default, [weak] {
                            if (auto self = weak.lock()) {
                                self->m_sourceChooser.reset();
                                self->showImagePickerWithSourceType(1);
                            }
                        }});
    chooser->addAction({LMLocalizedString("Photo Album"), AlertController::ActionStyle::Default, [weak] {
                            if (auto self = weak.lock()) {
                                self->m_sourceChooser.reset();
                                self->showImagePickerWithSourceType(0);
                            }
                        }});
    chooser->addAction({LMLocalizedString("Cancel"), AlertController::ActionStyle::Cancel, [weak] {
                            if (auto self = weak.lock())
                                self->m_sourceChooser.reset();
                        }});
    m_sourceChooser = chooser;
    presentViewController(chooser, true);
}

// The controller that pickers and follow-up screens are presented on. Presenting and dismissing
// must both go through it, so that the dismissal finds what was presented.
std::shared_ptr<ViewController> LMAccessoriesViewController::presenter() {
    if (auto* navigation = navigationController())
        return navigation->shared_from_this();
    return shared_from_this();
}

void LMAccessoriesViewController::showImagePickerWithSourceType(int sourceType) {
    // On a device without this source, such as one with no camera, the choice has no effect.
    if (!ImagePickerController::isSourceTypeAvailable(sourceType))
        return;
    auto picker = std::make_shared<ImagePickerController>();
    picker->setDelegate(std::weak_ptr<ImagePickerControllerDelegate>(self()));
    picker->setNavigationBarTintColor(Color::black());
    picker->setSourceType(sourceType);
    picker->setMediaTypes({kUTTypeImage, kUTTypeMovie});
    // The capture mode concerns the camera alone and is set after the source type that it depends
    // on.
    if (sourceType == ImagePickerSourceTypeCamera)
        picker->setCameraCaptureMode(ImagePickerCameraCaptureModeVideo);
    picker->setVideoQuality(ImagePickerQualityType640x480);
    m_imagePickerController = picker;
    // The two sources take different routes: the album goes through m_imagePickerPresenter and its
    // two callbacks, the camera is presented directly and answers through the picker's own. Both
    // routes meet in imagePickerDidPickMediaWithInfo.
    if (sourceType == ImagePickerSourceTypePhotoLibrary) {
        m_imagePickerPresenter = LMImagePickerPresenter::createWithImagePicker(picker);
        m_imagePickerPresenter->setDelegate(std::weak_ptr<LMImagePickerPresenterDelegate>(self()));
        m_imagePickerPresenter->presentOnViewControllerAnimated(presenter(), true);
        return;
    }
    presenter()->presentViewController(picker, true);
}

void LMAccessoriesViewController::dismissImagePickerAnimated(bool animated) {
    if (m_imagePickerPresenter)
        m_imagePickerPresenter->dismissFromViewControllerAnimated(presenter(), animated);
}

void LMAccessoriesViewController::imagePickerPresenterDidFinishPickingMediaWithInfo(LMImagePickerPresenter&,
                                                                                     const MediaInfo& info) {
    // Without animation, because the next call may at once present a screen on the same presenter.
    // A cancelled pick has nothing following it and is animated.
    dismissImagePickerAnimated(false);
    imagePickerDidPickMediaWithInfo(info);
}

void LMAccessoriesViewController::imagePickerPresenterDidCancel(LMImagePickerPresenter&) {
    dismissImagePickerAnimated(true);
}

void LMAccessoriesViewController::imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController&,
                                                                                     const MediaInfo& info) {
    if (presenter()->presentedViewController())
        presenter()->dismissViewController(false);
    imagePickerDidPickMediaWithInfo(info);
    // Let go only after the picked media has been dealt with.
    m_imagePickerController = nullptr;
}

void LMAccessoriesViewController::imagePickerControllerDidCancel(ImagePickerController&) {
    // The camera picker goes when it is given up, as the album's does.
    if (presenter()->presentedViewController())
        presenter()->dismissViewController(true);
    m_imagePickerController = nullptr;
}

// m_currentAlert keeps the alert alive while it is up. A new alert takes the place of the former
// one.
void LMAccessoriesViewController::showAlert(std::shared_ptr<LMAlertView> alert) {
    m_currentAlert = std::move(alert);
    m_currentAlert->show();
}

void LMAccessoriesViewController::imagePickerDidPickMediaWithInfo(const MediaInfo& info) {
    // Returns a pointer to the stored value, or null for a missing key. Together with the pointer
    // form of any_cast, which gives null instead of throwing on another type, incomplete picker
    // data ends in a plain return.
    auto valueOf = [&info](const char* key) -> const std::any* {
        auto found = info.find(key);
        return found == info.end() ? nullptr : &found->second;
    };
    const auto* typeValue = valueOf(kImagePickerControllerMediaType);
    const auto* type = typeValue ? std::any_cast<std::string>(typeValue) : nullptr;
    std::shared_ptr<LMCreateMyAccessoryViewController> screen;
    // Whatever is not marked as an image, including a missing media type, is treated as a movie
    // and needs a file path.
    if (type && *type == kUTTypeImage) {
        const auto* imageValue = valueOf(kImagePickerControllerOriginalImage);
        const auto* image = imageValue ? std::any_cast<std::shared_ptr<Image>>(imageValue) : nullptr;
        if (!image || !*image)
            return;
        screen = LMCreateMyAccessoryViewController::createWithImage(*image);
    } else {
        const auto* urlValue = valueOf(kImagePickerControllerMediaURL);
        const auto* path = urlValue ? std::any_cast<std::string>(urlValue) : nullptr;
        if (!path)
            return;
        // The overload with an error code reports a missing file through error instead of
        // throwing.
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(*path, error);
        if (error) {
            // The file went between the pick and now: nothing to upload.
            showAlert(LMAlertView::errorAlertViewWithMessage(
                LMLocalizedString("Sorry, this video could not be read to add an Overlay")));
            return;
        }
        // A file of exactly kMaxMovieBytes is still accepted.
        if (size > kMaxMovieBytes) {
            showAlert(LMAlertView::errorAlertViewWithMessage(
                LMLocalizedString("Sorry, this video is too large to use to add an Overlay")));
            return;
        }
        screen = LMCreateMyAccessoryViewController::createWithVideoURL(*path);
    }
    if (!screen)
        return;
    screen->setDelegate(std::weak_ptr<LMCreateMyAccessoryViewControllerDelegate>(self()));
    presenter()->presentViewController(std::make_shared<NoAutorotateNavigationController>(screen), true);
}

void LMAccessoriesViewController::createMyAccessoryViewControllerDidfinishFinishedWithOverlay(
    LMCreateMyAccessoryViewController&, bool finished, const std::shared_ptr<LKOverlay>& overlay) {
    if (presenter()->presentedViewController())
        presenter()->dismissViewController(true);
    if (finished) {
        // The new overlay is not inserted by hand; the own list is fetched again and replaced as a
        // whole.
        getMyAccessories();
        m_newlyCreatedOverlay = overlay;
    }
}

// ----- own overlays: deleting

void LMAccessoriesViewController::deleteButtonPressedInGridViewCell(LMGridViewCell& cell) {
    // Deletion starts here and takes several steps: confirm, look up the Nimbos that use the
    // overlay, then either delete it alone after refreshing the own list, or ask a second time and
    // delete it with its Nimbos. m_overlayToDelete carries the overlay through all of them.
    auto* overlayCell = dynamic_cast<LMAccessoryGridViewCell*>(&cell);
    if (!overlayCell || !overlayCell->overlay())
        return;
    m_overlayToDelete = overlayCell->overlay();
    showAlert(std::make_shared<LMAlertView>(LMLocalizedString("Confirm"),
                                            LMLocalizedString("You are about to delete this Overlay"),
                                            std::weak_ptr<LMAlertViewDelegate>(self()), LMLocalizedString("Cancel"),
                                            std::vector<std::string>{LMLocalizedString("OK")}));
}

// Serves both questions of the deletion. They are told apart by the localized title "Confirm", so
// a changed title must be changed here and in deleteButtonPressedInGridViewCell alike.
void LMAccessoriesViewController::alertViewClickedButtonAtIndex(LMAlertView& alert, int buttonIndex) {
    // Compared first, so that an alert shown in the meantime is not let go by the answer to an
    // older one.
    if (m_currentAlert.get() == &alert)
        m_currentAlert.reset();
    // Cancel is button 0, and the single other button, OK or Delete, is 1. While a lookup is
    // running a further confirmation is ignored, as its answer would be taken for the wrong
    // overlay.
    if (buttonIndex != 1 || m_nimbosForOverlayAction || !m_overlayToDelete)
        return;
    // A local overlay converted meanwhile is looked up and deleted as its uploaded replacement.
    m_overlayToDelete = replacement(m_overlayToDelete);
    auto target = m_overlayToDelete;
    if (alert.title() == LMLocalizedString("Confirm")) {
        // An id that is missing or fails LMIsSafeId, for example "../x", is refused before a
        // request is built from it.
        if (!target || !target->uuid || !LMIsSafeId(*target->uuid)) {
            showAlert(LMAlertView::errorAlertViewWithMessage(LMLocalizedString("Deletion failed")));
            return;
        }
        std::weak_ptr<LKActionDelegate> weak = self();
        m_nimbosForOverlayAction = start(LMActionGetAllNimbosByOverlayId::create(*target->uuid, weak));
        return;
    }
    // Reached from the second question. m_nimbosToDelete was filled by nimbosForOverlayArrived
    // just before that question was shown.
    m_loadingView = std::make_shared<LMHUDView>(view()->frame(), LMLocalizedString("Deleting overlay and Nimbos attached"));
    m_loadingView->showInView(*view());
    std::weak_ptr<LKActionDelegate> weak = self();
    m_deleteOverlayAndAssociatedNimbosAction =
        start(LMActionDeleteOverlayAndAssociatedNimbos::create(target, m_nimbosToDelete, weak));
    // No action means that no callback will ever come, so the failure must be shown right here.
    if (!m_deleteOverlayAndAssociatedNimbosAction)
        m_loadingView->failedWithText(LMLocalizedString("Deletion failed"));
}

void LMAccessoriesViewController::nimbosForOverlayArrived(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    m_nimbosForOverlayAction = nullptr;
    // No Nimbo uses the overlay, so there is no second question. The deletion is only marked now
    // and starts when the own list has been fetched; a fetch already running serves as well.
    if (nimbos.empty()) {
        m_triggerOverlayDeletion = true;
        if (!m_getMyAccessoriesAction) {
            // Started directly and not through getMyAccessories, which would hide the grid and
            // show the spinner.
            std::weak_ptr<LKActionDelegate> weak = self();
            m_getMyAccessoriesAction = start(LKActionGetMyOverlays::create(weak));
        }
        return;
    }
    m_nimbosToDelete = nimbos;
    std::string names;
    // One line for each Nimbo: "A" and "B" give "A\nB\n". A missing Nimbo or name leaves a blank
    // line.
    for (const auto& nimbo : nimbos)
        names += (nimbo && nimbo->name ? *nimbo->name : std::string()) + "\n";
    std::string message = LMLocalizedString(
        "This overlay is used by the following Nimbos:\n%@\n If you continue, these Nimbos will also be deleted");
    const auto at = message.find("%@");
    // A translation without the placeholder is shown as it stands, without the names.
    if (at != std::string::npos)
        message.replace(at, 2, names);
    showAlert(std::make_shared<LMAlertView>(LMLocalizedString("Delete Nimbos?"), message,
                                            std::weak_ptr<LMAlertViewDelegate>(self()), LMLocalizedString("Cancel"),
                                            std::vector<std::string>{LMLocalizedString("Delete")}));
}

// Called whenever a fetch of the own list ends, well or badly, and does nothing unless a deletion
// is waiting for it.
void LMAccessoriesViewController::triggerOverlayDeletionIfNecessary() {
    if (!m_triggerOverlayDeletion)
        return;
    // Asked once more because the overlay may have been converted since the user confirmed.
    m_overlayToDelete = replacement(m_overlayToDelete);
    for (const auto& overlay : m_myAccessories)
        if (sameOverlay(overlay, m_overlayToDelete)) {
            // Uses the equal overlay from the current list, so the deletion works with the record
            // as last fetched. If none is equal, the one confirmed by the user is kept.
            m_overlayToDelete = overlay;
            break;
        }
    // Cleared before the deletion starts, so that the next fetch of the list does not start it
    // again.
    m_triggerOverlayDeletion = false;
    if (!m_overlayToDelete || !m_overlayToDelete->uuid || !LMIsSafeId(*m_overlayToDelete->uuid)) {
        // The callback left out its reload while a deletion was waiting, so it is made up for
        // here. The same goes for a deletion that could not start; one that does start reloads in
        // deletionFinished.
        if (m_accessoriesGridView)
            m_accessoriesGridView->reloadData();
        return;
    }
    std::weak_ptr<LKActionDelegate> weak = self();
    m_deleteOverlayAction = start(LMActionDeleteOverlay::create(m_overlayToDelete, weak));
    if (!m_deleteOverlayAction && m_accessoriesGridView)
        m_accessoriesGridView->reloadData();
}

// Common end of both kinds of deletion. On failure the list stays as it is.
void LMAccessoriesViewController::deletionFinished(bool ok) {
    if (!ok) {
        if (m_loadingView)
            m_loadingView->failedWithText(LMLocalizedString("Deletion failed"));
        return;
    }
    auto deleted = m_overlayToDelete;
    // A local overlay goes with the replacement it was deleted as.
    m_myAccessories.erase(std::remove_if(m_myAccessories.begin(), m_myAccessories.end(),
                                         [&](const std::shared_ptr<LKOverlay>& overlay) {
                                             // The list may hold the uploaded overlay itself or
                                             // still the local one, so each entry is compared both
                                             // directly and through its replacement.
                                             return sameOverlay(overlay, deleted) ||
                                                    sameOverlay(replacement(overlay), deleted);
                                         }),
                          m_myAccessories.end());
    // Comes before the reload: if the last overlay went, this ends edit mode, and the cells read
    // that mode as they are built.
    setupToolbar();
    if (m_accessoriesGridView) {
        m_accessoriesGridView->reloadData();
        if (m_tabState == 1)
            showListState(m_myAccessories);
    }
    if (m_loadingView)
        m_loadingView->completedWithText(LMLocalizedString("Deletion completed"));
}

// ----- action outcomes

void LMAccessoriesViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                            const std::any& result) {
    // An action that matches none of the members, such as one no longer waited for, falls through
    // all the branches and is ignored.
    if (!action)
        return;
    if (action == m_getAccessoriesAction) {
        const auto* page = std::any_cast<OverlayList>(&result);
        // A result of another type counts as an empty page, which ends the paging for that type.
        libraryPageArrived(page ? *page : OverlayList{});
    } else if (action == m_getMyAccessoriesAction) {
        // Cleared before the rest, so that a new fetch of the list is possible from here on. A
        // result of another type keeps the former list.
        m_getMyAccessoriesAction = nullptr;
        if (const auto* list = std::any_cast<OverlayList>(&result))
            m_myAccessories = *list;
        setupToolbar();
        if (m_tabState == 1 && m_accessoriesGridView)
            showListState(m_myAccessories);
        // While a deletion is waiting the reload is left to the code that carries it out, so the
        // grid is not redrawn twice.
        if (!m_triggerOverlayDeletion && m_accessoriesGridView)
            m_accessoriesGridView->reloadData();
        triggerOverlayDeletionIfNecessary();
    } else if (action == m_nimbosForOverlayAction) {
        const auto* nimbos = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result);
        nimbosForOverlayArrived(nimbos ? *nimbos : std::vector<std::shared_ptr<LKNimbo>>{});
    } else if (action == m_deleteOverlayAction) {
        m_deleteOverlayAction = nullptr;
        deletionFinished(true);
    } else if (action == m_deleteOverlayAndAssociatedNimbosAction) {
        m_deleteOverlayAndAssociatedNimbosAction = nullptr;
        deletionFinished(true);
    }
}

void LMAccessoriesViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                         const platform::Error&) {
    if (!action)
        return;
    if (action == m_getAccessoriesAction) {
        m_getAccessoriesAction = nullptr;
        // The message appears only if the failed list is the one on screen; the other tab keeps
        // its state.
        if (m_tabState == 0)
            showIndicator("Failed to load", false);
    } else if (action == m_getMyAccessoriesAction) {
        m_getMyAccessoriesAction = nullptr;
        if (m_tabState == 1)
            showIndicator("Failed to load", false);
        // The refresh failed, but the confirmed deletion still goes ahead with the list at hand.
        if (m_triggerOverlayDeletion)
            triggerOverlayDeletionIfNecessary();
    } else if (action == m_nimbosForOverlayAction) {
        // Without knowing which Nimbos use the overlay nothing is deleted. Clearing the member
        // lets the next confirmation pass the check in alertViewClickedButtonAtIndex.
        m_nimbosForOverlayAction = nullptr;
    } else if (action == m_deleteOverlayAction) {
        m_deleteOverlayAction = nullptr;
        deletionFinished(false);
    } else if (action == m_deleteOverlayAndAssociatedNimbosAction) {
        m_deleteOverlayAndAssociatedNimbosAction = nullptr;
        deletionFinished(false);
    }
}
