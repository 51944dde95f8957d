#pragma once
// The kit view controller the factory makes: it fixes the global options, shows itself in the kit's window, runs
// the launch transition, opens the data manager, presents the root of the kit's screens, starts location updates,
// turns the data manager's tracking state into the host's browsing state, gives the host camera frames on request
// (at most 4 a second), answers the engine's application-overlay questions through the host's loader, and
// switches the feature bits a host may change.
//
// Threads: main; the unpacking step of the launch transition runs on a thread of its own.

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Kernel/lkviewcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Tracker/applicationloaders.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"

class LKViewControllerPrivate;
class LMRootViewController;

// What the kit view controller needs of the root of the kit's screens (LMRootViewController in the product).
class LKKitRoot {
public:
    virtual ~LKKitRoot() = default;
    // The controller presented over the kit view controller.
    virtual std::shared_ptr<platform::ui::ViewController> viewController() = 0;
    virtual void disableTracking() = 0;
    virtual void enableTracking() = 0;
    // The camera screen's last frame; null while there is none.
    virtual std::shared_ptr<platform::ui::Image> getCameraFrame() = 0;
    virtual void closeLumora() = 0;
    // Stops telling the kit view controller anything (its delegate cleared).
    virtual void clearDelegate() = 0;
};

// The product's root behind a root made by the default maker; null for another root.
std::shared_ptr<LMRootViewController> LKKitRootController(const std::shared_ptr<LKKitRoot>& root);

class LKViewControllerPrivate : public LKViewController,
                                public LKApplicationLoader,
                                public LKDataManagerDelegate {
public:
    // Makes the root once the launch transition has ended, with the kit's showsCloseButton; the product's maker
    // builds LMRootViewController with this controller as its delegate. Tests put a root of their own here.
    using RootMaker = std::function<std::shared_ptr<LKKitRoot>(LKViewControllerPrivate& kit, bool showsCloseButton)>;
    static void setRootMaker(RootMaker maker);
    static RootMaker defaultRootMaker();

    // Use lumoraViewControllerWithDelegate.
    explicit LKViewControllerPrivate(std::weak_ptr<LKViewControllerDelegate> delegate);
    ~LKViewControllerPrivate() override;

    LKApplicationLoader* applicationLoader() const override { return m_applicationLoader; }
    void setApplicationLoader(LKApplicationLoader* loader) override { m_applicationLoader = loader; }
    std::set<std::string> applicationKeys() const override { return m_applicationKeys; }
    void setApplicationKeys(std::set<std::string> keys) override { m_applicationKeys = std::move(keys); }

    void show() override;
    void dismiss() override;
    void startLoading() override;
    bool isLoaded() const override;
    LKBrowsingState browsingState() const override;
    void disableBrowsing() override;
    void enableBrowsing() override;
    std::shared_ptr<platform::ui::Image> getCameraFrameWithError(std::optional<platform::Error>* error) override;
    bool startProvidingFramesAtIntervalWithError(double interval, std::optional<platform::Error>* error) override;
    void stopProvidingFrames() override;

    void setLocalizedStrings(const std::map<std::string, std::string>& strings) override;
    void hideSplash() override;
    void closeLumora() override;
    void hideGuide() override;
    void useOfflineBundleWithURL(const std::string& fileURL) override;
    void hideViewTarget() override;
    void hideFlashButton() override;
    void hideMainMenuButton() override;
    void hideTooltipsButton() override;
    void hideTrackingButtons() override;
    void showScanningAnimation() override;
    void disableOverlayPreload() override;
    void subscribeToChannelsAndUnsubscribeFromChannels(std::vector<std::string> subscribe,
                                                       std::vector<std::string> unsubscribe);

    void loadView() override;
    void viewDidAppear(bool animated) override;

    // ---- from the root of the kit's screens
    void rootViewControllerDidClose();
    std::shared_ptr<platform::ui::View> rootViewControllerApplicationViewForId(const std::string& linkId);
    // type is the LKButton type; the host is asked with the LKCustomButtonType it stands for.
    std::shared_ptr<platform::ui::Image> arRootViewControllerCustomImageForButtonState(std::int32_t type,
                                                                                      unsigned state);
    std::shared_ptr<platform::ui::View> arRootViewControllerCustomUserGuidePage();
    std::shared_ptr<platform::ui::Image> arRootViewControllerLoadingImage();

    // ---- LKApplicationLoader: the host's loader, for the names in applicationKeys only
    orvanta::augmentations::ApplicationObject* getApplicationForId(const std::string& name,
                                                                  const std::string& id) override;
    void releaseApplication(orvanta::augmentations::Application* application) override;

    // ---- LKDataManagerDelegate
    void dataManagerDidFinishLoading(const std::shared_ptr<LKDataManager>& manager) override;

    // ---- what the tests look at
    bool isShowing() const { return m_showing; }
    const std::shared_ptr<LKKitRoot>& rootViewController() const { return m_rootViewController; }
    const std::shared_ptr<LKDataManager>& dataManager() const { return m_dataManager; }
    double frameUpdateInterval() const { return m_frameUpdateInterval; }
    const std::shared_ptr<platform::Timer>& frameUpdateTimer() const { return m_frameUpdateTimer; }
    const std::shared_ptr<platform::Timer>& loadingTimer() const { return m_loadingTimer; }
    bool unpackingResources() const { return m_unpackingResources; }
    bool browsingDisabled() const { return m_browsingDisabled; }
    bool useOfflineBundle() const { return m_useOfflineBundle; }
    const std::string& offlineBundleURL() const { return m_offlineBundleURL; }
    bool previousStatusBarHidden() const { return m_previousStatusBarHidden; }
    const std::string& previousAudioCategory() const { return m_previousAudioCategory; }
    bool hasSetupLocationServices() const { return m_hasSetupLocationServices; }

    // The steps of the launch, callable on their own.
    void runLaunchTransition();
    void showRootViewController();
    void setupLocationServices();

private:
    void unpackingStep();
    void finishUnpacking();
    void trackingStateChanged(std::int32_t oldState, std::int32_t newState);
    void startFrameTimer();
    void stopFrameTimer();
    void frameTimerFired();
    void clearFeature(std::uint32_t bit);
    void reportOfflineBundleError(const std::string& reason);
    void reportStartError(const char* domain, const std::string& reason);
    std::shared_ptr<LKViewControllerPrivate> self();

    std::set<std::string> m_applicationKeys;
    LKApplicationLoader* m_applicationLoader = nullptr;
    std::shared_ptr<LKKitRoot> m_rootViewController;
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<platform::Timer> m_loadingTimer;
    bool m_hasSetupLocationServices = false;
    bool m_previousStatusBarHidden = false;
    std::string m_previousAudioCategory;
    std::atomic<bool> m_unpackingResources{false};
    double m_frameUpdateInterval = 0;
    std::shared_ptr<platform::Timer> m_frameUpdateTimer;
    bool m_browsingDisabled = false;
    // The key window before show (none when there was none), and whether the kit shows.
    std::weak_ptr<platform::ui::View> m_previousWindow;
    bool m_showing = false;
    std::string m_offlineBundleURL;
    bool m_useOfflineBundle = false;
    std::vector<std::string> m_downloadChannels, m_deleteChannels;
    // The unpacking step's complaint about the offline bundle, handed to main.
    std::mutex m_bundleErrorMutex;
    std::optional<std::string> m_bundleError;
    platform::KeyValueObservable::ObserverId m_trackingObserver = 0;
    std::int32_t m_lastTrackingState = 0;
    bool m_observingApplication = false;
    bool m_launched = false; // the launch transition has run
    bool m_statusBarHidden = true; // the kit's own status-bar wish, recorded only
};
