/*
 * Runs the camera step: the user frames part of the live picture, and a capture turns that part
 * into a trained image for the create flow. Moving the frame converts it to camera pixels for the
 * tracker. A capture stops the service, cuts the frame out, has it rated, trains on the uncut
 * pictures and then fills the shared LMAddNimboDetails record before placement is presented. A
 * capture that fails in cutting, rating or training shows an alert and restarts the service.
 * cropImage has to succeed before doSetupWithTrackingView, which uses the pictures it stored.
 * Helpers at the top convert between cairo surfaces and the plain byte buffers of the rater and
 * tracker.
 */
#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbobar.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using namespace lmaddnimbo;

namespace {

constexpr std::int32_t kTorchButtonType = 3;
constexpr std::int32_t kLocationButtonType = 8;
constexpr std::int32_t kCaptureButtonType = 10;
// Shared by all four hint bubbles; their disclosure widths differ and are worked out from the
// layout.
constexpr float kHintWidth = 200;

// The bytes of a picture's pixels: four a pixel, red, green, blue, then alpha 255 (grey pictures spread out).
std::vector<std::uint8_t> rgbaOf(const Image& image) {
    const int w = image.pixelWidth(), h = image.pixelHeight();
    // Widened to size_t before multiplying, so the byte count of a large picture is not computed
    // in int.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    cairo_surface_t* surface = image.surface();
    // Cairo may still hold drawing that has not reached memory, so it is flushed before the pixels
    // are read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo may pad its rows, so source rows are stepped by stride while the output is packed at
    // four bytes times the width.
    const int stride = cairo_image_surface_get_stride(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* q = &out[(static_cast<std::size_t>(y) * w + x) * 4];
            // A8 has one byte a pixel, which is spread over the three channels. Other formats are
            // read as 32-bit pixels.
            if (format == CAIRO_FORMAT_A8) {
                q[0] = q[1] = q[2] = data[static_cast<std::size_t>(y) * stride + x];
            } else {
                std::uint32_t pixel;
                // Cairo stores a pixel as a 32-bit integer in the machine's byte order, with red
                // in bits 16 to 23. Reading it whole and shifting works on either byte order:
                // 0x00336699 gives 0x33, 0x66, 0x99.
                std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
                q[0] = static_cast<std::uint8_t>(pixel >> 16);
                q[1] = static_cast<std::uint8_t>(pixel >> 8);
                q[2] = static_cast<std::uint8_t>(pixel);
            }
            // The source's top byte is not copied, because in cairo's RGB24 format it is
            // undefined.
            q[3] = 255;
        }
    return out;
}

// A picture as the tracker takes it: 8-bit grey or four bytes a pixel, red first.
TrackerImage trackerImageOf(const Image& image, bool grey) {
    TrackerImage out;
    out.width = image.pixelWidth();
    out.height = image.pixelHeight();
    // Both outputs start from the same RGBA bytes, so the surface formats are dealt with in one
    // place.
    const auto rgba = rgbaOf(image);
    if (grey) {
        out.bitsPerPixel = 8;
        // Rows are packed without padding, so the stride is just the width in bytes.
        out.stride = out.width;
        out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
        // A grey picture's three channels are equal; a colour one's luma (Rec. 601) stands in.
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            const std::uint8_t* p = &rgba[i * 4];
            // The weights add up to 1000 and the 500 rounds to nearest. Equal channels come out
            // unchanged, and 200, 100, 50 gives 124700 / 1000 = 124. The largest result is 255, so
            // the cast loses nothing.
            out.pixels[i] = static_cast<std::uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
        }
    } else {
        out.bitsPerPixel = 32;
        out.stride = out.width * 4;
        out.pixels = rgba;
    }
    return out;
}

// The training image as a picture; null for one that holds no whole picture (none made).
std::shared_ptr<Image> imageOfTrackerImage(const TrackerImage& in) {
    // A height of at least one also keeps the height - 1 in the size check below from going
    // negative.
    if (in.width <= 0 || in.height <= 0 || (in.bitsPerPixel != 8 && in.bitsPerPixel != 32))
        return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(in.bitsPerPixel / 8);
    // The last row may lack its padding, so full strides are required for the rows before it
    // alone. A grey picture of 100 by 50 with stride 104 needs 104 * 49 + 100 = 5196 bytes, not
    // 5200.
    if (in.stride < static_cast<int>(in.width * bytes) ||
        in.pixels.size() < static_cast<std::size_t>(in.stride) * (in.height - 1) + in.width * bytes)
        return nullptr;
    auto image = Image::create(in.width, in.height, Image::Format::RGBX);
    if (!image)
        return nullptr;
    cairo_surface_t* surface = image->surface();
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            const std::uint8_t* p = &in.pixels[static_cast<std::size_t>(y) * in.stride + x * bytes];
            // Starts as grey, with one byte for all three channels; the four-byte case below
            // overwrites it.
            std::uint8_t r = p[0], g = p[0], b = p[0];
            if (bytes == 4) {
                if (in.alphaFirst) // blue first, after the alpha byte
                    r = p[3], g = p[2], b = p[1];
                else
                    r = p[0], g = p[1], b = p[2];
            }
            // The top byte stays zero, since an RGBX picture does not use it. Bytes 0x33, 0x66,
            // 0x99 for red, green and blue become 0x00336699.
            const std::uint32_t pixel = (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
            std::memcpy(data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, &pixel, 4);
        }
    // The pixels were written behind cairo's back, so it has to be told, or it may go on using
    // what it had cached.
    cairo_surface_mark_dirty(surface);
    return image;
}

} // namespace

// Construction goes through the shared factory, which yields a shared pointer. self() relies on
// that: shared_from_this fails on an object that no shared pointer owns.
std::shared_ptr<LMCreateNimboViewController>
LMCreateNimboViewController::create(std::weak_ptr<LMCreateNimboViewControllerDelegate> delegate,
                                    LKMainControllerServices services, LMCreateNimboViewControllerServices extras) {
    return LKMainController::createWithDelegate<LMCreateNimboViewController>(std::move(delegate), std::move(services),
                                                                             std::move(extras));
}

LMCreateNimboViewController::LMCreateNimboViewController(LKMainControllerServices services,
                                                         std::weak_ptr<LKMainControllerDelegate> delegate,
                                                         LMCreateNimboViewControllerServices extras)
    : LMVisualTrackingController(std::move(services), std::move(delegate)),
      m_extras(std::move(extras)),
      m_addNimboDetails(std::make_shared<LMAddNimboDetails>()) {
    // Read from m_extras because the parameter has already been moved from. Null is allowed here;
    // viewDidLoad then builds a torch from the capture.
    m_torch = m_extras.torch;
}

// Another holder could keep the slider or the cropper alive after this object, so their links back
// are cut. Both are null when the view was never loaded.
LMCreateNimboViewController::~LMCreateNimboViewController() {
    if (m_trafficLightSlider)
        m_trafficLightSlider->delegate.reset();
    if (m_imageCropper)
        m_imageCropper->delegate.reset();
}

// Gives a shared pointer of the concrete type for delegates and weak captures. It cannot be used
// in the constructor or destructor, where no shared pointer owns the object.
std::shared_ptr<LMCreateNimboViewController> LMCreateNimboViewController::self() {
    return std::static_pointer_cast<LMCreateNimboViewController>(shared_from_this());
}

// The base keeps the delegate under a more general type. The result is null both when the delegate
// has gone and when it does not implement this step's interface, so callers test it before use.
std::shared_ptr<LMCreateNimboViewControllerDelegate> LMCreateNimboViewController::createDelegate() const {
    return std::dynamic_pointer_cast<LMCreateNimboViewControllerDelegate>(delegate());
}

// ----- the screen

void LMCreateNimboViewController::viewDidLoad() {
    LMVisualTrackingController::viewDidLoad();
    // A torch passed in at construction wins. This has to come before the torch button, whose
    // existence depends on hasFlash.
    if (!m_torch)
        m_torch = std::make_shared<LMCaptureTorch>(m_avCapture);
    // The button handlers capture this weak pointer. A strong one would close a cycle, since the
    // controller owns the buttons and the buttons own their handlers.
    auto weak = std::weak_ptr<LMCreateNimboViewController>(self());
    const auto root = view();

    // The view takes the screen below the navigation bar: here the bar stands above the view rather than over it.
    const Rect screen = Screen::main().bounds();
    auto* navigation = navigationController();
    const float H = screen.height() - (navigation ? NavigationBar::kHeight : 0);
    root->setBounds({0, 0, screen.width(), H});
    const float W = screen.width();
    const float N = 0;
    const float S = LKButton::defaultButtonSize();
    const float B = LKConfig2::breadCrumbViewHeight();

    auto title = std::make_shared<LMTitleView>(Rect{0, 0, W, kTitleViewHeight});
    title->setTitle(LMLocalizedString("Create"));
    auto& item = navigationItem();
    item.titleView = title;
    if (navigation) {
        const auto& bar = navigation->navigationBar();
        bar->setBarStyle(1);
        bar->setTranslucent(false);
        bar->setBarTintColor(LKColor::themeColour());
    }
    m_backButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kBackButtonType);
    m_backButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            self->backButtonPressed();
    });
    item.leftBarButtonView = m_backButton;
    m_helpButton = LKButton::buttonWithFrameButtonType({0, 0, kBarButtonSide, kBarButtonSide}, kHelpButtonType);
    item.rightBarButtonView = m_helpButton;

    // The crop frame over the camera picture, without buttons or labels of its own.
    const float C = H - 10 - S - N - B;
    // The cropper, the bottom bar and the bread crumb fill the height exactly. With H 500, S 50
    // and B 30, the cropper is 410 high, the bar covers 410 to 470 and the bread crumb 470 to 500.
    m_imageCropper = LMImageCropper::create({0, N, W, C}, 0);
    m_imageCropper->delegate = std::static_pointer_cast<LMImageCropperDelegate>(self());
    m_imageCropper->setMinArea(isPad() ? kPadMinCropArea : kPhoneMinCropArea);
    // The limits are set before the first crop rect. With W 320 the frame may grow to 300 wide and
    // starts at 220.
    m_imageCropper->setMaxWidth(W - 20);
    m_imageCropper->setMaxHeight(C - 20);
    m_imageCropper->setCropRect({0, 0, W - 100, C - 100});
    root->addSubview(m_imageCropper);

    // Without a flash m_torchButton stays null, which is why the other methods test it.
    if (shouldShowTorchButton()) {
        const float side = LKButton::smallButtonSize();
        m_torchButton = LKButton::buttonWithFrameButtonType({18, 5, side, side}, kTorchButtonType);
        m_torchButton->addTarget(ControlEventTouchUpInside, [weak](Control& sender) {
            if (auto self = weak.lock())
                self->buttonPressed(sender);
        });
        m_imageCropper->addSubview(m_torchButton);
    }

    m_breadCrumbView = std::make_shared<LMBreadCrumbView>(LMResourceManager::imageNamed("icon_breadcrumb2"));
    m_breadCrumbView->setFrame({0, H - B, W, B});
    m_breadCrumbView->setTitle(LMLocalizedString("Capture Trigger image"));
    m_breadCrumbView->setColors({LKColor::segmentedControlGradientTopColor(), LKColor::segmentedControlGradientBottomColor()});
    root->addSubview(m_breadCrumbView);

    m_bottomBar = std::make_shared<View>(Rect{0, m_imageCropper->frame().maxY(), W, S + 10});
    m_bottomBar->setAutoresizingMask(FlexibleWidth | FlexibleTopMargin);
    m_bottomBar->setBackgroundColor(Color::white(0, 0.5f));
    root->addSubview(m_bottomBar);
    // The bread crumb in front.
    m_breadCrumbView->removeFromSuperview();
    // Later subviews lie in front, so taking the bread crumb out and adding it again after the bar
    // raises it above the bar.
    root->addSubview(m_breadCrumbView);

    const float Wb = m_bottomBar->bounds().width(), Hb = m_bottomBar->bounds().height();
    // The bar is S + 10 high, so Hb - 10 - S is 0: the button touches the top of the bar and
    // leaves 10 free below.
    m_useLocationButton = LKButton::buttonWithFrameButtonType({20, Hb - 10 - S, S, S}, kLocationButtonType);
    m_useLocationButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto self = weak.lock())
            self->toggleUseLocation();
    });
    m_bottomBar->addSubview(m_useLocationButton);

    // The gauge: only the thumb moves, over the traffic-light picture laid on the slider's track.
    m_trafficLightSlider = std::make_shared<LMDiscreteSlider>(
        Rect{(Wb - kGaugeWidth) / 2, (Hb - kGaugeHeight) / 2, kGaugeWidth, kGaugeHeight});
    m_trafficLightSlider->delegate = std::static_pointer_cast<LMDiscreteSliderDelegate>(self());
    m_trafficLightSlider->steps = 2;
    // The gauge shows a value and takes no input; setTrafficLightValue moves its thumb.
    m_trafficLightSlider->setUserInteractionEnabled(false);
    m_trafficLightSlider->setAutoresizingMask(FlexibleRightMargin | FlexibleTopMargin);
    m_trafficLightSlider->setValueAnimated(0.5f, false);
    if (auto light = LMResourceManager::imageNamed("trafficlight.png")) {
        // Dividing the height by the width ratio keeps the picture's proportions. For a gauge 200
        // wide, a 400 by 60 picture has scale 2 and becomes 200 by 30.
        const float scale = light->size().width / kGaugeWidth;
        const Size size{kGaugeWidth, light->size().height / scale};
        auto scaled = UIImageResizing::scaleToSizeOpaque(*light, size, false);
        // Clear track images keep the slider from drawing a track of its own over the picture.
        m_trafficLightSlider->setMinimumTrackImage(LMImage::clearImageWithSize(size));
        m_trafficLightSlider->setMaximumTrackImage(LMImage::clearImageWithSize(size));
        const Rect track = m_trafficLightSlider->trackRectForBounds(m_trafficLightSlider->bounds());
        // The track rect is in the slider's coordinates, while the picture is the slider's sibling
        // in the bar, so the slider's origin is added.
        m_trafficLightImageView = std::make_shared<ImageView>(
            Rect{m_trafficLightSlider->frame().x() + track.x(), m_trafficLightSlider->frame().y() + track.y(),
                 track.width(), track.height()},
            scaled);
        m_trafficLightImageView->setAutoresizingMask(FlexibleRightMargin | FlexibleTopMargin);
        m_bottomBar->addSubview(m_trafficLightImageView);
    }
    // Added after the picture so that the thumb lies in front of it. If the picture could not be
    // loaded, the slider is still added and works with its default track.
    m_bottomBar->addSubview(m_trafficLightSlider);

    m_placeNimboButton = LKButton::buttonWithFrameButtonType({}, kCaptureButtonType);
    // The ratio is height over width, so S 50 with a ratio of 0.5 gives a width of 100. The button
    // is made with an empty frame first because the ratio has to be asked of it.
    const float w = S / m_placeNimboButton->recommendedAspectRatio();
    m_placeNimboButton->setFrame({Wb - 20 - w, Hb - 10 - S, w, S});
    m_placeNimboButton->addTarget(ControlEventTouchUpInside, [weak](Control& sender) {
        if (auto self = weak.lock())
            self->buttonPressed(sender);
    });
    m_bottomBar->addSubview(m_placeNimboButton);

    // Made here because viewWillAppear calls setupHintBubbles, which does nothing without a
    // manager.
    m_hintBubbleManager = std::make_shared<LMHintBubbleManager>();
    m_hintBubbleManager->presentingViewController = self();
    m_hintBubbleManager->setHelpButton(m_helpButton);
    m_userGuideManager = std::make_shared<LMUserGuideManager>();
    m_userGuideManager->delegate = std::static_pointer_cast<LMUserGuideManagerDelegate>(self());
}

void LMCreateNimboViewController::viewWillAppear(bool animated) {
    if (auto* navigation = navigationController())
        navigation->navigationBar()->setTranslucent(true);
    LMVisualTrackingController::viewWillAppear(animated);
    // Where the frame falls in camera pixels depends on the current layout of two views, so it is
    // worked out again at each appearance. The hint bubbles read view frames too and are rebuilt
    // for the same reason.
    updateTrainingCropRect();
    setupHintBubbles();
}

// The flag is set just around the closing call to the delegate, so this stops focus that comes
// back during that call. A return from placement to the camera passes through and reaches the
// base.
void LMCreateNimboViewController::willGainFocus() {
    // The flow is being closed: the camera stays off.
    if (m_isFinishingPlaceAccessory)
        return;
    LMVisualTrackingController::willGainFocus();
}

void LMCreateNimboViewController::serviceDidStop() {
    LMVisualTrackingController::serviceDidStop();
    // The torch goes off with the camera.
    if (m_torchButton)
        m_torchButton->setSelected(false);
}

// Does nothing before the view is loaded, so a value that arrives early is dropped rather than
// stored.
void LMCreateNimboViewController::setTrafficLightValue(double value) {
    if (m_trafficLightSlider)
        m_trafficLightSlider->setValueAnimated(static_cast<float>(value), true);
}

// ----- the crop frame and the tracker

Rect LMCreateNimboViewController::cropRectInCameraPixels(const Rect& cropperRect) const {
    // Without both views there is no mapping, and the empty rect returned makes cropImage fail
    // instead of cutting a wrong area.
    if (!m_imageCropper || !m_trackingView)
        return {};
    // Two conversions: from the cropper's coordinates to the tracking view's, then from that view
    // to camera pixels.
    const Rect inTrackingView = m_imageCropper->convertRectToView(cropperRect, m_trackingView.get());
    return m_trackingView->convertViewRectToPixelRect(inTrackingView);
}

void LMCreateNimboViewController::updateTrainingCropRect() {
    if (!m_imageCropper)
        return;
    const Rect r = cropRectInCameraPixels(m_imageCropper->cropRect());
    m_tracker->setTrainingCropRect({r.x(), r.y(), r.width(), r.height()});
}

// Ignores the rect passed in and reads the cropper again, so the update on appearance and the one
// after a drag use the same source.
void LMCreateNimboViewController::imageCropperDidAdjustRect(LMImageCropper&, const Rect&) { updateTrainingCropRect(); }

// ----- actions

void LMCreateNimboViewController::backButtonPressed() {
    // Reports the press and dismisses nothing itself; closing the step is left to the delegate.
    if (auto delegate = createDelegate())
        delegate->createNimboViewControllerDidFinishFinished(*this, false);
}

void LMCreateNimboViewController::buttonPressed(Control& sender) {
    // Controls are matched by address. A missing torch button is null and so cannot equal the
    // address of a sender.
    if (&sender == m_placeNimboButton.get())
        captureTriggerImage();
    else if (&sender == m_torchButton.get())
        toggleTorch();
}

void LMCreateNimboViewController::captureTriggerImage() {
    // The service stays stopped while the picture is worked on and, after a success, while
    // placement is up. A new early exit has to go through captureFailed, which starts it again, or
    // the user is left with a dead camera.
    stopService();
    // Remembered so that the training below uses the same frame that was cut out, not a later
    // position of the cropper.
    m_croppedRect = m_imageCropper ? m_imageCropper->cropRect() : Rect{};
    if (!cropImage(m_croppedRect)) {
        captureFailed(LMLocalizedString(kCameraProblemText));
        return;
    }
    LKTrainingImage picture;
    picture.width = m_croppedImage->pixelWidth();
    picture.height = m_croppedImage->pixelHeight();
    picture.rgba = rgbaOf(*m_croppedImage);
    // Stays 0 if the rating throws, so a picture that could not be rated goes through the same
    // threshold test as the others.
    float quality = 0;
    try {
        quality = m_dataManager->assessImage(picture);
    } catch (const platform::Exception& e) {
        QXLog(1, "Trigger capture: the picture could not be rated: %s", e.reason().c_str());
    }
    if (quality < kAcceptedQuality) {
        captureFailed(LMLocalizedString(kRejectedPictureText));
        return;
    }
    // Training is tried after the rating has passed, so a rejected picture does not touch the
    // record.
    if (!m_trackingView || !doSetupWithTrackingView(*m_trackingView)) {
        captureFailed(LMLocalizedString(kRejectedPictureText));
        return;
    }
    showPlaceAccessoryController();
}

void LMCreateNimboViewController::captureFailed(const std::string& message) {
    showErrorAlert(message);
    startService();
}

bool LMCreateNimboViewController::cropImage(const Rect& rect) {
    // Old pictures are dropped first, so a failure below cannot leave those of an earlier capture
    // for the training to pick up.
    m_blackAndWhiteImage.reset();
    m_fullImage.reset();
    m_croppedImage.reset();
    if (!m_avCapture)
        return false;
    m_blackAndWhiteImage = m_avCapture->lastSampleBufferImage(false);
    m_fullImage = m_avCapture->lastSampleBufferImage(true);
    if (!m_blackAndWhiteImage || !m_fullImage)
        return false;
    // Whole pixels inside the frame.
    const Rect r = cropRectInCameraPixels(rect);
    const int fw = m_fullImage->pixelWidth(), fh = m_fullImage->pixelHeight();
    // Edges are rounded to the nearest pixel and then held inside the picture. In one 640 wide,
    // -3.4 becomes 0 and 640.7 becomes 640.
    const int x0 = std::clamp(static_cast<int>(std::lround(r.minX())), 0, fw);
    const int y0 = std::clamp(static_cast<int>(std::lround(r.minY())), 0, fh);
    const int x1 = std::clamp(static_cast<int>(std::lround(r.maxX())), 0, fw);
    const int y1 = std::clamp(static_cast<int>(std::lround(r.maxY())), 0, fh);
    // A frame that lies wholly outside the picture, or rounds to nothing, collapses here and
    // counts as a failed cut.
    if (x1 <= x0 || y1 <= y0)
        return false;
    ImageContext cut({float(x1 - x0), float(y1 - y0)}, true, 1, Image::Format::RGBX);
    // The whole picture is drawn shifted, and the context's edges do the cutting. For a cut from
    // (100, 50) to (300, 200) the context is 200 by 150 and the picture starts at (-100, -50).
    cut.context().drawImage(*m_fullImage, {float(-x0), float(-y0), float(fw), float(fh)});
    m_croppedImage = cut.image();
    return m_croppedImage != nullptr;
}

// Device values 1 to 4 are used as they are. Others, such as 0 or 5, fall back to the interface's
// orientation.
int LMCreateNimboViewController::trainingOrientation() const {
    const int device = deviceOrientation();
    return device >= 1 && device <= 4 ? device : interfaceOrientation();
}

bool LMCreateNimboViewController::doSetupWithTrackingView(LMTrackingView&) {
    if (!m_fullImage || !m_blackAndWhiteImage)
        return false;
    const int orientation = trainingOrientation();
    // Converted from the rect kept at capture. The tracker gets it before the training call, which
    // works on the uncut pictures and relies on this rect, in their pixels, to know the area.
    const Rect r = cropRectInCameraPixels(m_croppedRect);
    m_tracker->setTrainingCropRect({r.x(), r.y(), r.width(), r.height()});
    TrackerImage training;
    try {
        training = m_tracker->setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(
            trackerImageOf(*m_fullImage, false), trackerImageOf(*m_blackAndWhiteImage, true), orientation, false, true);
    } catch (const platform::Exception& e) {
        QXLog(1, "Trigger capture: the picture could not be trained: %s", e.reason().c_str());
        return false;
    }
    // No training image is a failed capture, not a record without one.
    auto image = imageOfTrackerImage(training);
    if (!image)
        return false;
    // The record is first written here, after the steps that can fail, so a failed capture leaves
    // its earlier image, location and trigger id as they were.
    m_addNimboDetails->setTrainingImage(std::move(image));
    // Stays empty when the button is off or the tracker has no position. It is stored even then,
    // which clears a location left by an earlier capture. The time is that of the training, not of
    // the position reading.
    std::optional<LKLocation> location;
    if (m_useLocationButton && m_useLocationButton->isSelected())
        if (const auto latest = m_tracker->latestLocation())
            location = LKLocation{latest->first.first, latest->first.second, latest->second,
                                  platform::Clock::currentTime()};
    m_addNimboDetails->setLocation(location);
    // A new capture needs a new trigger upload.
    m_addNimboDetails->setTriggerId(std::nullopt);
    return true;
}

void LMCreateNimboViewController::showPlaceAccessoryController() {
    std::shared_ptr<ViewController> placement;
    // A factory supplied in the extras replaces the standard step and has to connect its own
    // result callback. If it returns null, nothing is presented.
    if (m_extras.makePlaceAccessoryController) {
        placement = m_extras.makePlaceAccessoryController(*this, m_addNimboDetails);
    } else {
        LMAddNimboServices services;
        // The other services keep their defaults; the data manager is the one passed on.
        services.dataManager = dataManager();
        auto step = std::make_shared<LMPlaceAccessoryController>(services);
        step->addNimboDetails = m_addNimboDetails;
        step->delegate = std::static_pointer_cast<LMPlaceAccessoryControllerDelegate>(
            std::static_pointer_cast<LMCreateNimboViewController>(shared_from_this()));
        placement = step;
    }
    if (!placement)
        return;
    m_placeAccessoryController = placement;
    auto navigation = std::make_shared<NoAutorotateNavigationController>(placement);
    presentViewController(navigation, true);
}

void LMCreateNimboViewController::placeAccessoryControllerDidFinishWithResult(ViewController&, int result) {
    // Result 2 goes back to the camera and keeps the record for another capture. Otherwise the
    // step ends: 0 is reported as finished, other values as not finished.
    if (result == 2) {
        m_placeAccessoryController.reset();
        // Back to the camera: dismissing gives the focus back, which starts the service in training mode again.
        dismissViewController(true);
        return;
    }
    m_isFinishingPlaceAccessory = true;
    if (auto delegate = createDelegate())
        delegate->createNimboViewControllerDidFinishFinished(*this, result == 0);
    m_isFinishingPlaceAccessory = false;
}

void LMCreateNimboViewController::toggleUseLocation() {
    if (!m_useLocationButton)
        return;
    // The button can be switched on just while a position is known. It records the choice alone;
    // the position itself is read later, during training.
    if (m_tracker->latestLocation()) {
        m_useLocationButton->setSelected(!m_useLocationButton->isSelected());
        return;
    }
    m_useLocationButton->setSelected(false);
    // Kept in a member so that the alert outlives this function.
    m_noLocationService = LMAlertView::warningAlertViewWithMessage(LMLocalizedString(kNoLocationText));
    m_noLocationService->show();
}

bool LMCreateNimboViewController::shouldShowTorchButton() const { return m_torch && m_torch->hasFlash(); }

void LMCreateNimboViewController::toggleTorch() {
    if (!shouldShowTorchButton())
        return;
    // The result is kept so that the unlock at the end runs only after a lock that succeeded.
    const bool locked = m_torch->lockForConfiguration();
    // Automatic counts as on: one press turns it off.
    const int mode = m_torch->torchMode() == 0 ? 1 : 0;
    m_torch->setTorchMode(mode);
    if (m_torchButton)
        m_torchButton->setSelected(mode == 1);
    if (locked)
        m_torch->unlockForConfiguration();
}

void LMCreateNimboViewController::setupHintBubbles() {
    // viewDidLoad creates these three. The bubbles below also use the location and capture
    // buttons, which it makes in the same pass.
    if (!m_hintBubbleManager || !m_imageCropper || !m_trafficLightSlider)
        return;
    const float W = view()->bounds().width();
    // The gauge's frame is in the bar's coordinates, but the bar spans the full width, so its x
    // values can be set against W. With W 320 and a gauge 160 wide, the disclosure widths are 60
    // on the left, 160 in the middle and 80 on the right.
    const Rect gauge = m_trafficLightSlider->frame();
    auto def = [](float disclosureWidth, const char* title, const char* text, std::shared_ptr<View> target,
                  Point point, int orientation, int disclosureOrientation) {
        return LMHintBubbleDef::bubbleDefWithWidthDisclosureWidthTitleTextTargetViewTargetPointOrientationDisclosureOrientation(
            kHintWidth, disclosureWidth, LMLocalizedString(title), LMLocalizedString(text), std::move(target), point,
            orientation, disclosureOrientation);
    };
    // The middle of the top edge, in the target's own coordinates, so the bubbles for the bar's
    // controls point at them from above.
    auto middleTop = [](const View& v) { return Point{v.bounds().midX(), 0}; };
    const Rect cropper = m_imageCropper->bounds();
    m_hintBubbleManager->setBubbleDefs({
        def(200, "Image Cropper", "Adjust the frame to crop your Trigger image", m_imageCropper,
            {cropper.midX(), cropper.midY()}, 0, 0),
        def(gauge.minX() - 20, "Location Nimbos",
            "Add your location to your Trigger image to allow other people to find it on a map or when they're nearby",
            m_useLocationButton, middleTop(*m_useLocationButton), 6, 6),
        def(gauge.width(), "Image Quality",
            "Lumora needs a recognisable image, so only hit capture when the bar turns green!", m_trafficLightSlider,
            middleTop(*m_trafficLightSlider), 4, 4),
        def(W - gauge.maxX(), "Capture", "Capture a Trigger image for your Overlay", m_placeNimboButton,
            middleTop(*m_placeNimboButton), 5, 4),
    });
}
