/*
 * Runs the client side of an augmented-reality tracker: it owns the database, the HTTP service,
 * the tracker content stores and five operation queues, and decides when content is synced.
 * create() builds a manager that still counts as closed, openWithAppLoader() brings it to life,
 * and close() drains the queues before it lets the services go. Timers ask replaceable maker
 * functions for actions, startAction() registers and starts them, and their outcome returns
 * through actionDidFinishWithResult() or actionDidFailWithError(), which update state and may
 * start the next round. Operations take another path: enqueueOperation() picks a queue and hands
 * over the current services. Services, running actions and the local user each have their own
 * lock, because worker threads read them too.
 */
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

#include <algorithm>
#include <filesystem>

#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include <utility>
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/notificationcenter.h"

const char* const kLKNimbosChangedNotification = "LKNimbosChangedNotification";
const char* const kLKTrackingStateChangedNotification = "LKTrackingStateChangedNotification";
const char* const kLKSignedOutNotification = "LKSignedOutNotification";
const char* const kLKActionFailedLogoutInProcess = "Action failed - logout in process";

namespace fs = std::filesystem;

namespace {

// Guards gShared, and is held for the whole of an open, so two callers cannot both create a
// manager.
std::mutex gDataManagerLock; // "dataManagerLock"
std::shared_ptr<LKDataManager> gShared;
std::mutex gMakersLock;
LKDataManagerMakers gMakers;
std::mutex gFeaturesLock; // "arFeaturesLock"
// Process-wide switch, independent of any manager instance; it starts with the low eight bits set.
std::uint32_t gEnabledFeatures = 0xFF;
std::mutex gSplashLock; // "arSplashLock"
std::uint32_t gEnabledSplash = 1;
std::mutex gConfigurationLock;
LKServiceConfiguration gConfiguration;

// Hands out a copy, so a maker is called without the lock held and a concurrent setMakers() cannot
// change it halfway.
LKDataManagerMakers makers() {
    std::lock_guard<std::mutex> lock(gMakersLock);
    return gMakers;
}

// The width is the number of operations that may run at once; a width of 1 makes the queue serial.
std::unique_ptr<platform::OperationQueue> makeQueue(const char* name, int width) {
    auto queue = std::make_unique<platform::OperationQueue>();
    queue->setName(name);
    queue->setMaxConcurrentOperationCount(width);
    return queue;
}

// The service names its errors "LMHTTPService ... Error"; the host hears the public "HTTP ... Error".
std::optional<std::string> publicServiceDomain(const std::string& domain) {
    static const std::string prefix = "LMHTTPService ";
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // "LMHTTPService Authentication Error" loses its 14-character prefix and becomes "HTTP
    // Authentication Error".
    if (domain.rfind(prefix, 0) == 0)
        return "HTTP " + domain.substr(prefix.size());
    if (domain == "HTTP Service Error" || domain == "HTTP Authentication Error" || domain == "HTTP Authorization Error")
        return domain;
    // No value means the error is not a service error, and actionDidFailWithError() then keeps it
    // from the host's delegate.
    return std::nullopt;
}

} // namespace

// Must be set before the manager is opened: create() reads the domain and anchor from it, and
// openWithAppLoader() the client credentials. A later change does not reach a manager that already
// exists.
void LKDataManager::setServiceConfiguration(LKServiceConfiguration configuration) {
    std::lock_guard<std::mutex> lock(gConfigurationLock);
    gConfiguration = std::move(configuration);
}

LKServiceConfiguration LKDataManager::serviceConfiguration() {
    std::lock_guard<std::mutex> lock(gConfigurationLock);
    return gConfiguration;
}

LKDataManagerMakers LKDataManager::currentMakers() { return makers(); }

void LKDataManager::setMakers(LKDataManagerMakers makers) {
    std::lock_guard<std::mutex> lock(gMakersLock);
    gMakers = std::move(makers);
}

// ---------------------------------------------------------------------------------------------------------------
// The shared instance

std::shared_ptr<LKDataManager> LKDataManager::sharedDataManager() {
    // May return null before the first open and after closeShared(). While another thread is
    // opening the manager, this waits until the open is done.
    std::lock_guard<std::mutex> lock(gDataManagerLock);
    return gShared;
}

std::shared_ptr<LKDataManager> LKDataManager::openWithAppLoaderDelegate(std::shared_ptr<void> appLoader,
                                                                        std::weak_ptr<LKDataManagerDelegate> delegate) {
    // The lock is not recursive and stays held through openWithAppLoader(), so nothing that runs
    // inside the open on this thread may call sharedDataManager().
    std::lock_guard<std::mutex> lock(gDataManagerLock);
    // A second open returns the existing manager and drops both arguments; the first delegate
    // stays in place.
    if (gShared) {
        QXLog(1, "LKDataManager already opened - ignoring call to open...");
        return gShared;
    }
    auto manager = create();
    // The delegate is set before opening, because the end of loading is reported to it.
    manager->setDelegate(std::move(delegate));
    manager->openWithAppLoader(std::move(appLoader));
    // Published after the open has returned, so other threads never receive a manager that is
    // still being opened.
    gShared = manager;
    return manager;
}

void LKDataManager::closeShared() {
    // Closing happens without gDataManagerLock, since close() runs the run loop and other code may
    // ask for the shared manager meanwhile. Until the block below empties gShared, such callers
    // get the manager that is closing.
    if (auto manager = sharedDataManager())
        manager->close();
    std::shared_ptr<LKDataManager> released;
    {
        std::lock_guard<std::mutex> lock(gDataManagerLock);
        released = std::move(gShared);
        gShared.reset();
    }
    released.reset(); // outside the lock: its release may post
}

// ---------------------------------------------------------------------------------------------------------------
// Creating, opening and closing

LKDataManager::LKDataManager() = default;

// Construction goes through this factory because the steps below need shared_from_this(), which
// works only once a shared_ptr owns the object; a constructor could not do them.
std::shared_ptr<LKDataManager> LKDataManager::create() {
    std::shared_ptr<LKDataManager> manager(new LKDataManager());
    manager->setNimbosSyncState(0);
    manager->m_arTrackingState = kLKTrackingStopped;
    // Old directories move before the tracker is made, so that it finds its content at the new
    // place.
    manager->relocateTrackerDirectories();
    manager->m_storagePath = LMResourceManager::appSupportDir();
    manager->m_databasePath = manager->m_storagePath + "/lumora.db";
    manager->m_database = std::make_shared<LMDatabase>(manager->m_databasePath);
    manager->m_batchSubscriptions = std::make_shared<LMBatchChannelSubscriptions>();
    manager->m_channelCache = std::make_shared<LMChannelCache>();
    // Stays true until openWithAppLoader() clears it; until then startAction() and
    // enqueueOperation() refuse work.
    manager->m_closed = true;
    manager->m_nimboCreationProcess = false;
    auto configuration = serviceConfiguration();
    // With no domain configured there is neither an HTTP service nor a network manager.
    // httpService() then returns null, and callers have to allow for that.
    if (!configuration.domain.empty()) {
        manager->m_httpService = LMHTTPService::serviceWithServerDomain(configuration.domain, configuration.anchorDER);
        manager->m_httpService->setDataManager(manager);
    }
    manager->m_ssmState = 1;
    // Database and tracker work run one at a time on queues of width 1, while HTTP work is spread
    // over three wider queues so that low-priority calls cannot hold up the others.
    manager->m_dbOpQueue = makeQueue("dbOpQueue", 1);
    manager->m_httpOpQueue = makeQueue("httpOpQueue", 5);
    manager->m_httpLowOpQueue = makeQueue("httpLowOpQueue", 2);
    manager->m_httpSPDYQueue = makeQueue("httpSPDYQueue", 5);
    manager->m_trackerOpQueue = makeQueue("trackerOpQueue", 1);
    if (manager->m_httpService) {
        const auto phone = manager->m_httpService->phoneServer();
        manager->m_networkManager = LMNetworkManager::managerWithHostnamePort(phone.host(), 443);
        // Takes the starting value here; later changes arrive through the notification observed in
        // observeNotifications().
        manager->m_combinedNetworkStatus = manager->m_networkManager->combinedNetworkStatus();
    }
    LMErrorReporter::sharedErrorReporter()->setDelegate(
        std::static_pointer_cast<LMErrorReporterDelegate>(manager));
    // Comes last, so a notification cannot reach a handler before the queues and services exist.
    manager->observeNotifications();
    return manager;
}

// Runs when the last shared_ptr is gone, so weak pointers to the manager no longer lock and
// shared_from_this() must not be used here.
LKDataManager::~LKDataManager() {
    // Inserts still running may keep the tracker a little longer: it must not call a manager that is gone.
    if (m_tracker)
        m_tracker->setDataSource(nullptr);
    if (m_observing)
        platform::NotificationCenter::defaultCenter().removeObserver(this);
    // Queues end their threads here; close() has drained them when the manager was opened.
    for (auto* queue : {&m_httpOpQueue, &m_httpLowOpQueue, &m_httpSPDYQueue, &m_dbOpQueue, &m_trackerOpQueue})
        if (*queue)
            (*queue)->cancelAllOperations();
    // The reporter forgets a released delegate by itself; only the manager that set it drops the shared one.
    if (auto reporter = LMErrorReporter::sharedErrorReporter(); !reporter->delegate())
        LMErrorReporter::cleanupSharedErrorReporter();
    QXLog(0, "LKDataManager shutdown and released.");
}

// Connects notifications to member functions. The blocks hold a weak pointer, so observing does
// not keep the manager alive, and locking it inside the block keeps the manager alive for the
// length of the handler.
void LKDataManager::observeNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Requires that a shared_ptr already owns the manager; otherwise shared_from_this() throws.
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    auto on = [&](const char* name, void (LKDataManager::*handler)()) {
        center.addObserver(this, name, nullptr, [weakSelf, handler](const platform::Notification&) {
            if (auto self = weakSelf.lock())
                ((*self).*handler)();
        });
    };
    on(kLKActionAuthorizationFailedNotification, &LKDataManager::authorizationFailed);
    on("LMActionGetCurrentUser_SUCCESS", &LKDataManager::signedOn);
    on("LKActionLoginWithAccessToken_SUCCESS", &LKDataManager::signedOn);
    on("LKActionLogoutUser_SUCCESS", &LKDataManager::signedOut);
    on("LMActionChangeSubscriptions_SUCCESS", &LKDataManager::channelSubscriptionsUpdated);
    on("LMActionSyncChannels_SUCCESS", &LKDataManager::didSyncAllChannels);
    on("LMActionMoveNimbo_SUCCESS", &LKDataManager::nimboMoved);
    on("LMActionShareAnywhere_SUCCESS", &LKDataManager::anywhereShared);
    // Variant for handlers that need the action's result. A notification without a "result" entry
    // is dropped instead of calling the handler with nothing.
    auto withResult = [&](const char* name, void (LKDataManager::*handler)(const std::any&)) {
        center.addObserver(this, name, nullptr, [weakSelf, handler](const platform::Notification& n) {
            auto self = weakSelf.lock();
            auto found = n.userInfo.find("result");
            if (self && found != n.userInfo.end())
                ((*self).*handler)(found->second);
        });
    };
    withResult("LMActionCreateChannel_SUCCESS", &LKDataManager::channelAdded);
    withResult("LKActionAddNimbo_SUCCESS", &LKDataManager::nimboAdded);
    on(platform::kApplicationDidBecomeActiveNotification, &LKDataManager::applicationDidBecomeActive);
    on(platform::kApplicationWillEnterForegroundNotification, &LKDataManager::applicationWillEnterForeground);
    on(platform::kApplicationDidEnterBackgroundNotification, &LKDataManager::applicationDidEnterBackground);
    center.addObserver(this, kLMNetworkManagerCombinedNetworkStatusChange, nullptr,
                       [weakSelf](const platform::Notification& n) {
                           auto self = weakSelf.lock();
                           // The status has to be stored as an int: the pointer form of any_cast
                           // gives null for another type, and the change is then ignored.
                           auto found = n.userInfo.find("newNetworkStatus");
                           if (self && found != n.userInfo.end())
                               if (const int* status = std::any_cast<int>(&found->second))
                                   self->setCombinedNetworkStatus(*status);
                       });
    // Tells the destructor that there are observers to remove.
    m_observing = true;
}

// The order matters: credentials and database come first, then the closed flag is cleared, then
// the user is restored, and only then do the background work and the application handlers start,
// since these look at the user and at the flag.
void LKDataManager::openWithAppLoader(std::shared_ptr<void> appLoader) {
    auto configuration = serviceConfiguration();
    if (configuration.clientId)
        LMCredentialStorage::setClientIDPassword(configuration.clientId, configuration.clientPassword);
    auto database = this->database();
    if (database->open())
        database->setAsynchronous();
    // One-time cleanup. The flag is stored after the clearing succeeded, so an exception leaves it
    // unset and the next open tries again.
    if (!LMSettings::hasClearedOldDefaultChannels()) {
        try {
            database->clearDefaultChannels();
            LMSettings::setHasClearedOldDefaultChannels(true);
        } catch (const std::exception& e) {
            QXContext::handleExceptionException(QX_WHERE, e);
        }
    }
    LMResourceManager::setDoNotBackupPath(m_databasePath);
    // Has to precede the steps below: trackerLoaded(), the application handlers and startAction()
    // all give up while the manager is closed.
    m_closed = false;
    getLocalUser();
    try {
        // Fills the cache from the database, so subscriptions are known before the first channel
        // sync. A failure is logged and opening goes on.
        m_channelCache->setSubscribedChannels(database->selectSubscribedChannelIds());
    } catch (const std::exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    // User, access token and service URLs are useful only together; if one of them is absent, the
    // stored credentials are dropped.
    if (!localUser() || !LMCredentialStorage::accessToken() || !LMCredentialStorage::serviceURLs())
        LMCredentialStorage::invalidateUserCredentials();
    startBackgroundInitializationWithAppLoader(std::move(appLoader));
    startEventsTimer();
    // The application may have become active before the observers existed, so the missed handlers
    // are called by hand. An active application gets both, an inactive one only the foreground
    // handler, and one in the background neither.
    auto state = platform::Application::sharedApplication().applicationState();
    if (state == platform::ApplicationState::Active)
        applicationDidBecomeActive();
    if (state != platform::ApplicationState::Background)
        applicationWillEnterForeground();
}

// Stops new work first, then cancels what runs, waits for the queues and releases the services
// last, because running operations still hold and use them.
void LKDataManager::close() {
    // exchange() returns the old value, so observers hear of the change only if the manager was
    // loaded, and a second close() stays silent.
    if (m_fullyLoaded.exchange(false))
        didChangeValueForKey("fullyLoaded");
    // Set before the cancelling below, so that a callback of a cancelled action cannot start a new
    // one through startAction().
    m_closed = true;
    stopSyncing();
    stopEventsTimer();
    stopFailedAnywheresTimer();
    replaceHeldAction(m_actionSyncNimbos, nullptr);
    replaceHeldAction(m_actionSendUsageEvents, nullptr);
    replaceHeldAction(m_actionGetFailedAnywheres, nullptr);
    replaceHeldAction(m_actionMatchImage, nullptr);
    // The list is taken out before the loop: a cancelled action may report back and reach
    // forgetPreloadAction(), which would otherwise erase from the vector being walked.
    for (const auto& action : std::exchange(m_preloadActions, {}))
        if (!action->isFinished())
            action->cancel();
    replaceHeldAction(m_actionSyncChannels, nullptr);
    replaceHeldAction(m_actionSyncLocalUser, nullptr);
    // Catches the running actions that no field holds.
    cancelAllActions();
    platform::OperationQueue* queues[] = {m_httpOpQueue.get(), m_httpLowOpQueue.get(), m_httpSPDYQueue.get(),
                                          m_dbOpQueue.get(), m_trackerOpQueue.get()};
    // All queues are cancelled before the first wait, so waiting operations on the later queues do
    // not start while an earlier queue drains.
    for (auto* queue : queues)
        queue->cancelAllOperations();
    for (auto* queue : queues) {
        // A suspended queue would keep its cancelled operations; let them end.
        queue->setSuspended(false);
        waitForQueueToFinish(*queue);
    }
    std::shared_ptr<LMDatabase> database;
    std::shared_ptr<LMHTTPService> service;
    {
        // From here on database() and httpService() return null. The pointers are moved out under
        // the lock, but closing and cancelling happen after it is released, so callbacks may use
        // the accessors.
        std::lock_guard<std::mutex> lock(m_servicesLock);
        database = std::move(m_database);
        m_database.reset();
        service = std::move(m_httpService);
        m_httpService.reset();
    }
    if (database)
        database->close();
    if (service)
        service->cancelAllCalls();
}

// Waits in slices of 0.01 seconds by running this thread's run loop instead of blocking it, so
// blocks posted to this thread are still served. It returns once the count is zero, and other code
// can therefore run on this thread during the wait.
void LKDataManager::waitForQueueToFinish(platform::OperationQueue& queue) {
    auto loop = platform::RunLoop::current();
    // Cancelled operations that have not started leave the queue at once; running ones end their work first.
    while (queue.operationCount() > 0)
        loop->runUntilDate(platform::Clock::currentTime() + 0.01);
}

std::string LKDataManager::trackerDiskPath() const {
    // The system version here is above 5.0.1: application support.
    return LMResourceManager::appSupportDir();
}

std::vector<std::string> LKDataManager::trackerDirs() {
    // Shared by the move out of Caches and by the backup exclusion, so a name added here gets
    // both.
    return {"worldmodels", "nimbos", "augdataoverlay", "augdata", "links"};
}

// Moves each tracker directory from Caches to trackerDiskPath(), for example "nimbos" in the one
// to "nimbos" in the other. A directory moves only if the source exists and the target does not,
// so existing content is not replaced and repeated calls do nothing.
void LKDataManager::relocateTrackerDirectories() {
    const std::string target = trackerDiskPath();
    const std::string source = platform::searchPathForDirectory(platform::SearchPathDirectory::Caches);
    // The error_code overloads report failure without throwing. A failed move leaves that
    // directory where it was, and the loop goes on with the next name.
    std::error_code ec;
    fs::create_directories(target, ec);
    for (const auto& name : trackerDirs()) {
        fs::path from = fs::path(source) / name;
        fs::path to = fs::path(target) / name;
        // symlink_status() looks at the link itself, so even a link that points nowhere counts as
        // an existing target.
        if (fs::exists(fs::symlink_status(from, ec)) && !fs::exists(fs::symlink_status(to, ec)))
            fs::rename(from, to, ec);
    }
}

void LKDataManager::setDoNotBackupTrackerDirectories() {
    for (const auto& name : trackerDirs())
        LMResourceManager::setDoNotBackupPath(trackerDiskPath() + "/" + name);
}

// Makes the tracker on the tracker queue, which keeps slow loading off the calling thread. As that
// queue is serial, tracker operations added later wait behind this one. The result goes back to
// the main thread, where trackerLoaded() takes it over.
void LKDataManager::startBackgroundInitializationWithAppLoader(std::shared_ptr<void> /*appLoader*/) {
    // Weak, so that a pending load does not keep a released manager alive; each step locks it
    // again.
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    const std::string diskPath = trackerDiskPath();
    auto op = platform::BlockOperation::blockOperationWithBlock([weakSelf, diskPath] {
        // Unpacking comes before the maker is called, so the tracker can find the unpacked
        // resources.
        if (LMGlobalOptions::sharedOptions().shouldUnpackResources())
            LMResourceManager::unpackResources();
        std::shared_ptr<LMTrackerContentStores> tracker;
        // If there is no maker, or it throws, the tracker stays null and trackerLoaded() is still
        // called with that null.
        auto make = makers().tracker;
        try {
            if (make)
                tracker = make(diskPath, false);
        } catch (const std::exception& e) {
            QXContext::handleExceptionException(QX_WHERE, e);
        }
        if (auto self = weakSelf.lock()) {
            if (tracker)
                tracker->setDataSource(self.get());
            self->setDoNotBackupTrackerDirectories();
        }
        platform::performOnMainThread(
            [weakSelf, tracker] {
                if (auto self = weakSelf.lock())
                    self->trackerLoaded(tracker);
            },
            false);
    });
    // The priority is set before the operation is added, because the queue may start it at once.
    if (LMGlobalOptions::sharedOptions().shouldSetCPUPriority())
        op->setThreadPriority(LMGlobalOptions::sharedOptions().cpuPriority());
    m_trackerOpQueue->addOperation(op);
}

void LKDataManager::trackerLoaded(const std::shared_ptr<LMTrackerContentStores>& tracker) {
    // The load can end after close(). The late tracker is then cut off from this manager and not
    // stored, and nobody is told that loading finished.
    if (m_closed) {
        if (tracker)
            tracker->setDataSource(nullptr);
        return;
    }
    {
        // Worker threads read the pointer through tracker() and enqueueOperation(), so the write
        // takes the same lock.
        std::lock_guard<std::mutex> lock(m_servicesLock);
        m_tracker = tracker;
    }
    // Set before the observers and the delegate are told, so that they already see the loaded
    // state. A null tracker counts as loaded too; getAugmentations() checks for that itself.
    m_fullyLoaded = true;
    didChangeValueForKey("fullyLoaded");
    if (auto delegate = this->delegate())
        delegate->dataManagerDidFinishLoading(shared_from_this());
    // Content is fetched only for a known user, or in guest-only mode, where a local user is not
    // required.
    if (LMGlobalOptions::sharedOptions().onlyGuestAccounts() || localUser())
        setupAugmentationTimers();
    // Nimbos whose forced preload is still on record are requested again now that loading is over.
    // They are copied first, so the loop stays valid even if forcePreloadNimbo() changes the map.
    std::vector<std::shared_ptr<LKNimbo>> waiting;
    for (const auto& [id, nimbo] : m_forcedPreloadNimbos)
        waiting.push_back(nimbo);
    for (const auto& nimbo : waiting)
        forcePreloadNimbo(nimbo);
}

void LKDataManager::applicationDidBecomeActive() {
    // The notification can still arrive after close(), when timers must not be started again.
    if (m_closed)
        return;
    if (LMGlobalOptions::sharedOptions().onlyGuestAccounts() || localUser())
        startSyncing();
}

void LKDataManager::applicationWillEnterForeground() {
    if (m_closed)
        return;
    postUsageEventWithTypeDataUploadImmediately(kLMEventApplicationForeground, std::nullopt, false);
}

void LKDataManager::applicationDidEnterBackground() {
    // Preloads are dropped along with the timers; applicationDidBecomeActive() starts syncing
    // again later.
    cancelPendingPreloads();
    m_pendingPreload = false;
    stopSyncing();
}

std::shared_ptr<LMTrackerContentStores> LKDataManager::tracker() const {
    // The returned shared_ptr is the caller's own copy, so the object stays alive even if close()
    // empties the field right after.
    std::lock_guard<std::mutex> lock(m_servicesLock);
    return m_tracker;
}

std::shared_ptr<LMHTTPService> LKDataManager::httpService() const {
    std::lock_guard<std::mutex> lock(m_servicesLock);
    return m_httpService;
}

std::shared_ptr<LMDatabase> LKDataManager::database() const {
    std::lock_guard<std::mutex> lock(m_servicesLock);
    return m_database;
}

// ---------------------------------------------------------------------------------------------------------------
// Actions and operations

bool LKDataManager::isLogoutAction(const LKAction& action) const {
    // A custom maker may decide what counts as a logout; without one, the class name does.
    auto is = makers().isLogoutAction;
    return is ? is(action) : action.className() == "LKActionLogoutUser";
}

// Returns null if the action is null or the manager closed, and such an action gets no callback.
// During a logout it returns the action, which fails a little later. Otherwise the action is
// registered and started.
std::shared_ptr<LKAction> LKDataManager::startAction(const std::shared_ptr<LKAction>& action) {
    if (!action)
        return nullptr;
    if (m_closed || !database()) {
        QXLog(0, "LKDataManager is closed, will not start action.");
        return nullptr;
    }
    const platform::Error refused{kLKActionFailedLogoutInProcess, 0, nlohmann::json::object()};
    auto loop = platform::RunLoop::current();
    if (m_loggingOut) {
        // The failure is put off to a later turn of the run loop, so the caller has the returned
        // action in hand before its failure callback runs.
        loop->performAfterDelay(0, [action, refused] { action->failWithError(refused); }, action.get());
        return action;
    }
    // A logout makes the running actions fail first. It is not in m_actions itself yet, so it is
    // spared: with two actions running, those two are refused and the logout goes ahead.
    if (isLogoutAction(*action)) {
        std::lock_guard<std::mutex> lock(m_actionsLock);
        for (const auto& running : m_actions)
            loop->performAfterDelay(0, [running, refused] { running->failWithError(refused); }, running.get());
        // From now on startAction() refuses other actions until finishLogout() or logoutFailed()
        // clears the flag.
        m_loggingOut = true;
    }
    action->setDataManager(shared_from_this());
    {
        std::lock_guard<std::mutex> lock(m_actionsLock);
        // Registered before start(), because an action may finish inside start(), and
        // actionFinished() must then find it in the list.
        m_actions.push_back(action);
    }
    // Called without m_actionsLock: a quick action may call actionFinished(), which takes that
    // lock.
    action->start();
    return action;
}

void LKDataManager::cancelAllActions() {
    std::vector<std::shared_ptr<LKAction>> running;
    {
        std::lock_guard<std::mutex> lock(m_actionsLock);
        // Removes the delayed refusals that startAction() scheduled with the action as target, so
        // a cancelled action does not fail a second time later.
        for (const auto& action : m_actions)
            platform::cancelPreviousPerformRequestsWithTarget(action.get());
        // Cancelling works on a copy and outside the lock, since it can lead back to
        // actionFinished().
        running = m_actions;
    }
    for (const auto& action : running)
        action->cancel();
}

void LKDataManager::actionFinished(const std::shared_ptr<LKAction>& action) {
    std::lock_guard<std::mutex> lock(m_actionsLock);
    // An action that is not in the list is ignored, so reporting the end twice does no harm.
    m_actions.erase(std::remove(m_actions.begin(), m_actions.end(), action), m_actions.end());
}

std::size_t LKDataManager::runningActionCount() const {
    std::lock_guard<std::mutex> lock(m_actionsLock);
    return m_actions.size();
}

void LKDataManager::finishLogout() {
    // The user and the user's settings are cleared before new actions are let in, so none of them
    // starts with the old user.
    setLocalUser(nullptr);
    m_loggingOut = false;
}

// Lifts the block on new actions but keeps the local user, unlike finishLogout().
void LKDataManager::logoutFailed() { m_loggingOut = false; }

LMOperationContext LKDataManager::operationContext() const {
    // The cache and the subscriptions are shared with the manager, while the user is the one of
    // this moment; a later setLocalUser() does not change an operation already queued.
    return LMOperationContext{m_channelCache, m_batchSubscriptions, localUser()};
}

// Chooses the queue, then gives the operation its services and context. A null operation is
// ignored, and one that arrives after close() is logged and dropped without a callback from here.
void LKDataManager::enqueueOperation(const std::shared_ptr<LMOperation>& operation, LMOperationRoute route) {
    if (!operation)
        return;
    platform::OperationQueue* queue = nullptr;
    LMOperationKind kind = operation->kind();
    switch (route) {
    case LMOperationRoute::Database: queue = m_dbOpQueue.get(); break;
    case LMOperationRoute::Tracker: queue = m_trackerOpQueue.get(); break;
    case LMOperationRoute::HTTP:
        // Priority 1 goes to the normal queue, 0 and below to the low one. stopSyncing() suspends
        // the low queue, so such operations wait there until syncing starts again.
        queue = operation->queuePriority() > 0 ? m_httpOpQueue.get() : m_httpLowOpQueue.get();
        break;
    case LMOperationRoute::ByClass:
        // Here the kind of the operation decides. For HTTP the SPDY wish is looked at first, so
        // the priority counts only for operations without it.
        if (kind == LMOperationKind::Database)
            queue = m_dbOpQueue.get();
        else if (kind == LMOperationKind::Tracker)
            queue = m_trackerOpQueue.get();
        else if (kind == LMOperationKind::HTTP)
            queue = operation->shouldUseSPDY()            ? m_httpSPDYQueue.get()
                    : operation->queuePriority() > 0 ? m_httpOpQueue.get()
                                                     : m_httpLowOpQueue.get();
        else
            throw platform::Exception("Invalid LMOperation subclass!", "");
        break;
    }
    std::shared_ptr<LMDatabase> database;
    std::shared_ptr<LMTrackerContentStores> tracker;
    std::shared_ptr<LMHTTPService> service;
    {
        // One lock for all three pointers, so they belong to the same moment and close() cannot
        // fall between them.
        std::lock_guard<std::mutex> lock(m_servicesLock);
        database = m_database;
        tracker = m_tracker;
        service = m_httpService;
    }
    if (m_closed || !database) {
        QXLog(0, "LKDataManager is closed, will not start operation.");
        return;
    }
    // The operation gets everything before it is added, because the queue may start it at once.
    // The service and the tracker can be null; the database cannot.
    operation->setService(service);
    operation->setDatabase(database);
    operation->setTracker(tracker);
    operation->setContext(operationContext());
    queue->addOperation(operation);
}

// ---------------------------------------------------------------------------------------------------------------
// Local user and login

std::shared_ptr<LKUser> LKDataManager::localUser() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_localUser;
}

void LKDataManager::setLocalUser(const std::shared_ptr<LKUser>& user) {
    // m_lock is not recursive, so nothing below may call localUser().
    std::lock_guard<std::mutex> lock(m_lock);
    m_localUser = user;
    // A guest without a password gets the stored one first; otherwise the write further down would
    // store an empty password for the guest.
    if (user && user->password().empty() && user->localType() == kLKUserGuest)
        if (auto stored = LMSettings::localSuperGuestPassword())
            user->setPassword(*stored);
    // Still under the lock, so the settings always match the field.
    if (!user) {
        // With no user all four settings are removed, so getLocalUser() cannot bring the old user
        // back from them.
        LMSettings::setLocalUserUUID(std::nullopt);
        LMSettings::setLocalUsername(std::nullopt);
        LMSettings::setSuperGuestPassword(std::nullopt);
        LMSettings::setLocalUserType(std::nullopt);
        return;
    }
    LMSettings::setLocalUserUUID(user->uuid());
    LMSettings::setLocalUsername(user->userName());
    // The password goes into the settings for guests only; for other users the entry is cleared.
    LMSettings::setSuperGuestPassword(user->localType() == kLKUserGuest ? std::optional<std::string>(user->password())
                                                                       : std::nullopt);
    LMSettings::setLocalUserType(static_cast<std::int64_t>(user->localType()));
}

// Writes the settings again after the user object was changed in place. localUser() has released
// m_lock by the time setLocalUser() takes it.
void LKDataManager::storeLocalUserInSettings() { setLocalUser(localUser()); }

// Restores the user from the database, or from the settings if the database has none or throws.
// With neither, the local user is left as it is.
void LKDataManager::getLocalUser() {
    std::shared_ptr<LKUser> stored;
    try {
        if (auto database = this->database())
            stored = database->getLocalUser();
    } catch (const std::exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    if (stored) {
        setLocalUser(stored);
        return;
    }
    auto uuid = LMSettings::localUserUUID();
    if (!uuid)
        return;
    auto user = LKUser::userWithUuidUserName(*uuid, LMSettings::localUsername().value_or(""));
    auto password = LMSettings::localSuperGuestPassword();
    if (user->password().empty() && password)
        user->setPassword(*password);
    // Without a stored type the password decides: a user with a stored guest password becomes a
    // guest, one without becomes registered.
    if (auto type = LMSettings::localUserType())
        user->setLocalType(static_cast<LKUserLocalType>(*type));
    else
        user->setLocalType(password ? kLKUserGuest : kLKUserRegistered);
    setLocalUser(user);
    // The settings hold just a few fields, so startSyncing() is asked to fetch the user at once
    // instead of after a full interval.
    m_needToSyncLocalUser = true;
}

std::shared_ptr<LKUser> LKDataManager::registeredUser() const {
    auto user = localUser();
    return user ? LKUser::sanitizedUserWithUser(user) : nullptr;
}

int LKDataManager::loginState() const {
    auto user = localUser();
    if (!user)
        return kLKLoginStateNoUser;
    // Checked before the type, so a registered user who is signed out is reported as signed out.
    if (user->signedOut())
        return kLKLoginStateSignedOut;
    return user->localType() == kLKUserRegistered ? kLKLoginStateRegistered : kLKLoginStateGuest;
}

void LKDataManager::signOutLocalUser() {
    auto user = localUser();
    // Without this check, repeated authorization failures would post the notification again each
    // time.
    if (!user || user->signedOut())
        return;
    QXLog(0, "Signing out local user");
    // The user object stays in place and is only marked, so loginState() reports signed out rather
    // than no user.
    user->setSignedOut(true);
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKSignedOutNotification,
                                                                      std::static_pointer_cast<void>(shared_from_this()));
}

// In guest-only mode a rejected guest account is given up through a logout action. In the other
// cases the user is kept and marked as signed out.
void LKDataManager::authorizationFailed() {
    auto user = localUser();
    auto makeLogout = makers().logoutUser;
    if (user && user->guest() && LMGlobalOptions::sharedOptions().onlyGuestAccounts() && makeLogout) {
        QXLog(0, "Auth failed, throwing guest account away");
        if (auto action = makeLogout(*this)) {
            action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
            startAction(action);
        }
        return;
    }
    signOutLocalUser();
}

// ---------------------------------------------------------------------------------------------------------------
// Tracking state and switches

void LKDataManager::setArTrackingState(LKTrackingState state) {
    // Two views of the state are compared. Going from stopped to disabled changes the raw value,
    // so "arTrackingState" observers hear of it, but trackingState() reports stopped both times
    // and the notification is not posted.
    LKTrackingState before = trackingState();
    // exchange() returns the value that was really replaced, so of two threads setting the same
    // state only one reports the change.
    const auto stored = m_arTrackingState.exchange(state);
    if (stored != state)
        didChangeValueForKey("arTrackingState");
    LKTrackingState after = trackingState();
    if (after != before)
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kLKTrackingStateChangedNotification, std::static_pointer_cast<void>(shared_from_this()),
            {{"value", static_cast<std::int32_t>(after)}});
}

LKTrackingState LKDataManager::trackingState() const {
    auto state = arTrackingState();
    // Callers of the public state do not see "disabled"; it looks like "stopped" to them.
    return state == kLKTrackingDisabled ? kLKTrackingStopped : state;
}

std::uint32_t LKDataManager::enabledFeaturesSwitch() {
    std::lock_guard<std::mutex> lock(gFeaturesLock);
    return gEnabledFeatures;
}
void LKDataManager::setEnabledFeatures(std::uint32_t features) {
    std::lock_guard<std::mutex> lock(gFeaturesLock);
    gEnabledFeatures = features;
}
std::uint32_t LKDataManager::enabledSplash() {
    std::lock_guard<std::mutex> lock(gSplashLock);
    return gEnabledSplash;
}
void LKDataManager::setEnabledSplash(std::uint32_t splash) {
    std::lock_guard<std::mutex> lock(gSplashLock);
    gEnabledSplash = splash;
}

// ---------------------------------------------------------------------------------------------------------------
// Syncing and timers (main thread)

std::shared_ptr<platform::Timer> LKDataManager::repeatingTimer(double interval, void (LKDataManager::*handler)()) {
    // The timer holds the manager weakly, so a repeating timer cannot keep it alive. Once the
    // manager is gone, the timer fires without effect.
    std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
    return platform::Timer::scheduledTimerWithTimeInterval(interval, true, [weakSelf, handler](platform::Timer&) {
        if (auto self = weakSelf.lock())
            ((*self).*handler)();
    });
}

void LKDataManager::pushBack(const std::shared_ptr<platform::Timer>& timer) {
    // Moves the next firing to kPushBack seconds from now; the timer goes on repeating afterwards.
    // A null timer is ignored.
    if (timer)
        timer->setFireDate(platform::Clock::currentTime() + kPushBack);
}

// Puts a new action, or null, into a field and cancels the old one if it is unfinished. The field
// changes first, so when the cancelled action reports back, it no longer matches the field and
// cannot clear its successor.
std::shared_ptr<LKAction> LKDataManager::replaceHeldAction(std::shared_ptr<LKAction>& field,
                                                           std::shared_ptr<LKAction> action) {
    auto old = std::move(field);
    field = std::move(action);
    // Passing the action that the field already holds must not cancel it.
    if (old && old != field && !old->isFinished())
        old->cancel();
    return field;
}

void LKDataManager::startSyncing() {
    // Becoming active more than once must not fire the timers again.
    if (m_isSyncing)
        return;
    if (!m_augTimer) {
        m_augTimer = repeatingTimer(kSyncInterval, &LKDataManager::getAugmentations);
        // The first content sync is put off by kPushBack. A timer that setupAugmentationTimers()
        // made earlier is kept with its own schedule.
        m_augTimer->setFireDate(platform::Clock::currentTime() + kPushBack);
    }
    if (!m_channelsTimer)
        m_channelsTimer = repeatingTimer(kSyncInterval, &LKDataManager::getChannels);
    if (!m_localUserTimer)
        m_localUserTimer = repeatingTimer(kSyncInterval, &LKDataManager::syncLocalUser);
    m_isSyncing = true;
    if (m_needToSyncLocalUser)
        m_localUserTimer->fire();
    // Undoes the suspension by stopSyncing(); it comes before the channel sync, whose low-priority
    // calls would otherwise wait.
    m_httpLowOpQueue->setSuspended(false);
    m_channelsTimer->fire();
}

void LKDataManager::stopSyncing() {
    // The service stops syncing after a logout call, on the thread that heard it; the timers live on main.
    if (!platform::RunLoop::isMainThread()) {
        std::weak_ptr<LKDataManager> weakSelf = shared_from_this();
        platform::performOnMainThread(
            [weakSelf] {
                if (auto self = weakSelf.lock())
                    self->stopSyncing();
            },
            false);
        return;
    }
    if (!m_isSyncing)
        return;
    // The pointers are emptied as well as invalidated, because startSyncing() makes a new timer
    // only where there is none.
    for (auto* timer : {&m_channelsTimer, &m_augTimer, &m_localUserTimer}) {
        if (*timer)
            (*timer)->invalidate();
        timer->reset();
    }
    // Only low-priority calls pause; the other queues go on working while syncing is stopped.
    m_httpLowOpQueue->setSuspended(true);
    m_isSyncing = false;
}

void LKDataManager::setupAugmentationTimers() {
    if (!m_augTimer)
        m_augTimer = repeatingTimer(kSyncInterval, &LKDataManager::getAugmentations);
    // Fires at once, unlike startSyncing(), which delays a timer it has just made.
    m_augTimer->fire();
}

void LKDataManager::syncTracker() {
    // Going through the timer reuses the checks in getAugmentations() and its repeat schedule. In
    // the background the timers are gone, so the sync is called directly there; in other states
    // without a timer nothing happens.
    if (m_augTimer)
        m_augTimer->fire();
    else if (platform::Application::sharedApplication().applicationState() == platform::ApplicationState::Background)
        getAugmentations();
}

void LKDataManager::syncNimbos() {
    if (m_augTimer)
        m_augTimer->fire();
}

void LKDataManager::syncChannels() {
    if (m_channelsTimer)
        m_channelsTimer->fire();
}

// Starts a content sync unless there is no tracker, a nimbo is being created or the manager is
// closed.
void LKDataManager::getAugmentations() {
    if (!tracker() || m_nimboCreationProcess || m_closed)
        return;
    // One sync at a time: the timer tries again after kPushBack instead of waiting a full
    // interval.
    if (m_actionSyncNimbos) {
        pushBack(m_augTimer);
        return;
    }
    auto make = makers().syncTriggersAndNimbos;
    auto action = make ? make(*this) : nullptr;
    if (!action)
        return;
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    // The field is set before the start, because the callbacks recognise the action by comparing
    // it with this field, even if it finishes at once.
    replaceHeldAction(m_actionSyncNimbos, action);
    if (!startAction(action)) {
        // The start was refused and no callback will come; a field left set would block all later
        // syncs.
        m_actionSyncNimbos.reset();
        return;
    }
    // State 2 means that another batch follows. Going back to 1 would reset the download count in
    // the middle of a series.
    if (m_nimbosSyncState != 2)
        setNimbosSyncState(1);
}

void LKDataManager::getChannels() {
    // Same pattern as getAugmentations(): one action at a time, held before it starts and released
    // if the start is refused.
    if (m_actionSyncChannels) {
        pushBack(m_channelsTimer);
        return;
    }
    auto make = makers().syncChannels;
    auto action = make ? make(*this) : nullptr;
    if (!action)
        return;
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    replaceHeldAction(m_actionSyncChannels, action);
    if (!startAction(action))
        m_actionSyncChannels.reset();
}

void LKDataManager::syncLocalUser() {
    // Without an access token there is no user to ask for, so the timer just tries again later.
    if (m_actionSyncLocalUser || !LMSettings::accessToken()) {
        pushBack(m_localUserTimer);
        return;
    }
    auto make = makers().getCurrentUser;
    auto action = make ? make(*this) : nullptr;
    if (!action)
        return;
    action->setDelegate(std::static_pointer_cast<LKActionDelegate>(shared_from_this()));
    replaceHeldAction(m_actionSyncLocalUser, action);
    if (!startAction(action))
        m_actionSyncLocalUser.reset();
}

// Posts the state: 0 is at rest, 1 a sync has begun, 2 a full batch came and more follow, 3 done.
// A full batch followed by one of 7 nimbos gives 1, 2, 3, and the last post reports the batch
// limit plus 7 as "numberDownloaded".
void LKDataManager::setNimbosSyncState(std::int32_t state) {
    m_nimbosSyncState = state;
    platform::UserInfo info{{"syncState", state}};
    if (state == 1)
        m_numberOfNimbosDownload = 0;
    if (state == 3)
        info["numberDownloaded"] = m_numberOfNimbosDownload;
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kLKNimbosChangedNotification, std::static_pointer_cast<void>(shared_from_this()), std::move(info));
}

void LKDataManager::syncTriggersAndNimbosFinishedWithResult(const std::any& result) {
    const double now = platform::Clock::currentTime();
    LMSettings::setLastNewNimboCheckDate(now);
    // A result of another type gives null and counts as zero nimbos, which ends the series unless
    // an offline file is present.
    const auto* reply = std::any_cast<LMTrackerPutNimboInput>(&result);
    const std::size_t n = reply ? reply->nimbos.size() : 0;
    // A batch that reaches the limit suggests that the server has more.
    bool full = n >= kNimboBatchLimit;
    // An offline JSON file is removed and forces one more round, however few nimbos came. Removing
    // it keeps this from repeating without end.
    if (LMResourceManager::offlineJSONURL()) {
        LMResourceManager::removeOfflineJSONFile();
        full = true;
    }
    if (n > 0 || (reply && !reply->triggers.empty()))
        LMSettings::setLastNimboDownloadedDate(now);
    // Added before the state is posted, since state 3 carries the total.
    m_numberOfNimbosDownload += static_cast<std::int32_t>(n);
    if (full) {
        // The state must be 2 before syncTracker(), or getAugmentations() would set it to 1 and
        // lose the count.
        setNimbosSyncState(2);
        syncTracker();
    } else {
        setNimbosSyncState(3);
        LMSettings::setNimboSyncNumber(LMSettings::nimboSyncNumber() + 1);
        preloadAugmentationsInTracker();
        // Look again soon for the nimbos the user created.
        if (!m_createdNimboDictionary.empty())
            pushBack(m_augTimer);
    }
    if (reply)
        checkDownloadedNimbos(reply->nimbos);
}

void LKDataManager::syncWorldsAndAugsmentationsFailedWithError(const platform::Error& error) {
    QXLog(0, "Failed to get worlds and augmentations with error: %s", error.localizedDescription().c_str());
    // Offline, the sync goes back to rest. Otherwise the state stays as it is and the timer tries
    // again in 20 seconds.
    if (m_combinedNetworkStatus == kQXNotReachable)
        setNimbosSyncState(0);
    else if (m_augTimer)
        m_augTimer->setFireDate(platform::Clock::currentTime() + 20);
}

namespace {

// Null if the action carries no dictionary; the two helpers below pass that null on to
// lmdict::get().
const LMDictionary* userDataOf(const LKAction& action) { return std::any_cast<LMDictionary>(&action.userData()); }

std::shared_ptr<LKOverlay> overlayOf(const LKAction& action) {
    const auto* overlay = lmdict::get<std::shared_ptr<LKOverlay>>(userDataOf(action), "overlay");
    return overlay ? *overlay : nullptr;
}

int priorityOf(const LKAction& action) {
    const auto* priority = lmdict::get<int>(userDataOf(action), "priority");
    // Without a stored priority the action counts as priority 0.
    return priority ? *priority : 0;
}

} // namespace

void LKDataManager::forgetPreloadAction(const std::shared_ptr<LKAction>& action) {
    m_preloadActions.erase(std::remove(m_preloadActions.begin(), m_preloadActions.end(), action),
                           m_preloadActions.end());
}

// Routes a result by class name for actions that can run side by side, and by the held field for
// those that run one at a time. A held action that has since been replaced matches no field and is
// ignored.
void LKDataManager::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    if (!action)
        return;
    const std::string kind = action->className();
    if (std::dynamic_pointer_cast<LMActionGetAugmentationData>(action)) {
        forgetPreloadAction(action);
        const auto* reply = std::any_cast<LMDictionary>(&result);
        const auto* data = reply ? lmdict::get<std::vector<std::uint8_t>>(reply, "data") : nullptr;
        // A reply without usable data is handled as a failure without an error. If there is no
        // overlay either, nothing is left to report on.
        if (auto overlay = overlayOf(*action); overlay && data)
            gotDataForOverlay(*data, overlay);
        else if (overlay)
            failedToGetDataForOverlayPriorityWithError(overlay, priorityOf(*action), std::nullopt);
    } else if (kind == "LMActionPreloadWebPage") {
        forgetPreloadAction(action);
        preloadedWebPageForLink(overlayOf(*action));
    } else if (kind == "LMActionGetNimbo") {
        // A missing or null nimbo in a successful reply counts as not found, reported under the id
        // from the action's user data.
        const auto* nimbo = std::any_cast<std::shared_ptr<LKNimbo>>(&result);
        const auto* id = std::any_cast<std::string>(&action->userData());
        if (nimbo && *nimbo)
            forcePreloadNimbo(*nimbo);
        else if (id)
            forcePreloadNimboNotFound(*id);
    } else if (kind == "LMActionGetChannels") {
        gotMyChannels(result);
    } else if (action == m_actionSyncNimbos) {
        // Cleared before the handler, which may call syncTracker() for the next batch; with the
        // field still set, getAugmentations() would only push the timer back.
        m_actionSyncNimbos.reset();
        syncTriggersAndNimbosFinishedWithResult(result);
    } else if (action == m_actionSyncChannels) {
        m_actionSyncChannels.reset();
    } else if (action == m_actionSyncLocalUser) {
        m_actionSyncLocalUser.reset();
        // The user restored from the settings has now been refreshed, so startSyncing() need not
        // hurry the next fetch.
        m_needToSyncLocalUser = false;
    } else if (action == m_actionGetFailedAnywheres) {
        m_actionGetFailedAnywheres.reset();
        gotFailedAnywheres(result);
    } else if (action == m_actionSendUsageEvents) {
        m_actionSendUsageEvents.reset();
        // Events that asked to be sent while an upload was running are sent now; the field is
        // already free for the new action.
        if (m_pendingSendUsageEvents)
            sendUsageEvents();
    } else if (action == m_actionMatchImage) {
        m_actionMatchImage.reset();
    } else if (std::dynamic_pointer_cast<LMPostUsageEventAction>(action)) {
        // The user data of a posted usage event says whether it should be uploaded at once;
        // anything but a true bool leaves it for a later upload.
        const auto* upload = std::any_cast<bool>(&action->userData());
        if (upload && *upload)
            sendUsageEvents();
    } else if (kind == "LMActionChangeSubscriptions") {
        // The lists are emptied only for the current change, so an older action that ends late
        // does not wipe newer choices.
        if (action == m_changeSubscriptionAction) {
            m_changeSubscriptionAction.reset();
            m_subscribeChannels.clear();
            m_unsubscribeChannels.clear();
        }
    } else if (kind == "LMActionSyncOverlay") {
        forgetPreloadAction(action);
    }
}

// Mirrors the success routing: preloads report their overlay as failed, held actions free their
// field so that the next timer round can start, and service errors go on to the host at the end.
void LKDataManager::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (!action)
        return;
    const std::string kind = action->className();
    if (std::dynamic_pointer_cast<LMActionGetAugmentationData>(action) || kind == "LMActionPreloadWebPage") {
        forgetPreloadAction(action);
        failedToGetDataForOverlayPriorityWithError(overlayOf(*action), priorityOf(*action), error);
    } else if (kind == "LMActionGetNimbo") {
        if (const auto* id = std::any_cast<std::string>(&action->userData()))
            forcePreloadNimboNotFound(*id);
    } else if (kind == "LMActionGetChannels") {
        // the default channel stays until a list shows it gone
    } else if (action == m_actionSyncNimbos) {
        m_actionSyncNimbos.reset();
        syncWorldsAndAugsmentationsFailedWithError(error);
    } else if (action == m_actionSyncChannels) {
        m_actionSyncChannels.reset();
    } else if (action == m_actionSyncLocalUser) {
        m_actionSyncLocalUser.reset();
        // Tries again soon only if the user came from the settings; otherwise the regular interval
        // is enough.
        if (m_needToSyncLocalUser)
            pushBack(m_localUserTimer);
    } else if (action == m_actionGetFailedAnywheres) {
        m_actionGetFailedAnywheres.reset();
    } else if (action == m_actionSendUsageEvents) {
        m_actionSendUsageEvents.reset();
        // The failed upload does not stop a waiting request; it gets its own attempt.
        if (m_pendingSendUsageEvents)
            sendUsageEvents();
    } else if (action == m_actionMatchImage) {
        m_actionMatchImage.reset();
    } else if (kind == "LMActionChangeSubscriptions") {
        if (action == m_changeSubscriptionAction)
            m_changeSubscriptionAction.reset(); // the lists stay for the next channel sync
    } else if (kind == "LMActionSyncOverlay") {
        forgetPreloadAction(action);
        const auto* values = userDataOf(*action);
        // This action carries the overlay's id rather than the overlay, so the failure is reported
        // by id.
        if (auto id = lmdict::string(values, "overlayid"))
            failedToGetDataForOverlayIdPriorityWithError(*id, priorityOf(*action), error);
    }
    // Comes after the manager's own cleanup, so the host sees the fields already released and may
    // start new actions from its callback.
    if (auto delegate = this->delegate())
        if (auto name = publicServiceDomain(error.domain)) {
            // The domain is changed on a copy, because the caller's error is const and keeps its
            // internal name.
            platform::Error forwarded = error;
            forwarded.domain = *name;
            delegate->actionDidFailWithError(action, forwarded);
        }
}
