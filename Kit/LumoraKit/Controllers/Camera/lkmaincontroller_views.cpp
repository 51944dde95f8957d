// The camera screens' views: the landscape view tree turned into the portrait screen (saved picture, camera
// preview, the tracker's drawing, application views), coordinates in camera pixels, gestures, links and the
// native views of augmentations.
#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"

#include <cmath>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/ui/camera/camerapreviewview.h"

namespace {
constexpr double kPi = 3.14159265358979323846;

// The landscape screen: the portrait one on its side.
platform::ui::Rect landscapeBounds() {
    const auto portrait = platform::ui::Screen::main().bounds();
    return {0, 0, portrait.size.height, portrait.size.width};
}
} // namespace

void LKMainController::loadView() {
    const auto portrait = platform::ui::Screen::main().bounds();
    auto root = std::make_shared<platform::ui::View>(portrait);
    root->setBackgroundColor(platform::ui::Color::black());
    setView(root);

    const auto landscape = landscapeBounds();
    m_visualTrackingView = std::make_shared<platform::ui::View>(landscape);
    m_visualTrackingView->setTransform(LMTrackingView::transformForInterfaceOrientation(interfaceOrientation()));
    m_visualTrackingView->setCenter({portrait.size.width / 2, portrait.size.height / 2});
    root->addSubview(m_visualTrackingView);

    m_trackingView = std::make_shared<LMTrackingView>(landscape);
    m_visualTrackingView->addSubview(m_trackingView);
    m_applicationView = std::make_shared<platform::ui::View>(landscape);
    m_applicationView->setUserInteractionEnabled(false);
    m_visualTrackingView->addSubview(m_applicationView);
}

void LKMainController::viewDidLoad() {
    m_savedVideoCaptureImageView = std::make_shared<platform::ui::ImageView>(m_visualTrackingView->bounds());
    m_savedVideoCaptureImageView->setBackgroundColor(platform::ui::Color::black());
    m_visualTrackingView->insertSubviewAtIndex(m_savedVideoCaptureImageView, 0);
    ensureCapture();
    addVideoPreviewLayer();
    if (m_trackingView)
        m_trackingView->setTracker(m_tracker->bridge());
}

void LKMainController::viewDidUnload() {
    if (m_trackingView) {
        m_trackingView->close();
        m_trackingView.reset();
    }
    m_savedVideoCaptureImageView.reset();
    m_applicationView.reset();
    removeVideoPreviewLayer();
    cancelActions();
}

void LKMainController::centerVisualTrackingView() {
    if (!m_visualTrackingView)
        return;
    const auto portrait = platform::ui::Screen::main().bounds();
    m_visualTrackingView->setCenter({portrait.size.width / 2, portrait.size.height / 2});
}

void LKMainController::didRotateFromInterfaceOrientation(int) {
    if (m_visualTrackingView)
        m_visualTrackingView->setTransform(LMTrackingView::transformForInterfaceOrientation(interfaceOrientation()));
}

void LKMainController::addVideoPreviewLayer() {
    if (m_videoLayer || !m_avCapture || !m_visualTrackingView)
        return;
    m_videoLayer = m_avCapture->startUsingPreviewLayerWithFrameOrientation(m_visualTrackingView->bounds(),
                                                                         LMCaptureVideoOrientation::LandscapeRight);
    if (!m_videoLayer)
        return;
    std::size_t below = 0;
    const auto& subviews = m_visualTrackingView->subviews();
    for (std::size_t i = 0; i < subviews.size(); ++i)
        if (subviews[i] == m_trackingView)
            below = i;
    m_visualTrackingView->insertSubviewAtIndex(m_videoLayer, below);
}

void LKMainController::removeVideoPreviewLayer() {
    if (!m_videoLayer)
        return;
    m_videoLayer->removeFromSuperview();
    if (m_avCapture)
        m_avCapture->stopUsingPreviewLayer(m_videoLayer);
    m_videoLayer.reset();
}

platform::ui::Point LKMainController::convertViewPointToPixel(platform::ui::Point point) const {
    return m_trackingView ? m_trackingView->convertViewPointToPixel(point) : platform::ui::Point{};
}

platform::ui::Point LKMainController::convertViewTranslationToPixelTranslation(platform::ui::Point translation) const {
    return m_trackingView ? m_trackingView->convertViewTranslationToPixelTranslation(translation) : platform::ui::Point{};
}

platform::ui::Rect LKMainController::convertViewRectToPixelRect(const platform::ui::Rect& rect) const {
    return m_trackingView ? m_trackingView->convertViewRectToPixelRect(rect) : platform::ui::Rect{};
}

void LKMainController::webViewGesture(platform::ui::GestureRecognizer& recognizer) {
    if (recognizer.state() == platform::ui::GestureRecognizer::State::Possible || !m_trackingView)
        return;
    const auto pixel = convertViewPointToPixel(recognizer.locationInView(m_trackingView.get()));
    m_tracker->findAugmentation({pixel.x, pixel.y});
}

void LKMainController::fullScreenVideoToggleGesture(platform::ui::GestureRecognizer& recognizer) {
    if (!m_trackingView)
        return;
    const auto pixel = convertViewPointToPixel(recognizer.locationInView(m_trackingView.get()));
    m_tracker->attachAugmentationAtPoint({pixel.x, pixel.y});
}

void LKMainController::didPan(platform::ui::GestureRecognizer&) {}

void LKMainController::pinched(platform::ui::GestureRecognizer&) {}

std::int32_t LKMainController::handleAugmentationLoadUrlForAugmentation(const std::string&, const std::string&) {
    showErrorAlert(LMLocalizedString("Sorry, this content is not available on this device"));
    return 0;
}

bool LKMainController::openCustomURL(const std::string&) { return false; }

bool LKMainController::canOpenURLInWebview(const std::string& url) const {
    return url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0;
}

void LKMainController::transitionToWebView(bool animated) {
    if (m_webViewController)
        presentViewController(m_webViewController, animated);
}

void LKMainController::dismissWebController() {
    if (!m_webViewController)
        return;
    dismissViewController(false);
    if (!presentedViewController()) {
        m_webViewController.reset();
        m_webViewLinkId.reset();
    }
}

bool LKMainController::presentOverlayViewControllerAnimated(std::shared_ptr<platform::ui::ViewController> controller,
                                                            bool animated) {
    if (!m_isRunning)
        return false;
    presentViewController(std::move(controller), animated);
    return true;
}

void LKMainController::dismissOverlayViewControllerAnimated(bool animated) { dismissViewController(animated); }

void LKMainController::showErrorMessage() { LMAlertView::networkErrorAlertView()->show(); }

void LKMainController::talkBubble(const std::string& text) { LMTalkBubble::showTalkBubble(text); }

void LKMainController::showViewForAugmentationWithPosePerspectiveGlView(const std::shared_ptr<platform::ui::View>& view,
                                                                       const std::string&,
                                                                       const std::array<float, 16>& pose,
                                                                       const std::array<float, 16>& perspective,
                                                                       unsigned glView) {
    if (m_trackingView)
        m_trackingView->showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(view, pose, perspective, glView);
}

void LKMainController::removeViewForAugmentation(const std::shared_ptr<platform::ui::View>& view, const std::string&) {
    if (m_trackingView)
        m_trackingView->removeNativeAugmentationView(view);
}

double LKMainController::angleFromDeviceOrientationLandscapeLeftDegrees(int orientation) {
    switch (orientation) {
    case 1: return 90;
    case 2: return 270;
    case 4: return 180;
    default: return 0;
    }
}

double LKMainController::angleFromDeviceOrientationLandscapeLeft(int orientation) {
    return angleFromDeviceOrientationLandscapeLeftDegrees(orientation) * kPi / 180;
}

double LKMainController::angleForInterfaceOrientationDegrees(int orientation) const {
    return angleFromDeviceOrientationLandscapeLeftDegrees(interfaceOrientation()) -
           angleFromDeviceOrientationLandscapeLeftDegrees(orientation);
}

double LKMainController::angleForDeviceOrientationDegrees() const { return 0; }

platform::ui::AffineTransform LKMainController::transformForDeviceOrientation() const {
    return platform::ui::AffineTransform::rotation(static_cast<float>(angleForDeviceOrientationDegrees() * kPi / 180));
}
