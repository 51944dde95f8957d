/*
 * Runs the screen behind a listening session: a backdrop of a looping video under a pulsing image,
 * a browser page for the programme heard, and a bubble announcing it. A started track opens its
 * page or, when one is already up, only leaves its address for later; the fetched programme
 * arrives as an action result and is compared with the page's link and with the previous
 * programme. The browser reports back through its delegate calls, which record a followed link or
 * close the page. Callbacks hold the controller weakly, so one arriving after its end does
 * nothing.
 */
#include "Kit/LumoraKit/Controllers/TV/lmtvmodecontroller.h"

#include <algorithm>
#include <cstdio>

#include "Kit/LumoraKit/Controllers/Root/lmsplashplayer.h"
#include "Kit/LumoraKit/Controllers/TV/lmbutton.h"
#include "Kit/LumoraKit/Controllers/TV/talkbubble.h"
#include "Kit/LumoraKit/Controllers/Web/lmkitlinkservices.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/url.h"

using namespace platform::ui;

namespace {

// No link id counts as not contained, so a page without a known link is treated as belonging to
// another programme.
bool containsLink(const LKNimbo& nimbo, const std::optional<std::string>& linkId) {
    return linkId && std::find(nimbo.linkIds.begin(), nimbo.linkIds.end(), *linkId) != nimbo.linkIds.end();
}

// Reads a flag out of untyped data. any_cast matches the exact type only, so an empty value, a
// string or an unsigned number all count as false.
bool truthy(const std::any& value) {
    if (const auto* b = std::any_cast<bool>(&value))
        return *b;
    if (const auto* i = std::any_cast<int>(&value))
        return *i != 0;
    if (const auto* l = std::any_cast<long>(&value))
        return *l != 0;
    if (const auto* d = std::any_cast<double>(&value))
        return *d != 0;
    return false;
}

} // namespace

LMTVModeController::LMTVModeController(std::shared_ptr<LKLinkServices> links, std::shared_ptr<LKDataManager> dataManager)
    : m_links(std::move(links)), m_dataManager(std::move(dataManager)) {
    if (!m_links)
        m_links = std::make_shared<LMKitLinkServices>();
    if (!m_dataManager)
        m_dataManager = LKDataManager::sharedDataManager();
}

// Cuts the ties of objects that may outlive the controller: the observers, a running fetch, the
// browser's delegate and the player's end handler.
LMTVModeController::~LMTVModeController() {
    // The member's address serves as the observer's identity, so this one call removes both
    // registrations made in viewDidLoad.
    platform::NotificationCenter::defaultCenter().removeObserver(&m_observingApplication);
    if (m_getNimboAction)
        m_getNimboAction->cancel();
    if (m_webViewController)
        m_webViewController->delegate.reset();
    if (m_backgroundVideoPlayer)
        m_backgroundVideoPlayer->setPlayedToEndHandler(nullptr);
}

// ---- view life

void LMTVModeController::loadView() {
    auto root = std::make_shared<View>(Screen::main().bounds());
    root->setBackgroundColor(Color::black());
    setView(root);
}

void LMTVModeController::viewDidLoad() {
    const auto& root = view();
    m_topBackgroundImageView = std::make_shared<ImageView>(root->bounds());
    m_topBackgroundImageView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_topBackgroundImageView->setContentMode(ContentMode::ScaleAspectFit);
    m_topBackgroundImageView->setUserInteractionEnabled(false);
    // Starts invisible; the pulse brings the image in.
    m_topBackgroundImageView->setAlpha(0);
    root->addSubview(m_topBackgroundImageView);
    // A video set before the view was loaded has its layer waiting here; index 0 puts it beneath
    // the image and the close button.
    if (m_backgroundVideoPlayerLayer)
        root->insertSubviewAtIndex(m_backgroundVideoPlayerLayer, 0);
    addCloseButton();
    startBackdropPulse();

    // The flag keeps a second load of the view from registering the observers again, which would
    // run each handler twice.
    if (!m_observingApplication) {
        m_observingApplication = true;
        std::weak_ptr<ViewController> weak = weak_from_this();
        auto& center = platform::NotificationCenter::defaultCenter();
        center.addObserver(&m_observingApplication, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                           [weak](const platform::Notification&) {
                               if (auto self = weak.lock())
                                   static_cast<LMTVModeController&>(*self).applicationDidEnterBackground();
                           });
        center.addObserver(&m_observingApplication, platform::kApplicationWillEnterForegroundNotification, nullptr,
                           [weak](const platform::Notification&) {
                               if (auto self = weak.lock())
                                   static_cast<LMTVModeController&>(*self).applicationWillEnterForeground();
                           });
    }
}

void LMTVModeController::addCloseButton() {
    if (!m_showsCloseButton)
        return;
    const float size = LMButton::defaultButtonSize();
    m_closeButton = LMButton::buttonWithFrameButtonType({5, 5, size, size}, 1);
    // A strong pointer here would make a cycle: the controller owns its view, the view the button,
    // and the button this handler.
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_closeButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            static_cast<LMTVModeController&>(*self).closeButtonPressed();
    });
    view()->addSubview(m_closeButton);
}

void LMTVModeController::viewWillAppear(bool animated) { ViewController::viewWillAppear(animated); }

void LMTVModeController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // The layer is created with an empty rectangle, so it gets its size here, once the view has
    // its final bounds, and only then starts to play.
    if (m_backgroundVideoPlayerLayer && m_backgroundVideoPlayerLayer->superview() == view().get()) {
        const Rect b = view()->bounds();
        m_backgroundVideoPlayerLayer->setBounds({0, 0, b.width(), b.height()});
        m_backgroundVideoPlayerLayer->setCenter(GraphicsUtils::centerPointForRect(b));
        m_backgroundVideoPlayer->play();
    }
}

// Stops the pulse before clearing the alpha, so that no further step fades the image back in; the
// return to the foreground starts a new pulse from invisible.
void LMTVModeController::applicationDidEnterBackground() {
    stopBackdropPulse();
    if (m_topBackgroundImageView)
        m_topBackgroundImageView->setAlpha(0);
}

void LMTVModeController::applicationWillEnterForeground() { startBackdropPulse(); }

// ---- the backdrop

void LMTVModeController::setBackgroundImage(std::shared_ptr<Image> image) {
    // Called for its effect: it loads the view if needed, and viewDidLoad creates the image view
    // used on the next line.
    view();
    m_topBackgroundImageView->setImage(std::move(image));
}

// Plays the lead-in once and then the loop over and over. With "intro" and "loop", the end of
// "intro" switches to "loop", and each end of "loop" starts it again; with only one of the two
// given, that one repeats.
void LMTVModeController::setBackgroundVideo(const std::string& leadIn, const std::string& loop) {
    m_leadInItem = leadIn;
    m_loopItem = loop;
    const std::string first = !leadIn.empty() ? leadIn : loop;
    if (first.empty())
        return;
    // The old player's handler acts on whatever player the controller holds, so it is removed
    // before the new one takes its place.
    if (m_backgroundVideoPlayer)
        m_backgroundVideoPlayer->setPlayedToEndHandler(nullptr);
    if (m_backgroundVideoPlayerLayer)
        m_backgroundVideoPlayerLayer->removeFromSuperview();
    m_backgroundVideoPlayer = std::make_shared<LMSplashPlayer>(first);
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_backgroundVideoPlayer->setPlayedToEndHandler([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        auto& tv = static_cast<LMTVModeController&>(*self);
        // The lead-in gives way only while it is the current item and there is a loop to follow;
        // in all other cases the current item starts over.
        if (!tv.m_leadInItem.empty() && tv.m_backgroundVideoPlayer->currentItem() == tv.m_leadInItem &&
            !tv.m_loopItem.empty())
            tv.backgroundVideoLeadInFinished();
        else
            tv.backgroundVideoFinished();
    });
    m_backgroundVideoPlayerLayer = std::make_shared<LMSplashPlayerView>(Rect{}, m_backgroundVideoPlayer);
    m_backgroundVideoPlayerLayer->setUserInteractionEnabled(false);
    if (isViewLoaded())
        view()->insertSubviewAtIndex(m_backgroundVideoPlayerLayer, 0);
}

void LMTVModeController::backgroundVideoLeadInFinished() {
    if (m_backgroundVideoPlayer && !m_loopItem.empty())
        m_backgroundVideoPlayer->replaceCurrentItem(m_loopItem);
}

void LMTVModeController::backgroundVideoFinished() {
    // Back to the loop's start.
    if (m_backgroundVideoPlayer)
        m_backgroundVideoPlayer->replaceCurrentItem(m_backgroundVideoPlayer->currentItem());
}

// A pulse already running makes this a no-op, so loading the view and coming to the foreground can
// both call it without starting two chains of animations.
void LMTVModeController::startBackdropPulse() {
    if (!m_topBackgroundImageView || m_pulseGeneration != 0)
        return;
    // Every start gets a number of its own, never 0, which stands for "stopped". If pulse 1 is
    // stopped and pulse 2 started, a late completion of pulse 1 no longer matches and ends there.
    m_pulseGeneration = ++m_nextPulseGeneration;
    m_topBackgroundImageView->setAlpha(0);
    pulseStep(m_pulseGeneration, true);
}

void LMTVModeController::stopBackdropPulse() {
    // Zeroed before the animations are removed, so a completion run by the removal finds its
    // number out of date and does not start another step.
    m_pulseGeneration = 0;
    if (m_topBackgroundImageView)
        m_topBackgroundImageView->removeAllAnimations();
}

// One half of the pulse: fades the image in or out, then calls itself for the other direction. The
// chain has no end of its own; it breaks when the generation changes or the controller is gone.
void LMTVModeController::pulseStep(std::uint64_t generation, bool up) {
    if (generation != m_pulseGeneration || !m_topBackgroundImageView)
        return;
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto imageView = m_topBackgroundImageView;
    View::animate(kBackdropPulseDuration, 0, AnimationCurve::EaseInOut, [&] { imageView->setAlpha(up ? 1 : 0); },
                  [weak, generation, up](bool) {
                      if (auto self = weak.lock())
                          static_cast<LMTVModeController&>(*self).pulseStep(generation, !up);
                  });
}

// ---- pages

void LMTVModeController::showWebViewForURLAnimated(const std::string& urlText, bool animated) {
    // One page at a time: a second request is dropped, not queued.
    if (m_webViewController)
        return;
    const auto url = platform::URL::URLWithString(urlText);
    if (!url)
        return;
    auto browser = m_links->makeLinkBrowser();
    if (!browser)
        return;
    // Paused only after the address and the browser have proved usable, since just closing a page
    // starts the video again.
    if (m_backgroundVideoPlayer)
        m_backgroundVideoPlayer->pause();
    // The pointer shares ownership with the controller but points to its delegate part. It is set
    // before the load, so callbacks from the very first request already reach the controller.
    browser->delegate = std::shared_ptr<LKLinkBrowserDelegate>(shared_from_this(), this);
    browser->loadRequest(platform::URLRequest(*url));
    m_webViewController = browser;
    // Remembers how this page was shown, so that closing it undoes the right thing even if the
    // setting changes meanwhile.
    m_webViewShownModally = m_presentWebControllerModally;
    if (m_presentWebControllerModally) {
        browser->modalTransitionStyle = 2;
        presentViewController(browser, animated);
        return;
    }
    const auto& page = browser->view();
    page->setFrame(view()->bounds());
    // As a plain subview the page gets no appearance calls from a presentation, so they are sent
    // by hand around adding it.
    browser->viewWillAppear(animated);
    view()->addSubview(page);
    if (animated) {
        page->setAlpha(0);
        View::animate(kPageFadeDuration, [&] { page->setAlpha(1); });
    }
    browser->viewDidAppear(animated);
}

void LMTVModeController::closeWebViewAnimated(bool animated) {
    if (!m_webViewController)
        return;
    // Keeps the browser alive until the end of the method, past the reset of the member.
    auto browser = m_webViewController;
    if (m_webViewShownModally) {
        dismissViewController(animated);
    } else {
        auto page = browser->view();
        browser->viewWillDisappear(animated);
        if (animated) {
            // The completion holds the page's view, which must last until the fade is over
            // although the controller has already let go of the browser.
            View::animate(kPageFadeDuration, [&] { page->setAlpha(0); }, [page](bool) { page->removeFromSuperview(); });
        } else {
            page->removeFromSuperview();
        }
        browser->viewDidDisappear(animated);
    }
    // The state is cleared at once, without waiting for the fade, so a new page can be opened
    // right after this returns.
    browser->delegate.reset();
    m_webViewController.reset();
    m_webViewShownModally = false;
    if (m_backgroundVideoPlayer)
        m_backgroundVideoPlayer->play();
}

// With a page already up, the link id stays that of the visible page and only the address moves
// on; webViewControllerDidFinish uses that difference to tell that the programme has changed.
void LMTVModeController::handleTrackStartedWithUrlForAugmentation(const std::string& url, const std::string& linkId) {
    if (!m_webViewController) {
        showWebViewForURL(url);
        m_currentlyShowingLinkId = linkId;
    }
    m_currentAugURL = url;
}

// Dropping the fetch makes a late result fail the identity check in actionDidFinishWithResult. The
// ended programme is kept as the previous one, so hearing it again can be recognised, and its
// address is cleared so that it is not opened later.
void LMTVModeController::handleTrackEnd() {
    if (m_getNimboAction) {
        m_getNimboAction->cancel();
        m_getNimboAction.reset();
    }
    m_previousNimbo = m_currentNimbo;
    m_currentNimbo.reset();
    m_currentAugURL.reset();
}

void LMTVModeController::webViewControllerDidFinish(LKLinkBrowser&) {
    // The programme changed while its page was up: the new programme's page takes its place at once.
    if (m_currentNimbo && !containsLink(*m_currentNimbo, m_currentlyShowingLinkId) && m_currentAugURL) {
        // Closed without a fade and before the next call, which would return early while a page is
        // still held. If the page was opened for link "a" and the new programme has links "b" and
        // "c", the new page is kept under "b".
        closeWebViewAnimated(false);
        showWebViewForURL(*m_currentAugURL);
        if (m_currentNimbo->linkIds.empty())
            m_currentlyShowingLinkId.reset();
        else
            m_currentlyShowingLinkId = m_currentNimbo->linkIds.front();
        return;
    }
    closeWebViewAnimated(true);
    m_currentlyShowingLinkId.reset();
}

bool LMTVModeController::webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser& browser,
                                                                          const platform::URLRequest& request,
                                                                          int navigationType) {
    // A click away from the page the programme opened: the user follows its link.
    const auto current = browser.currentPageRequest();
    const auto original = browser.originalRequest();
    // Only a type 0 navigation made while the current page is still the one first requested is
    // recorded. From first to second the two addresses agree and an event is written; from second
    // to third the current page is no longer the original, so none is.
    if (navigationType == 0 && current && original &&
        current->URL().absoluteString() == original->URL().absoluteString())
        recordUsageEvent(kUsageFollowedLink, {{"linkId", m_currentlyShowingLinkId},
                                              {"fromURL", current->URL().absoluteString()},
                                              {"toURL", request.URL().absoluteString()}});
    // The answer does not depend on the recording: every navigation may go on.
    return true;
}

void LMTVModeController::recordUsageEvent(std::int32_t type,
                                          const std::vector<std::pair<std::string, std::optional<std::string>>>& data) {
    if (!m_dataManager)
        return;
    nlohmann::json object = nlohmann::json::object();
    // A value that is not set leaves its key out altogether instead of writing a null.
    for (const auto& [key, value] : data)
        if (value)
            object[key] = *value;
    m_dataManager->postUsageEventWithTypeDataUploadImmediately(type, std::move(object), false);
}

// ---- the bubble

std::string LMTVModeController::talkBubbleTextForNimbo(const LKNimbo& nimbo, bool currentlyShowing) {
    const std::string format = currentlyShowing ? LMLocalizedString("Now watching:\n%@")
                                                : LMLocalizedString("Now watching:\n%@\n- click done button to view");
    std::string text = format;
    const auto at = text.find("%@");
    // Only the first placeholder is filled, and a translation without one is shown as it is. A
    // programme named "Tone" gives "Now watching:" with "Tone" on the next line; one without a
    // name shows "(null)".
    if (at != std::string::npos)
        text.replace(at, 2, nimbo.name.value_or("(null)"));
    return text;
}

void LMTVModeController::showTalkBubbleForNewNimboCurrentlyShowing(const LKNimbo& nimbo, bool currentlyShowing) {
    m_talkBubble = TalkBubble::showTalkBubble(talkBubbleTextForNimbo(nimbo, currentlyShowing));
}

void LMTVModeController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // Accepts the result of the current fetch only; one that was cancelled or replaced must not
    // overwrite the programme.
    if (!action || action != m_getNimboAction)
        return;
    m_getNimboAction.reset();
    // A result of any other type yields null, which leaves no current programme and shows no
    // bubble.
    const auto* found = std::any_cast<std::shared_ptr<LKNimbo>>(&result);
    m_currentNimbo = found ? *found : nullptr;
    if (!m_currentNimbo)
        return;
    // The same programme is not announced twice, unless the fetch asks for it.
    if (m_previousNimbo && m_previousNimbo->isEqual(*m_currentNimbo) && !truthy(action->userData()))
        return;
    // The shorter text is used only when the open page belongs to this very programme; otherwise
    // the bubble tells the user to press Done to see it.
    const bool currentlyShowing = m_webViewController && containsLink(*m_currentNimbo, m_currentlyShowingLinkId);
    showTalkBubbleForNewNimboCurrentlyShowing(*m_currentNimbo, currentlyShowing);
}

// Forgets the failed fetch and shows nothing; the current programme is left as it was.
void LMTVModeController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    if (action && action == m_getNimboAction)
        m_getNimboAction.reset();
}

// The controller does not close itself but leaves that to its delegate; without one the press has
// no effect.
void LMTVModeController::closeButtonPressed() {
    if (auto d = delegate())
        d->tvModeControllerDidFinish(*this);
}
