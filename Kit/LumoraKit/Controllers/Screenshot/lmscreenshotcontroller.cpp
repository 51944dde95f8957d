/*
 * Shows a captured picture full screen, offers four choices over it, and carries the chosen one
 * through to the end of the screen. The two sharing choices upload the picture, wait for the link
 * in the reply and hand that link to a share utility; the saving choice writes a watermarked copy
 * to the photo album. The sharing method picked in the sheet is kept in a member, so it survives
 * the upload and any retries until the link is shared. Cancelling, saving and sharing all end by
 * telling the delegate, which has to take the screen away.
 */
#include "Kit/LumoraKit/Controllers/Screenshot/lmscreenshotcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/application.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/ui/graphics.h"
#include "platform/ui/photoalbum.h"

using namespace platform::ui;

namespace {

// A localised format with one "%@" (the strings table's own), filled with value; the value is never read as a
// format.
std::string formatWithObject(const std::string& format, const std::string& value) {
    const auto at = format.find("%@");
    return at == std::string::npos ? format : format.substr(0, at) + value + format.substr(at + 2);
}

std::string displayName() {
    // A missing or non-string entry falls back to the fixed name, so callers get a string either
    // way.
    const auto name = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleDisplayName");
    return name.is_string() ? name.get<std::string>() : std::string("Lumora");
}

} // namespace

LMScreenshotController::LMScreenshotController() = default;

LMScreenshotController::~LMScreenshotController() {
    // Drops the delayed sheet that viewDidAppear queued with this object as its target.
    platform::RunLoop::current()->cancelPerformRequestsWithTarget(this);
    if (m_uploadAction)
        m_uploadAction->cancel();
    if (m_shareUtility)
        m_shareUtility->cancel();
}

void LMScreenshotController::loadView() {
    auto root = std::make_shared<View>(Screen::main().applicationFrame());
    root->setBackgroundColor(Color::black());
    m_imageView = std::make_shared<ImageView>(root->bounds(), screenshot);
    m_imageView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_imageView->setContentMode(ContentMode::ScaleAspectFit);
    root->addSubview(m_imageView);
    setView(root);
}

void LMScreenshotController::viewDidAppear(bool) {
    // The view can appear again after something presented over it goes away; the flag keeps the
    // choices from being offered a second time.
    if (m_hasBeenPresented)
        return;
    m_hasBeenPresented = true;
    const auto& device = Device::current();
    // Idiom 1 gets the choices at once, while other devices wait for kPhoneChoicesDelay.
    if (device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1) {
        showActionSheet();
        return;
    }
    // The weak pointer lets the screen go away while the delayed call is pending; the call then
    // does nothing.
    std::weak_ptr<LMScreenshotController> weak = std::static_pointer_cast<LMScreenshotController>(shared_from_this());
    platform::RunLoop::current()->performAfterDelay(
        kPhoneChoicesDelay,
        [weak] {
            if (auto me = weak.lock())
                me->showActionSheet();
        },
        this);
}

// A 20 by 20 square centred in the view. Bounds of 320 by 480 from the origin give {150, 230, 20,
// 20}.
Rect LMScreenshotController::choicesAnchorRect() {
    const Rect b = view()->bounds();
    return {b.midX() - 10, b.midY() - 10, 20, 20};
}

void LMScreenshotController::showActionSheet() {
    // The system answers "8.0" or later: the choices come in an alert controller of the action-sheet kind.
    std::weak_ptr<LMScreenshotController> weak = std::static_pointer_cast<LMScreenshotController>(shared_from_this());
    // Builds the handler for one button. The index must match the cases in
    // actionSheetDidDismissWithButtonIndex, so reordering the choices means changing both places.
    auto choose = [weak](int index) {
        return [weak, index] {
            if (auto me = weak.lock())
                me->actionSheetDidDismissWithButtonIndex(index);
        };
    };
    m_choices = std::make_shared<AlertController>("", "");
    m_choices->addAction({LMLocalizedString("Share via Facebook"), AlertController::ActionStyle::Default, choose(0)});
    m_choices->addAction({LMLocalizedString("Share via Twitter"), AlertController::ActionStyle::Default, choose(1)});
    m_choices->addAction(
        {LMLocalizedString("Save to Photo Library"), AlertController::ActionStyle::Default, choose(2)});
    m_choices->addAction({LMLocalizedString("Cancel"), AlertController::ActionStyle::Cancel, choose(3)});
    presentViewController(m_choices, true);
}

void LMScreenshotController::actionSheetDidDismissWithButtonIndex(int buttonIndex) {
    // If the sheet is still up when its handler runs, it is removed without animation before the
    // next step. The comparison needs m_choices, so the reset comes afterwards.
    if (m_choices && presentedViewController() == m_choices)
        dismissViewController(false);
    m_choices.reset();
    switch (buttonIndex) {
    case 0:
        m_shareMethod = kShareMethodFacebook;
        uploadScreenshot();
        break;
    case 1:
        m_shareMethod = kShareMethodTwitter;
        uploadScreenshot();
        break;
    case 2:
        m_shareMethod = kShareMethodSave;
        saveImage();
        break;
    default:
        finish();
        break;
    }
}

void LMScreenshotController::uploadScreenshot() {
    // The service gets upright pixels whatever way the phone was held.
    if (screenshot && screenshot->orientation() != ImageOrientation::Up) {
        // The redrawn picture replaces the member, so the view and a later retry use it too.
        ImageContext context(screenshot->size(), false, Screen::main().scale());
        context.context().drawImage(*screenshot, {0, 0, screenshot->size().width, screenshot->size().height});
        screenshot = context.image();
        if (m_imageView)
            m_imageView->setImage(screenshot);
    }
    auto self = std::static_pointer_cast<LMScreenshotController>(shared_from_this());
    auto action = LMActionAddScreenshot::create(screenshot, triggerEventIDs, nimboIDs, location, self);
    auto manager = dataManager ? dataManager : LKDataManager::sharedDataManager();
    showHUD(LMLocalizedString("Uploading Screenshot"));
    if (!action || !manager) {
        // Nothing that could be sent (a picture without pixels) or nowhere to send it: the upload fails as a failed
        // request would, with its retry.
        platform::Error error{"LMScreenshotController", 0};
        error.userInfo["description"] = "The screenshot cannot be uploaded";
        m_uploadAction.reset();
        auto weak = std::weak_ptr<LMScreenshotController>(self);
        // The failure is queued on the run loop instead of being called from here, so it arrives
        // after this method returns, like a reply to a request. The null action marks it as raised
        // by the controller itself.
        platform::RunLoop::current()->perform(
            [weak, error] {
                if (auto me = weak.lock())
                    me->actionDidFailWithError(nullptr, error);
            },
            false);
        return;
    }
    // Stored before the start because both callbacks compare against it; a reply arriving during
    // startAction would otherwise be ignored.
    m_uploadAction = action;
    manager->startAction(action);
}

void LMScreenshotController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                       const std::any& result) {
    if (!action || action != m_uploadAction)
        return;
    m_uploadAction.reset();
    // The pointer form of any_cast yields null for any other type instead of throwing, so an
    // unexpected result takes the same path as an empty link.
    const auto* link = std::any_cast<std::string>(&result);
    if (!link || link->empty()) {
        platform::Error error{"LMScreenshotController", 0};
        error.userInfo["description"] = "The service answered without a link";
        // m_uploadAction is already cleared, so passing the action here would fail the match and
        // no retry would be offered.
        actionDidFailWithError(nullptr, error);
        return;
    }
    if (m_hudView)
        m_hudView->completedWithText(LMLocalizedString("Screenshot uploaded!"));
    shareLink(*link);
}

void LMScreenshotController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    // A null action is accepted as the controller's own failure; any other must be the current
    // upload, so late replies from older ones are dropped.
    if (action && action != m_uploadAction)
        return;
    m_uploadAction.reset();
    if (m_hudView)
        m_hudView->failedWithText("");
    m_retryAlert = std::make_shared<LMAlertView>(
        LMLocalizedString("Oops!"), LMLocalizedString("Uploading Screenshot failed. Retry?"),
        std::static_pointer_cast<LMScreenshotController>(shared_from_this()), LMLocalizedString("Cancel"),
        std::vector<std::string>{LMLocalizedString("Retry")});
    m_retryAlert->show();
}

void LMScreenshotController::alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) {
    if (&alertView != m_retryAlert.get())
        return;
    // This may release the alert, so alertView must not be touched afterwards.
    m_retryAlert.reset();
    // Index 0 is Cancel and 1 is Retry. m_shareMethod is unchanged, so a retry goes to the service
    // first chosen.
    if (buttonIndex == 1)
        uploadScreenshot();
    else
        finish();
}

std::string LMScreenshotController::subjectForTransportMethod(int transport) const {
    const std::string name = displayName();
    // Facebook gets only the override text, or an empty subject when there is none.
    if (transport == kShareMethodFacebook)
        return LMResourceManager::getStringOverride("LKShareScreenshotFacebookStringKey").value_or("");
    if (transport == kShareMethodTwitter) {
        if (auto text = LMResourceManager::getStringOverride("LKShareScreenshotTwitterStringKey"))
            return *text;
        std::string tag = name;
        // A hashtag ends at a space, so "My App" becomes "MyApp" and the text reads "#MyApp".
        tag.erase(std::remove(tag.begin(), tag.end(), ' '), tag.end());
        return formatWithObject(LMLocalizedString("Check out what I saw in #%@! via @lumora #augmentedreality"), tag);
    }
    return formatWithObject(LMLocalizedString("Check out what I saw in %@!"), name);
}

std::shared_ptr<Image> LMScreenshotController::watermarkImage(const Image& image) const {
    const Size size = image.size();
    ImageContext context(size, false, Screen::main().scale());
    auto& g = context.context();
    g.drawImage(image, {0, 0, size.width, size.height});
    // The mark spans the full width along the bottom edge and keeps its proportions: a 320 by 40
    // mark on a 640 wide picture is drawn 80 high. The width check prevents a division by zero,
    // and without a mark the result is a plain copy.
    if (auto mark = LMResourceManager::imageNamed("watermark"); mark && mark->size().width > 0) {
        const float h = size.width * (mark->size().height / mark->size().width);
        g.drawImage(*mark, {0, size.height - h, size.width, h});
    }
    return context.image();
}

void LMScreenshotController::saveImage() {
    // Only the saved copy is marked; screenshot itself stays as it was, and that is what an upload
    // sends.
    std::shared_ptr<const Image> marked = screenshot ? watermarkImage(*screenshot) : nullptr;
    showHUD(LMLocalizedString("Saving Screenshot"));
    std::weak_ptr<LMScreenshotController> weak = std::static_pointer_cast<LMScreenshotController>(shared_from_this());
    platform::SharedProvider<PhotoAlbum>::get()->saveImage(
        marked, [weak](const std::optional<std::string>&, const std::optional<platform::Error>& error) {
            if (auto me = weak.lock())
                me->imageDidFinishSavingWithError(error);
        });
}

void LMScreenshotController::imageDidFinishSavingWithError(const std::optional<platform::Error>& error) {
    if (m_hudView) {
        if (error)
            m_hudView->failedWithText("");
        else
            m_hudView->completedWithText("");
    }
    // Success and failure both close the screen; unlike an upload, a failed save offers no retry.
    finish();
}

void LMScreenshotController::shareLink(const std::string& link) {
    m_shareUtility = std::make_shared<LMShareUtility>();
    // The delegate is set before sharing starts, since the utility asks it for the presenting
    // controller and the subject.
    m_shareUtility->delegate = std::static_pointer_cast<LMScreenshotController>(shared_from_this());
    // The composer goes with this screen when the camera screen dismisses it.
    m_shareUtility->shouldDismissModalControllerOnEnd = false;
    m_shareUtility->shareWithURLWithTransportMethod(link, m_shareMethod);
}

std::shared_ptr<ViewController> LMScreenshotController::presentingViewControllerForShareUtility(LMShareUtility&) {
    return shared_from_this();
}

std::optional<std::string> LMScreenshotController::shareUtilitySubjectForTransportMethod(LMShareUtility&,
                                                                                         int transport) {
    return subjectForTransportMethod(transport);
}

// The result is ignored, so the screen ends however the sharing turned out.
void LMScreenshotController::shareUtilityDidFinishWithResult(LMShareUtility&, int) { finish(); }

void LMScreenshotController::showHUD(const std::string& text) {
    // A new HUD replaces the one before it (a retried upload's failed one may still be fading).
    if (m_hudView)
        m_hudView->removeFromSuperview();
    m_hudView = std::make_shared<LMHUDView>(view()->frame(), text);
    m_hudView->showInView(*view());
}

void LMScreenshotController::finish() {
    // Locking keeps the delegate alive during the call. If it is already gone, nothing happens
    // here and the screen does not dismiss itself.
    if (auto d = delegate.lock())
        d->screenshotControllerDidFinish(*this);
}
