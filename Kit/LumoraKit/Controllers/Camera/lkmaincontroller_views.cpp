// The camera screen's view tree, camera preview, gestures, point conversion, links, composers and native views.

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"

#include <cmath>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmurlcache.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/foundation/url.h"
#include "platform/ui/camera/camerapreviewview.h"

using namespace platform::ui;

namespace {

const char* const kNotAvailableText = "Sorry, this content is not available on this device";
const char* const kTrackIdHeader = "X-LUMORA-USER-TRACK-ID";

// The application log, which this application keeps off.
void appLog(const char*, ...) {}

// Falls back to plain text when the string does not parse as a URL: whatever stands before the
// first colon is the scheme, so "abc:1 2" gives "abc". A string with no colon gives an empty
// scheme, which isWebScheme rejects.
std::string schemeOf(const std::string& url) {
    const auto parsed = platform::URL::URLWithString(url);
    if (parsed)
        return parsed->scheme();
    const auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

// An exact, case-sensitive match on the whole scheme.
bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

TrackerPoint trackerPoint(Point p) { return {p.x, p.y}; }

} // namespace

// Forwards the browser's and the composers' messages to the controller while it lives.
class LKMainControllerLinkDelegate : public LKLinkBrowserDelegate, public LKComposeControllerDelegate {
public:
    // Held weakly because the controller keeps this object in m_linkDelegate; a shared pointer
    // back would make a cycle and neither would be freed.
    explicit LKMainControllerLinkDelegate(std::weak_ptr<LKMainController> controller) : m_controller(std::move(controller)) {}
    void webViewControllerDidFinish(LKLinkBrowser& browser) override {
        if (auto c = m_controller.lock())
            c->webViewControllerDidFinish(browser);
    }
    bool webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser& browser, const platform::URLRequest& request,
                                                          int navigationType) override {
        if (auto c = m_controller.lock())
            return c->webViewControllerShouldLoadRequestNavigationType(browser, request, navigationType);
        // With the controller gone there is nobody left to ask, so the browser may load the page.
        return true;
    }
    void composeControllerDidFinishWithResult(LKComposeController& composer, int result) override {
        if (auto c = m_controller.lock())
            c->composeControllerDidFinishWithResult(composer, result);
    }

private:
    std::weak_ptr<LKMainController> m_controller;
};

// ----- view life

void LKMainController::loadView() {
    // The root keeps portrait bounds, and everything else hangs under m_visualTrackingView, which
    // is laid out in landscape and then turned. Code below that view can work in landscape axes
    // whatever the interface orientation is.
    const Screen& screen = Screen::main();
    auto root = std::make_shared<View>(UIScreenLandscape::boundsPortrait(screen));
    root->setAlpha(1);
    root->setBackgroundColor(Color::black());
    setView(root);

    // Landscape bounds inside a portrait root. On a 320 by 568 screen this view is 568 by 320, and
    // a quarter turn makes it cover the root. Its centre has to be moved to the root's centre,
    // (160, 284); left at (284, 160), the turned view would hang off the screen.
    m_visualTrackingView = std::make_shared<View>(UIScreenLandscape::boundsLandscape(screen));
    m_visualTrackingView->setTransform(LMTrackingView::transformForInterfaceOrientation(interfaceOrientation()));
    m_visualTrackingView->setCenter(GraphicsUtils::centerPointForRect(root->bounds()));
    // Only the margins flex, so a resized root leaves the landscape size alone.
    m_visualTrackingView->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin | FlexibleTopMargin |
                                              FlexibleBottomMargin);
    root->addSubview(m_visualTrackingView);

    // Bounds rather than frame: the children need the size along the view's own axes, before the
    // turn is applied.
    const Rect inner = m_visualTrackingView->bounds();
    m_trackingView = std::make_shared<LMTrackingView>(inner);
    m_trackingView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_visualTrackingView->addSubview(m_trackingView);

    m_applicationView = std::make_shared<View>(inner);
    m_applicationView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    // This view lies over the tracking view, which carries the gesture recognizers. Taking no
    // touches itself, it lets them through to the view below.
    m_applicationView->setUserInteractionEnabled(false);
    m_visualTrackingView->addSubview(m_applicationView);
}

void LKMainController::viewDidLoad() {
    m_savedVideoCaptureImageView = std::make_shared<ImageView>(m_visualTrackingView->bounds());
    m_savedVideoCaptureImageView->setBackgroundColor(Color::black());
    m_savedVideoCaptureImageView->setContentMode(ContentMode::ScaleAspectFill);
    // Index 0 puts the saved picture behind the tracking and application views. The live preview
    // goes in later directly under the tracking view, and so covers this picture.
    m_visualTrackingView->insertSubviewAtIndex(m_savedVideoCaptureImageView, 0);

    // Comes before addVideoPreviewLayer, which returns without doing anything while m_avCapture is
    // null.
    ensureCapture();
    addVideoPreviewLayer();
    addGestureRecognizers();

    // Where an augmentation attached to the camera is drawn, for each kind of orientation.
    const int orientation = interfaceOrientation();
    // Each kind of orientation needs a value, but the interface is in only one of them. The
    // current orientation is used for its own kind and a default for the other: with orientation
    // 4, landscape is 4 and portrait is 1, so the angles passed below are -180 and -90.
    const int landscape = (orientation == 3 || orientation == 4) ? orientation : 3;
    const int portrait = (orientation == 1 || orientation == 2) ? orientation : 1;
    // The tracker works in pixels, so the view's bounds are converted first. The conversion needs
    // m_trackingView, which loadView has made by now.
    const Rect r = convertViewRectToPixelRect(m_trackingView->bounds());
    m_tracker->setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(
        -static_cast<int>(angleFromDeviceOrientationLandscapeLeftDegrees(landscape)),
        -static_cast<int>(angleFromDeviceOrientationLandscapeLeftDegrees(portrait)), {r.x(), r.y(), r.width(), r.height()});
    m_trackingView->setTracker(m_tracker->bridge());

    auto weak = weakSelf();
    auto& center = platform::NotificationCenter::defaultCenter();
    // Both observers are registered under the same key, the one viewDidUnload passes to
    // removeObserver. The handlers capture a weak pointer, so a registration does not keep the
    // controller alive.
    center.addObserver(&m_orientationObserverKey, "LMDeviceOrientationNotUnknownDidChangeNotification", nullptr,
                       [weak](const platform::Notification& n) {
                           if (auto self = weak.lock())
                               self->deviceOrientationDidChange(n);
                       });
    center.addObserver(&m_orientationObserverKey, "LMInterfaceOrientationWithLandscapeDefaultDidChangeNotification",
                       nullptr, [weak](const platform::Notification& n) {
                           if (auto self = weak.lock())
                               self->interfaceOrientationDefaultLandscapeDidChange(n);
                       });
}

void LKMainController::addGestureRecognizers() {
    // The controller stores the recognizers in m_gestureRecognizers, so a handler holding a shared
    // pointer to it would form a cycle. Each handler locks the weak pointer for the length of one
    // call instead.
    auto weak = weakSelf();
    auto single = std::make_shared<TapGestureRecognizer>([weak](GestureRecognizer& r) {
        if (auto self = weak.lock())
            self->webViewGesture(r);
    });
    m_trackingView->addGestureRecognizer(single);
    m_gestureRecognizers.push_back(single);
    if (m_doubleTapFullScreenVideoEnabled) {
        auto twice = std::make_shared<TapGestureRecognizer>(
            [weak](GestureRecognizer& r) {
                if (auto self = weak.lock())
                    self->fullScreenVideoToggleGesture(r);
            },
            2);
        // The first tap of a double tap is also a single tap. Making the single tap wait until the
        // double tap has failed keeps one gesture from triggering both actions, at the price of a
        // short delay for single taps. Without the double tap recognizer there is no such delay.
        single->requireGestureRecognizerToFail(twice);
        m_trackingView->addGestureRecognizer(twice);
        m_gestureRecognizers.push_back(twice);
    }
    auto pan = std::make_shared<PanGestureRecognizer>([weak](GestureRecognizer& r) {
        if (auto self = weak.lock())
            self->didPan(r);
    });
    // Limited to one finger so that a two-finger pinch is not reported as a pan as well.
    pan->maximumNumberOfTouches = 1;
    m_trackingView->addGestureRecognizer(pan);
    m_gestureRecognizers.push_back(pan);
    auto pinch = std::make_shared<PinchGestureRecognizer>([weak](GestureRecognizer& r) {
        if (auto self = weak.lock())
            self->pinched(r);
    });
    m_trackingView->addGestureRecognizer(pinch);
    m_gestureRecognizers.push_back(pinch);
}

void LKMainController::centerVisualTrackingView() {
    if (!m_visualTrackingView)
        return;
    // The portrait screen's centre, from window points into the superview's.
    const Point centre = GraphicsUtils::centerPointForRect(UIScreenLandscape::boundsPortrait(Screen::main()));
    // A null source view stands for window coordinates. A view that has no superview yet takes the
    // centre unconverted.
    View* parent = m_visualTrackingView->superview();
    m_visualTrackingView->setCenter(parent ? parent->convertPointFromView(centre, nullptr) : centre);
}

void LKMainController::didRotateFromInterfaceOrientation(int) {
    // The argument is the orientation being left, so it is ignored and the current one is read.
    // Only the transform changes; the bounds stay landscape, and the children need no new layout.
    if (m_visualTrackingView)
        m_visualTrackingView->setTransform(LMTrackingView::transformForInterfaceOrientation(interfaceOrientation()));
}

// Observers go first, so that no orientation notification arrives while the views are being taken
// down. Once m_trackingView is null, the gesture handlers return early, the conversions give zero
// values and the native view calls do nothing.
void LKMainController::viewDidUnload() {
    platform::NotificationCenter::defaultCenter().removeObserver(&m_orientationObserverKey);
    if (m_trackingView) {
        m_trackingView->close();
        m_trackingView->removeFromSuperview();
        m_trackingView.reset();
    }
    if (m_savedVideoCaptureImageView)
        m_savedVideoCaptureImageView->removeFromSuperview();
    m_savedVideoCaptureImageView.reset();
    if (m_applicationView)
        m_applicationView->removeFromSuperview();
    m_applicationView.reset();
    removeVideoPreviewLayer();
    cancelActions();
}

void LKMainController::addVideoPreviewLayer() {
    // Calling this again while a preview is held does nothing, so the preview is borrowed only
    // once until removeVideoPreviewLayer gives it back.
    if (m_videoLayer || !m_avCapture || !m_visualTrackingView)
        return;
    // The capture object lends its one preview to one screen at a time: another screen holding it gives null, and
    // this screen then runs without a picture (recognition and drawing go on).
    auto layer = m_avCapture->startUsingPreviewLayerWithFrameOrientation(m_visualTrackingView->bounds(),
                                                                         LMCaptureVideoOrientation::LandscapeRight);
    if (!layer)
        return;
    m_videoLayer = layer;
    m_videoLayer->setFrame(m_visualTrackingView->bounds());
    const auto& children = m_visualTrackingView->subviews();
    // Finds the slot directly under the tracking view. With children [saved picture, tracking,
    // application] the index is 1, giving [saved picture, preview, tracking, application]. The
    // starting value, the child count, means the preview goes on top if the tracking view is not
    // among the children.
    std::size_t below = children.size();
    for (std::size_t i = 0; i < children.size(); ++i)
        if (children[i] == m_trackingView) {
            below = i;
            break;
        }
    m_visualTrackingView->insertSubviewAtIndex(m_videoLayer, below);
}

void LKMainController::removeVideoPreviewLayer() {
    if (!m_videoLayer)
        return;
    // The preview leaves this screen's tree before it is handed back, so another screen can take
    // it. The pointer is dropped last because stopUsingPreviewLayer needs it to know which preview
    // is returned.
    m_videoLayer->removeFromSuperview();
    if (m_avCapture)
        m_avCapture->stopUsingPreviewLayer(m_videoLayer);
    m_videoLayer.reset();
}

// ----- coordinates

Point LKMainController::convertViewPointToPixel(Point point) const {
    // Without a tracking view the result is a zero point, which cannot be told from a real
    // position. The gesture handlers therefore check m_trackingView themselves before calling
    // this.
    return m_trackingView ? m_trackingView->convertViewPointToPixel(point) : Point{};
}

Point LKMainController::convertViewTranslationToPixelTranslation(Point translation) const {
    // Meant for differences between points rather than positions; didPan uses it for both
    // translation and velocity.
    return m_trackingView ? m_trackingView->convertViewTranslationToPixelTranslation(translation) : Point{};
}

Rect LKMainController::convertViewRectToPixelRect(const Rect& rect) const {
    return m_trackingView ? m_trackingView->convertViewRectToPixelRect(rect) : Rect{};
}

// ----- gestures

void LKMainController::webViewGesture(GestureRecognizer& recognizer) {
    appLog("Single tap");
    // A recognizer still in the Possible state has not recognized a tap yet, so there is nothing
    // to look up.
    if (recognizer.state() == GestureRecognizer::State::Possible || !m_trackingView)
        return;
    const Point p = convertViewPointToPixel(recognizer.locationInView(m_trackingView.get()));
    m_tracker->findAugmentation(trackerPoint(p));
}

void LKMainController::fullScreenVideoToggleGesture(GestureRecognizer& recognizer) {
    appLog("Double tap");
    if (!m_trackingView)
        return;
    const Point p = convertViewPointToPixel(recognizer.locationInView(m_trackingView.get()));
    m_tracker->attachAugmentationAtPoint(trackerPoint(p));
}

// Movements are taken in the tracking view, whose own axes are the camera picture's: the tracking view is the
// landscape picture turned into the portrait screen, so points of the screen's root view would land across the
// picture.
void LKMainController::didPan(GestureRecognizer& recognizer) {
    appLog("didPan");
    auto* pan = dynamic_cast<PanGestureRecognizer*>(&recognizer);
    // The handler receives the base type, and translation and velocity exist only on the pan
    // recognizer, hence the cast and its null check.
    if (!pan || !m_trackingView)
        return;
    const View* in = m_trackingView.get();
    const Point translation = convertViewTranslationToPixelTranslation(pan->translationInView(in));
    const Point velocity = convertViewTranslationToPixelTranslation(pan->velocityInView(in));
    const Point location = convertViewPointToPixel(pan->locationInView(in));
    m_tracker->didPanWithTranslationVelocityLatestTouchRecognizerState(
        trackerPoint(translation), trackerPoint(velocity), trackerPoint(location), static_cast<int>(recognizer.state()));
}

void LKMainController::pinched(GestureRecognizer& recognizer) {
    auto* pinch = dynamic_cast<PinchGestureRecognizer*>(&recognizer);
    // Both touches are read by index below, so a call with any other number of fingers is dropped
    // before that.
    if (!pinch || recognizer.numberOfTouches() != 2 || !m_trackingView)
        return;
    const View* root = view().get();
    // Unlike didPan, this reads the touches in the root view, so the angle is measured against the
    // portrait screen. Only the centre is carried over to the tracking view afterwards.
    const Point t0 = recognizer.locationOfTouchInView(0, root), t1 = recognizer.locationOfTouchInView(1, root);
    // The x difference first.
    const float angle = static_cast<float>(std::atan2(t0.x - t1.x, t0.y - t1.y));
    const Point centre{(t0.x + t1.x) / 2, (t0.y + t1.y) / 2};
    appLog("Pinched at (%f, %f) Scale: %f State: %d Angle:%f", centre.x, centre.y, pinch->scale(),
           static_cast<int>(recognizer.state()), angle);
    // Two steps: from the root view into the tracking view's landscape axes, then from view points
    // to pixels. Skipping the first would feed portrait coordinates to a landscape conversion.
    const Point pixel = convertViewPointToPixel(m_trackingView->convertPointFromView(centre, root));
    m_tracker->didPinchWithScaleAtLocationAngleRecognizerState(pinch->scale(), trackerPoint(pixel), angle,
                                                              static_cast<int>(recognizer.state()));
}

// ----- links

LKLinkServices& LKMainController::linkServices() {
    if (!m_linkServices)
        m_linkServices = std::make_shared<LKLinkServices>();
    return *m_linkServices;
}

std::shared_ptr<LKMainControllerLinkDelegate> LKMainController::linkDelegate() {
    // Made on first use and then shared by the browser and the composers; m_linkDelegate keeps it
    // alive between them.
    if (!m_linkDelegate)
        m_linkDelegate = std::make_shared<LKMainControllerLinkDelegate>(weakSelf());
    return m_linkDelegate;
}

platform::URLRequest LKMainController::trackedRequestForURL(const platform::URL& url) const {
    platform::URLRequest request(url);
    // The user's public id goes to the content service's own hosts only (over https), never to other sites.
    auto user = m_dataManager ? m_dataManager->localUser() : nullptr;
    const std::string domain = LKDataManager::serviceConfiguration().domain;
    const std::string& host = url.host();
    // Accepts the domain itself or a name that ends in a dot plus the domain. For domain "d.test",
    // host "a.d.test" passes, while "bad.test" fails because the character before the suffix is
    // 'a' and not '.'. The length check runs first so that the unsigned subtractions cannot wrap,
    // and an empty domain matches nothing.
    const bool serviceHost = !domain.empty() && (host == domain || (host.size() > domain.size() + 1 &&
                                                                      host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                                                      host[host.size() - domain.size() - 1] == '.'));
    // With no local user the request is still returned, only without the header.
    if (user && url.scheme() == "https" && serviceHost)
        request.setValueForHTTPHeaderField(user->publicId(), kTrackIdHeader);
    return request;
}

std::int32_t LKMainController::handleAugmentationLoadUrlForAugmentation(const std::string& urlString,
                                                                        const std::string& linkId) {
    const auto url = platform::URL::URLWithString(urlString);
    // Tried before the check for an open browser, so a custom link still works while a page is
    // showing. It gets the raw string, which need not have parsed as a URL.
    if (openCustomURL(urlString))
        return kUsageLoadURL;
    if (m_webViewController)
        return 0; // one browser at a time: the link is dropped
    if (url && isWebScheme(url->scheme())) {
        if (auto browser = linkServices().makeLinkBrowser()) {
            browser->delegate = linkDelegate();
            browser->modalTransitionStyle = 2;
            browser->loadRequest(trackedRequestForURL(*url));
            m_webViewLinkId = linkId;
            // Must be set before transitionToWebView, which presents whatever this field holds.
            // While it is set, further web links are dropped by the check above.
            m_webViewController = browser;
            transitionToWebView(true);
            return kUsageLoadURL;
        }
    }
    // Reached when the string does not parse, when its scheme is neither custom nor web, or when
    // no browser could be made. The 0 returned tells the caller that nothing was loaded.
    showErrorAlert(LMLocalizedString(kNotAvailableText));
    return 0;
}

bool LKMainController::openCustomURL(const std::string& url) {
    // Message links come back through the callback, which puts up a composer on this controller.
    return linkServices().openCustomURL(url, [this](const std::string& message) { showControllerForMessageURL(message); });
}

bool LKMainController::canOpenURLInWebview(const std::string& url) const { return isWebScheme(schemeOf(url)); }

void LKMainController::transitionToWebView(bool animated) {
    if (m_webViewController)
        presentViewController(m_webViewController, animated);
}

void LKMainController::webViewControllerDidFinish(LKLinkBrowser& browser) {
    // The field is cleared last, as it may hold the final reference to the browser; the argument
    // must not be used after that. Clearing it also lets handleAugmentationLoadUrlForAugmentation
    // open the next link.
    dismissViewController(true);
    browser.delegate.reset();
    m_webViewController.reset();
    m_webViewLinkId.reset();
}

bool LKMainController::webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser& browser,
                                                                        const platform::URLRequest& request,
                                                                        int navigationType) {
    // A click away from the page the augmentation opened: the user follows its link.
    const auto current = browser.currentPageRequest();
    const auto original = browser.originalRequest();
    // Type 0 is a clicked link. Only the first step away from the opened page counts: going from A
    // to B is recorded, but from B on to C is not, since the current page then differs from the
    // original request.
    if (navigationType == 0 && current && original &&
        current->URL().absoluteString() == original->URL().absoluteString())
        recordUsageEvent(kUsageFollowedLink, {{"linkId", m_webViewLinkId ? std::optional<nlohmann::json>(*m_webViewLinkId) : std::nullopt},
                                              {"fromURL", current->URL().absoluteString()},
                                              {"toURL", request.URL().absoluteString()}});
    // Recording is a side effect only; no load is refused here.
    return true;
}

void LKMainController::dismissWebController() {
    if (!m_webViewController)
        return;
    dismissViewController(false);
    // The dismissal may not have taken effect yet. The browser's state is cleared only once
    // nothing is presented, so that m_webViewController does not go null while its page is still
    // on screen.
    if (!presentedViewController()) {
        if (auto browser = std::dynamic_pointer_cast<LKLinkBrowser>(m_webViewController))
            browser->delegate.reset();
        m_webViewController.reset();
        m_webViewLinkId.reset();
    }
}

void LKMainController::showControllerForMessageURL(const std::string& url) {
    // One composer at a time: a second message link is ignored until
    // composeControllerDidFinishWithResult clears the field.
    if (m_composeController)
        return;
    auto composer = linkServices().composeControllerForMessageURL(url);
    if (!composer)
        return;
    m_composeController = composer->composeViewController();
    composer->composeDelegate = linkDelegate();
    presentViewController(m_composeController, true);
}

void LKMainController::composeControllerDidFinishWithResult(LKComposeController& composer, int) {
    // The composer is closed the same way whatever its result.
    dismissViewController(true);
    composer.composeDelegate.reset();
    m_composeController.reset();
}

bool LKMainController::presentOverlayViewControllerAnimated(std::shared_ptr<ViewController> controller, bool animated) {
    // A false result means the controller was not presented, and the caller has to deal with that.
    if (!m_isRunning)
        return false;
    presentViewController(std::move(controller), animated);
    return true;
}

void LKMainController::dismissOverlayViewControllerAnimated(bool animated) { dismissViewController(animated); }

void LKMainController::showErrorMessage() { LMAlertView::networkErrorAlertView()->show(); }

void LKMainController::talkBubble(const std::string& text) { LMTalkBubble::showTalkBubble(text); }

// ----- native views of augmentations (main thread: the bridge delivers them there, in order)

void LKMainController::showViewForAugmentationWithPosePerspectiveGlView(const std::shared_ptr<View>& view,
                                                                         const std::string&,
                                                                         const std::array<float, 16>& pose,
                                                                         const std::array<float, 16>& perspective,
                                                                         unsigned glView) {
    // The view pointer is what identifies the native view here and in removeViewForAugmentation;
    // the string argument is not used. Calls that arrive after viewDidUnload are ignored.
    if (m_trackingView)
        m_trackingView->showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(view, pose, perspective, glView);
}

void LKMainController::removeViewForAugmentation(const std::shared_ptr<View>& view, const std::string&) {
    if (m_trackingView)
        m_trackingView->removeNativeAugmentationView(view);
}

platform::URLRequest LKMainController::requestForURLForAugmentation(const platform::URL& url, const std::string&) {
    // Follows the same header rule as links opened in the browser. The header is set first, so the
    // cache is handed the request with it in place.
    platform::URLRequest request = trackedRequestForURL(url);
    if (auto cache = LMURLCache::sharedURLCache()) // none before the service is configured
        cache->allowHandleRequest(request);
    return request;
}

// ----- orientation

double LKMainController::angleFromDeviceOrientationLandscapeLeftDegrees(int orientation) {
    // Degrees for the orientation codes 1 to 4, measured from code 3, which is the zero. Code 3
    // has no case of its own and falls to the default along with unknown values, so a caller that
    // must tell them apart has to check the range first.
    switch (orientation) {
    case 1:
        return 90;
    case 2:
        return 270;
    case 4:
        return 180;
    default:
        return 0;
    }
}

double LKMainController::angleFromDeviceOrientationLandscapeLeft(int orientation) {
    // The same angle in radians: code 2 gives 270 degrees, or about 4.712.
    return angleFromDeviceOrientationLandscapeLeftDegrees(orientation) * M_PI / 180;
}

double LKMainController::angleForInterfaceOrientationDegrees(int orientation) const {
    // The turn from the given orientation to the interface's. With the interface at 1 and the
    // argument at 4 it is 90 - 180 = -90. The result is not brought into one full turn and can lie
    // anywhere from -270 to 270.
    return angleFromDeviceOrientationLandscapeLeftDegrees(interfaceOrientation()) -
           angleFromDeviceOrientationLandscapeLeftDegrees(orientation);
}

double LKMainController::angleForDeviceOrientationDegrees() const {
    const int orientation = deviceOrientation();
    // Codes outside 1 to 4 give no turn. Without this check they would count as angle 0, and a
    // portrait interface would yield 90 - 0 = 90, turning content by a quarter for no reason.
    return orientation >= 1 && orientation <= 4 ? angleForInterfaceOrientationDegrees(orientation) : 0;
}

AffineTransform LKMainController::transformForDeviceOrientation() const {
    // With the interface at 3 and the device at 1 the angle is 0 - 90 = -90 degrees, so the
    // rotation is -pi/2.
    return AffineTransform::rotation(static_cast<float>(angleForDeviceOrientationDegrees() * M_PI / 180));
}
