// The audio mode's controller: the service over the capture's sound and the tracker in mode 4, the tracker's events
// on main, and the end of the mode on a bad sound source.
#include "Kit/LumoraKit/Controllers/TV/lktvcontroller.h"

#include <cstdio>
#include <cstdlib>

#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/idletimer.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/url.h"
#include "platform/media/capturesession.h"

using namespace platform::ui;

namespace {

const char* const kNotAvailableText = "Sorry, this content is not available on this device";
constexpr std::uint64_t kFeatureMainMenuButton = 0x1;

// A non-object, a missing key and a value of another type all come back as nullopt, so callers
// handle one kind of "no value".
std::optional<std::string> stringFor(const nlohmann::json& info, const char* key) {
    if (!info.is_object())
        return std::nullopt;
    auto found = info.find(key);
    // The type test has to precede get, which throws on a number or a null.
    if (found == info.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

} // namespace

// ---- creation

bool LKTVController::resolveServices(LKTVControllerServices& services) {
    auto& main = services.main;
    // Fields the caller filled are kept. The data manager is settled first because the default
    // tracker is built from it.
    if (!main.dataManager)
        main.dataManager = LKDataManager::sharedDataManager();
    // A manager passed in by the caller must be fully loaded too, not just the shared default.
    if (!main.dataManager || !main.dataManager->fullyLoaded()) {
        std::fprintf(stderr, "Cannot create a tvController until the shared DataManager is fully loaded\n");
        return false;
    }
    if (!main.tracker)
        main.tracker = LKBridgeCameraTracker::fromContentStores(main.dataManager->tracker());
    if (!main.tracker) {
        std::fprintf(stderr, "Cannot create a tvController: the DataManager has no tracker it can drive\n");
        return false;
    }
    if (!main.capture)
        main.capture = LMAVCapture::sharedAVCapture();
    if (!main.idleTimer)
        main.idleTimer = platform::IdleTimer::shared();
    if (!main.audioSession)
        main.audioSession = platform::AudioSession::shared();
    return true;
}

// The base is built first and gets its own reference to the data manager. The delegate is copied
// into m_tvDelegate and only then moved into the base's m_delegate, so both slots name the same
// object. Observers are not added here, since shared_from_this works only once a shared_ptr owns
// the controller; create() adds them afterwards.
LKTVController::LKTVController(LKTVControllerServices services, std::weak_ptr<LKTVControllerDelegate> delegate,
                               bool showsCloseButton)
    : LMTVModeController(std::move(services.links), services.main.dataManager),
      m_tvDelegate(delegate),
      m_tracker(std::move(services.main.tracker)),
      m_avCapture(std::move(services.main.capture)),
      m_idleTimer(std::move(services.main.idleTimer)),
      m_audioSession(std::move(services.main.audioSession)) {
    m_showsCloseButton = showsCloseButton;
    m_presentWebControllerModally = false;
    m_delegate = std::move(delegate);
}

LKTVController::~LKTVController() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // Our delegate slot has expired by now; a capture object nobody else took over is torn down.
    if (m_avCapture && m_isCaptureDelegate && !m_avCapture->delegate()) {
        m_avCapture->setDelegate(nullptr);
        m_avCapture->cleanupSession();
    }
    if (m_trackingView)
        m_trackingView->close();
    // The tracker was given a plain pointer to this controller and can outlive it, so a run that
    // stopService has not ended must clear that pointer here.
    if (m_isRunning)
        m_tracker->setDelegate(nullptr);
}

// Needs a live shared_ptr owner, so it must not be called from the constructor or the destructor.
std::weak_ptr<LKTVController> LKTVController::weakTV() {
    return std::static_pointer_cast<LKTVController>(shared_from_this());
}

// The blocks hold the controller weakly, so being registered does not keep it alive; the
// destructor removes them using the same this key.
void LKTVController::observeApplication() {
    auto& center = platform::NotificationCenter::defaultCenter();
    auto weak = weakTV();
    center.addObserver(this, platform::kApplicationDidBecomeActiveNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock())
                               self->didBecomeActive();
                       });
    // willResignActive runs on entering the background. A mere loss of active state is not
    // observed, so it leaves the service running.
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock())
                               self->willResignActive();
                       });
}

// The way from the capture and graphics threads to main. The handler is dropped if the controller
// has gone by then; otherwise the locked pointer keeps it alive until the handler returns, even if
// the delegate lets go of it meanwhile.
void LKTVController::postToMain(std::function<void(LKTVController&)> handler) {
    auto weak = weakTV();
    platform::RunLoop::main()->perform(
        [weak, handler = std::move(handler)] {
            if (auto self = weak.lock())
                handler(*self);
        },
        false);
}

// ---- the view

void LKTVController::addCloseButton() {
    // m_closeButtonA then stays null, which is why the other methods test it before use.
    if (!m_showsCloseButton)
        return;
    const float size = LKButton::smallButtonSize();
    // The aliasing shared_ptr points at the LKButtonDelegate base but shares the controller's own
    // ownership count.
    m_closeButtonA = LKButton::buttonWithFrameButtonTypeDelegate(
        {5, 5, size, size}, 22, std::shared_ptr<LKButtonDelegate>(shared_from_this(), this));
    m_closeButtonA->setAlpha(0);
    auto weak = weakTV();
    // The controller owns the button, so a strong capture here would make a cycle and neither
    // would be freed.
    m_closeButtonA->addTarget(ControlEventTouchUpInside, [weak](Control& button) {
        if (auto self = weak.lock())
            self->buttonPressed(button);
    });
    view()->addSubview(m_closeButtonA);
}

void LKTVController::viewDidLoad() {
    LMTVModeController::viewDidLoad();
    const auto& root = view();
    // The holder below swaps the two sides: a 320 by 480 root gives a 480 by 320 holder, which
    // covers the root once it lies on its side around the same centre.
    const Rect b = root->bounds();
    // The tracking view lies on its side in a holder turned for the interface orientation, as the camera's does.
    m_trackingViewHolder = std::make_shared<View>(Rect{0, 0, b.height(), b.width()});
    m_trackingViewHolder->setTransform(LMTrackingView::transformForInterfaceOrientation(interfaceOrientation()));
    m_trackingViewHolder->setCenter(GraphicsUtils::centerPointForRect(b));
    m_trackingViewHolder->setUserInteractionEnabled(false);
    root->insertSubviewAbove(m_trackingViewHolder, m_topBackgroundImageView.get());
    m_trackingView = std::make_shared<LMTrackingView>(m_trackingViewHolder->bounds());
    m_trackingView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_trackingViewHolder->addSubview(m_trackingView);

    // Only the lowest bit counts: features 3 give the button, features 2 do not, and
    // m_visualTrackingButton then stays null.
    if (m_dataManager->enabledFeatures() & kFeatureMainMenuButton) {
        const float size = LKButton::defaultButtonSize();
        // Centred, 5 points above the bottom edge: with a 320 by 480 root and a size of 50, x is
        // 135 and y is 425.
        m_visualTrackingButton = LKButton::buttonWithFrameButtonTypeDelegate(
            {(b.width() - size) / 2, b.height() - 5 - size, size, size}, 1,
            std::shared_ptr<LKButtonDelegate>(shared_from_this(), this));
        m_visualTrackingButton->setAlpha(0);
        auto weak = weakTV();
        m_visualTrackingButton->addTarget(ControlEventTouchUpInside, [weak](Control& button) {
            if (auto self = weak.lock())
                self->buttonPressed(button);
        });
        root->addSubview(m_visualTrackingButton);
    }
    if (m_closeButtonA)
        root->addSubview(m_closeButtonA); // above the tracking view

    // A black cover added last, so it lies over everything. viewDidAppear fades it out and
    // buttonPressed fades it back in; with interaction off it does not take touches meant for the
    // buttons beneath.
    m_transitionView = std::make_shared<ImageView>(Screen::main().applicationFrame());
    m_transitionView->setContentMode(ContentMode::ScaleAspectFill);
    m_transitionView->setBackgroundColor(Color::black());
    m_transitionView->setUserInteractionEnabled(false);
    m_transitionView->setAlpha(1);
    root->addSubview(m_transitionView);
}

void LKTVController::viewWillAppear(bool animated) {
    LMTVModeController::viewWillAppear(animated);
    view();
    // Must be set before startService, which returns at once without it. If the application is not
    // active yet, the flag stays set and didBecomeActive starts the service later.
    m_okToStart = true;
    startService();
}

void LKTVController::viewDidAppear(bool animated) {
    LMTVModeController::viewDidAppear(animated);
    View::animate(kButtonFadeDuration, [&] {
        if (m_transitionView)
            m_transitionView->setAlpha(0);
        if (m_visualTrackingButton)
            m_visualTrackingButton->setAlpha(1);
        if (m_closeButtonA)
            m_closeButtonA->setAlpha(1);
    });
}

void LKTVController::viewWillDisappear(bool animated) {
    LMTVModeController::viewWillDisappear(animated);
    if (m_transitionView)
        m_transitionView->setAlpha(0);
    // A modal web page covers this screen without ending the mode, so the service and m_okToStart
    // are left as they are.
    if (isShowingWebViewModally())
        return;
    // Keeps didBecomeActive from restarting the service while the screen is gone.
    m_okToStart = false;
    stopService();
}

void LKTVController::fadeButtons(bool in) {
    View::animate(kButtonFadeDuration, [&] {
        if (m_visualTrackingButton)
            m_visualTrackingButton->setAlpha(in ? 1 : 0);
        if (m_closeButtonA)
            m_closeButtonA->setAlpha(in ? 1 : 0);
    });
}

void LKTVController::buttonPressed(Control& button) {
    // Decided by address now, so the completion block carries a bool and not a reference to the
    // button. Any control other than the visual tracking button counts as close.
    const bool visual = m_visualTrackingButton && &button == m_visualTrackingButton.get();
    auto weak = weakTV();
    View::animate(
        kButtonFadeDuration,
        [&] {
            if (m_transitionView)
                m_transitionView->setAlpha(1);
            if (m_visualTrackingButton)
                m_visualTrackingButton->setAlpha(0);
            if (m_closeButtonA)
                m_closeButtonA->setAlpha(0);
            if (m_trackingView)
                m_trackingView->setAlpha(0);
        },
        [weak, visual](bool) {
            // The fade takes 0.6 seconds, in which both the controller and its delegate may go;
            // the delegate is told only after it.
            auto self = weak.lock();
            if (!self)
                return;
            auto d = self->tvDelegate();
            if (!d)
                return;
            if (visual)
                d->switchToVisualTracking();
            else
                d->audioControllerDidClose(*self);
        });
}

std::shared_ptr<Image> LKTVController::lkButtonCustomImageForButtonState(std::int32_t type, unsigned state) {
    if (auto d = tvDelegate())
        return d->lkTVControllerCustomImageForButtonState(type, state);
    return nullptr;
}

// ---- the service

void LKTVController::didBecomeActive() {
    // Diagnostics follow the application and not the screen: they start even when startService
    // returns early because m_okToStart is false.
    m_tracker->startAudioDiagnostics();
    startService();
}

void LKTVController::willResignActive() {
    stopService();
    m_tracker->stopAudioDiagnostics();
}

void LKTVController::startService() {
    // Both viewWillAppear and didBecomeActive come here, so a second call during a run must do
    // nothing.
    if (m_isRunning || !m_okToStart ||
        platform::Application::sharedApplication().applicationState() != platform::ApplicationState::Active)
        return;
    // Set before anything can fail, because endWithMessage at the bottom relies on stopService,
    // which does nothing unless the run is marked as started.
    m_isRunning = true;
    // The end and silence marks belong to one run. Left set, they would stop a later run from
    // ending on a bad source. They are cleared before capture starts, as the audio queue changes
    // the silence marks.
    m_ended = false;
    m_silentFrames = 0;
    m_silenceReported = false;

    // Saved only when nothing is saved yet, so the record category set next is not mistaken for
    // the one to restore.
    if (!m_previousAudioCategory)
        m_previousAudioCategory = m_audioSession->category();
    // A refused category is only logged; whether the mode can go on is decided by the inputs
    // checked below.
    if (auto error = m_audioSession->setCategory(platform::kAudioSessionCategoryRecord))
        QXLog(0, "Could not set record category on audio session. Error: %s", error->localizedDescription().c_str());

    // Set before the capture starts, so that early buffers and failures have a receiver.
    m_avCapture->setDelegate(std::shared_ptr<LMAVCaptureDelegate>(shared_from_this(), this));
    // Tells the destructor that an empty delegate slot on the shared capture object may be this
    // controller's own.
    m_isCaptureDelegate = true;
    m_avCapture->configureWithMediaTypeFlags(kLMAVCaptureMediaTypeAudio);
    const bool started = m_avCapture->start();
    m_tracker->resetAudioPositioning();
    m_tracker->setDelegate(this);
    if (m_trackingView)
        m_trackingView->setTracker(m_tracker->bridge());
    startTracking();
    // The view stays idle until tracker event 8 starts it again.
    if (m_trackingView)
        m_trackingView->stopUpdating();

    // Without a sound input the mode has nothing to listen to.
    bool hasSound = false;
    // Inputs count only if the start succeeded, and one audio input among them is enough.
    if (started && m_avCapture->session())
        for (const auto& input : m_avCapture->session()->inputs())
            hasSound |= input->mediaType() == platform::media::MediaType::Audio;
    if (!hasSound) {
        // Read before endWithMessage, whose stopService cleans up the capture. The detail goes to
        // the log; the user sees the general text.
        const auto why = m_avCapture->setupError();
        QXLog(0, "No sound source: %s", why.localizedDescription().c_str());
        endWithMessage(LMLocalizedString(kSourceUnusableText));
    }
}

void LKTVController::stopService() {
    if (!m_isRunning)
        return;
    // Cleared first, so sound-failure handlers already queued on main find the run over and do
    // nothing.
    m_isRunning = false;
    stopTracking();
    // Stopped in place, as the camera screen stops it: a stop left queued would land on the next start and leave
    // the restarted session silent.
    m_avCapture->cleanupSession();
    // The capture object is shared, so it is left set for video and not for audio only.
    m_avCapture->configureWithMediaTypeFlags(kLMAVCaptureMediaTypeVideo);
    if (m_previousAudioCategory)
        m_audioSession->setCategory(*m_previousAudioCategory); // errors ignored
    // Emptied so that the next start saves the category in force at that time.
    m_previousAudioCategory.reset();
    // Cleared after stopTracking, so events the tracker raises while stopping are still passed on.
    m_tracker->setDelegate(nullptr);
}

void LKTVController::startTracking() {
    // The mode is chosen before tracking starts, so the tracker does not begin in whatever mode it
    // had last.
    m_tracker->setTrackerMode(kTrackerModeAudio);
    m_tracker->startTracking();
    m_dataManager->setArTrackingState(kLKTrackingSearching);
}

void LKTVController::stopTracking() {
    m_tracker->stopTracking();
    m_dataManager->setArTrackingState(kLKTrackingStopped);
}

void LKTVController::endWithMessage(const std::string& message) {
    // Silence, the watchdog and a capture failure can each ask for the end of the same run; only
    // the first shows its message and tells the delegate.
    if (m_ended)
        return;
    m_ended = true;
    stopService();
    // Without this, coming back to the foreground would restart the mode on the same bad source.
    // The next viewWillAppear sets it again.
    m_okToStart = false;
    showErrorAlert(message);
    // Told last, when the service is already down, since the delegate may drop the controller in
    // this call.
    if (auto d = tvDelegate())
        d->audioControllerDidClose(*this);
}

void LKTVController::showErrorAlert(const std::string& message) { LMAlertView::errorAlertViewWithMessage(message)->show(); }

// ---- sound (capture queues)

void LKTVController::avCaptureDidOutputAudioSampleBuffer(LMAVCapture&,
                                                         const platform::media::SampleBufferRef& sampleBuffer) {
    if (!sampleBuffer)
        return;
    // Silent buffers are passed on as well; the silence count below only decides when the mode
    // ends.
    m_tracker->useAudio(*sampleBuffer);

    // A source that gives only silence is as good as none: the mode ends once it has been quiet long enough.
    const auto& samples = sampleBuffer->samples();
    // At least 1, as the sample count is divided by it below.
    const int channels = std::max(1, sampleBuffer->channelCount());
    const int rate = sampleBuffer->sampleRate();
    bool quiet = true;
    // One sample beyond the level is enough: 32 and -32 are still quiet, 33 is not. An empty
    // buffer counts as quiet but adds no frames.
    for (const std::int16_t s : samples)
        if (std::abs(static_cast<int>(s)) > kSilenceLevel) {
            quiet = false;
            break;
        }
    // With a rate of 0 the limit below would be 0 frames and the first quiet buffer would end the
    // mode, so an unknown rate restarts the count instead.
    if (!quiet || rate <= 0) {
        m_silentFrames.store(0, std::memory_order_relaxed);
        return;
    }
    // fetch_add returns the old total, so this buffer's frames are added once more to get the new
    // one. Dividing by the channels counts time and not samples: 2048 stereo samples are 1024
    // frames.
    const std::int64_t silent =
        m_silentFrames.fetch_add(static_cast<std::int64_t>(samples.size() / channels), std::memory_order_relaxed) +
        static_cast<std::int64_t>(samples.size() / channels);
    // At 44100 Hz the limit is 441000 frames, which buffers of 1024 frames reach at the 431st. The
    // exchange runs only past the limit and lets one post through per run, however many quiet
    // buffers follow.
    if (silent >= static_cast<std::int64_t>(kSilenceLimit * rate) && !m_silenceReported.exchange(true))
        postToMain([](LKTVController& self) {
            // The service may have stopped between the post and this call.
            if (self.m_isRunning)
                self.endWithMessage(LMLocalizedString(kSourceSilentText));
        });
}

void LKTVController::didDetectAudioError() {
    // Reported at once on the calling thread; only the end of the mode waits for main.
    LMErrorReporter::sharedErrorReporter()->reportErrorWithTypeAndDescription(kAudioErrorType,
                                                                              "Failed to receive audio samples");
    // No sound for the watchdog's whole period: nothing to listen to.
    postToMain([](LKTVController& self) {
        if (self.m_isRunning)
            self.endWithMessage(LMLocalizedString(kSourceSilentText));
    });
}

void LKTVController::avCaptureDidFailWithError(LMAVCapture&, const platform::Error& error) {
    QXLog(0, "Sound source failed: %s", error.localizedDescription().c_str());
    // Codes mean something only within their domain, so both must match. Every other failure is
    // told to the user as a source that ended.
    const bool unusable = error.domain == platform::media::kCaptureErrorDomain &&
                          (error.code == platform::media::kCaptureErrorNoSuchFile ||
                           error.code == platform::media::kCaptureErrorNotAudio ||
                           error.code == platform::media::kCaptureErrorNoFrames ||
                           error.code == platform::media::kCaptureErrorNotAVideo ||
                           error.code == platform::media::kCaptureErrorFormatRefused);
    // Only the bool crosses to main, since the error is a reference that need not outlive this
    // call.
    postToMain([unusable](LKTVController& self) {
        if (self.m_isRunning)
            self.endWithMessage(LMLocalizedString(unusable ? kSourceUnusableText : kSourceEndedText));
    });
}

// ---- TrackerDelegate (graphics thread)

void LKTVController::didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) {
    // Only the codes that handleTrackerEvent acts on are copied and posted. A new case there needs
    // its code here too, or it will not arrive.
    switch (code) {
    case 4: case 5: case 8: case 9: case 11:
        postToMain([code, info](LKTVController& self) { self.handleTrackerEvent(code, info); });
        return;
    default:
        return;
    }
}

void LKTVController::didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId,
                                                                           int type, const nlohmann::json& info) {
    // The same filter for handleAugmentationEvent; the two lists have to stay in step.
    switch (code) {
    case 2: case 3: case 8: case 21: case 22:
        postToMain([code, augmentationId, type, info](LKTVController& self) {
            self.handleAugmentationEvent(code, augmentationId, type, info);
        });
        return;
    default:
        return;
    }
}

void LKTVController::didReceiveErrorEventWithInfo(int type, const nlohmann::json& info) {
    // Error events of every type are posted, without a filter. A JSON null becomes "no data" and
    // not a null value in the event.
    postToMain([type, info](LKTVController& self) {
        auto& manager = *self.m_dataManager;
        manager.postErrorEventStoreDuplicateErrorsUploadImmediately(
            manager.errorEventWithEventTypeEventData(type, info.is_null() ? std::nullopt : std::optional(info)),
            false, false);
    });
}

// ---- events on main

void LKTVController::handleTrackerEvent(int code, const nlohmann::json& info) {
    switch (code) {
    case 4:
        // Here info is itself the world id as a bare string, not an object with keys; anything
        // else is recorded without an id.
        recordUsageEvent(kUsageWorldFound,
                         {{"worldId", info.is_string() ? std::optional(info.get<std::string>()) : std::nullopt},
                          {"triggerEventId", m_triggerEventId}});
        break;
    case 5:
        recordUsageEvent(kUsageWorldDropped,
                         {{"worldId", info.is_string() ? std::optional(info.get<std::string>()) : std::nullopt},
                          {"triggerEventId", m_triggerEventId}});
        break;
    case 8:
        if (m_trackingView)
            m_trackingView->startUpdating();
        // While attached, the device is kept awake and syncing is paused; event 9 undoes both.
        m_idleTimer->setIdleTimerDisabled(true);
        m_dataManager->stopSyncing();
        // A new id for each attachment ties its usage events together. Event 9 does not clear it,
        // so later events carry it until the next event 8; before the first one there is no id.
        m_triggerEventId = LMUUID::UUID();
        m_dataManager->setArTrackingState(kLKTrackingNimboAttached);
        break;
    case 9:
        // Event 9 ends what event 8 began: the view is cleared and idle, syncing resumes, the
        // usage events are sent and the state returns to searching.
        m_tracker->cleanUpAugmentationsIfNoActiveModel();
        if (m_trackingView) {
            m_trackingView->setNumGLViews(1);
            m_trackingView->stopUpdating();
            m_trackingView->clear();
        }
        m_idleTimer->setIdleTimerDisabled(false);
        m_dataManager->startSyncing();
        m_dataManager->sendUsageEvents();
        m_dataManager->setArTrackingState(kLKTrackingSearching);
        // Brings back the buttons that event 11 faded out.
        fadeButtons(true);
        break;
    case 11:
        recordUsageEvent(kUsageNimboStarted, {{"nimboId", stringFor(info, "nimboId")}, {"triggerEventId", m_triggerEventId}});
        fadeButtons(false);
        break;
    default:
        break;
    }
}

void LKTVController::handleAugmentationEvent(int code, const std::string& linkId, int, const nlohmann::json& info) {
    switch (code) {
    case 2:
        recordUsageEvent(kUsageAugmentationStarted, {{"linkId", linkId}, {"triggerEventId", m_triggerEventId}});
        break;
    case 3:
        handleTrackEnd();
        break;
    case 8:
    case 22:
        // An event without a URL is ignored silently, with no alert.
        if (auto url = stringFor(info, "urlStr"))
            handleLoadURLForAugmentation(*url, linkId);
        break;
    case 21: {
        // The engine names the page "URL"; "urlStr" is read first.
        auto url = stringFor(info, "urlStr");
        if (!url)
            url = stringFor(info, "URL");
        if (url)
            handleLoadURLForAugmentation(*url, linkId);
        break;
    }
    default:
        break;
    }
}

void LKTVController::handleLoadURLForAugmentation(const std::string& urlText, const std::string& linkId) {
    // Parsed only to read the scheme; the original text is what gets passed on. Text that does not
    // parse goes to the link handler below.
    const auto url = platform::URL::URLWithString(urlText);
    if (url && isWebScheme(url->scheme())) {
        handleTrackStartedWithUrlForAugmentation(urlText, linkId);
        return;
    }
    // Mail and message links leave the kit through the system's opener, as any other allowed scheme does.
    auto& links = linkServices();
    // Starts true because the link handler may deal with a link itself without calling the block,
    // and that is no failure.
    bool opened = true;
    // The block writes to locals by reference, so it must run before openCustomURL returns.
    const bool taken = links.openCustomURL(urlText, [&links, &opened](const std::string& message) {
        opened = links.canOpenURL(message);
        if (opened)
            links.openURL(message);
    });
    // The alert shows in two cases: the link handler did not take the link, or the system's opener
    // refused it.
    if (!taken || !opened)
        showErrorAlert(LMLocalizedString(kNotAvailableText));
}
