// The service, the tracking state machine and the frame path of the camera screens.
#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"

#include <cstdio>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/idletimer.h"
#include "platform/foundation/runloop.h"
#include "platform/media/capturesession.h"

const char* const kLKTrackingModeChangedNotification = "LKTrackingModeChangedNotification";
// Posted as the last step of endTrackingState, when the state is already back to searching.
const char* const kLKTrackingModeEndedNotification = "LKTrackingModeEndedNotification";

namespace {

const char* const kCameraProblemText =
    "Having a problem using the camera on your device - please check your settings and try again";
// The nimbo sync's success notification (its class name and "_SUCCESS").
const char* const kSyncTriggersAndNimbosSucceeded = "LMActionSyncTriggersAndNimbos_SUCCESS";

} // namespace

// ---- creation

bool LKMainController::resolveServices(LKMainControllerServices& services) {
    // Fills in what the caller left empty. The data manager comes first because the tracker is
    // taken from its stores, and it has to be fully loaded before they are asked for. A failure
    // returns before the idle timer and audio session are set, so the struct is complete only when
    // the answer is true. The capture object is left alone; ensureCapture fetches it later.
    if (!services.dataManager)
        services.dataManager = LKDataManager::sharedDataManager();
    if (!services.dataManager || !services.dataManager->fullyLoaded()) {
        std::fprintf(stderr, "Cannot create a mainController until the shared DataManager is fully loaded\n");
        return false;
    }
    if (!services.tracker)
        services.tracker = LKBridgeCameraTracker::fromContentStores(services.dataManager->tracker());
    if (!services.tracker) {
        std::fprintf(stderr, "Cannot create a mainController: the DataManager has no camera tracker\n");
        return false;
    }
    if (!services.idleTimer)
        services.idleTimer = platform::IdleTimer::shared();
    if (!services.audioSession)
        services.audioSession = platform::AudioSession::shared();
    return true;
}

// The tracker, data manager, idle timer and audio session are used without null checks later on,
// so the services must have passed resolveServices. An empty capture is allowed.
LKMainController::LKMainController(LKMainControllerServices services, std::weak_ptr<LKMainControllerDelegate> delegate)
    : m_dataManager(std::move(services.dataManager)),
      m_tracker(std::move(services.tracker)),
      m_avCapture(std::move(services.capture)),
      m_idleTimer(std::move(services.idleTimer)),
      m_audioSession(std::move(services.audioSession)),
      m_delegate(std::move(delegate)) {}

LKMainController::~LKMainController() {
    cancelActions();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(this);
    center.removeObserver(serviceObserverKey());
    center.removeObserver(&m_orientationObserverKey);
    // The tracker holds a plain pointer to its delegate, so it must be cleared before this object
    // goes. A controller that is not running leaves the slot alone, as another screen may have set
    // it since.
    if (m_isRunning)
        m_tracker->setDelegate(nullptr);
    // The tracking view draws through the tracker and outlives it here (the view goes with the base class, after
    // the tracker, when this screen held the last reference to it): it lets go of the tracker first.
    if (m_trackingView)
        m_trackingView->setTracker(nullptr);
    // Our delegate slot has expired by now; a capture object nobody else took over is torn down.
    if (m_avCapture && m_isCaptureDelegate && !m_avCapture->delegate()) {
        // m_isCaptureDelegate is set in startService, so a controller that never started does not
        // tear down a capture object it was merely given.
        m_avCapture->setDelegate(nullptr);
        m_avCapture->cleanupSession();
    }
}

// Cannot be called from the constructor: until a shared_ptr owns the controller, weak_from_this()
// gives an empty pointer and the handlers would do nothing. The flag makes repeated calls
// harmless, so the observers are added once. They hold the controller weakly and so do not keep a
// closed screen alive.
void LKMainController::observeApplication() {
    if (m_observingApplication)
        return;
    m_observingApplication = true;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<platform::ui::ViewController> weak = weak_from_this();
    center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock())
                               static_cast<LKMainController&>(*self).didBecomeActive();
                       });
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock())
                               static_cast<LKMainController&>(*self).willResignActive();
                       });
}

// Moves work to the main run loop from whichever thread calls. The weak pointer is locked when the
// block runs, not when it is queued: a controller that has gone by then drops the handler, and one
// still there is kept alive until the handler returns.
void LKMainController::postToMain(std::function<void(LKMainController&)> handler) {
    std::weak_ptr<platform::ui::ViewController> weak = weak_from_this();
    platform::RunLoop::main()->perform(
        [weak, handler = std::move(handler)] {
            if (auto self = weak.lock())
                handler(static_cast<LKMainController&>(*self));
        },
        false);
}

// ---- focus

void LKMainController::viewWillAppear(bool animated) {
    platform::ui::ViewController::viewWillAppear(animated);
    centerVisualTrackingView();
    willGainFocus();
}

void LKMainController::viewWillDisappear(bool animated) {
    platform::ui::ViewController::viewWillDisappear(animated);
    willLoseFocus();
}

// m_okToStart records that this screen is in front. startService refuses without it, so the
// application coming back to the foreground does not start the service of a covered screen.
void LKMainController::willGainFocus() {
    m_okToStart = true;
    startService();
}

void LKMainController::willLoseFocus() {
    // The audio mode keeps the service through a change of screen.
    if (m_avCapture && (m_avCapture->mediaTypeFlags() & kLMAVCaptureMediaTypeAudio))
        return;
    m_okToStart = false;
    stopService();
}

void LKMainController::presentViewController(std::shared_ptr<platform::ui::ViewController> controller, bool animated,
                                             std::function<void()> completion) {
    // Read before the move below, which leaves the pointer empty. An alert does not take the
    // focus, so the service runs on under it; any other controller stops it.
    const bool isAlert = dynamic_cast<platform::ui::AlertController*>(controller.get()) != nullptr;
    platform::ui::ViewController::presentViewController(std::move(controller), animated, std::move(completion));
    if (!isAlert)
        willLoseFocus();
}

// If the service kept running, as it does under an alert, startService finds m_isRunning set and
// returns at once.
void LKMainController::dismissViewController(bool animated, std::function<void()> completion) {
    platform::ui::ViewController::dismissViewController(animated, std::move(completion));
    willGainFocus();
}

void LKMainController::didBecomeActive() { startService(); }

// Unlike willLoseFocus this leaves m_okToStart as it was, so the screen that was in front starts
// again in didBecomeActive.
void LKMainController::willResignActive() { stopService(); }

// ---- the service

void LKMainController::ensureCapture() {
    // The shared object may be null too, so callers still test m_avCapture afterwards.
    if (!m_avCapture)
        m_avCapture = LMAVCapture::sharedAVCapture();
}

// A screen appearing, a dismissal and a return to the foreground can all ask for the start; the
// first sets m_isRunning and the others return here. serviceWillStart runs before the camera is
// touched, serviceDidStart once both delegates are in place.
void LKMainController::startService() {
    if (m_isRunning || !m_okToStart)
        return;
    serviceWillStart();
    m_isRunning = true;

    ensureCapture();
    if (m_avCapture) {
        m_avCapture->configureWithMediaTypeFlags(kLMAVCaptureMediaTypeVideo);
        // Set before start(), so that the first frames already have a receiver. shared_from_this()
        // comes from the view controller base, hence the cast.
        m_avCapture->setDelegate(std::static_pointer_cast<LKMainController>(shared_from_this()));
        m_isCaptureDelegate = true;
    }
    // The service goes on without a picture; the alert says why.
    if (!m_avCapture || !m_avCapture->start())
        showErrorAlert(LMLocalizedString(kCameraProblemText));

    // Mode 1 is fixed placement. This has to be looked at before serviceDidStart, because
    // startTracking there sets the mode anew and the old value would be lost.
    if (m_tracker->trackerMode() == 1)
        m_tracker->removeFixedAugmentation();
    m_tracker->setDelegate(this);
    serviceDidStart();
}

void LKMainController::serviceDidStart() {
    startUpdatingInstruments();

    auto& center = platform::NotificationCenter::defaultCenter();
    auto& location = LMLocationManager::sharedManager();
    const void* key = serviceObserverKey();
    std::weak_ptr<platform::ui::ViewController> weak = weak_from_this();
    // Turns a member function into an observer callback. The weak pointer is locked for the length
    // of the call, so a notice that arrives after the controller has gone does nothing.
    auto forward = [weak](void (LKMainController::*handler)(const platform::Notification&)) {
        return [weak, handler](const platform::Notification& notification) {
            if (auto self = weak.lock())
                (static_cast<LKMainController&>(*self).*handler)(notification);
        };
    };
    center.addObserver(key, kLMLocationManagerLocationUpdated, nullptr, forward(&LKMainController::locationUpdated));
    location.setLocationFilter(kLocationFilter);
    center.addObserver(key, kLMLocationManagerFilteredLocationUpdated, nullptr,
                       forward(&LKMainController::filteredLocationUpdated));
    center.addObserver(key, kSyncTriggersAndNimbosSucceeded, nullptr, forward(&LKMainController::didSyncHappenings));

    // Hands the tracker the location known now instead of waiting for the next location notice.
    setLocation();
    if (m_trackingView)
        m_trackingView->setTracker(m_tracker->bridge());

    // The service starts out searching with the tracking view stopped and cleared;
    // beginTrackingState shows the view once a nimbo is attached.
    startTracking();
    hideTrackingView();

    m_dataManager->syncTracker();
    getHappenings();
}

// The order matters: recognition stops first, the last picture is taken while the capture still
// has its session, and then the session is cleaned up. The early return keeps a controller that is
// not running from clearing a tracker delegate that another screen has set.
void LKMainController::stopService() {
    if (!m_isRunning)
        return;
    m_isRunning = false;
    cancelActions();
    stopTracking();

    // The last picture stays behind the preview while nothing runs.
    if (m_savedVideoCaptureImageView)
        m_savedVideoCaptureImageView->setImage(getCameraFrame());

    if (m_avCapture)
        m_avCapture->cleanupSession();
    m_tracker->setDelegate(nullptr);
    serviceDidStop();
}

void LKMainController::serviceDidStop() {
    stopUpdatingInstruments();
    platform::NotificationCenter::defaultCenter().removeObserver(serviceObserverKey());
}

// The member's address serves as the key, not its value, so it stays the same whether the service
// runs or not and differs between live controllers.
const void* LKMainController::serviceObserverKey() const {
    // The controller itself keys the application notices; the service's observers need a key of their own so that
    // stopping the service leaves those in place.
    return &m_isRunning;
}

// ---- tracking on and off

void LKMainController::setArTrackingState(LKTrackingState state) { m_dataManager->setArTrackingState(state); }

// The mode is set even while tracking is disabled, so the tracker is already in the right one when
// enableTracking calls this again. The resulting state goes to the data manager, and the frame and
// sound callbacks test it.
void LKMainController::startTracking() {
    m_tracker->setTrackerMode(serviceTrackerMode());
    if (!m_trackingDisabled) {
        m_tracker->startTracking();
        setArTrackingState(kLKTrackingSearching);
    } else {
        setArTrackingState(kLKTrackingDisabled);
    }
}

// m_trackingDisabled is left as it is, so a service stopped while disabled comes back disabled at
// the next start.
void LKMainController::stopTracking() {
    m_tracker->stopTracking();
    m_tracker->stopDetachedNimbo();
    setArTrackingState(kLKTrackingStopped);
}

void LKMainController::disableTracking() {
    m_trackingDisabled = true;
    // With the service stopped, the flag alone is enough: the next startTracking reads it. Going
    // on would mark a stopped screen as disabled and start its camera.
    if (arTrackingState() == kLKTrackingStopped)
        return;
    m_tracker->stopTracking();
    // From here on the frame callback returns before it reaches the tracker.
    setArTrackingState(kLKTrackingDisabled);
    // The picture stays live without recognition.
    if (m_avCapture && !m_avCapture->isRunning())
        m_avCapture->start();
}

void LKMainController::enableTracking() {
    m_trackingDisabled = false;
    // A stopped service is not woken by this; it finds the cleared flag when it next starts.
    if (arTrackingState() != kLKTrackingStopped)
        startTracking();
}

void LKMainController::showTrackingView() {
    if (m_trackingView)
        m_trackingView->startUpdating();
}

void LKMainController::hideTrackingView() {
    if (!m_trackingView)
        return;
    // Updating stops before the clear, so that no later step draws over the emptied view.
    m_trackingView->stopUpdating();
    m_trackingView->clear();
}

void LKMainController::startUpdatingInstruments() {
    auto& location = LMLocationManager::sharedManager();
    location.startUpdatingAccelerometer();
    location.startUpdatingGyro();
}

void LKMainController::stopUpdatingInstruments() {
    auto& location = LMLocationManager::sharedManager();
    location.stopUpdatingAccelerometer();
    location.stopUpdatingGyro();
}

// ---- tracking periods

void LKMainController::beginTrackingState() {
    // Opens a tracking period. endTrackingState takes back what is changed here: the idle timer,
    // the syncing, the audio category and the accelerometer.
    showTrackingView();
    m_hasActiveWorld = true;
    m_shownAugmentationError = false;
    m_idleTimer->setIdleTimerDisabled(true);
    m_dataManager->stopSyncing();

    // Saved only when nothing is saved yet. If this ran twice without an end between, the second
    // call would read the playback category set by the first, and the user's own category could
    // not be restored.
    if (!m_previousAudioCategory)
        m_previousAudioCategory = m_audioSession->category();
    // A refusal by the audio session is logged and the period goes on.
    if (auto error = m_audioSession->setCategory(platform::kAudioSessionCategoryPlayback))
        QXLog(0, "Could not set playback category on audio session. Error: %s", error->localizedDescription().c_str());
    if (auto error = m_audioSession->setActive(true))
        QXLog(0, "Could not activate audio session. Error: %s", error->localizedDescription().c_str());

    // The gyro stays on: the tracker uses it with every frame.
    LMLocationManager::sharedManager().stopUpdatingAccelerometer();
    setArTrackingState(kLKTrackingNimboAttached);
}

void LKMainController::endTrackingState() {
    // Closes the period in the order tracker, view, nimbo, then the services that were held back.
    // The state changes last, just before the notice.
    m_tracker->cleanUpAugmentationsIfNoActiveModel();
    if (m_trackingView)
        m_trackingView->setNumGLViews(1);
    hideTrackingView();

    m_hasActiveWorld = false;
    setCurrentNimbo(nullptr);
    // A nimbo still being fetched belongs to the period that is ending; cancelling keeps its
    // result from arriving after the current nimbo has been cleared.
    if (m_getNimboAction) {
        m_getNimboAction->cancel();
        m_getNimboAction.reset();
    }
    m_modelStartTime.reset();

    m_idleTimer->setIdleTimerDisabled(false);
    m_dataManager->startSyncing();
    m_dataManager->sendUsageEvents();

    setLocation();
    loadNearbyHappenings();
    if (m_previousAudioCategory)
        m_audioSession->setCategory(*m_previousAudioCategory); // errors ignored
    // Emptied so that the next beginTrackingState saves the category in force at that time.
    m_previousAudioCategory.reset();
    // This is for the accelerometer, which beginTrackingState stopped; the gyro was left on.
    startUpdatingInstruments();

    // Set before the notice, so observers that read the state find it searching.
    // shared_from_this() needs a living owner, so this method must not be called from the
    // destructor.
    setArTrackingState(kLKTrackingSearching);
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKTrackingModeEndedNotification,
                                                                       shared_from_this());
}

// ---- frames and sound (capture queues)

TrackerCameraFrame LKMainController::trackerFrameForSampleBuffer(const platform::media::SampleBuffer& sampleBuffer) {
    // Describes the buffer's planes for the tracker. The row lengths go along with the size
    // because a plane's rows may be longer than the picture is wide.
    TrackerCameraFrame frame;
    frame.pixelFormat = sampleBuffer.pixelFormatType();
    frame.width = static_cast<std::uint32_t>(sampleBuffer.width());
    frame.height = static_cast<std::uint32_t>(sampleBuffer.height());
    frame.luma = sampleBuffer.luma();
    frame.lumaBytesPerRow = static_cast<std::uint32_t>(sampleBuffer.lumaBytesPerRow());
    frame.chroma = sampleBuffer.chroma();
    frame.chromaBytesPerRow = static_cast<std::uint32_t>(sampleBuffer.chromaBytesPerRow());
    frame.time = sampleBuffer.presentationTime();
    return frame;
}

void LKMainController::avCaptureDidOutputVideoSampleBuffer(LMAVCapture&,
                                                           const platform::media::SampleBufferRef& sampleBuffer) {
    // While tracking is disabled the camera goes on running for the live picture, so its frames
    // still arrive and are dropped here.
    if (!sampleBuffer || !sampleBuffer->imageBuffer() || arTrackingState() == kLKTrackingDisabled)
        return;
    auto& location = LMLocationManager::sharedManager();
    // The acceleration is handed over before the frame it belongs to. When there is none the
    // tracker is told so, and does not go on with an earlier value.
    if (const auto acceleration = location.lastAcceleration())
        m_tracker->setLatestAcceleration(std::array<double, 3>{acceleration->x, acceleration->y, acceleration->z});
    else
        m_tracker->setLatestAcceleration(std::nullopt);
    const auto gyro = location.lastGyroMeasurement();
    // The zeros are not passed on when there is no gyro reading: the tracker then gets null, since
    // a rate of 0, 0, 0 would claim that the device is not turning.
    double rotationRate[3] = {0, 0, 0};
    if (gyro) {
        rotationRate[0] = gyro->rotationRate.x;
        rotationRate[1] = gyro->rotationRate.y;
        rotationRate[2] = gyro->rotationRate.z;
    }
    // The planes stay put while the tracker reads them.
    platform::media::PixelBuffer& pixels = *sampleBuffer->imageBuffer();
    pixels.lockBaseAddress();
    // Catching the refusal here lets the unlock below run and keeps one bad frame from throwing
    // into the capture's callback.
    try {
        m_tracker->useImageWithGyro(trackerFrameForSampleBuffer(*sampleBuffer), gyro ? rotationRate : nullptr);
    } catch (const platform::Exception& refused) {
        // The capture passes only 640 x 480 '420v'; anything else is dropped here as well.
        QXLog(0, "Frame refused: %s", refused.what());
    }
    pixels.unlockBaseAddress();
}

void LKMainController::avCaptureDidOutputAudioSampleBuffer(LMAVCapture&,
                                                           const platform::media::SampleBufferRef& sampleBuffer) {
    if (!sampleBuffer || arTrackingState() == kLKTrackingDisabled)
        return;
    m_tracker->useAudio(*sampleBuffer);
}

void LKMainController::didDetectAudioError() {
    LMErrorReporter::sharedErrorReporter()->reportErrorWithTypeAndDescription(kAudioErrorType,
                                                                              "Failed to receive audio samples");
}

void LKMainController::avCaptureDidFailWithError(LMAVCapture&, const platform::Error& error) {
    QXLog(0, "Camera failed: %s", error.localizedDescription().c_str());
    // The alert is put off to the main run loop because views belong to the main thread; the log
    // line above is written at once.
    postToMain([](LKMainController& controller) {
        controller.showErrorAlert(LMLocalizedString(kCameraProblemText));
    });
}

// ---- small services

std::shared_ptr<platform::ui::Image> LKMainController::getCameraFrame() {
    // Can fetch the shared capture object even when the service has not run yet. The answer is
    // null when there is none.
    ensureCapture();
    return m_avCapture ? m_avCapture->lastSampleBufferImage(true) : nullptr;
}

void LKMainController::setLocation() {
    // An unknown location is passed on as nullopt, which replaces an earlier one; the accuracy of
    // 0 is a filler then.
    const auto location = LMLocationManager::sharedManager().location();
    if (location)
        m_tracker->setLatestLocation(std::make_pair(location->latitude, location->longitude),
                                     location->horizontalAccuracy);
    else
        m_tracker->setLatestLocation(std::nullopt, 0);
}

bool LKMainController::locationServicesCheckWithMessage(std::string* message) {
    const auto location = LMLocationManager::sharedManager().location();
    // Both limits are strict: a location exactly kLocationMaximumAge old is not recent, and an
    // error equal to kLocationMaximumError is too large. A recent but inexact location asks the
    // user to try again, while an old or unknown one points to the location services. On success
    // the message is left untouched.
    const bool recent = location && platform::Clock::currentTime() - location->timestamp < kLocationMaximumAge;
    if (recent && location->horizontalAccuracy < kLocationMaximumError)
        return true;
    if (message)
        *message = recent ? LMLocalizedString("Cannot find your current location to the accuracy required. Please "
                                              "try again in a moment")
                          : LMLocalizedString("Location services must be enabled to add a Location Nimbo");
    return false;
}

// Each action is reset after its cancel, so a second call finds nothing to do; stopService and the
// destructor may both come through here.
void LKMainController::cancelActions() {
    if (m_getHappeningsAction) {
        m_getHappeningsAction->cancel();
        m_getHappeningsAction.reset();
    }
    if (m_getNimboAction) {
        m_getNimboAction->cancel();
        m_getNimboAction.reset();
    }
}

void LKMainController::showErrorAlert(const std::string& message) {
    LMAlertView::errorAlertViewWithMessage(message)->show();
}

// ---- the camera preview of the visual-tracking screens

void LMVisualTrackingController::serviceWillStart() {
    // The layer goes in before startService starts the camera, so the first pictures have a place
    // to appear.
    addVideoPreviewLayer();
    LKMainController::serviceWillStart();
}

void LMVisualTrackingController::serviceDidStop() {
    LKMainController::serviceDidStop();
    // Removed last. stopService has already put the last picture into the saved image view, if
    // there is one, so a still picture remains when the preview goes.
    removeVideoPreviewLayer();
}
