#pragma once

// The screen shown after the user takes a screenshot of the live view: the picture, and the choice to share it on
// Facebook or Twitter or to save it to the photo album with the kit's watermark. Sharing first uploads the picture
// (upright) to the content service with the tracking context it was taken in (trigger events, nimbos in view,
// location); the service's link is then shared through a share utility. Every road ends in one
// screenshotControllerDidFinish.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "platform/foundation/error.h"
#include "platform/ui/window.h"

class LKDataManager;
class LMScreenshotController;

namespace platform::ui {
class AlertController;
class Image;
class ImageView;
} // namespace platform::ui

class LMScreenshotControllerDelegate {
public:
    virtual ~LMScreenshotControllerDelegate() = default;
    virtual void screenshotControllerDidFinish(LMScreenshotController& controller) = 0;
};

class LMScreenshotController : public platform::ui::ViewController,
                               public LKActionDelegate,
                               public LMAlertViewDelegate,
                               public LMShareUtilityDelegate {
public:
    // What the user chose: 3 Twitter and 4 Facebook (share transports), 5 save to the photo album.
    static constexpr int kShareMethodTwitter = 3;
    static constexpr int kShareMethodFacebook = 4;
    static constexpr int kShareMethodSave = 5;

    LMScreenshotController();
    ~LMScreenshotController() override;

    // Set by the creator before the screen is shown.
    std::weak_ptr<LMScreenshotControllerDelegate> delegate;
    std::shared_ptr<platform::ui::Image> screenshot;
    std::vector<std::string> triggerEventIDs;
    std::vector<std::string> nimboIDs;
    std::optional<LKLocation> location;
    // Where the upload runs; the shared data manager when unset.
    std::shared_ptr<LKDataManager> dataManager;

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<LMHUDView>& hudView() const { return m_hudView; }
    const std::shared_ptr<LKAction>& uploadAction() const { return m_uploadAction; }
    // Made when an upload succeeds.
    const std::shared_ptr<LMShareUtility>& shareUtility() const { return m_shareUtility; }
    int shareMethod() const { return m_shareMethod; }
    bool hasBeenPresented() const { return m_hasBeenPresented; }
    // The choices on screen, and the retry alert.
    const std::shared_ptr<platform::ui::AlertController>& choices() const { return m_choices; }
    const std::shared_ptr<LMAlertView>& retryAlert() const { return m_retryAlert; }
    // The 20 x 20 rectangle the choices point up from: 10 points left of and above the view's centre.
    platform::ui::Rect choicesAnchorRect();

    void showActionSheet();
    // The choices by index: 0 Facebook, 1 Twitter, 2 save, any other done.
    void actionSheetDidDismissWithButtonIndex(int buttonIndex);
    void uploadScreenshot();
    void saveImage();
    // The picture with the "watermark" image across its full width at the bottom, its aspect ratio kept.
    std::shared_ptr<platform::ui::Image> watermarkImage(const platform::ui::Image& image) const;
    // The photo album's report.
    void imageDidFinishSavingWithError(const std::optional<platform::Error>& error);

    // The share's subject for a transport.
    std::string subjectForTransportMethod(int transport) const;
    // Shares the uploaded picture's link by the chosen transport.
    void shareLink(const std::string& link);

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) override;
    std::shared_ptr<platform::ui::ViewController>
    presentingViewControllerForShareUtility(LMShareUtility& utility) override;
    std::optional<std::string> shareUtilitySubjectForTransportMethod(LMShareUtility& utility, int transport) override;
    // Whatever the share's result, the screen is done.
    void shareUtilityDidFinishWithResult(LMShareUtility& utility, int result) override;

    void loadView() override;
    void viewDidAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }
    unsigned supportedInterfaceOrientations() const override { return 2; } // portrait

    static constexpr double kPhoneChoicesDelay = 1.0;

protected:
    void finish();
    void showHUD(const std::string& text);

private:
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::shared_ptr<LMHUDView> m_hudView;
    std::shared_ptr<LKAction> m_uploadAction;
    std::shared_ptr<LMShareUtility> m_shareUtility;
    std::shared_ptr<platform::ui::AlertController> m_choices;
    std::shared_ptr<LMAlertView> m_retryAlert;
    int m_shareMethod = 0;
    bool m_hasBeenPresented = false;
};
