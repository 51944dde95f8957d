#pragma once
// The audio mode: the audio screen run over the shared capture object in audio-only mode and the tracker in mode 4
// (camera frames ignored). Every sound buffer goes to the tracker; the tracker's events give the tracking state,
// usage events, the trigger-event id of a period and the pages that augmentations ask for. A sound source that
// cannot be used (not sound, missing), that stops delivering, or that stays silent ends the mode with a message.
//
// Threads. Main: creation, the service, every event handler, views, pages. Capture audio queue: each sound buffer to
// the tracker and the silence count (atomics only). Graphics thread: the tracker's delegate calls, which only post
// their event to main, in the order they came.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Capture/lmavcapture.h"
#include "Kit/LumoraKit/Controllers/TV/lmtvmodecontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"

class LKTVController;
class LMTrackingView;

class LKTVControllerDelegate : public LMTVModeControllerDelegate {
public:
    // The user pressed the button that goes back to the camera.
    virtual void switchToVisualTracking() {}
    // The close button, or the mode ended on a bad sound source.
    virtual void audioControllerDidClose(LKTVController& /*controller*/) {}
    // A picture for an LKButton type and state, or null for the default.
    virtual std::shared_ptr<platform::ui::Image> lkTVControllerCustomImageForButtonState(std::int32_t /*type*/,
                                                                                         unsigned /*state*/) {
        return nullptr;
    }
};

// What the controller borrows: the camera screens' set (data manager, tracker, capture, idle timer, audio session)
// and the link services; an empty field takes the default.
struct LKTVControllerServices {
    LKMainControllerServices main;
    std::shared_ptr<LKLinkServices> links;
};

class LKTVController : public LMTVModeController,
                       public LKButtonDelegate,
                       public TrackerDelegate,
                       public LMAVCaptureDelegate {
public:
    enum UsageEventType : std::int32_t {
        kUsageAugmentationStarted = 2,
        kUsageWorldFound = 1005,
        kUsageWorldDropped = 1006,
        kUsageNimboStarted = 1007,
    };
    static constexpr std::int32_t kAudioErrorType = 10019;
    static constexpr int kTrackerModeAudio = 4;
    static constexpr double kButtonFadeDuration = 0.6;
    // Sound whose every sample stays within this level (of 32767) for kSilenceLimit seconds of sound is silence.
    static constexpr int kSilenceLevel = 32;
    static constexpr double kSilenceLimit = 10.0;
    // What the user reads when the mode ends on its sound source.
    static constexpr const char* kSourceUnusableText =
        "The audio mode has stopped: the sound source cannot be used.";
    static constexpr const char* kSourceEndedText = "The audio mode has stopped: the sound source ended.";
    static constexpr const char* kSourceSilentText = "The audio mode has stopped: no sound is coming in.";

    // Null (logged "Cannot create a tvController until the shared DataManager is fully loaded") until the data
    // manager has loaded the engine, or when it has no tracker this screen can drive.
    static std::shared_ptr<LKTVController> tvControllerWithDelegateAndShowingCloseButton(
        std::weak_ptr<LKTVControllerDelegate> delegate, bool showsCloseButton, LKTVControllerServices services = {}) {
        return create<LKTVController>(std::move(delegate), showsCloseButton, std::move(services));
    }
    // The same for T, this class or a subclass constructible as it is.
    template <class T>
    static std::shared_ptr<T> create(std::weak_ptr<LKTVControllerDelegate> delegate, bool showsCloseButton,
                                     LKTVControllerServices services = {}) {
        if (!resolveServices(services))
            return nullptr;
        auto controller = std::make_shared<T>(std::move(services), std::move(delegate), showsCloseButton);
        controller->observeApplication();
        return controller;
    }
    // Fills the empty fields of services; false (and the log line) when the data manager is not fully loaded or
    // has no tracker the mode can drive.
    static bool resolveServices(LKTVControllerServices& services);

    // Use tvControllerWithDelegateAndShowingCloseButton.
    LKTVController(LKTVControllerServices services, std::weak_ptr<LKTVControllerDelegate> delegate,
                   bool showsCloseButton);
    ~LKTVController() override;

    // ---- fields
    std::shared_ptr<LKTVControllerDelegate> tvDelegate() const { return m_tvDelegate.lock(); }
    const std::shared_ptr<LKCameraTracker>& tracker() const { return m_tracker; }
    const std::shared_ptr<LMAVCapture>& avCapture() const { return m_avCapture; }
    const std::shared_ptr<LMTrackingView>& trackingView() const { return m_trackingView; }
    const std::shared_ptr<platform::ui::View>& trackingViewHolder() const { return m_trackingViewHolder; }
    const std::optional<std::string>& triggerEventId() const { return m_triggerEventId; }
    const std::optional<std::string>& previousAudioCategory() const { return m_previousAudioCategory; }
    bool isRunning() const { return m_isRunning; }
    bool okToStart() const { return m_okToStart; }
    const std::shared_ptr<LKButton>& visualTrackingButton() const { return m_visualTrackingButton; }
    const std::shared_ptr<LKButton>& closeButtonA() const { return m_closeButtonA; }
    const std::shared_ptr<platform::ui::ImageView>& transitionView() const { return m_transitionView; }
    // The controller's interface orientation (1 portrait).
    virtual int interfaceOrientation() const { return 1; }

    // ---- view life and the service (main thread)
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didBecomeActive();
    void willResignActive();
    void startService();
    void stopService();
    void startTracking();
    void stopTracking();
    void buttonPressed(platform::ui::Control& button);

    // ---- LKButtonDelegate
    std::shared_ptr<platform::ui::Image> lkButtonCustomImageForButtonState(std::int32_t type, unsigned state) override;

    // ---- LMAVCaptureDelegate (capture queues)
    void avCaptureDidOutputAudioSampleBuffer(LMAVCapture& capture,
                                             const platform::media::SampleBufferRef& sampleBuffer) override;
    void didDetectAudioError() override;
    void avCaptureDidFailWithError(LMAVCapture& capture, const platform::Error& error) override;

    // ---- TrackerDelegate (graphics thread; posted to main in order)
    void didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) override;
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId, int type,
                                                                const nlohmann::json& info) override;
    void didReceiveErrorEventWithInfo(int type, const nlohmann::json& info) override;

    // ---- events on main
    void handleTrackerEvent(int code, const nlohmann::json& info);
    void handleAugmentationEvent(int code, const std::string& linkId, int type, const nlohmann::json& info);
    // A URL an augmentation asked to load or show: web pages on this screen; the kit's own and shared links to the
    // link handler; mail and message links to the system's opener (its allowlist); anything else refused with the
    // "not available" alert.
    void handleLoadURLForAugmentation(const std::string& url, const std::string& linkId);

    // Ends the mode on a bad sound source: the service stops, the message shows, the delegate hears the close.
    void endWithMessage(const std::string& message);
    // An error alert (overridden where alerts are shown another way).
    virtual void showErrorAlert(const std::string& message);

protected:
    void addCloseButton() override;

    void observeApplication();

private:
    std::weak_ptr<LKTVController> weakTV();
    void postToMain(std::function<void(LKTVController&)> handler);
    void fadeButtons(bool in);

    std::weak_ptr<LKTVControllerDelegate> m_tvDelegate;
    const std::shared_ptr<LKCameraTracker> m_tracker;
    std::shared_ptr<LMAVCapture> m_avCapture;
    const std::shared_ptr<platform::IdleTimer> m_idleTimer;
    const std::shared_ptr<platform::AudioSession> m_audioSession;
    std::shared_ptr<LMTrackingView> m_trackingView;
    std::shared_ptr<platform::ui::View> m_trackingViewHolder;
    std::optional<std::string> m_triggerEventId;
    std::optional<std::string> m_previousAudioCategory;
    bool m_isRunning = false;
    bool m_okToStart = false;
    bool m_isCaptureDelegate = false;
    bool m_ended = false;
    std::shared_ptr<LKButton> m_visualTrackingButton;
    std::shared_ptr<LKButton> m_closeButtonA;
    std::shared_ptr<platform::ui::ImageView> m_transitionView;
    // Sound (audio queue): frames of silence in a row, and whether the end was asked for already.
    std::atomic<std::int64_t> m_silentFrames{0};
    std::atomic<bool> m_silenceReported{false};
};
