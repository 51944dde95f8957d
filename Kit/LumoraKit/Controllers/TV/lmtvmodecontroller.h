#pragma once
// The audio mode's screen: a black screen with a pulsing backdrop picture (and, when its owner gives one, a backdrop
// video that plays a lead-in and then loops), the web page of the programme recognised now, and a "Now watching"
// speech bubble when a new programme is recognised. Pages open in the kit's browser, modally or as a subview; a
// page the user closes while another programme runs is replaced at once by that programme's page. Main thread only.

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/foundation/urlrequest.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class LKDataManager;
class LMButton;
class LMSplashPlayer;
class LMSplashPlayerView;
class LMTVModeController;
class TalkBubble;

class LMTVModeControllerDelegate {
public:
    virtual ~LMTVModeControllerDelegate() = default;
    // The close button was pressed.
    virtual void tvModeControllerDidFinish(LMTVModeController& /*controller*/) {}
};

class LMTVModeController : public platform::ui::ViewController,
                           public LKLinkBrowserDelegate,
                           public LKActionDelegate {
public:
    // The backdrop's pulse: 2 s up, 2 s down, for ever, under this key.
    static constexpr const char* kBackdropAnimationKey = "pretty animation";
    static constexpr double kBackdropPulseDuration = 2.0;
    static constexpr double kPageFadeDuration = 0.25;
    // The usage event of a link followed away from the first page.
    static constexpr std::int32_t kUsageFollowedLink = 1004;

    // links: where pages, mail and message links and the system's opener come from (the kit's own when null).
    // dataManager: where usage events go (the shared one when null).
    explicit LMTVModeController(std::shared_ptr<LKLinkServices> links = nullptr,
                                std::shared_ptr<LKDataManager> dataManager = nullptr);
    ~LMTVModeController() override;

    // ---- fields
    std::shared_ptr<LMTVModeControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMTVModeControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    bool showsCloseButton() const { return m_showsCloseButton; }
    void setShowsCloseButton(bool shows) { m_showsCloseButton = shows; }
    bool presentWebControllerModally() const { return m_presentWebControllerModally; }
    void setPresentWebControllerModally(bool modally) { m_presentWebControllerModally = modally; }
    const std::shared_ptr<LMButton>& closeButton() const { return m_closeButton; }
    const std::shared_ptr<LKLinkBrowser>& webViewController() const { return m_webViewController; }
    const std::shared_ptr<LMSplashPlayer>& backgroundVideoPlayer() const { return m_backgroundVideoPlayer; }
    const std::shared_ptr<LMSplashPlayerView>& backgroundVideoPlayerLayer() const { return m_backgroundVideoPlayerLayer; }
    const std::shared_ptr<platform::ui::ImageView>& topBackgroundImageView() const { return m_topBackgroundImageView; }
    const std::optional<std::string>& currentlyShowingLinkId() const { return m_currentlyShowingLinkId; }
    const std::shared_ptr<LKNimbo>& currentNimbo() const { return m_currentNimbo; }
    const std::optional<std::string>& currentAugURL() const { return m_currentAugURL; }
    const std::shared_ptr<LKAction>& getNimboAction() const { return m_getNimboAction; }
    // The fetch of the recognised programme's nimbo: whoever starts it sets it here (its delegate is this screen).
    void setGetNimboAction(std::shared_ptr<LKAction> action) { m_getNimboAction = std::move(action); }
    const std::shared_ptr<LKNimbo>& previousNimbo() const { return m_previousNimbo; }
    LKLinkServices& linkServices() const { return *m_links; }
    const std::shared_ptr<LKDataManager>& dataManager() const { return m_dataManager; }

    // The backdrop: a picture that pulses over the whole screen, and a video the owner supplies: leadIn plays
    // once, then loop plays from its start again at each end (either may be empty).
    void setBackgroundImage(std::shared_ptr<platform::ui::Image> image);
    void setBackgroundVideo(const std::string& leadIn, const std::string& loop);
    // Whether the pulse runs now (it stops while the application is in the background).
    bool isBackdropPulsing() const { return m_pulseGeneration != 0; }
    std::optional<std::string> backdropAnimationKey() const {
        return isBackdropPulsing() ? std::optional<std::string>(kBackdropAnimationKey) : std::nullopt;
    }
    // The lead-in ended: the loop follows. The loop ended: it starts again.
    virtual void backgroundVideoLeadInFinished();
    virtual void backgroundVideoFinished();

    // ---- view life
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    void applicationDidEnterBackground();
    void applicationWillEnterForeground();

    // ---- pages
    void showWebViewForURL(const std::string& url) { showWebViewForURLAnimated(url, true); }
    void showWebViewForURLAnimated(const std::string& url, bool animated);
    void closeWebViewAnimated(bool animated);
    void handleTrackStartedWithUrlForAugmentation(const std::string& url, const std::string& linkId);
    void handleTrackEnd();
    // The page shown as a subview or modally, or none.
    bool isShowingWebView() const { return m_webViewController != nullptr; }
    bool isShowingWebViewModally() const { return m_webViewController && m_webViewShownModally; }

    // ---- the bubble
    // The text announces the nimbo; currentlyShowing says its page is on screen already.
    virtual void showTalkBubbleForNewNimboCurrentlyShowing(const LKNimbo& nimbo, bool currentlyShowing);
    static std::string talkBubbleTextForNimbo(const LKNimbo& nimbo, bool currentlyShowing);
    const std::shared_ptr<TalkBubble>& talkBubble() const { return m_talkBubble; }

    virtual void closeButtonPressed();

    // ---- LKLinkBrowserDelegate (the page)
    void webViewControllerDidFinish(LKLinkBrowser& browser) override;
    bool webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser& browser, const platform::URLRequest& request,
                                                          int navigationType) override;

    // ---- LKActionDelegate (the get-nimbo action; result an LKNimbo)
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

protected:
    // The close button of this screen; the audio controller puts its own in its place.
    virtual void addCloseButton();
    // A usage event, never uploaded at once; pairs without a value leave out their key.
    void recordUsageEvent(std::int32_t type,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& data);
    void startBackdropPulse();
    void stopBackdropPulse();
    void pulseStep(std::uint64_t generation, bool up);

    std::weak_ptr<LMTVModeControllerDelegate> m_delegate;
    std::shared_ptr<LKLinkServices> m_links;
    std::shared_ptr<LKDataManager> m_dataManager;
    bool m_showsCloseButton = false;
    bool m_presentWebControllerModally = true;
    std::shared_ptr<LMButton> m_closeButton;
    std::shared_ptr<LKLinkBrowser> m_webViewController;
    bool m_webViewShownModally = false;
    std::shared_ptr<LMSplashPlayer> m_backgroundVideoPlayer;
    std::shared_ptr<LMSplashPlayerView> m_backgroundVideoPlayerLayer;
    std::string m_leadInItem;
    std::string m_loopItem;
    std::shared_ptr<platform::ui::ImageView> m_topBackgroundImageView;
    std::uint64_t m_pulseGeneration = 0;
    std::uint64_t m_nextPulseGeneration = 0;
    std::optional<std::string> m_currentlyShowingLinkId;
    std::shared_ptr<LKNimbo> m_currentNimbo;
    std::optional<std::string> m_currentAugURL;
    std::shared_ptr<LKAction> m_getNimboAction;
    std::shared_ptr<LKNimbo> m_previousNimbo;
    std::shared_ptr<TalkBubble> m_talkBubble;
    bool m_observingApplication = false;
};
