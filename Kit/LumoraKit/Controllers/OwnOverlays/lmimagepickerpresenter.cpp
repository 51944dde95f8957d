/*
 * Puts a picker on screen and turns the different ways it can end into calls on one delegate.
 * Whether a popover exists is settled at creation, and presenting and dismissing branch on that
 * alone, not on the device. With a popover, presenting also starts listening for device turns, and
 * a dismissal from either side stops it. Picks, cancels, outside taps and turns are only reported;
 * after a pick, a cancel or a turn, the delegate has to call the dismiss method.
 */
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmimagepickerpresenter.h"

#include <algorithm>

#include "platform/foundation/motionsensors.h"
#include "platform/foundation/notificationcenter.h"

using platform::ui::Rect;

namespace {

// The common part of two rectangles; none when they do not meet (touching edges do meet).
std::optional<Rect> intersection(const Rect& a, const Rect& b) {
    // The later start and the earlier end on each axis: spans 10 to 50 and 30 to 100 share 30 to
    // 50, a width of 20.
    const float x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
    const float y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
    // The strict comparison lets touching edges through as a rectangle of zero width or height,
    // which still tells the popover where to point.
    if (x1 < x0 || y1 < y0)
        return std::nullopt;
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

} // namespace

bool LMImagePickerPresenter::isPad() {
    const auto& device = platform::ui::Device::current();
    // A device that does not answer its idiom counts as a phone, whatever idiom value it holds.
    return device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
}

std::shared_ptr<LMImagePickerPresenter> LMImagePickerPresenter::createWithImagePicker(
    std::shared_ptr<platform::ui::ImagePickerController> picker) {
    auto presenter = std::make_shared<LMImagePickerPresenter>();
    presenter->m_picker = std::move(picker);
    if (presenter->m_picker)
        presenter->m_picker->setDelegate(presenter);
    if (isPad()) {
        presenter->m_popover = std::make_shared<platform::ui::PopoverController>(presenter->m_picker);
        presenter->m_popover->setDelegate(presenter);
    }
    return presenter;
}

LMImagePickerPresenter::~LMImagePickerPresenter() {
    stopObserving();
    if (m_popover) {
        // The delegate is cleared before the dismissal, so the popover cannot report back to a
        // presenter that is being destroyed.
        m_popover->setDelegate({});
        m_popover->dismissPopoverAnimated(false);
    }
    if (m_picker)
        m_picker->setDelegate({});
}

void LMImagePickerPresenter::presentOnViewControllerAnimated(
    const std::shared_ptr<platform::ui::ViewController>& controller, bool animated) {
    if (!controller)
        return;
    if (m_popover) {
        presentPopoverInViewAnimated(controller->view(), animated);
        startObserving();
        return;
    }
    if (m_picker)
        controller->presentViewController(m_picker, animated);
}

void LMImagePickerPresenter::dismissFromViewControllerAnimated(
    const std::shared_ptr<platform::ui::ViewController>& controller, bool animated) {
    if (m_popover) {
        stopObserving();
        m_popover->dismissPopoverAnimated(animated);
        return;
    }
    if (controller)
        controller->dismissViewController(animated);
}

void LMImagePickerPresenter::presentPopoverInViewAnimated(const std::shared_ptr<platform::ui::View>& view,
                                                          bool animated) {
    if (!m_popover || !view)
        return;
    Rect rect;
    auto d = delegate();
    // The anchor may sit at any depth below the view, so its bounds are converted to the view's
    // coordinates before clipping. Without a delegate or an anchor the rectangle stays zero.
    if (auto anchor = d ? d->viewForImagePickerPopover(*this) : nullptr) {
        const Rect inView = anchor->convertRectToView(anchor->bounds(), view.get());
        rect = intersection(inView, view->bounds()).value_or(Rect{});
    }
    m_popover->presentPopoverFromRectInViewPermittedArrowDirectionsAnimated(rect, view, m_popoverArrowDirection,
                                                                           animated);
}

void LMImagePickerPresenter::didRotateDevice(int orientation) {
    // Face up, face down and unknown are no turn.
    const bool turned = orientation >= 1 && orientation <= 4;
    // This only reports. The popover stays up and turns are still heard until the delegate
    // dismisses, so a further turn before that reports another cancel.
    if (turned && m_dismissPopoverOnRotation)
        if (auto d = delegate())
            d->imagePickerPresenterDidCancel(*this);
}

void LMImagePickerPresenter::startObserving() {
    // Presenting again while already observing must not register a second time, or one turn would
    // cancel twice.
    if (m_observing)
        return;
    m_observing = true;
    // The weak pointer keeps the registration from holding the presenter alive. Locking it for the
    // call means a delegate may drop its last reference while handling the cancel.
    std::weak_ptr<LMImagePickerPresenter> weakSelf = weak_from_this();
    platform::NotificationCenter::defaultCenter().addObserver(
        this, platform::kDeviceOrientationDidChangeNotification, nullptr, [weakSelf](const platform::Notification&) {
            if (auto self = weakSelf.lock())
                self->didRotateDevice(platform::MotionSensors::shared().deviceOrientation());
        });
}

void LMImagePickerPresenter::stopObserving() {
    if (!m_observing)
        return;
    m_observing = false;
    platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void LMImagePickerPresenter::imagePickerControllerDidFinishPickingMediaWithInfo(platform::ui::ImagePickerController&,
                                                                                const platform::ui::MediaInfo& info) {
    if (auto d = delegate())
        d->imagePickerPresenterDidFinishPickingMediaWithInfo(*this, info);
}

void LMImagePickerPresenter::imagePickerControllerDidCancel(platform::ui::ImagePickerController&) {
    if (auto d = delegate())
        d->imagePickerPresenterDidCancel(*this);
}

void LMImagePickerPresenter::popoverControllerDidDismissPopover(platform::ui::PopoverController&) {
    // Ends the observation before the delegate hears of it, so a turn during its handling cannot
    // cancel again.
    stopObserving();
    if (auto d = delegate())
        d->imagePickerPresenterDidCancel(*this);
}
