#pragma once
// Shows an image picker the way each device family needs: in a popover on a tablet, modally on a phone, and passes
// the picker's result on to its own delegate. The caller chooses the picker's source, media types and settings
// before handing it over. Main thread only.

#include <memory>

#include "platform/ui/imagepicker.h"
#include "platform/ui/window.h"

class LMImagePickerPresenter;

class LMImagePickerPresenterDelegate {
public:
    virtual ~LMImagePickerPresenterDelegate() = default;
    // The person picked something; the delegate dismisses the presenter.
    virtual void imagePickerPresenterDidFinishPickingMediaWithInfo(LMImagePickerPresenter& presenter,
                                                                   const platform::ui::MediaInfo& info) = 0;
    // Cancelled, dismissed by a tap outside the popover, or the device turned while dismissPopoverOnRotation is set;
    // the delegate dismisses the presenter.
    virtual void imagePickerPresenterDidCancel(LMImagePickerPresenter& presenter) = 0;
    // The view the popover points at, or null.
    virtual std::shared_ptr<platform::ui::View> viewForImagePickerPopover(LMImagePickerPresenter& presenter) = 0;
};

class LMImagePickerPresenter : public platform::ui::ImagePickerControllerDelegate,
                               public platform::ui::PopoverControllerDelegate,
                               public std::enable_shared_from_this<LMImagePickerPresenter> {
public:
    // initWithImagePicker: the presenter becomes the picker's delegate; on a tablet it also makes the popover.
    static std::shared_ptr<LMImagePickerPresenter> createWithImagePicker(
        std::shared_ptr<platform::ui::ImagePickerController> picker);
    ~LMImagePickerPresenter() override;

    // Tablet: the popover over the controller's view, and device turns observed; phone: presented modally.
    void presentOnViewControllerAnimated(const std::shared_ptr<platform::ui::ViewController>& controller, bool animated);
    // Tablet: turns no longer observed, the popover dismissed; phone: the controller dismisses what it presents.
    void dismissFromViewControllerAnimated(const std::shared_ptr<platform::ui::ViewController>& controller, bool animated);
    // The popover, pointing at the delegate's anchor view clipped to the view (the zero rectangle when none).
    void presentPopoverInViewAnimated(const std::shared_ptr<platform::ui::View>& view, bool animated);
    // A device turn (the device orientation, 0 to 6): a real turn cancels when dismissPopoverOnRotation is set.
    void didRotateDevice(int orientation);

    const std::shared_ptr<platform::ui::ImagePickerController>& picker() const { return m_picker; }
    const std::shared_ptr<platform::ui::PopoverController>& popoverController() const { return m_popover; }
    std::shared_ptr<LMImagePickerPresenterDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMImagePickerPresenterDelegate> delegate) { m_delegate = std::move(delegate); }
    unsigned popoverArrowDirection() const { return m_popoverArrowDirection; }
    void setPopoverArrowDirection(unsigned directions) { m_popoverArrowDirection = directions; }
    bool dismissPopoverOnRotation() const { return m_dismissPopoverOnRotation; }
    void setDismissPopoverOnRotation(bool dismiss) { m_dismissPopoverOnRotation = dismiss; }
    // Whether device turns are being observed (while the popover is shown).
    bool isObservingRotation() const { return m_observing; }

    // The picker's and the popover's reports.
    void imagePickerControllerDidFinishPickingMediaWithInfo(platform::ui::ImagePickerController& picker,
                                                            const platform::ui::MediaInfo& info) override;
    void imagePickerControllerDidCancel(platform::ui::ImagePickerController& picker) override;
    void popoverControllerDidDismissPopover(platform::ui::PopoverController& popover) override;

    // A tablet is a device that answers its idiom with 1.
    static bool isPad();

    LMImagePickerPresenter() = default;

private:
    void startObserving();
    void stopObserving();

    std::shared_ptr<platform::ui::ImagePickerController> m_picker;
    std::shared_ptr<platform::ui::PopoverController> m_popover;
    std::weak_ptr<LMImagePickerPresenterDelegate> m_delegate;
    unsigned m_popoverArrowDirection = platform::ui::PopoverArrowDirectionAny;
    bool m_dismissPopoverOnRotation = false;
    bool m_observing = false;
};
