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
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/trackerdatasource.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"

class LKDataManager;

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
};

// Where the content service is and what the kit presents to it: from the kit's configuration (tests make their own).
struct LKServiceConfiguration {
    std::string domain;                                  // "lumora.test": servers are phone., oauth., matching.
    std::optional<std::vector<std::uint8_t>> anchorDER;  // the pinned anchor "NimboOpsCA.der"
    std::optional<std::string> clientId;                 // 32 lower-case hexadecimal digits
    std::optional<std::string> clientPassword;           // kept in memory only
};

class LKDataManager : public LKActionHost,
                      public LKActionDelegate,
                      public LMHTTPServiceDataManager,
                      public TrackerDataSource,
                      public std::enable_shared_from_this<LKDataManager> {
public:
    // The service the next manager is made for; without a domain there is no HTTP service.
    static void setServiceConfiguration(LKServiceConfiguration configuration);
    static LKServiceConfiguration serviceConfiguration();

    static constexpr std::uint32_t kNimboBatchLimit = 20;
    static constexpr double kSyncInterval = 300;
    static constexpr double kPushBack = 5;

    static void setMakers(LKDataManagerMakers makers);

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

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // ---- The tracker's data source (requests on main)
    void getDataForOverlayPriority(const std::shared_ptr<LKOverlay>& overlay, int priority) override;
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
    std::int32_t m_nimbosSyncState = 0;
    std::int32_t m_numberOfNimbosDownload = 0;
    bool m_observing = false;
    std::vector<std::shared_ptr<LKAction>> m_preloadActions;
    bool m_pendingPreload = false;
    int m_combinedNetworkStatus = 2;
    std::atomic<int> m_insertsInFlight{0};
};
