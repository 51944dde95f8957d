/*
 * Takes the host's controller from construction through launch and loading to tear-down. Showing
 * it puts it in the kit's window and starts the launch transition; once resources are unpacked,
 * the data manager is opened, location services are set up, and the root of the screens is made
 * and presented. After that, an observer on the tracking state drives the frame timer and the
 * browsing-state notification, and the root's questions go on to the host's delegate. Deferred
 * callbacks that need the controller hold it weakly, and the root maker and the offline-bundle
 * error are passed under mutexes.
 */
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <sqlite3.h>

#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcameraclip.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"

using platform::ui::Image;
using platform::ui::View;

// The first constant names the notification that trackingStateChanged posts; the other four serve
// as error domains, with code 0 in the errors made here.
const char* const kLKBrowsingStateChangedNotification = "LKBrowsingStateChangedNotification";
const char* const kLKViewControllerNotYetLoaded = "LKViewController not yet loaded";
const char* const kLKViewControllerCannotProvideFrames = "LKViewController cannot provide frames at this time";
const char* const kLKViewControllerOfflineBundleError = "LKViewController offline bundle";
const char* const kLKViewControllerDatabaseError = "LKViewController database";

namespace {

// Seconds between main's looks at m_unpackingResources, so the root follows the end of the step by
// about a tenth of a second at most.
constexpr double kUnpackPollInterval = 0.1;
constexpr double kShortestFrameInterval = 0.25; // 4 frames a second
// loadView adds no view with this tag, which is why the launch animation checks for null before it
// fades anything in.
constexpr int kLaunchViewTag = 100;

// Guards gRootMaker. An empty gRootMaker means that the default maker is used.
std::mutex gRootMakerMutex;
LKViewControllerPrivate::RootMaker gRootMaker;

[[noreturn]] void raiseNotImplemented() { throw platform::Exception("Not implemented", ""); }

// A programming error of the host, never input: stated and stopped.
void requireParameter(bool ok, const char* condition) {
    // Unlike assert, this check stays in builds with NDEBUG set and ends the process there too.
    if (!ok) {
        std::fprintf(stderr, "Invalid parameter not satisfying: %s\n", condition);
        std::abort();
    }
}

// The engine holds its application loaders for its whole life, which may end after the kit view controller's:
// it gets a forwarder that asks the controller while it exists (kept for the process's life, a few bytes).
class ApplicationLoaderForwarder : public LKApplicationLoader {
public:
    explicit ApplicationLoaderForwarder(std::weak_ptr<LKViewControllerPrivate> kit) : m_kit(std::move(kit)) {}
    orvanta::augmentations::ApplicationObject* getApplicationForId(const std::string& name,
                                                                  const std::string& id) override {
        auto kit = m_kit.lock();
        // After the controller has gone the engine gets null, the same answer as for a name the
        // host did not list.
        return kit ? kit->getApplicationForId(name, id) : nullptr;
    }
    void releaseApplication(orvanta::augmentations::Application* application) override {
        if (auto kit = m_kit.lock())
            kit->releaseApplication(application);
    }

private:
    std::weak_ptr<LKViewControllerPrivate> m_kit;
};

void registerApplicationLoader(const LKDataManager& manager, std::weak_ptr<LKViewControllerPrivate> kit) {
    // Without a tracker there is nobody to ask for applications, so nothing is registered and no
    // forwarder is made.
    auto tracker = trackerOfDataManager(manager);
    if (!tracker)
        return;
    // The vector is allocated once and never freed, so the forwarders also survive static
    // destruction. Each one has its own allocation: when the vector grows, only the owning
    // pointers move, and the raw pointer given to the tracker stays valid.
    static auto* forwarders = new std::vector<std::unique_ptr<ApplicationLoaderForwarder>>();
    forwarders->push_back(std::make_unique<ApplicationLoaderForwarder>(std::move(kit)));
    tracker->registerApplicationLoader(forwarders->back().get());
}

// Whether SQLite says the file is not a database or is damaged. A file another process holds locked, or one written
// by a newer kit, is not: those are left alone.
bool isDamagedDatabase(const std::string& path, std::string* why) {
    // A missing file is not damage: on a first start this returns false and nothing is moved. The
    // error_code overload keeps file system errors from throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    sqlite3* db = nullptr;
    bool damaged = false;
    // Opening read-only, without the create flag, means that the check cannot leave a new empty
    // database behind.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Waits up to 2 seconds for another holder's lock. If the lock lasts longer the status is
        // SQLITE_BUSY, which is not counted as damage below.
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        int status = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr);
        if (status == SQLITE_OK) {
            status = sqlite3_step(statement);
            // quick_check gives a single row "ok" when it finds nothing wrong and rows of
            // complaints otherwise. The first row is therefore enough to decide, and its text
            // becomes the reason.
            if (status == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                if (!text || std::string(text) != "ok") {
                    damaged = true;
                    *why = text ? text : "the check gave nothing";
                }
            }
        }
        // Bad damage shows up as an error code instead of a row, for instance when the header is
        // not SQLite's. Other codes, such as a failure to open or a lock, leave the file where it
        // is.
        if (!damaged && (status == SQLITE_NOTADB || status == SQLITE_CORRUPT)) {
            damaged = true;
            *why = sqlite3_errstr(status);
        }
        // The statement has to be finalized before the close, or sqlite3_close refuses and the
        // handle leaks. A null statement is accepted.
        sqlite3_finalize(statement);
    }
    // Runs after a failed open as well, because SQLite usually hands back a handle then too;
    // closing null does nothing.
    sqlite3_close(db);
    return damaged;
}

// Moves the database (and its journal files) aside under a name with the time, never deleting it.
std::optional<std::string> moveDatabaseAside(const std::string& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format gives 15 characters for a four-digit year, which fits the 32-byte buffer with its
    // terminator.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string target = path + ".damaged-" + stamp;
    std::error_code ec;
    // Two moves within the same second would otherwise share a name and the rename could replace
    // the earlier copy. The second file gets "-2" at its end, the third "-3".
    for (int n = 2; std::filesystem::exists(target, ec); ++n)
        target = path + ".damaged-" + stamp + "-" + std::to_string(n);
    // The main file goes first. If that fails, the function returns before the journal files are
    // touched, so the database and its journals stay together.
    std::filesystem::rename(path, target, ec);
    if (ec)
        return std::nullopt;
    // Left behind, the old log would lie beside a new database of the same name. The suffixes go
    // on the end of the new name, so SQLite can still match the files when the moved copy is
    // opened. Failures are ignored here because the main file has already moved.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(path + suffix, ignored))
            std::filesystem::rename(path + suffix, target + suffix, ignored);
    }
    return target;
}

} // namespace

// Maps the screens' button numbers to the host's types: 3 gives flash and 22 gives close, while an
// unlisted number such as 8 gives kLKCustomButtonNone. The host is still asked in that last case,
// so it has to cope with that value.
LKCustomButtonType LKCustomButtonTypeForButtonType(std::int32_t buttonType) {
    switch (buttonType) {
    case 3: return kLKCustomButtonFlash;
    case 4: return kLKCustomButtonHelp;
    case 5: return kLKCustomButtonCapture;
    case 6: return kLKCustomButtonShare;
    case 7: return kLKCustomButtonLike;
    case 22: return kLKCustomButtonClose;
    default: return kLKCustomButtonNone;
    }
}

// Both attached states count as viewing, so a move between them is no change of browsing state.
// States not listed, kLKTrackingDisabled among them, read as idle.
LKBrowsingState LKBrowsingStateForTrackingState(std::int32_t trackingState) {
    switch (trackingState) {
    case kLKTrackingSearching: return kLKBrowsingStateScanning;
    case kLKTrackingNimboAttached:
    case kLKTrackingAttachedToCamera: return kLKBrowsingStateViewing;
    default: return kLKBrowsingStateIdle;
    }
}

// This does not follow the browsing state: a disabled tracker reads as idle yet still gives
// frames, while the viewing states give none.
bool LKTrackingStateProvidesFrames(std::int32_t trackingState) {
    return trackingState == kLKTrackingSearching || trackingState == kLKTrackingDisabled;
}

// ---------------------------------------------------------------------------------------------------------------
// The base class: the factory, and customisations that only the concrete class has

std::shared_ptr<LKViewController> LKViewController::lumoraViewControllerWithDelegate(
    std::weak_ptr<LKViewControllerDelegate> delegate) {
    // The controller must be owned by a shared_ptr from the start, since self() relies on
    // shared_from_this.
    return std::make_shared<LKViewControllerPrivate>(std::move(delegate));
}

void LKViewController::unpackResources() { LMResourceManager::unpackResources(); }

// These base versions throw. The concrete class overrides each of them, so a controller from the
// factory does not end up here.
void LKViewController::setLocalizedStrings(const std::map<std::string, std::string>&) { raiseNotImplemented(); }
void LKViewController::hideSplash() { raiseNotImplemented(); }
void LKViewController::closeLumora() { raiseNotImplemented(); }
void LKViewController::hideGuide() { raiseNotImplemented(); }
void LKViewController::useOfflineBundleWithURL(const std::string&) { raiseNotImplemented(); }
void LKViewController::hideViewTarget() { raiseNotImplemented(); }
void LKViewController::hideFlashButton() { raiseNotImplemented(); }
void LKViewController::hideMainMenuButton() { raiseNotImplemented(); }
void LKViewController::hideTooltipsButton() { raiseNotImplemented(); }
void LKViewController::hideTrackingButtons() { raiseNotImplemented(); }
void LKViewController::showScanningAnimation() { raiseNotImplemented(); }
void LKViewController::disableOverlayPreload() { raiseNotImplemented(); }

// ---------------------------------------------------------------------------------------------------------------
// Creation and destruction

void LKViewControllerPrivate::setRootMaker(RootMaker maker) {
    // Takes effect for the next root that is made; one already presented stays. Passing an empty
    // maker brings back the default.
    std::lock_guard<std::mutex> lock(gRootMakerMutex);
    gRootMaker = std::move(maker);
}

LKViewControllerPrivate::LKViewControllerPrivate(std::weak_ptr<LKViewControllerDelegate> delegate) {
    setDelegate(std::move(delegate));
    // The options are shared across the process, so making another controller sets these values
    // again over any changes made in between.
    auto& options = LMGlobalOptions::sharedOptions();
    options.setServerSideMatchingEnabled(true);
    options.setUseMainBundle(true);
    options.setShouldUnpackResources(false);
    options.setShouldSetCPUPriority(true);
    options.setCpuPriority(1.0);
    options.setOnlyGuestAccounts(false);
    // Both values are defaults the host can still change: the close button is read when the root
    // is made, the duration when the launch transition starts.
    setShowsCloseButton(true);
    setLaunchTransitionDuration(0.5);
}

LKViewControllerPrivate::~LKViewControllerPrivate() {
    // The observers from setupLocationServices are registered under this object's address, so they
    // have to go before the address stops being valid.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // An id of 0 stands for no observer. The manager can outlive this controller when others hold
    // it, so the registration is taken back explicitly.
    if (m_dataManager && m_trackingObserver)
        m_dataManager->removeObserver(m_trackingObserver);
    // The timer blocks hold only a weak pointer and would do nothing from now on; invalidating
    // them ends the repeats.
    if (m_frameUpdateTimer)
        m_frameUpdateTimer->invalidate();
    if (m_loadingTimer)
        m_loadingTimer->invalidate();
    // Other owners may still hold the root's screens, so the delegate is cleared before the
    // reference is dropped.
    if (m_rootViewController)
        m_rootViewController->clearDelegate();
    m_rootViewController.reset();
    // The next kit view controller opens a fresh data manager.
    if (m_dataManager) {
        LMConvertLocalNimbosManager::sharedManager()->stop();
        // Compared before the reset, because afterwards m_dataManager is null and could no longer
        // tell whether the shared manager is this controller's own.
        const bool shared = LKDataManager::sharedDataManager() == m_dataManager;
        m_dataManager.reset();
        // One closed by the host already (and perhaps opened again by another kit view controller) is left alone.
        if (shared)
            LKDataManager::closeShared();
    }
}

std::shared_ptr<LKViewControllerPrivate> LKViewControllerPrivate::self() {
    // Must not be called from the constructor or the destructor: no shared_ptr owns the object at
    // those times and shared_from_this would throw.
    return std::static_pointer_cast<LKViewControllerPrivate>(shared_from_this());
}

void LKViewControllerPrivate::loadView() {
    // A plain view of the portrait screen: the kit puts nothing of its own in it.
    setView(std::make_shared<View>(platform::ui::Screen::main().bounds()));
}

// ---------------------------------------------------------------------------------------------------------------
// Showing and dismissing

void LKViewControllerPrivate::show() {
    // A second show would otherwise save the kit's own window as the previous one and the ambient
    // category as the one to restore.
    if (m_showing)
        return;
    m_showing = true;
    // Has to be read before makeKeyAndVisible below makes the kit's window the key one.
    if (auto* key = platform::ui::Window::keyWindow())
        m_previousWindow = key->shared_from_this();
    // The platform has per-controller status-bar appearance: the kit view controller prefers it hidden, and
    // nothing draws a status bar here, so the wish is only recorded.
    m_statusBarHidden = prefersStatusBarHidden();
    auto session = platform::AudioSession::shared();
    m_previousAudioCategory = session->category();
    session->setCategory(platform::kAudioSessionCategoryAmbient);
    auto window = LMWindow::defaultWindow();
    window->setRootViewController(self());
    window->makeKeyAndVisible();
    // The appearance calls are made by hand. viewDidAppear starts the launch transition, so it
    // comes last, when the window already holds this controller.
    viewWillAppear(false);
    viewDidAppear(false);
}

void LKViewControllerPrivate::dismiss() {
    // Without this check, a dismiss with no show before it would set the audio category to the
    // empty string that m_previousAudioCategory starts with.
    if (!m_showing)
        return;
    m_statusBarHidden = m_previousStatusBarHidden;
    platform::AudioSession::shared()->setCategory(m_previousAudioCategory);
    if (m_rootViewController) {
        // Cleared first, so that nothing the root does while it is being dismissed reaches the
        // host.
        m_rootViewController->clearDelegate();
        if (auto presented = presentedViewController())
            dismissViewController(false);
        m_rootViewController.reset();
    }
    auto keep = self(); // the kit window may hold the last reference
    // The host's window becomes key again before the kit's window is taken down. If it has been
    // destroyed meanwhile, the weak pointer gives null and the step is skipped. The data manager
    // stays open; the destructor closes it.
    if (auto previous = std::dynamic_pointer_cast<platform::ui::Window>(m_previousWindow.lock()))
        previous->makeKeyAndVisible();
    m_previousWindow.reset();
    m_showing = false;
    auto window = LMWindow::defaultWindow();
    window->setRootViewController(nullptr);
    LMWindow::cleanupDefaultWindow();
}

void LKViewControllerPrivate::viewDidAppear(bool animated) {
    LKViewController::viewDidAppear(animated);
    // The view can appear again while the transition is still running and no root exists yet;
    // m_launched covers that time.
    if (!m_rootViewController && !m_launched)
        runLaunchTransition();
}

void LKViewControllerPrivate::runLaunchTransition() {
    m_launched = true;
    // A strong pointer in these blocks would keep a controller alive that the host has already let
    // go.
    std::weak_ptr<LKViewControllerPrivate> weakSelf = self();
    auto launchView = view()->viewWithTag(kLaunchViewTag);
    View::animate(
        launchTransitionDuration(),
        [launchView] {
            if (launchView)
                launchView->setAlpha(1);
        },
        [weakSelf](bool) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            // With the resources in place, neither a background step nor polling is needed.
            // startLoading still makes its own call to unpackingStep on main.
            if (LMResourceManager::hasUnpackedResources()) {
                self->showRootViewController();
                return;
            }
            // Set before the thread and the timer start. Set later, the step could end first and
            // the late true would never be cleared, so the wait would not end.
            self->m_unpackingResources = true;
            platform::performInBackground([weakSelf] {
                if (auto self = weakSelf.lock())
                    self->unpackingStep();
            });
            // Polls on main, because the root may only be made there. A step that takes 0.25
            // seconds is noticed at the third tick, at about 0.3.
            self->m_loadingTimer = platform::Timer::scheduledTimerWithTimeInterval(
                kUnpackPollInterval, true, [weakSelf](platform::Timer&) {
                    if (auto self = weakSelf.lock(); self && !self->m_unpackingResources)
                        self->finishUnpacking();
                });
        });
}

// Runs on the background thread during the launch and on the caller's thread from startLoading. It
// therefore only records a problem in m_bundleError and leaves it to startLoading to tell the
// host. Without an offline bundle it just clears the flag.
void LKViewControllerPrivate::unpackingStep() {
    if (m_useOfflineBundle) {
        std::optional<std::string> problem;
        try {
            std::string unreadable;
            if (!LMResourceManager::insertOfflineResourcesFromFile(m_offlineBundleURL, &unreadable))
                problem = "The offline bundle " + m_offlineBundleURL + " cannot be read: " + unreadable;
        } catch (const platform::Exception& e) {
            // A bundle that does not verify would otherwise end the start-up; the host hears of it instead.
            problem = "The offline bundle " + m_offlineBundleURL + " is invalid: " + e.name() +
                      (e.reason().empty() ? "" : " (" + e.reason() + ")");
        }
        if (problem) {
            std::lock_guard<std::mutex> lock(m_bundleErrorMutex);
            m_bundleError = problem;
        }
    }
    // The wait on main ends when the step has ended.
    m_unpackingResources = false;
}

void LKViewControllerPrivate::finishUnpacking() {
    m_unpackingResources = false;
    // The timer repeats, so it must be stopped before the root is shown; otherwise the next tick
    // would make and present another one.
    if (m_loadingTimer) {
        m_loadingTimer->invalidate();
        m_loadingTimer.reset();
    }
    // A kit dismissed while the resources were being unpacked makes no root.
    if (m_showing)
        showRootViewController();
}

void LKViewControllerPrivate::reportOfflineBundleError(const std::string& reason) {
    reportStartError(kLKViewControllerOfflineBundleError, reason);
}

void LKViewControllerPrivate::reportStartError(const char* domain, const std::string& reason) {
    // The reason is logged first, so it is on record even when no host is left to hear it.
    QXLog(1, "%s", reason.c_str());
    if (auto host = delegate())
        host->lumoraViewControllerDidFailWithError(*this, platform::Error{domain, 0, {{"description", reason}}});
}

void LKViewControllerPrivate::showRootViewController() {
    // Loading comes first, so the data manager is open by the time the maker builds the root.
    startLoading();
    setupLocationServices();
    RootMaker maker;
    {
        // The maker is copied under the lock and called after its release, so a maker that itself
        // calls setRootMaker does not deadlock.
        std::lock_guard<std::mutex> lock(gRootMakerMutex);
        maker = gRootMaker;
    }
    if (!maker)
        maker = defaultRootMaker();
    // The default maker can be empty too, as in the build without the kit's screens. Then nothing
    // is presented, although loading and location services have started.
    m_rootViewController = maker ? maker(*this, showsCloseButton()) : nullptr;
    if (!m_rootViewController)
        return;
    // disableBrowsing may have been called before there was a root. The remembered wish is applied
    // here, before the root is presented.
    if (m_browsingDisabled)
        m_rootViewController->disableTracking();
    presentViewController(m_rootViewController->viewController(), false);
}

// ---------------------------------------------------------------------------------------------------------------
// Loading

void LKViewControllerPrivate::startLoading() {
    // Calling this again is harmless: the first call's manager and observer are kept.
    if (m_dataManager)
        return;
    // Runs directly on the calling thread, so a host that loads without showing the kit also has
    // its bundle read before the data manager opens.
    unpackingStep();
    std::optional<std::string> bundleError;
    {
        std::lock_guard<std::mutex> lock(m_bundleErrorMutex);
        // Taken and cleared in one go, so a complaint is reported once.
        bundleError = std::exchange(m_bundleError, std::nullopt);
    }
    // A damaged database would leave the kit without any local content for good: it is moved aside (kept for a
    // person to look at), a new one is made, and the host hears of it.
    std::optional<std::string> databaseError;
    // The file is checked only while no manager is open, since moving it from under an open one
    // would pull the database away from its user.
    if (!LKDataManager::sharedDataManager()) {
        const std::string path = LMResourceManager::appSupportDir() + "/lumora.db";
        std::string why;
        if (isDamagedDatabase(path, &why)) {
            const auto movedTo = moveDatabaseAside(path);
            databaseError = "The local database " + path + " is damaged (" + why + ")" +
                            (movedTo ? "; it was moved to " + *movedTo + " and a new one made"
                                     : "; it could not be moved aside");
        }
    }
    m_dataManager = LKDataManager::openWithAppLoaderDelegate(
        nullptr, std::static_pointer_cast<LKDataManagerDelegate>(self()));
    std::weak_ptr<LKViewControllerPrivate> weakSelf = self();
    // Read before the observer is added, so the first change is compared with the real starting
    // state and not with 0.
    m_lastTrackingState = m_dataManager->arTrackingState();
    m_trackingObserver = m_dataManager->addObserverForKeyPath("arTrackingState", [weakSelf](const std::string&) {
        auto self = weakSelf.lock();
        if (!self || !self->m_dataManager)
            return;
        // The observer is told only the key path, so the old value is kept by hand. On a move from
        // searching to attached, before is searching, now is attached, and m_lastTrackingState
        // holds attached for the next change.
        const std::int32_t now = self->m_dataManager->arTrackingState();
        const std::int32_t before = std::exchange(self->m_lastTrackingState, now);
        self->trackingStateChanged(before, now);
    });
    m_dataManager->setSubscribeChannels(m_downloadChannels);
    m_dataManager->setUnsubscribeChannels(m_deleteChannels);
    LMConvertLocalNimbosManager::sharedManager()->start();
    // The pickers' camera records its clips beside the data manager's files.
    LMCameraClipRecorder::installShared(m_dataManager->storagePath() + "/camera");
    // A manager opened before (and loaded) tells this controller nothing more.
    if (m_dataManager->fullyLoaded())
        registerApplicationLoader(*m_dataManager, self());
    // The host is told last, when the data manager is already set up. If it calls startLoading
    // from its callback, that call returns at once.
    if (bundleError)
        reportOfflineBundleError(*bundleError);
    if (databaseError)
        reportStartError(kLKViewControllerDatabaseError, *databaseError);
}

bool LKViewControllerPrivate::isLoaded() const {
    // Asks the shared manager and not m_dataManager, so the answer also covers a manager opened
    // elsewhere and turns false once the shared one is closed.
    auto manager = LKDataManager::sharedDataManager();
    return manager && manager->fullyLoaded();
}

void LKViewControllerPrivate::dataManagerDidFinishLoading(const std::shared_ptr<LKDataManager>& manager) {
    // The engine asks the host's loader (through this controller) for application overlays.
    if (manager)
        registerApplicationLoader(*manager, self());
    // The host hears that loading has ended only while the kit is not on screen, that is, after a
    // startLoading of its own.
    if (!m_showing)
        if (auto host = delegate())
            host->lumoraViewControllerDidFinishLoading(*this);
    setupLocationServices();
}

void LKViewControllerPrivate::setupLocationServices() {
    if (m_hasSetupLocationServices)
        return;
    // Both showRootViewController and dataManagerDidFinishLoading get here, in either order; the
    // flag keeps the observers from being added twice.
    m_hasSetupLocationServices = true;
    auto& center = platform::NotificationCenter::defaultCenter();
    // No will-resign-active notice exists here: updates stop when the application goes to the background.
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [](const platform::Notification&) { LMLocationManager::sharedManager().stopUpdatingLocation(); });
    center.addObserver(this, platform::kApplicationDidBecomeActiveNotification, nullptr,
                       [](const platform::Notification&) {
                           // The feature bit is read anew at each activation, so a change to it
                           // counts from the next time the application becomes active.
                           if (LKDataManager::enabledFeaturesSwitch() & kLKFeatureLocationServices)
                               LMLocationManager::sharedManager().startUpdatingLocation();
                       });
    // An application that is already active sends no notice for it, so the first start is made
    // here.
    if ((LKDataManager::enabledFeaturesSwitch() & kLKFeatureLocationServices) &&
        platform::Application::sharedApplication().applicationState() == platform::ApplicationState::Active)
        LMLocationManager::sharedManager().startUpdatingLocation();
}

// ---------------------------------------------------------------------------------------------------------------
// Browsing state and frames

LKBrowsingState LKViewControllerPrivate::browsingState() const {
    auto manager = LKDataManager::sharedDataManager();
    // Without an open data manager the state is idle, so a host may ask before loading.
    return manager ? LKBrowsingStateForTrackingState(manager->arTrackingState()) : kLKBrowsingStateIdle;
}

void LKViewControllerPrivate::trackingStateChanged(std::int32_t oldState, std::int32_t newState) {
    // An interval of 0 means the host wants no frames. Going from searching to an attached state
    // stops the timer but keeps the interval, so coming back to searching starts it again at the
    // same rate.
    if (LKTrackingStateProvidesFrames(newState)) {
        if (m_frameUpdateInterval > 0)
            startFrameTimer();
    } else {
        stopFrameTimer();
    }
    // Compares the mapped states, not the raw ones: a move between the two attached states is
    // viewing both times and posts nothing, while searching to attached posts a change from
    // scanning to viewing.
    if (LKBrowsingStateForTrackingState(oldState) != LKBrowsingStateForTrackingState(newState))
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kLKBrowsingStateChangedNotification, self(),
            {{"value", static_cast<std::int32_t>(browsingState())}});
}

void LKViewControllerPrivate::disableBrowsing() {
    // Remembered even without a root, so that showRootViewController can apply it to the one it
    // makes.
    m_browsingDisabled = true;
    if (m_rootViewController)
        m_rootViewController->disableTracking();
}

void LKViewControllerPrivate::enableBrowsing() {
    m_browsingDisabled = false;
    if (m_rootViewController)
        m_rootViewController->enableTracking();
}

std::shared_ptr<Image> LKViewControllerPrivate::getCameraFrameWithError(std::optional<platform::Error>* error) {
    // Clears what an earlier call left behind, so an error found after this call belongs to this
    // call.
    if (error)
        error->reset();
    auto manager = LKDataManager::sharedDataManager();
    if (!manager || !manager->fullyLoaded()) {
        if (error)
            *error = platform::Error{kLKViewControllerNotYetLoaded, 0};
        return nullptr;
    }
    if (!LKTrackingStateProvidesFrames(manager->arTrackingState())) {
        if (error)
            *error = platform::Error{kLKViewControllerCannotProvideFrames, 0};
        return nullptr;
    }
    // Null without an error is possible: there may be no root yet, or the camera screen may have
    // no frame so far. Callers have to test the image, not just the error.
    return m_rootViewController ? m_rootViewController->getCameraFrame() : nullptr;
}

bool LKViewControllerPrivate::startProvidingFramesAtIntervalWithError(double interval,
                                                                      std::optional<platform::Error>* error) {
    if (error)
        error->reset();
    // Zero and negative values stop the process, and so does NaN, because it fails every
    // comparison.
    requireParameter(interval > 0, "interval > 0");
    // An interval of 0.1 becomes 0.25, which is 4 frames a second; an interval of 1 passes
    // unchanged.
    if (interval < kShortestFrameInterval) {
        QXLog(1, "Capture interval %f is too small - capping rate at 4fps", interval);
        interval = kShortestFrameInterval;
    }
    // Stored even if no timer can run at the moment; trackingStateChanged starts one when a state
    // that gives frames comes along.
    m_frameUpdateInterval = interval;
    auto manager = LKDataManager::sharedDataManager();
    if (manager && LKTrackingStateProvidesFrames(manager->arTrackingState()))
        startFrameTimer();
    // True means that the request was accepted, not that frames are already coming.
    return true;
}

void LKViewControllerPrivate::stopProvidingFrames() {
    // Stopping the timer alone would not be enough, since the next suitable tracking state would
    // start it again from a stored interval.
    m_frameUpdateInterval = 0;
    stopFrameTimer();
}

void LKViewControllerPrivate::startFrameTimer() {
    // Keeps a single timer running: a new interval replaces the old timer instead of adding a
    // second stream of frames.
    stopFrameTimer();
    std::weak_ptr<LKViewControllerPrivate> weakSelf = self();
    m_frameUpdateTimer = platform::Timer::scheduledTimerWithTimeInterval(m_frameUpdateInterval, true,
                                                                        [weakSelf](platform::Timer&) {
                                                                            if (auto self = weakSelf.lock())
                                                                                self->frameTimerFired();
                                                                        });
}

void LKViewControllerPrivate::stopFrameTimer() {
    if (m_frameUpdateTimer) {
        m_frameUpdateTimer->invalidate();
        m_frameUpdateTimer.reset();
    }
}

void LKViewControllerPrivate::frameTimerFired() {
    auto host = delegate();
    // Asked before the capture, so no frame is fetched for a host that does not take them.
    if (!host || !host->respondsToDidCaptureCameraFrame())
        return;
    // A tick that finds no frame is passed over in silence; the reason is not wanted here, hence
    // the null error.
    if (auto frame = getCameraFrameWithError(nullptr))
        host->lumoraViewControllerDidCaptureCameraFrame(*this, frame);
}

// ---------------------------------------------------------------------------------------------------------------
// Customisations

void LKViewControllerPrivate::setLocalizedStrings(const std::map<std::string, std::string>& strings) {
    LMResourceManager::setStringOverrides(strings);
}

// The splash has a switch of its own and is not a bit of the feature set, so clearFeature does not
// cover it.
void LKViewControllerPrivate::hideSplash() { LKDataManager::setEnabledSplash(0); }

void LKViewControllerPrivate::closeLumora() {
    if (m_rootViewController)
        m_rootViewController->closeLumora();
}

void LKViewControllerPrivate::useOfflineBundleWithURL(const std::string& fileURL) {
    // unpackingStep reads both fields, so they have to be set before showing or loading starts.
    m_useOfflineBundle = true;
    // A file URL or a plain path.
    static const std::string scheme = "file://";
    m_offlineBundleURL = fileURL.rfind(scheme, 0) == 0 ? fileURL.substr(scheme.size()) : fileURL;
}

void LKViewControllerPrivate::subscribeToChannelsAndUnsubscribeFromChannels(std::vector<std::string> subscribe,
                                                                            std::vector<std::string> unsubscribe) {
    // Only stored here. startLoading hands both lists to the data manager when it opens it, so
    // they must be given before that.
    m_downloadChannels = std::move(subscribe);
    m_deleteChannels = std::move(unsubscribe);
}

// Each switch reads the feature set, then writes it with only its own bit changed: two locked steps.
void LKViewControllerPrivate::clearFeature(std::uint32_t bit) {
    const std::uint32_t features = LKDataManager::enabledFeaturesSwitch();
    // With features 1011 and bit 0010 in binary, the result is 1001. Clearing a bit that is
    // already clear changes nothing, so the hide calls can be repeated.
    LKDataManager::setEnabledFeatures(features & ~bit);
}

// The feature set is reached without a manager instance, so these switches can be used before
// loading starts.
void LKViewControllerPrivate::hideMainMenuButton() { clearFeature(kLKFeatureMainMenuButton); }
void LKViewControllerPrivate::hideFlashButton() { clearFeature(kLKFeatureFlashButton); }
void LKViewControllerPrivate::hideTooltipsButton() { clearFeature(kLKFeatureTooltipsButton); }
void LKViewControllerPrivate::hideTrackingButtons() { clearFeature(kLKFeatureTrackingButtons); }
void LKViewControllerPrivate::hideGuide() { clearFeature(kLKFeatureGuide); }
void LKViewControllerPrivate::hideViewTarget() { clearFeature(kLKFeatureViewTarget); }
void LKViewControllerPrivate::disableOverlayPreload() { clearFeature(kLKFeatureOverlayPreload); }
void LKViewControllerPrivate::showScanningAnimation() {
    const std::uint32_t features = LKDataManager::enabledFeaturesSwitch();
    // Adds its bit where the other switches remove theirs; the rest of the set is written back as
    // it was read.
    LKDataManager::setEnabledFeatures(features | kLKFeatureScanningAnimation);
}

// ---------------------------------------------------------------------------------------------------------------
// The root's questions and the host's loader

void LKViewControllerPrivate::rootViewControllerDidClose() {
    // Sent whatever the delegate implements.
    if (auto host = delegate())
        host->lumoraViewControllerDidClose(*this);
}

std::shared_ptr<View> LKViewControllerPrivate::rootViewControllerApplicationViewForId(const std::string& linkId) {
    auto host = delegate();
    // Null is the answer both when the host has gone and when it has no view for this link, so the
    // root cannot tell the two apart.
    return host ? host->lumoraViewControllerApplicationViewForId(*this, linkId) : nullptr;
}

std::shared_ptr<Image> LKViewControllerPrivate::arRootViewControllerCustomImageForButtonState(std::int32_t type,
                                                                                             unsigned state) {
    auto host = delegate();
    return host ? host->lkViewControllerCustomImageForButtonState(LKCustomButtonTypeForButtonType(type), state)
                : nullptr;
}

std::shared_ptr<View> LKViewControllerPrivate::arRootViewControllerCustomUserGuidePage() {
    auto host = delegate();
    return host ? host->lkViewControllerCustomUserGuidePage() : nullptr;
}

std::shared_ptr<Image> LKViewControllerPrivate::arRootViewControllerLoadingImage() {
    auto host = delegate();
    return host ? host->lkViewControllerLoadingImage() : nullptr;
}

orvanta::augmentations::ApplicationObject* LKViewControllerPrivate::getApplicationForId(const std::string& name,
                                                                                       const std::string& id) {
    // Both the loader and the key are needed, and the key set starts empty, so a loader set alone
    // is asked for nothing. With the keys {"map"}, a request for "quiz" gives null without
    // reaching the host.
    if (!m_applicationKeys.count(name) || !m_applicationLoader)
        return nullptr;
    return m_applicationLoader->getApplicationForId(name, id);
}

void LKViewControllerPrivate::releaseApplication(orvanta::augmentations::Application* application) {
    // No key is checked, so an application can still be released after its name has left
    // applicationKeys. The loader is a plain pointer that is not owned here: the host must keep it
    // alive or set it to null first.
    if (m_applicationLoader)
        m_applicationLoader->releaseApplication(application);
}
