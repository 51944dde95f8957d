#pragma once
// The screen that names a picked picture or video and makes it an overlay of the user's own: a picture is uploaded
// at once; a video is made local-only (the service gets a placeholder and the video stays on the phone until the
// converter of local overlays uploads it). Main thread only.
//
// The picked file is the user's and may change or go while the screen is open: Finish first copies it into a
// private file (a video of at most 20 MiB, checked as it is copied), and only that copy is uploaded. A file that is
// gone, too large or not a video is refused with a message and nothing is sent. A failed upload keeps the screen,
// its name and its media for another try; a placeholder the service made for a video whose creation then failed
// is deleted again, so no overlay without its data is left behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "platform/ui/controls.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/window.h"

class LKDataManager;
class LKTextIconButton;
class LMBackgroundView;
class LMHUDView;
class LMTextField;
class LMCreateMyAccessoryViewController;

namespace platform::ui {
class Image;
}

class LMCreateMyAccessoryViewControllerDelegate {
public:
    virtual ~LMCreateMyAccessoryViewControllerDelegate() = default;
    // finished true with the new overlay after a successful creation; false with null when the user went back.
    virtual void createMyAccessoryViewControllerDidfinishFinishedWithOverlay(LMCreateMyAccessoryViewController& screen,
                                                                             bool finished,
                                                                             const std::shared_ptr<LKOverlay>& overlay) = 0;
};

class LMCreateMyAccessoryViewController : public platform::ui::ViewController,
                                          public LKActionDelegate {
public:
    // A video over this many bytes is never made an overlay (20 MiB; exactly 20 MiB is accepted).
    static constexpr std::uintmax_t kMaxVideoBytes = 20971520;

    static std::shared_ptr<LMCreateMyAccessoryViewController> createWithImage(std::shared_ptr<platform::ui::Image> image);
    static std::shared_ptr<LMCreateMyAccessoryViewController> createWithVideoURL(std::string videoPath);
    ~LMCreateMyAccessoryViewController() override;

    std::shared_ptr<LMCreateMyAccessoryViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMCreateMyAccessoryViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<platform::ui::Image>& image() const { return m_image; }
    const std::optional<std::string>& videoUrl() const { return m_videoUrl; }
    const std::shared_ptr<LMTextField>& nameTextView() const { return m_nameTextView; }
    const std::shared_ptr<LKTextIconButton>& finishButton() const { return m_finishButton; }
    const std::shared_ptr<platform::ui::Button>& backButton() const { return m_backButton; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    const std::shared_ptr<LKAction>& addOverlayAction() const { return m_addOverlayAction; }
    const std::shared_ptr<LMBackgroundView>& backgroundView() const { return m_backgroundView; }
    float padding() const { return m_padding; }
    // The message of the last refusal or failure shown to the user (empty when none).
    const std::string& lastMessage() const { return m_lastMessage; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    unsigned supportedInterfaceOrientations() const override { return 2; }
    void setupSubViews();

    // Finish (only from the finish button, and only while no upload runs).
    void buttonPressed(platform::ui::Control* sender);
    void backButtonPressed();
    // The name field's return key: acts as Finish; answers yes.
    bool textFieldShouldReturn(platform::ui::TextField& field);

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // The data manager it works with: the shared one unless a test gives another.
    void setDataManagerForTesting(std::function<std::shared_ptr<LKDataManager>()> dataManager) {
        m_dataManager = std::move(dataManager);
    }

    LMCreateMyAccessoryViewController() = default;

private:
    std::shared_ptr<LKDataManager> dataManager() const;
    // The private copy of the picked video, or none with the message to show.
    std::optional<std::string> stageVideo(std::string* message);
    void removeStagedVideo();
    void refuse(const std::string& message);
    void rollBackPlaceholder(const std::shared_ptr<LKAction>& failed);

    std::weak_ptr<LMCreateMyAccessoryViewControllerDelegate> m_delegate;
    std::shared_ptr<platform::ui::Image> m_image;
    std::optional<std::string> m_videoUrl;
    std::shared_ptr<LMTextField> m_nameTextView;
    std::shared_ptr<LKTextIconButton> m_finishButton;
    std::shared_ptr<platform::ui::Button> m_backButton;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<LKAction> m_addOverlayAction;
    std::shared_ptr<LKAction> m_rollBackAction;
    std::shared_ptr<LMBackgroundView> m_backgroundView;
    std::optional<std::string> m_stagedVideo;
    std::string m_lastMessage;
    std::function<std::shared_ptr<LKDataManager>()> m_dataManager;
    float m_padding = 10.0f;
    bool m_needsLayout = false;
};
