#pragma once

// Step 2 of the create flow: the trigger capture. A camera screen (the visual-tracking controller) that runs the
// shared tracker in training mode (2), in which the tracker rates every frame inside the crop frame instead of
// recognising. The user frames a picture with the image cropper, watches the three-level quality gauge, may attach
// the location, and captures: the captured picture is rated, the tracker computes its training pose and training
// image, the flow's record takes them and the placement step is presented. A capture that fails (a poor picture, a
// frame that cannot be had or read, no training image) shows why and the camera runs again; nothing is stored.
// Main thread only; the gauge's ratings come from the capture thread through the base class.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbodetails.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmimagecropper.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontrollerdelegate.h"
#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"

class LMCreateNimboViewController;
class LMHintBubbleManager;
class LMBreadCrumbView;

// The overlay library.
class LMCreateNimboViewControllerDelegate : public LKMainControllerDelegate {
public:
    // finished: a nimbo was created (false: the user backed out of the capture step).
    virtual void createNimboViewControllerDidFinishFinished(LMCreateNimboViewController& controller, bool finished) = 0;
};

// What the step borrows beyond the camera screen's services; an empty field takes the default.
struct LMCreateNimboViewControllerServices {
    // The camera's torch (the capture object's when empty).
    std::shared_ptr<LMTorch> torch;
    // Makes the placement step (an LMPlaceAccessoryController) for the record, with the step as its delegate.
    std::function<std::shared_ptr<platform::ui::ViewController>(LMCreateNimboViewController& step,
                                                                const std::shared_ptr<LMAddNimboDetails>& details)>
        makePlaceAccessoryController;
};

class LMCreateNimboViewController : public LMVisualTrackingController,
                                    public LMDiscreteSliderDelegate,
                                    public LMPlaceAccessoryControllerDelegate,
                                    public LMImageCropperDelegate,
                                    public LMUserGuideManagerDelegate {
public:
    static constexpr int kTrainingTrackerMode = 2;
    static constexpr float kPhoneMinCropArea = 12288;
    static constexpr float kPadMinCropArea = 49152;
    static constexpr float kAcceptedQuality = 0.5f;
    static constexpr float kGaugeWidth = 100;
    static constexpr float kGaugeHeight = 30;
    static constexpr const char* kRejectedPictureText =
        "Sorry this image is unlikely to be recognized by Lumora. Please try again";
    static constexpr const char* kNoLocationText = "Location services must be enabled to add a Location Nimbo";
    // A capture without a camera frame to take says what the camera screen says of a camera that fails.
    static constexpr const char* kCameraProblemText =
        "Having a problem using the camera on your device - please check your settings and try again";

    // Null (with the camera screen's log line) until the data manager is fully loaded.
    static std::shared_ptr<LMCreateNimboViewController>
    create(std::weak_ptr<LMCreateNimboViewControllerDelegate> delegate, LKMainControllerServices services = {},
           LMCreateNimboViewControllerServices extras = {});
    // Use create. An empty record is made; the opener replaces it with its own before the view loads.
    LMCreateNimboViewController(LKMainControllerServices services, std::weak_ptr<LKMainControllerDelegate> delegate,
                                LMCreateNimboViewControllerServices extras);
    ~LMCreateNimboViewController() override;

    // ---- fields
    std::shared_ptr<LMCreateNimboViewControllerDelegate> createDelegate() const;
    const std::shared_ptr<LMAddNimboDetails>& addNimboDetails() const { return m_addNimboDetails; }
    void setAddNimboDetails(std::shared_ptr<LMAddNimboDetails> details) { m_addNimboDetails = std::move(details); }
    const std::shared_ptr<LMImageCropper>& imageCropper() const { return m_imageCropper; }
    const std::shared_ptr<LMDiscreteSlider>& trafficLightSlider() const { return m_trafficLightSlider; }
    const std::shared_ptr<LKButton>& placeNimboButton() const { return m_placeNimboButton; }
    const std::shared_ptr<LKButton>& useLocationButton() const { return m_useLocationButton; }
    const std::shared_ptr<LKButton>& torchButton() const { return m_torchButton; }
    const std::shared_ptr<platform::ui::View>& bottomBar() const { return m_bottomBar; }
    const std::shared_ptr<platform::ui::Image>& blackAndWhiteImage() const { return m_blackAndWhiteImage; }
    const std::shared_ptr<platform::ui::Image>& fullImage() const { return m_fullImage; }
    const std::shared_ptr<platform::ui::Image>& croppedImage() const { return m_croppedImage; }
    const std::shared_ptr<LMBreadCrumbView>& breadCrumbView() const { return m_breadCrumbView; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMUserGuideManager>& userGuideManager() const { return m_userGuideManager; }
    const std::shared_ptr<LMAlertView>& noLocationService() const { return m_noLocationService; }
    const std::shared_ptr<LMTorch>& torch() const { return m_torch; }
    // The placement step while it is presented.
    const std::shared_ptr<platform::ui::ViewController>& placeAccessoryController() const {
        return m_placeAccessoryController;
    }
    platform::ui::Rect croppedRect() const { return m_croppedRect; }
    bool isFinishingPlaceAccessory() const { return m_isFinishingPlaceAccessory; }

    // ---- the camera screen's answers
    int serviceTrackerMode() const override { return kTrainingTrackerMode; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    bool prefersStatusBarHidden() const override { return false; }
    // 1-4 portrait, upside down, landscape left, landscape right; 5, 6 face up and down; 0 unknown. Tests set it.
    int deviceOrientation() const override { return m_deviceOrientation; }
    void setDeviceOrientation(int orientation) { m_deviceOrientation = orientation; }

    // ---- life
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void willGainFocus() override;
    void serviceDidStop() override;
    // The gauge moves to the frames' rating (0, 0.5, 1), animated.
    void setTrafficLightValue(double value) override;

    // ---- actions
    void backButtonPressed();
    // The capture and torch buttons.
    void buttonPressed(platform::ui::Control& sender);
    void toggleUseLocation();
    void toggleTorch();
    bool shouldShowTorchButton() const;
    // The last frame in grey and colour, and the colour one cut to rect (the cropper's points); false when there
    // is no frame or the cut is empty.
    bool cropImage(const platform::ui::Rect& rect);
    // The tracker trains on the captured picture; false when it gives no training image.
    bool doSetupWithTrackingView(LMTrackingView& trackingView);
    void showPlaceAccessoryController();
    void setupHintBubbles();
    // The cropper's rectangle (its points) in camera pixels, through the tracking view.
    platform::ui::Rect cropRectInCameraPixels(const platform::ui::Rect& cropperRect) const;

    // ---- delegates
    void imageCropperDidAdjustRect(LMImageCropper& cropper, const platform::ui::Rect& rect) override;
    void placeAccessoryControllerDidFinishWithResult(platform::ui::ViewController& controller, int result) override;
    void userGuideManagerDidDismissHelpPage() override {}

private:
    std::shared_ptr<LMCreateNimboViewController> self();
    void captureTriggerImage();
    // A failed capture: the message, nothing stored, the camera again.
    void captureFailed(const std::string& message);
    void updateTrainingCropRect();
    int trainingOrientation() const;

    LMCreateNimboViewControllerServices m_extras;
    std::shared_ptr<LMAddNimboDetails> m_addNimboDetails;
    std::shared_ptr<LMImageCropper> m_imageCropper;
    std::shared_ptr<LMDiscreteSlider> m_trafficLightSlider;
    std::shared_ptr<platform::ui::ImageView> m_trafficLightImageView;
    std::shared_ptr<LKButton> m_placeNimboButton;
    std::shared_ptr<LKButton> m_useLocationButton;
    std::shared_ptr<LKButton> m_torchButton;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<platform::ui::View> m_bottomBar;
    std::shared_ptr<platform::ui::Image> m_blackAndWhiteImage;
    std::shared_ptr<platform::ui::Image> m_fullImage;
    std::shared_ptr<platform::ui::Image> m_croppedImage;
    std::shared_ptr<LMBreadCrumbView> m_breadCrumbView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMUserGuideManager> m_userGuideManager;
    std::shared_ptr<LMAlertView> m_noLocationService;
    std::shared_ptr<LMTorch> m_torch;
    std::shared_ptr<platform::ui::ViewController> m_placeAccessoryController;
    platform::ui::Rect m_croppedRect;
    bool m_isFinishingPlaceAccessory = false;
    int m_deviceOrientation = 0;
};
