#pragma once
// Step 3 of the create flow: the captured picture with the chosen overlay standing on it, drawn by the tracker in
// fixed placement, which the user moves, scales and turns with gestures. Next stores the overlay's anchor points,
// uploads the trigger picture once for its id and pushes the details step. Main thread; the tracker draws on its
// own thread and reports the overlay's start there.

#include <any>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbodetails.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimboservices.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontrollerdelegate.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmaugmentationplacer.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimbodetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/window.h"

class Darkener;
class LKButton;
class LMBreadCrumbView;
class LMPlaceAccessoryController;
class LMTitleView;
class LMTrackingView;

class LMPlaceAccessoryController : public platform::ui::ViewController,
                                   public LMCreateNimboDetailsViewControllerDelegate,
                                   public LKActionDelegate,
                                   public LMHintBubbleManagerDelegate,
                                   public LMUserGuideManagerDelegate,
                                   public TrackerDelegate,
                                   public LMAugmentationPlacerDelegate {
public:
    static constexpr int kResultCreated = 0;
    static constexpr int kResultBack = 2;
    static constexpr double kControlFadeDuration = 0.25;
    static constexpr double kInteractionFadeDuration = 0.5;
    static constexpr float kInteractionAlpha = 0.2f;

    explicit LMPlaceAccessoryController(LMAddNimboServices services = {});
    ~LMPlaceAccessoryController() override;

    std::weak_ptr<LMPlaceAccessoryControllerDelegate> delegate;
    // The flow's record, set by the opener before the step is shown.
    std::shared_ptr<LMAddNimboDetails> addNimboDetails;
    std::shared_ptr<LKOverlay> accessory() const;
    void setAccessory(std::shared_ptr<LKOverlay> overlay);
    // Take the overlay's pitch from how the device lies (1 face up, 3 face down, 2 otherwise) instead of 0.
    bool useCurrentDeviceOrientation = false;
    // How the device lies (the device orientation's code), for the pitch; tests set it.
    int deviceOrientation = 1;

    const LMAddNimboServices& services() const { return m_services; }
    const std::shared_ptr<LMPlacementTracker>& tracker() const { return m_services.tracker; }
    const std::shared_ptr<LMTrackingView>& trackingView() const { return m_trackingView; }
    const std::shared_ptr<LMAugmentationPlacer>& augmentationPlacer() const { return m_augmentationPlacer; }
    const std::shared_ptr<platform::ui::View>& controlView() const { return m_controlView; }
    const std::shared_ptr<LKButton>& moveButton() const { return m_moveButton; }
    const std::shared_ptr<LKButton>& rotateButton() const { return m_rotateButton; }
    const std::shared_ptr<LKButton>& addNimboButton() const { return m_addNimboButton; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMBreadCrumbView>& breadCrumbView() const { return m_breadCrumbView; }
    const std::shared_ptr<Darkener>& darkener() const { return m_darkener; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMUserGuideManager>& userGuideManager() const { return m_userGuideManager; }
    const std::shared_ptr<LKAction>& actionAddTriggerImage() const { return m_actionAddTriggerImage; }
    const std::optional<std::string>& previousAudioCategory() const { return m_previousAudioCategory; }
    bool augmentationStarted() const { return m_augmentationStarted; }
    // The details step while it is pushed.
    std::shared_ptr<LMCreateNimboDetailsViewController> detailsController() const { return m_detailsController.lock(); }
    // The last alert the step showed.
    const std::shared_ptr<LMAlertView>& alertView() const { return m_alertView; }

    void setupTrackerAndAccessory();
    void restoreTrackerState();
    virtual void didSetupTrackerAndAccessory() {}
    virtual void didRestoreTrackerState();
    void enableUI(bool enable);
    void showDetailsController();
    void createButtonPressed();
    void rotateButtonPressed(LKButton& sender);
    void backButtonPressed();
    void setupHintBubbles();
    // A plain picture of the colour: four bytes a pixel in colour, else one grey byte.
    static std::shared_ptr<platform::ui::Image> imageWithColorSizeInColor(const platform::ui::Color& colour,
                                                                         platform::ui::Size size, bool inColour);
    // The overlay's augmentation started (main thread).
    void augmentationStartedWithIDType(const std::string& augmentationId, int type);

    // ---- TrackerDelegate (graphics thread)
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId, int type,
                                                                const nlohmann::json& info) override;
    // ---- LMAugmentationPlacerDelegate
    void augmentationPlacerDidStartInteraction(LMAugmentationPlacer& placer) override;
    void augmentationPlacerDidEndInteraction(LMAugmentationPlacer& placer) override;
    // ---- LMCreateNimboDetailsViewControllerDelegate
    void createNimboDetailsViewControllerDidFinishFinished(LMCreateNimboDetailsViewController& controller,
                                                           bool finished) override;
    // ---- LKActionDelegate (the trigger upload)
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    // ---- LMUserGuideManagerDelegate
    void userGuideManagerDidDismissHelpPage() override {}

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    bool prefersStatusBarHidden() const override { return false; }

protected:
    void showAlert(std::shared_ptr<LMAlertView> alert);

private:
    void setBarItemsEnabled(bool enabled);
    int pitch() const;

    LMAddNimboServices m_services;
    std::shared_ptr<LMTrackingView> m_trackingView;
    std::shared_ptr<LMAugmentationPlacer> m_augmentationPlacer;
    std::shared_ptr<platform::ui::View> m_controlView;
    std::shared_ptr<LKButton> m_moveButton;
    std::shared_ptr<LKButton> m_rotateButton;
    std::shared_ptr<LKButton> m_addNimboButton;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<platform::ui::View> m_line;
    std::shared_ptr<LMBreadCrumbView> m_breadCrumbView;
    std::shared_ptr<Darkener> m_darkener;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMUserGuideManager> m_userGuideManager;
    std::shared_ptr<LKAction> m_actionAddTriggerImage;
    std::shared_ptr<LMAlertView> m_alertView;
    std::optional<std::string> m_previousAudioCategory;
    std::weak_ptr<LMCreateNimboDetailsViewController> m_detailsController;
    bool m_augmentationStarted = false;
    // Whether the screen still lives, for the tracker's events posted to main.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};
