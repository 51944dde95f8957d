#pragma once
// The base of the screens that show the live camera with recognition (the camera screen and the trigger-capture
// step). It owns no engine object: it borrows the data manager's tracker and the shared capture object and ties
// them together. It starts the service (capture, tracking, sensors, observers) while the screen has focus, feeds
// every video frame to the tracker, keeps the data manager's tracking state, switches periodic syncing off, keeps
// the screen awake and takes the audio session for the length of a tracking period, and hears the tracker's events:
// trigger-event ids, usage events, the nimbos near the user and the one shown now.
//
// Threads. Main: creation, focus, the service, tracking on and off, every event handler, alerts, notifications,
// views. Capture video queue: the frame path reads the tracking state (an atomic of the data manager) and the
// location manager's last sensor values and calls the tracker; nothing else of the controller. Graphics thread:
// the tracker's delegate calls, which only post their event to main, in the order they came (none is handled on
// the graphics thread, so the trigger-event ids and the views are main's alone).
//
// The view tree, gestures, links, composers and native augmentation views are the methods in the block marked
// "views" below (lkmaincontroller_views.cpp).

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/LumoraKit/Controllers/Camera/lkcameratracker.h"
#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"
#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class LKMainController;
class LKMainControllerLinkDelegate;
class LMTrackingView;
namespace platform {
class AudioSession;
class IdleTimer;
} // namespace platform

// "LKTrackingModeChangedNotification" (user information {"value": nimbo id}) and
// "LKTrackingModeEndedNotification" (none), both with the controller as object, on main.
extern const char* const kLKTrackingModeChangedNotification;
extern const char* const kLKTrackingModeEndedNotification;

// The root view controller, which hears of the screen's end and supplies the native views of application
// augmentations (type 7).
class LKMainControllerDelegate {
public:
    virtual ~LKMainControllerDelegate() = default;
    virtual void mainControllerDidClose(LKMainController& controller) = 0;
    virtual std::shared_ptr<platform::ui::View> mainControllerApplicationViewForId(LKMainController& /*controller*/,
                                                                                  const std::string& /*linkId*/) {
        return nullptr;
    }
    // Only failures in the content service's error domains reach the delegate.
    virtual void actionDidFailWithError(const std::shared_ptr<LKAction>& /*action*/, const platform::Error& /*error*/) {}
};

// What a controller borrows. An empty field takes the default: the shared data manager, its tracker (the bridge
// Tracker), the shared capture object (taken when the view loads), the shared idle-timer and audio-session
// providers.
struct LKMainControllerServices {
    std::shared_ptr<LKDataManager> dataManager;
    std::shared_ptr<LKCameraTracker> tracker;
    std::shared_ptr<LMAVCapture> capture;
    std::shared_ptr<platform::IdleTimer> idleTimer;
    std::shared_ptr<platform::AudioSession> audioSession;
};

class LKMainController : public platform::ui::ViewController,
                         public LMAVCaptureDelegate,
                         public LKActionDelegate,
                         public TrackerDelegate {
public:
    // Usage-event types the screen records.
    enum UsageEventType : std::int32_t {
        kUsageAugmentationStarted = 2,
        kUsageLoadURL = 8,
        kUsageFollowedLink = 1004,
        kUsageWorldFound = 1005,
        kUsageWorldDropped = 1006,
        kUsageNimboStarted = 1007,
        kUsageNimboStateChange = 1009,
        kUsageNimboStartedDetaching = 1010,
        kUsageNimboFinishedDetaching = 1011,
        kUsageNimboStartedReattaching = 1012,
        kUsageNimboFinishedReattaching = 1013,
    };
    static constexpr double kTransitionDuration = 0.33;
    static constexpr double kNearbyDistance = 300.0;      // metres around the user for nearby nimbos
    static constexpr double kLocationFilter = 5.0;        // metres between filtered locations
    static constexpr double kLocationMaximumAge = 300.0;  // seconds, for the location check
    static constexpr double kLocationMaximumError = 300.0; // metres, for the location check
    static constexpr std::int32_t kAudioErrorType = 10019;

    // Null (logged "Cannot create a mainController until the shared DataManager is fully loaded") until the data
    // manager has loaded the engine. T is this class or a subclass constructible from (services, delegate). create
    // observes the application's foreground (starts the service) and background (stops it) notices;
    // createWithDelegate does not.
    template <class T = LKMainController, class... Args>
    static std::shared_ptr<T> create(LKMainControllerServices services = {}, Args&&... args) {
        if (!resolveServices(services))
            return nullptr;
        auto controller = std::make_shared<T>(std::move(services), std::weak_ptr<LKMainControllerDelegate>{},
                                              std::forward<Args>(args)...);
        controller->observeApplication();
        return controller;
    }
    template <class T = LKMainController, class... Args>
    static std::shared_ptr<T> createWithDelegate(std::weak_ptr<LKMainControllerDelegate> delegate,
                                                 LKMainControllerServices services = {}, Args&&... args) {
        if (!resolveServices(services))
            return nullptr;
        return std::make_shared<T>(std::move(services), std::move(delegate), std::forward<Args>(args)...);
    }
    // Fills the empty fields of services; false (and the log line) when the data manager is not fully loaded or
    // has no tracker the screen can drive.
    static bool resolveServices(LKMainControllerServices& services);

    // Use create or createWithDelegate.
    LKMainController(LKMainControllerServices services, std::weak_ptr<LKMainControllerDelegate> delegate);
    ~LKMainController() override;

    // ---- fields
    std::shared_ptr<LKMainControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LKMainControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<LKCameraTracker>& tracker() const { return m_tracker; }
    const std::shared_ptr<LKDataManager>& dataManager() const { return m_dataManager; }
    const std::shared_ptr<LMAVCapture>& avCapture() const { return m_avCapture; }
    const std::shared_ptr<LMTrackingView>& trackingView() const { return m_trackingView; }
    const std::shared_ptr<platform::ui::View>& visualTrackingView() const { return m_visualTrackingView; }
    const std::shared_ptr<platform::ui::View>& applicationView() const { return m_applicationView; }
    const std::shared_ptr<platform::ui::CameraPreviewView>& videoLayer() const { return m_videoLayer; }
    const std::shared_ptr<platform::ui::ImageView>& savedVideoCaptureImageView() const {
        return m_savedVideoCaptureImageView;
    }
    const std::map<std::string, std::shared_ptr<platform::ui::View>>& applicationViews() const {
        return m_applicationViews;
    }
    bool isRunning() const { return m_isRunning; }
    bool okToStart() const { return m_okToStart; }
    bool trackingDisabled() const { return m_trackingDisabled; }
    bool hasActiveWorld() const { return m_hasActiveWorld; }
    bool shownAugmentationError() const { return m_shownAugmentationError; }
    bool doubleTapFullScreenVideoEnabled() const { return m_doubleTapFullScreenVideoEnabled; }
    void setDoubleTapFullScreenVideoEnabled(bool enabled) { m_doubleTapFullScreenVideoEnabled = enabled; }
    const std::vector<std::shared_ptr<LKNimbo>>& happenings() const { return m_happenings; }
    void setHappenings(std::vector<std::shared_ptr<LKNimbo>> happenings) { m_happenings = std::move(happenings); }
    const std::shared_ptr<LKNimbo>& currentNimbo() const { return m_currentNimbo; }
    // Every change of the nimbo shown goes through here (the camera screen's menu follows it).
    virtual void setCurrentNimbo(std::shared_ptr<LKNimbo> nimbo) { m_currentNimbo = std::move(nimbo); }
    const std::shared_ptr<LKAction>& getHappeningsAction() const { return m_getHappeningsAction; }
    const std::shared_ptr<LKAction>& getNimboAction() const { return m_getNimboAction; }
    const std::optional<std::string>& trackingTriggerEventID() const { return m_trackingTriggerEventID; }
    const std::map<std::string, std::string>& worldTriggerEventIDs() const { return m_worldTriggerEventIDs; }
    // Seconds of platform::Clock.
    const std::optional<double>& modelStartTime() const { return m_modelStartTime; }
    const std::shared_ptr<platform::ui::ViewController>& webViewController() const { return m_webViewController; }
    const std::optional<std::string>& webViewLinkId() const { return m_webViewLinkId; }
    const std::shared_ptr<platform::ui::ViewController>& composeController() const { return m_composeController; }
    const std::optional<std::string>& previousAudioCategory() const { return m_previousAudioCategory; }
    // The tracking state (the data manager's).
    LKTrackingState arTrackingState() const { return m_dataManager->arTrackingState(); }

    // ---- focus and service (main thread)
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    virtual void willGainFocus();
    virtual void willLoseFocus();
    // Presenting a controller other than an alert takes the focus; dismissing gives it back.
    void presentViewController(std::shared_ptr<platform::ui::ViewController> controller, bool animated,
                               std::function<void()> completion = {}) override;
    void dismissViewController(bool animated, std::function<void()> completion = {}) override;
    virtual void startService();
    virtual void stopService();
    virtual void serviceDidStart();
    virtual void serviceDidStop();
    virtual void startTracking();
    virtual void stopTracking();
    virtual void disableTracking();
    virtual void enableTracking();
    // 0 normal recognition; subclasses answer their own mode.
    virtual int serviceTrackerMode() const { return 0; }
    virtual void didBecomeActive();
    void willResignActive();
    void showTrackingView();
    void hideTrackingView();
    // The last camera frame in colour, or null.
    std::shared_ptr<platform::ui::Image> getCameraFrame();
    bool locationServicesCheck() { return locationServicesCheckWithMessage(nullptr); }
    bool locationServicesCheckWithMessage(std::string* message);
    void cancelActions();
    // Gives the tracker the location manager's current location.
    void setLocation();

    // ---- hooks, empty here
    virtual void serviceWillStart() {}
    virtual void transitionFromAppViewAnimations() {}
    virtual void transitionToAppViewAnimations() {}
    virtual void transitionForStartDetatch() {}
    virtual void transitionForEndOfDetatch() {}
    virtual void loadNearbyHappenings() {}
    virtual void setTrafficLightValue(double /*value*/) {}
    virtual void showAugmentationWebWithParameters(const std::string& /*url*/, const nlohmann::json& /*parameters*/) {}
    virtual void networkStatusUpdated(const platform::Notification& /*notification*/) {}
    virtual void deviceOrientationDidChange(const platform::Notification& /*notification*/) {}
    virtual void interfaceOrientationDefaultLandscapeDidChange(const platform::Notification& /*notification*/) {}

    // ---- the tracking period (main thread)
    virtual void beginTrackingState();
    // Extended by subclasses, which call this one.
    virtual void endTrackingState();

    // ---- LMAVCaptureDelegate (capture queues)
    void avCaptureDidOutputVideoSampleBuffer(LMAVCapture& capture,
                                             const platform::media::SampleBufferRef& sampleBuffer) override;
    void avCaptureDidOutputAudioSampleBuffer(LMAVCapture& capture,
                                             const platform::media::SampleBufferRef& sampleBuffer) override;
    void didDetectAudioError() override;
    // The session ended on a fault of the camera: the error alert on main; a new start opens the camera afresh.
    void avCaptureDidFailWithError(LMAVCapture& capture, const platform::Error& error) override;
    // The tracker's view of a video sample (addresses only).
    static TrackerCameraFrame trackerFrameForSampleBuffer(const platform::media::SampleBuffer& sampleBuffer);

    // ---- TrackerDelegate (graphics thread; everything is posted to main in order)
    void didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) override;
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId, int type,
                                                                const nlohmann::json& info) override;
    void didReceiveErrorEventWithInfo(int type, const nlohmann::json& info) override;
    void didAssessTrainingWithStatus(int status) override;

    // ---- LKActionDelegate (main thread)
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // ---- tracker events on main
    virtual void worldFound(const std::string& worldId);
    virtual void worldDropped(const std::string& worldId);
    virtual void finishedAttachingAugmentationToCamera(bool attached);
    virtual void startedDetatchingAugmentationFromCamera();
    virtual void setNumGLViews(unsigned count);
    virtual void nimboStarted(const nlohmann::json& info);
    virtual void nimboStateChange(const nlohmann::json& info);
    virtual void nimboStartedDetachingFromTrigger(const nlohmann::json& info);
    virtual void nimboFinishedDetachingFromTrigger(const nlohmann::json& info);
    virtual void nimboStartedAttachingToTrigger(const nlohmann::json& info);
    virtual void nimboFinishedAttachingToTrigger(const nlohmann::json& info);

    // ---- augmentation events on main
    virtual void handleAugmentationStartedTypeTriggerEventID(const std::string& linkId, int type,
                                                             const std::string& triggerEventId);
    // {"augID", "augType"}; null removes every application view.
    virtual void handleAugmentationStopped(const nlohmann::json& info);
    virtual void augmentationAttachedToCamera();
    virtual void augmentationDetachedFromCamera();
    // {"urlStr", "worldID", "augID", "triggerEventID"}.
    virtual void loadURLWithInfo(const nlohmann::json& info);
    virtual void didHandleLoadUrlForAugmentationWithUsageEventTypeTriggerEventID(
        const std::string& url, const std::string& linkId, std::int32_t type,
        const std::optional<std::string>& triggerEventId);
    virtual void handleSeekToTimeForAugmentation(double seconds, const std::string& linkId);
    virtual void handleAugmentationError(bool permanent);

    // ---- trigger-event ids (main thread)
    // The world's own id when it is the period's id, else "own:period" ("(null)" for a missing part).
    std::string triggerEventIDForWorld(const std::string& worldId) const;
    std::vector<std::string> allTriggerEventIDs() const;

    // ---- nearby nimbos and notifications (main thread)
    void getHappenings();
    void gotHappenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void locationUpdated(const platform::Notification& notification);
    void filteredLocationUpdated(const platform::Notification& notification);
    void didSyncHappenings(const platform::Notification& notification);

    // Records a usage event; pairs whose value is none are left out, the others kept in order.
    void recordUsageEvent(std::int32_t type,
                          const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& data);
    // An error alert (overridden where alerts are shown another way).
    virtual void showErrorAlert(const std::string& message);

    // ================================================================================================================
    // views: the view tree, gestures, coordinates, links and native views (lkmaincontroller_views.cpp).
    // ================================================================================================================
    void loadView() override;
    void viewDidLoad() override;
    virtual void viewDidUnload();
    // Puts the visual tracking view's centre on the portrait screen's centre (before the focus comes).
    void centerVisualTrackingView();
    void didRotateFromInterfaceOrientation(int fromOrientation);
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    bool prefersStatusBarHidden() const override { return true; }
    // The controller's interface orientation (1 portrait).
    virtual int interfaceOrientation() const { return 1; }
    void addVideoPreviewLayer();
    void removeVideoPreviewLayer();
    platform::ui::Point convertViewPointToPixel(platform::ui::Point point) const;
    platform::ui::Point convertViewTranslationToPixelTranslation(platform::ui::Point translation) const;
    platform::ui::Rect convertViewRectToPixelRect(const platform::ui::Rect& rect) const;
    void webViewGesture(platform::ui::GestureRecognizer& recognizer);
    void fullScreenVideoToggleGesture(platform::ui::GestureRecognizer& recognizer);
    void didPan(platform::ui::GestureRecognizer& recognizer);
    void pinched(platform::ui::GestureRecognizer& recognizer);
    // 8 when the URL was opened, 0 when not.
    virtual std::int32_t handleAugmentationLoadUrlForAugmentation(const std::string& url, const std::string& linkId);
    bool openCustomURL(const std::string& url);
    bool canOpenURLInWebview(const std::string& url) const;
    void transitionToWebView(bool animated);
    void dismissWebController();
    bool presentOverlayViewControllerAnimated(std::shared_ptr<platform::ui::ViewController> controller, bool animated);
    void dismissOverlayViewControllerAnimated(bool animated);
    void showErrorMessage();
    static void talkBubble(const std::string& text);
    // TrackerDelegate: native views of augmentations (delivered on main by the bridge).
    void showViewForAugmentationWithPosePerspectiveGlView(const std::shared_ptr<platform::ui::View>& view,
                                                          const std::string& augmentationId,
                                                          const std::array<float, 16>& pose,
                                                          const std::array<float, 16>& perspective,
                                                          unsigned glView) override;
    void removeViewForAugmentation(const std::shared_ptr<platform::ui::View>& view,
                                   const std::string& augmentationId) override;
    static double angleFromDeviceOrientationLandscapeLeftDegrees(int orientation);
    static double angleFromDeviceOrientationLandscapeLeft(int orientation);
    double angleForInterfaceOrientationDegrees(int orientation) const;
    double angleForDeviceOrientationDegrees() const;
    platform::ui::AffineTransform transformForDeviceOrientation() const;
    // Additions of the views (links, composers, orientation):
    // The shared-link handler, link browser, composers and system opener the screen hands links to (plain defaults
    // that handle nothing until set).
    void setLinkServices(std::shared_ptr<LKLinkServices> services) { m_linkServices = std::move(services); }
    LKLinkServices& linkServices();
    void webViewControllerDidFinish(LKLinkBrowser& browser);
    // Always loads; a click away from the first page records usage event 1004.
    bool webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser& browser, const platform::URLRequest& request,
                                                          int navigationType);
    void showControllerForMessageURL(const std::string& url);
    void composeControllerDidFinishWithResult(LKComposeController& composer, int result);
    // A request for url carrying "X-LUMORA-USER-TRACK-ID" (the local user's public id) when url is one of the
    // content service's own hosts.
    platform::URLRequest trackedRequestForURL(const platform::URL& url) const;
    // The request an augmentation's web content loads: tracked as above and allowed into the URL cache.
    platform::URLRequest requestForURLForAugmentation(const platform::URL& url, const std::string& augmentationId);
    // The device's orientation (0 unknown, 1-6 as the platform numbers them); unknown here.
    virtual int deviceOrientation() const { return 0; }
    // ================================================================================================================
    // end of views
    // ================================================================================================================

protected:
    std::weak_ptr<LKMainController> weakSelf() {
        return std::static_pointer_cast<LKMainController>(shared_from_this());
    }
    // Runs the handler on main later, in the order posted, while the controller lives.
    void postToMain(std::function<void(LKMainController&)> handler);
    void observeApplication();
    // The shared capture object unless one was given.
    void ensureCapture();
    // Keys the observers of the running service apart from the application notices (keyed by the controller).
    const void* serviceObserverKey() const;
    void handleTrackerEvent(int code, const nlohmann::json& info);
    void handleAugmentationEvent(int code, const std::string& linkId, int type, const nlohmann::json& info);
    void setArTrackingState(LKTrackingState state);
    void startUpdatingInstruments();
    void stopUpdatingInstruments();

    // Borrowed at creation.
    const std::shared_ptr<LKDataManager> m_dataManager;
    const std::shared_ptr<LKCameraTracker> m_tracker;
    std::shared_ptr<LMAVCapture> m_avCapture;
    const std::shared_ptr<platform::IdleTimer> m_idleTimer;
    const std::shared_ptr<platform::AudioSession> m_audioSession;

    std::weak_ptr<LKMainControllerDelegate> m_delegate;
    std::shared_ptr<LMTrackingView> m_trackingView;
    std::shared_ptr<platform::ui::View> m_visualTrackingView;
    std::shared_ptr<platform::ui::View> m_applicationView;
    // The capture object's camera preview while this screen holds it.
    std::shared_ptr<platform::ui::CameraPreviewView> m_videoLayer;
    std::shared_ptr<platform::ui::ImageView> m_savedVideoCaptureImageView;
    std::map<std::string, std::shared_ptr<platform::ui::View>> m_applicationViews;
    bool m_isRunning = false;
    bool m_okToStart = false;
    bool m_trackingDisabled = false;
    bool m_hasActiveWorld = false;
    bool m_shownAugmentationError = false;
    bool m_doubleTapFullScreenVideoEnabled = true;
    bool m_observingApplication = false;
    bool m_isCaptureDelegate = false;
    std::vector<std::shared_ptr<LKNimbo>> m_happenings;
    std::shared_ptr<LKNimbo> m_currentNimbo;
    std::shared_ptr<LKAction> m_getHappeningsAction;
    std::shared_ptr<LKAction> m_getNimboAction;
    std::optional<std::string> m_trackingTriggerEventID;
    std::map<std::string, std::string> m_worldTriggerEventIDs;
    std::optional<double> m_modelStartTime;
    std::shared_ptr<platform::ui::ViewController> m_webViewController;
    std::optional<std::string> m_webViewLinkId;
    std::shared_ptr<platform::ui::ViewController> m_composeController;
    std::optional<std::string> m_previousAudioCategory;
    // Gesture recognizers on the tracking view (views).
    std::vector<std::shared_ptr<platform::ui::GestureRecognizer>> m_gestureRecognizers;

    // Views: links and orientation observers.
    void addGestureRecognizers();
    std::shared_ptr<LKLinkServices> m_linkServices;
    std::shared_ptr<LKMainControllerLinkDelegate> m_linkDelegate;
    std::shared_ptr<LKMainControllerLinkDelegate> linkDelegate();
    char m_orientationObserverKey = 0;
};

// Adds the camera preview while the service runs: the base of the camera screen and the trigger-capture step.
class LMVisualTrackingController : public LKMainController {
public:
    using LKMainController::LKMainController;
    void serviceWillStart() override;
    void serviceDidStop() override;
};
