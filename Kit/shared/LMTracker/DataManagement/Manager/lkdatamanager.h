#pragma once
// The kit's process-wide data manager: it owns the local database, the five operation queues every data operation
// runs on, the running actions and the sync timers, and, once the engine has been built on the tracker queue, the
// tracker's content stores. Screens and actions reach it through sharedDataManager().
//
// Threads: main runs open, close, timers, notification handlers and the engine's hand-over; the database and
// tracker queues run one operation at a time (the engine's creation first on the tracker queue); the HTTP queues
// run 5, 2 (suspended while syncing is stopped) and 5.
// Lock order: "dataManagerLock" (the shared instance), then the manager's own lock (local user), then the lock of
// the running actions. No callback runs under any of them.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmusageactions.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/trackerdatasource.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "platform/foundation/keyvalueobserving.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"

class LKDataManager;
class LMNetworkManager;

// Downloads the data of one overlay (command 24); its result is the request's dictionary with "data". Its user
// data is {"overlay": the overlay, "priority": the engine's data priority}.
class LMActionGetAugmentationData : public LMActionPlus {
public:
    static std::shared_ptr<LMActionGetAugmentationData> create(std::weak_ptr<LKActionDelegate> delegate,
                                                               const std::shared_ptr<LKOverlay>& overlay);
    using LMActionPlus::LMActionPlus;
    std::string className() const override { return "LMActionGetAugmentationData"; }
    bool isNetworkConnectionRequired() const override { return true; }
};

enum LKTrackingState : std::int32_t {
    kLKTrackingStopped = 0,
    kLKTrackingSearching = 1,
    kLKTrackingNimboAttached = 2,
    kLKTrackingAttachedToCamera = 3,
    kLKTrackingNimboDetached = 4,
    kLKTrackingDisabled = 5,
};

enum LKFeature : std::uint32_t { kLKFeatureOverlayPreload = 0x80 };

extern const char* const kLKNimbosChangedNotification;        // "LKNimbosChangedNotification"
extern const char* const kLKTrackingStateChangedNotification; // "LKTrackingStateChangedNotification"
extern const char* const kLKSignedOutNotification;            // "LKSignedOutNotification"
extern const char* const kLKActionFailedLogoutInProcess;      // "Action failed - logout in process"

class LKDataManagerDelegate {
public:
    virtual ~LKDataManagerDelegate() = default;
    virtual void dataManagerDidFinishLoading(const std::shared_ptr<LKDataManager>& /*manager*/) {}
    virtual void actionDidFailWithError(const std::shared_ptr<LKAction>& /*action*/, const platform::Error& /*error*/) {}
};

// How the engine and the actions the manager starts on its own are made. The tracker bridge supplies the engine;
// the data-action layer supplies the sync actions. A missing maker leaves that work out.
struct LKDataManagerMakers {
    // Builds the tracker's content stores over the disk path (on the tracker queue); null when it cannot. The manager
    // then makes itself their data source.
    std::function<std::shared_ptr<LMTrackerContentStores>(const std::string& diskPath, bool clear)> tracker;
    // The nimbo sync: its result is the LMTrackerPutNimboInput it gave the tracker.
    std::function<std::shared_ptr<LKAction>(LKDataManager&)> syncTriggersAndNimbos;
    std::function<std::shared_ptr<LKAction>(LKDataManager&)> syncChannels;
    std::function<std::shared_ptr<LKAction>(LKDataManager&)> getCurrentUser;
    // Whether the action is the logout action (which fails every other running action).
    std::function<bool(const LKAction&)> isLogoutAction;
    std::function<std::shared_ptr<LKAction>(LKDataManager&)> logoutUser;
    // The check for nimbos the user created that the service rejected: its result is a vector of LKNimboPointer.
    std::function<std::shared_ptr<LKAction>(LKDataManager&)> getFailedAnywheres;
    std::function<std::shared_ptr<LKAction>(LKDataManager&, const std::vector<std::string>& subscribe,
                                            const std::vector<std::string>& unsubscribe)>
        changeSubscriptions;
    // The user's own channels (its class is "LMActionGetChannels"): a vector of LKChannelPointer.
    std::function<std::shared_ptr<LKAction>(LKDataManager&)> getMyChannels;
    // One overlay by id into the tracker (class "LMActionSyncOverlay").
    std::function<std::shared_ptr<LKAction>(LKDataManager&, const std::string& overlayId)> syncOverlay;
    // A web overlay's page loaded into the URL cache (class "LMActionPreloadWebPage").
    std::function<std::shared_ptr<LKAction>(LKDataManager&, const std::shared_ptr<LKOverlay>& overlay)> preloadWebPage;
    // One nimbo by id (class "LMActionGetNimbo"): an LKNimboPointer, null when there is none.
    std::function<std::shared_ptr<LKAction>(LKDataManager&, const std::string& nimboId)> getNimbo;
    // Server-side matching of one camera image.
    std::function<std::shared_ptr<LKAction>(LKDataManager&, const std::any& request,
                                            const std::optional<LKLocation>& location)>
        matchImage;
};

extern const char* const kLKCreatedNimboFailedNotification;    // "LKCreatedNimboFailedNotification"
extern const char* const kLKCreatedNimboAvailableNotification; // "LKCreatedNimboAvailableNotification"
extern const char* const kLKForcePreloadNimboSucceeded;        // "LKDATAMANAGER_FORCE_PRELOAD_NIMBO_SUCCEEDED"
extern const char* const kLKForcePreloadNimboFailed;           // "LKDATAMANAGER_FORCE_PRELOAD_NIMBO_FAILED"
extern const char* const kLKForcePreloadNimboNotFound;         // "LKDATAMANAGER_FORCE_PRELOAD_NIMBO_NOT_FOUND"

// A trigger image for rating: RGBA rows of width * 4 bytes.
struct LKTrainingImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Where the content service is and what the kit presents to it: from the kit's configuration (tests make their own).
struct LKServiceConfiguration {
    std::string domain;                                  // "lumora.test": servers are phone., oauth., matching.
    std::optional<std::vector<std::uint8_t>> anchorDER;  // the pinned anchor "NimboOpsCA.der"
    std::optional<std::string> clientId;                 // 32 lower-case hexadecimal digits
    std::optional<std::string> clientPassword;           // kept in memory only
    // The video overlays made on the phone carry until their data exists on the service.
    std::optional<std::string> placeholderVideoURL;
};

class LKDataManager : public LKActionHost,
                      public LKActionDelegate,
                      public LMErrorReporterDelegate,
                      public LMHTTPServiceDataManager,
                      public TrackerDataSource,
                      public platform::KeyValueObservable,
                      public std::enable_shared_from_this<LKDataManager> {
public:
    // The service the next manager is made for; without a domain there is no HTTP service.
    static void setServiceConfiguration(LKServiceConfiguration configuration);
    static LKServiceConfiguration serviceConfiguration();

    static constexpr std::uint32_t kNimboBatchLimit = 20;
    static constexpr double kSyncInterval = 300;
    static constexpr double kPushBack = 5;
    static constexpr double kSendUsageEventsCheck = 5;    // the events timer
    static constexpr double kSendUsageEventsInterval = 60; // the least time between two periodic sends

    static void setMakers(LKDataManagerMakers makers);
    static LKDataManagerMakers currentMakers();

    // ---- The shared instance (under "dataManagerLock")
    static std::shared_ptr<LKDataManager> sharedDataManager();
    static std::shared_ptr<LKDataManager> openWithAppLoaderDelegate(std::shared_ptr<void> appLoader,
                                                                    std::weak_ptr<LKDataManagerDelegate> delegate);
    static std::shared_ptr<LKDataManager> openWithDelegate(std::weak_ptr<LKDataManagerDelegate> delegate) {
        return openWithAppLoaderDelegate(nullptr, std::move(delegate));
    }
    static std::shared_ptr<LKDataManager> open() { return openWithAppLoaderDelegate(nullptr, {}); }
    // Closes the shared instance, then forgets it.
    static void closeShared();

    // A closed manager (init); call on the main thread.
    static std::shared_ptr<LKDataManager> create();
    ~LKDataManager() override;

    void openWithAppLoader(std::shared_ptr<void> appLoader);
    // Stops everything, drains the five queues (turning the main run loop meanwhile) and closes the database.
    void close();
    void waitForQueueToFinish(platform::OperationQueue& queue);

    std::string trackerDiskPath() const;
    static std::vector<std::string> trackerDirs();
    void relocateTrackerDirectories();
    void setDoNotBackupTrackerDirectories();
    void startBackgroundInitializationWithAppLoader(std::shared_ptr<void> appLoader);
    void trackerLoaded(const std::shared_ptr<LMTrackerContentStores>& tracker);

    void applicationDidBecomeActive();
    void applicationWillEnterForeground();
    void applicationDidEnterBackground();

    // ---- Actions and operations
    std::shared_ptr<LKAction> startAction(const std::shared_ptr<LKAction>& action);
    void cancelAllActions();
    void actionFinished(const std::shared_ptr<LKAction>& action) override;
    void enqueueOperation(const std::shared_ptr<LMOperation>& operation, LMOperationRoute route) override;
    std::size_t runningActionCount() const;
    void finishLogout();
    void logoutFailed();

    // ---- Local user and login
    std::shared_ptr<LKUser> localUser() const;
    std::shared_ptr<LKUser> localUser() override { return std::as_const(*this).localUser(); }
    void setLocalUser(const std::shared_ptr<LKUser>& user);
    void storeLocalUserInSettings();
    void getLocalUser();
    std::shared_ptr<LKUser> registeredUser() const;
    int loginState() const;
    int loginState() override { return std::as_const(*this).loginState(); }
    void setSsmState(int state) override { m_ssmState = state; }
    int ssmState() const { return m_ssmState.load(); }
    std::uint64_t enabledFeatures() override { return LKDataManager::enabledFeaturesSwitch(); }
    std::shared_ptr<LMHTTPService> httpService() const;
    void signOutLocalUser();
    void authorizationFailed();

    // ---- Tracking state and switches
    // Observers of the key paths "arTrackingState" (every change of the stored state, 5 included) and "fullyLoaded"
    // (loaded, and closed again) are called on the changing thread after the change.
    LKTrackingState arTrackingState() const { return static_cast<LKTrackingState>(m_arTrackingState.load()); }
    void setArTrackingState(LKTrackingState state);
    LKTrackingState trackingState() const;
    static std::uint32_t enabledFeaturesSwitch();
    static void setEnabledFeatures(std::uint32_t features);
    static std::uint32_t enabledSplash();
    static void setEnabledSplash(std::uint32_t splash);

    // ---- Syncing and timers
    void startSyncing();
    void stopSyncing() override;
    void setupAugmentationTimers();
    void syncTracker();
    void syncNimbos();
    void syncChannels();
    void getAugmentations();
    void getChannels();
    void syncLocalUser();
    void syncTriggersAndNimbosFinishedWithResult(const std::any& result);
    void syncWorldsAndAugsmentationsFailedWithError(const platform::Error& error);
    std::int32_t nimbosSyncState() const { return m_nimbosSyncState; }
    void setNimbosSyncState(std::int32_t state);
    bool isSyncing() const { return m_isSyncing; }
    bool channelSyncInProgress() const { return static_cast<bool>(m_actionSyncChannels); }
    // Whether the service can be reached; the network monitor sets it.
    void setNetworkReachable(bool reachable) { setCombinedNetworkStatus(reachable ? 2 : 0); }

    // ---- Usage and error events
    // Now, the local user and the current place.
    std::shared_ptr<LMUsageEvent> usageEventWithEventTypeEventData(std::int32_t type,
                                                                   std::optional<nlohmann::json> data) const;
    std::shared_ptr<LMErrorEvent> errorEventWithEventTypeEventData(std::int32_t type,
                                                                   std::optional<nlohmann::json> data) const;
    void postUsageEventWithTypeDataUploadImmediately(std::int32_t type, std::optional<nlohmann::json> data,
                                                     bool uploadImmediately);
    void postErrorEventStoreDuplicateErrorsUploadImmediately(const std::shared_ptr<LMErrorEvent>& event,
                                                             bool storeDuplicateErrors, bool uploadImmediately);
    void sendUsageEvents();
    void saveSendUsageEventsTimestamp();
    void startEventsTimer();
    void stopEventsTimer();
    void sendUsageEventsTimerFired();
    // From the shared error reporter, on the reporting thread: recorded on main.
    void errorReporterDidReportErrorWithTypeAndInfo(LMErrorReporter& reporter, std::int32_t type,
                                                    const nlohmann::json& info) override;
    const std::shared_ptr<LMErrorEventRepeatCounts>& errorEventRepeatCounts() const { return m_errorEventRepeatCounts; }
    const std::shared_ptr<LKAction>& actionSendUsageEvents() const { return m_actionSendUsageEvents; }
    bool pendingSendUsageEvents() const { return m_pendingSendUsageEvents; }
    const std::shared_ptr<platform::Timer>& sendUsageEventsTimer() const { return m_sendUsageEventsTimer; }

    // ---- Follow-ups of other actions (their success notifications, on main)
    void signedOn();
    void signedOut();
    void channelSubscriptionsUpdated();
    void didSyncAllChannels();
    void channelAdded(const std::any& result);
    void nimboAdded(const std::any& result);
    void nimboMoved() { syncTracker(); }
    void anywhereShared() { syncTracker(); }
    void checkDefaultChannel();
    void gotMyChannels(const std::any& result);
    void startFailedAnywheresTimer();
    void stopFailedAnywheresTimer();
    void checkFailedAnywheresOnTimer();
    void gotFailedAnywheres(const std::any& result);
    void checkDownloadedNimbos(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    const std::map<std::string, std::string>& createdNimboDictionary() const { return m_createdNimboDictionary; }
    const std::shared_ptr<platform::Timer>& failedAnywheresTimer() const { return m_failedAnywheresTimer; }
    const std::vector<std::string>& subscribeChannels() const { return m_subscribeChannels; }
    const std::vector<std::string>& unsubscribeChannels() const { return m_unsubscribeChannels; }
    void setSubscribeChannels(std::vector<std::string> ids) { m_subscribeChannels = std::move(ids); }
    void setUnsubscribeChannels(std::vector<std::string> ids) { m_unsubscribeChannels = std::move(ids); }
    const std::shared_ptr<LKAction>& changeSubscriptionAction() const { return m_changeSubscriptionAction; }
    const std::shared_ptr<LMNetworkManager>& networkManager() const { return m_networkManager; }

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // ---- The tracker's data source (requests on main)
    void getDataForOverlayPriority(const std::shared_ptr<LKOverlay>& overlay, int priority) override;
    // An overlay the engine knows only by id; started whatever the network or the features.
    void getDataForIdPriority(const std::string& overlayId, int priority) override;
    std::optional<std::string> localDataPathForOverlay(const LKOverlay& overlay) const;
    bool hasLocalDataForOverlay(const LKOverlay& overlay) const { return localDataPathForOverlay(overlay).has_value(); }
    bool hasLocalDataForOverlay(const LKOverlay& overlay) override { return std::as_const(*this).hasLocalDataForOverlay(overlay); }
    // On a thread of its own; the tracker's stores serialise their work.
    void insertDataForOverlay(const std::shared_ptr<LKOverlay>& overlay, std::optional<std::vector<std::uint8_t>> data,
                              std::optional<std::string> path);
    void gotDataForOverlay(const std::vector<std::uint8_t>& data, const std::shared_ptr<LKOverlay>& overlay);
    void failedToGetDataForOverlayPriorityWithError(const std::shared_ptr<LKOverlay>& overlay, int priority,
                                                    const std::optional<platform::Error>& error);
    void failedToGetDataForOverlayIdPriorityWithError(const std::string& overlayId, int priority,
                                                      const std::optional<platform::Error>& error);
    void preloadedWebPageForLink(const std::shared_ptr<LKOverlay>& overlay);
    void insertEmptyDataForOverlay(const std::shared_ptr<LKOverlay>& overlay);
    // Forced preloads of single nimbos (shared links).
    void forcePreloadNimboWithId(const std::string& nimboId);
    void forcePreloadNimbo(const std::shared_ptr<LKNimbo>& nimbo);
    void forcePreloadNimboFinishedWithResult(const std::shared_ptr<LKNimbo>& nimbo, int result);
    void forcePreloadNimboFailedWithError(const std::shared_ptr<LKNimbo>& nimbo,
                                          const std::optional<platform::Error>& error);
    void forcePreloadNimboNotFound(const std::string& nimboId);
    bool hasForcedPreload(const std::string& nimboId) const { return m_forcedPreloadOverlays.count(nimboId) != 0; }
    // Placeholder data of overlays made on the phone: "placeheldaugdata/<augId>/" under the storage path. An id
    // that cannot be a file name has no folder.
    std::optional<std::string> placeheldAugDataDirForAugId(const std::optional<std::string>& augId) const;
    std::optional<std::string> placeheldAugDataPathForAugIdAndAugType(const std::string& augId, std::int32_t type) const;
    std::optional<std::string> placeheldAugDataPathForAugId(const std::string& augId) const;
    void deletePlaceheldAugDataForAugId(const std::string& augId);
    static void deletePlaceheldAugDataAtPath(const std::string& path);
    // Inserted on the calling thread.
    void cacheAccessory(const std::shared_ptr<LKOverlay>& overlay);
    void cacheAccessoryFile(const std::shared_ptr<LKOverlay>& overlay, const std::string& path);
    void cacheAccessoryData(const std::shared_ptr<LKOverlay>& overlay, const std::vector<std::uint8_t>& data);
    // Server-side matching of a camera image; dropped while one runs or while the matching server holds us off.
    void sendMatchRequest(const std::any& request);
    void sendMatchRequest(const std::shared_ptr<LMMatchRequest>& request) override { sendMatchRequest(std::any(request)); }
    const std::shared_ptr<LKAction>& actionMatchImage() const { return m_actionMatchImage; }
    // 0.1, 0.5 or 0.9 from the engine's rating; raises before the engine is loaded.
    float assessImage(const LKTrainingImage& image);
    static LKTrainingImage downsizeTrainingImage(const LKTrainingImage& image);
    // The size a trigger picture of width x height is trained at: at most kTrainingImageMaxPixels, the aspect kept;
    // none when it is already small enough (or empty).
    static constexpr double kTrainingImageMaxPixels = 500000;
    static std::optional<std::pair<int, int>> trainingImageSize(double width, double height);
    // Shows the network-error alert for a failed download the user waits for (data priority 3).
    void setDownloadErrorAlertPresenter(std::function<void(const std::optional<platform::Error>&)> presenter) {
        m_downloadErrorAlertPresenter = std::move(presenter);
    }
    void preloadAugmentationsInTracker();
    void cancelPendingPreloads();
    bool pendingPreload() const { return m_pendingPreload; }
    std::size_t preloadActionCount() const { return m_preloadActions.size(); }
    int combinedNetworkStatus() const { return m_combinedNetworkStatus; }
    void setCombinedNetworkStatus(int status);
    // Inserts started and not yet done.
    int insertsInFlight() const { return m_insertsInFlight.load(); }

    // ---- State the other parts read
    bool isClosed() const { return m_closed.load(); }
    // Observable under the key "fullyLoaded" (announced on main when it changes).
    bool fullyLoaded() const { return m_fullyLoaded.load(); }
    std::shared_ptr<LMTrackerContentStores> tracker() const;
    std::shared_ptr<LMDatabase> database() const;
    const std::string& storagePath() const { return m_storagePath; }
    const std::string& databasePath() const { return m_databasePath; }
    const std::shared_ptr<LMChannelCache>& channelCache() const { return m_channelCache; }
    const std::shared_ptr<LMBatchChannelSubscriptions>& batchSubscriptions() const { return m_batchSubscriptions; }
    std::shared_ptr<LKDataManagerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LKDataManagerDelegate> delegate) { m_delegate = std::move(delegate); }
    bool nimboCreationProcess() const { return m_nimboCreationProcess; }
    void setNimboCreationProcess(bool running) { m_nimboCreationProcess = running; }
    bool needToSyncLocalUser() const { return m_needToSyncLocalUser; }
    platform::OperationQueue& dbOpQueue() { return *m_dbOpQueue; }
    platform::OperationQueue& httpOpQueue() { return *m_httpOpQueue; }
    platform::OperationQueue& httpLowOpQueue() { return *m_httpLowOpQueue; }
    platform::OperationQueue& httpSPDYQueue() { return *m_httpSPDYQueue; }
    platform::OperationQueue& trackerOpQueue() { return *m_trackerOpQueue; }
    const std::shared_ptr<platform::Timer>& augTimer() const { return m_augTimer; }
    const std::shared_ptr<platform::Timer>& channelsTimer() const { return m_channelsTimer; }
    const std::shared_ptr<platform::Timer>& localUserTimer() const { return m_localUserTimer; }

private:
    LKDataManager();
    void observeNotifications();
    std::shared_ptr<LKAction> replaceHeldAction(std::shared_ptr<LKAction>& field, std::shared_ptr<LKAction> action);
    LMOperationContext operationContext() const;
    std::shared_ptr<platform::Timer> repeatingTimer(double interval, void (LKDataManager::*handler)());
    static void pushBack(const std::shared_ptr<platform::Timer>& timer);
    bool isLogoutAction(const LKAction& action) const;
    void forgetPreloadAction(const std::shared_ptr<LKAction>& action);
    static void insertNow(LMTrackerContentStores& tracker, const std::string& id, const std::string& revision,
                          std::int32_t type, bool tarred, const std::vector<std::uint8_t>* data,
                          const std::string* path);

    std::weak_ptr<LKDataManagerDelegate> m_delegate;
    std::atomic<bool> m_closed{true};
    std::atomic<bool> m_fullyLoaded{false};
    std::string m_storagePath;
    std::string m_databasePath;
    std::shared_ptr<LMDatabase> m_database;
    std::shared_ptr<LMBatchChannelSubscriptions> m_batchSubscriptions;
    std::shared_ptr<LMChannelCache> m_channelCache;
    mutable std::mutex m_servicesLock; // guards m_database and m_tracker (read wherever operations are queued)
    std::shared_ptr<LMTrackerContentStores> m_tracker;
    std::shared_ptr<LMHTTPService> m_httpService;
    std::atomic<int> m_ssmState{1};
    std::atomic<std::int32_t> m_arTrackingState{0};
    std::unique_ptr<platform::OperationQueue> m_dbOpQueue, m_httpOpQueue, m_httpLowOpQueue, m_httpSPDYQueue,
        m_trackerOpQueue;
    bool m_needToSyncLocalUser = false;
    std::atomic<bool> m_loggingOut{false};
    bool m_nimboCreationProcess = false;
    mutable std::mutex m_actionsLock;
    std::vector<std::shared_ptr<LKAction>> m_actions;
    mutable std::mutex m_lock; // the manager's own: the local user
    std::shared_ptr<LKUser> m_localUser;
    bool m_isSyncing = false;
    std::shared_ptr<platform::Timer> m_augTimer, m_channelsTimer, m_localUserTimer;
    std::shared_ptr<LKAction> m_actionSyncNimbos, m_actionSyncChannels, m_actionSyncLocalUser;
    std::shared_ptr<LKAction> m_actionSendUsageEvents;
    std::shared_ptr<LMErrorEventRepeatCounts> m_errorEventRepeatCounts = std::make_shared<LMErrorEventRepeatCounts>();
    bool m_pendingSendUsageEvents = false;
    std::shared_ptr<LKAction> m_actionGetFailedAnywheres, m_actionMatchImage, m_changeSubscriptionAction;
    std::shared_ptr<platform::Timer> m_failedAnywheresTimer;
    std::map<std::string, std::string> m_createdNimboDictionary; // nimbo id -> name, until the service decides
    std::vector<std::string> m_subscribeChannels, m_unsubscribeChannels;
    std::shared_ptr<LMNetworkManager> m_networkManager;
    std::map<std::string, std::shared_ptr<LKNimbo>> m_forcedPreloadNimbos;
    std::map<std::string, std::set<std::string>> m_forcedPreloadOverlays;
    std::function<void(const std::optional<platform::Error>&)> m_downloadErrorAlertPresenter;
    std::shared_ptr<platform::Timer> m_sendUsageEventsTimer;
    std::int32_t m_nimbosSyncState = 0;
    std::int32_t m_numberOfNimbosDownload = 0;
    bool m_observing = false;
    std::vector<std::shared_ptr<LKAction>> m_preloadActions;
    bool m_pendingPreload = false;
    int m_combinedNetworkStatus = 2;
    std::atomic<int> m_insertsInFlight{0};
};
