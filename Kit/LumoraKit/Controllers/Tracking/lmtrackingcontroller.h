#pragma once
// The camera screen, the kit's viewfinder: the live camera with recognition (LMVisualTrackingController) and the
// controls over it. Which controls exist follows the data manager's feature bits: a content (main menu) button, a
// torch button, a help button with its hint bubbles, a close button, the view-target braces and the scanning
// animation. While a nimbo is shown the tracking menu slides in from the bottom with share, screenshot and like.
// The root view controller creates the screen and is its delegate. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Screenshot/lmscreenshotcontroller.h"
#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"

class LMTrackingController;
class LMHintBubbleManager;
class LMShareChannelUtility;
class LMScanningAnimationView;
class LMBlockFeatureAlertView;

// The feature bits the screen reads (the data manager's switch).
enum LKTrackingFeature : std::uint32_t {
    kLKFeatureMainMenuButton = 0x1,
    kLKFeatureFlashButton = 0x2,
    kLKFeatureTooltipsButton = 0x4,
    kLKFeatureTrackingButtons = 0x8,
    kLKFeatureGuide = 0x10,
    kLKFeatureViewTarget = 0x20,
    kLKFeatureLocationServices = 0x40,
    kLKFeatureScanningAnimation = 0x100,
};

// The root view controller.
class LMTrackingControllerDelegate : public LKMainControllerDelegate {
public:
    virtual void trackingControllerDidPressContentButton(LMTrackingController& controller) = 0;
    // The host's picture for a button type in a control state; null for the kit's own.
    virtual std::shared_ptr<platform::ui::Image> arTrackingCustomImageForButtonState(std::int32_t /*type*/,
                                                                                     unsigned /*state*/) {
        return nullptr;
    }
    // Not used by this screen; other screens may ask.
    virtual std::shared_ptr<platform::ui::View> arTrackingCustomUserGuidePage() { return nullptr; }
    virtual std::shared_ptr<platform::ui::Image> arTrackingViewControllerLoadingImage() { return nullptr; }
};

// The camera's torch as the screen sees it. Modes: 0 off, 1 on, 2 automatic.
class LMTorch {
public:
    virtual ~LMTorch() = default;
    virtual bool hasFlash() const = 0;
    virtual int torchMode() const = 0;
    // False when the device cannot be configured now (the mode is then left as it is).
    virtual bool lockForConfiguration() { return true; }
    virtual void setTorchMode(int mode) = 0;
    virtual void unlockForConfiguration() {}
};

// The capture object's torch. The device cannot report its mode: the last mode set is kept while the camera
// runs, and a stopped camera's torch is off.
class LMCaptureTorch : public LMTorch {
public:
    explicit LMCaptureTorch(std::weak_ptr<LMAVCapture> capture) : m_capture(std::move(capture)) {}
    bool hasFlash() const override;
    int torchMode() const override;
    void setTorchMode(int mode) override;

private:
    std::weak_ptr<LMAVCapture> m_capture;
    int m_mode = 0;
};

// What the screen borrows beyond the camera screen's services; an empty field takes the default.
struct LMTrackingControllerServices {
    // The capture object's torch.
    std::shared_ptr<LMTorch> torch;
    // Makes the log-in screen the join alert leads to (the kit's LMLoginViewController, with the screen as its
    // delegate, when empty); null shows none.
    std::function<std::shared_ptr<platform::ui::ViewController>(LMTrackingController& controller)> makeLoginController;
};

class LMTrackingController : public LMVisualTrackingController,
                             public LMShareUtilityDelegate,
                             public LMScreenshotControllerDelegate,
                             public LMUserGuideManagerDelegate,
                             public LMAlertViewDelegate,
                             public LKLoginControllerDelegate,
                             public LKButtonDelegate {
public:
    static constexpr int kLikeButtonTag = 1234;
    // Button types of the controls and the menu.
    static constexpr std::int32_t kContentButtonType = 1;
    static constexpr std::int32_t kFlashButtonType = 3;
    static constexpr std::int32_t kHelpButtonType = 4;
    static constexpr std::int32_t kScreenshotButtonType = 5;
    static constexpr std::int32_t kShareButtonType = 6;
    static constexpr std::int32_t kLikeButtonType = 7;
    static constexpr std::int32_t kCloseButtonType = 22;
    static constexpr double kMenuFadeDuration = 0.2;
    static constexpr double kMenuSlideDuration = 0.2;
    static constexpr double kFlashDuration = 0.25;
    static constexpr float kBracesAlpha = 0.2f;

    // Null (with the camera screen's log line) until the data manager is fully loaded.
    static std::shared_ptr<LMTrackingController>
    trackingControllerWithDelegateAndShowingCloseButton(std::weak_ptr<LMTrackingControllerDelegate> delegate,
                                                        bool showsCloseButton, LKMainControllerServices services = {},
                                                        LMTrackingControllerServices extras = {});

    // Use trackingControllerWithDelegateAndShowingCloseButton.
    LMTrackingController(LKMainControllerServices services, std::weak_ptr<LKMainControllerDelegate> delegate,
                         bool showsCloseButton, LMTrackingControllerServices extras);
    ~LMTrackingController() override;

    // ---- fields
    std::shared_ptr<LMTrackingControllerDelegate> trackingDelegate() const { return m_trackingDelegate.lock(); }
    const std::shared_ptr<LMShareChannelUtility>& shareChannelUtility() const { return m_shareChannelUtility; }
    const std::shared_ptr<LKButton>& contentButton() const { return m_contentButton; }
    const std::shared_ptr<LKButton>& flashButton() const { return m_flashButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LKButton>& closeButton() const { return m_closeButton; }
    const std::shared_ptr<platform::ui::ImageView>& bracesImageView() const { return m_bracesImageView; }
    const std::shared_ptr<platform::ui::View>& trackingMenu() const { return m_trackingMenu; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMUserGuideManager>& userGuideManager() const { return m_userGuideManager; }
    const std::shared_ptr<LMHUDView>& hudView() const { return m_hudView; }
    const std::shared_ptr<LKAction>& actionGetNimboLikes() const { return m_actionGetNimboLikes; }
    const std::shared_ptr<LKAction>& actionLikeNimbo() const { return m_actionLikeNimbo; }
    const std::shared_ptr<platform::ui::View>& splashView() const { return m_splashView; }
    const std::shared_ptr<LMBlockFeatureAlertView>& registerAlertView() const { return m_registerAlertView; }
    const std::shared_ptr<platform::ui::ViewController>& loginViewController() const { return m_loginViewController; }
    bool firstTimeGuideDismissed() const { return m_firstTimeGuideDismissed; }
    bool showsCloseButton() const { return m_showsCloseButton; }
    const std::shared_ptr<LMScanningAnimationView>& scanningView() const { return m_scanningView; }
    const std::shared_ptr<platform::ui::View>& customHelp() const { return m_customHelp; }
    void setCustomHelp(std::shared_ptr<platform::ui::View> view) { m_customHelp = std::move(view); }
    const std::shared_ptr<LMTorch>& torch() const { return m_torch; }
    // The screenshot screen while it is shown (presented), else null.
    const std::shared_ptr<LMScreenshotController>& screenshotController() const { return m_screenshotController; }

    // ---- life
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void willLoseFocus() override;
    void didBecomeActive() override;
    void serviceDidStop() override;
    void didReceiveMemoryWarning();
    void viewDidUnload() override;

    // ---- controls
    void buttonPressed(platform::ui::Control& sender);
    void trackingButtonPressed(platform::ui::Control& sender);
    void toggleTorch();
    bool shouldShowFlashButton() const;
    // Enables or disables the content, torch and help buttons.
    void enableUI(bool enabled);
    void showWelcomeTip(bool show);
    void showInitialWelcomeTipIfNecessary();

    // ---- the tracking menu
    void showTrackingMenu();
    void hideTrackingMenu();
    void fadeAnimationsForTracking(bool tracking);
    // The menu's like button, or null.
    std::shared_ptr<LKButton> likeButton() const;
    void getNimboLikes();
    void likeNimbo(const std::shared_ptr<LKNimbo>& nimbo);
    void showScreenshotController();
    void addScanningView();

    // ---- the camera screen's hooks
    void setCurrentNimbo(std::shared_ptr<LKNimbo> nimbo) override;
    void nimboStarted(const nlohmann::json& info) override;
    void endTrackingState() override;
    void handleAugmentationStartedTypeTriggerEventID(const std::string& linkId, int type,
                                                     const std::string& triggerEventId) override;
    void transitionFromAppViewAnimations() override;
    void transitionToAppViewAnimations() override;
    void transitionForStartDetatch() override;
    void transitionForEndOfDetatch() override;

    // Fades view out over the screen, then shows the first welcome tip; completion (required) gets the finished flag.
    void fadeFromSplashViewOverDurationWithCompletion(std::shared_ptr<platform::ui::View> view, double duration,
                                                      std::function<void(bool)> completion);

    // ---- delegate answers
    std::shared_ptr<platform::ui::ViewController> presentingViewControllerForShareUtility(LMShareUtility& utility) override;
    void shareUtilityDidFinishWithResult(LMShareUtility& utility, int result) override;
    void screenshotControllerDidFinish(LMScreenshotController& controller) override;
    void userGuideManagerDidDismissHelpPage() override;
    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) override;
    // The log-in screen is done: dismissed and forgotten.
    void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                              const std::shared_ptr<LKUser>& user) override;
    std::shared_ptr<platform::ui::Image> lkButtonCustomImageForButtonState(std::int32_t type, unsigned state) override;
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // The device's orientation (1-4 portrait, upside down, landscape left, landscape right; else unknown), for the
    // screenshot's orientation; tests set it.
    int deviceOrientation() const override { return m_deviceOrientation; }
    void setDeviceOrientation(int orientation) { m_deviceOrientation = orientation; }
    // The screenshot's orientation for a device and an interface orientation.
    static platform::ui::ImageOrientation screenshotOrientation(int deviceOrientation, int interfaceOrientation);

private:
    std::shared_ptr<LMTrackingController> self();
    std::uint32_t features() const;
    void layoutCloseAndTorch(bool torchAtCentre, float closeAlpha);
    std::shared_ptr<LKButton> makeButton(platform::ui::Rect frame, std::int32_t type, bool menu);

    std::weak_ptr<LMTrackingControllerDelegate> m_trackingDelegate;
    LMTrackingControllerServices m_extras;
    std::shared_ptr<LMShareChannelUtility> m_shareChannelUtility;
    std::shared_ptr<LKButton> m_contentButton;
    std::shared_ptr<LKButton> m_flashButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LKButton> m_closeButton;
    std::shared_ptr<platform::ui::ImageView> m_bracesImageView;
    std::shared_ptr<platform::ui::View> m_trackingMenu;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMUserGuideManager> m_userGuideManager;
    std::shared_ptr<LMHUDView> m_hudView;
    std::shared_ptr<LKAction> m_actionGetNimboLikes;
    std::shared_ptr<LKAction> m_actionLikeNimbo;
    std::shared_ptr<platform::ui::View> m_splashView;
    std::shared_ptr<LMBlockFeatureAlertView> m_registerAlertView;
    std::shared_ptr<platform::ui::ViewController> m_loginViewController;
    std::shared_ptr<LMScreenshotController> m_screenshotController;
    bool m_firstTimeGuideDismissed = false;
    bool m_showsCloseButton = false;
    std::shared_ptr<LMScanningAnimationView> m_scanningView;
    std::shared_ptr<platform::ui::View> m_customHelp;
    std::shared_ptr<LMTorch> m_torch;
    int m_deviceOrientation = 0;
};
