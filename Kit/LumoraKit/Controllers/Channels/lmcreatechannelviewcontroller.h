#pragma once

// The screen that makes a new channel of the user's, public or private as its opener decides: a name, an optional
// description and an optional thumbnail from the photo library, sent through the create-channel action with a HUD.
// The opener shows it inside a navigation controller and dismisses it when it reports.

#include <cstdint>
#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/OwnOverlays/lmimagepickerpresenter.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "platform/ui/imagepicker.h"
#include "platform/ui/window.h"

class LKButton;
class LKChannel;
class LKDataManager;
class LKTextIconButton;
class LMBackgroundView;
class LMCreateChannelViewController;
class LMHUDView;
class LMHintBubbleManager;
class LMTextField;
class LMTitleView;
namespace platform::ui {
class Image;
class ImageView;
class Label;
class TapGestureRecognizer;
class TextField;
} // namespace platform::ui

class LMCreateChannelViewControllerDelegate {
public:
    virtual ~LMCreateChannelViewControllerDelegate() = default;
    // channel: the channel the service made; null when the user went back. The opener dismisses the screen.
    virtual void createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController& controller,
                                                                 const std::shared_ptr<LKChannel>& channel) = 0;
};

class LMCreateChannelViewController : public platform::ui::ViewController,
                                      public LKActionDelegate,
                                      public LMImagePickerPresenterDelegate {
public:
    static constexpr float kTitleViewHeight = 35;
    static constexpr float kBarButtonSide = 40;
    static constexpr std::int32_t kBackButtonType = 11;
    static constexpr std::int32_t kHelpButtonType = 9;
    static constexpr std::int32_t kFinishButtonType = 3;
    static constexpr float kIconWidth = 150;
    static constexpr float kIconHeight = 100;
    static constexpr float kFieldHeight = 45;
    static constexpr float kFinishButtonHeight = 40;
    // The thumbnail's JPEG quality.
    static constexpr float kThumbnailQuality = 0.6f;

    // privacy: 0 private, 1 public.
    explicit LMCreateChannelViewController(std::int32_t privacy);
    ~LMCreateChannelViewController() override;

    std::weak_ptr<LMCreateChannelViewControllerDelegate> delegate;
    std::int32_t privacy() const { return m_privacy; }
    // The data manager the creation runs through; the shared one when none is set.
    void setDataManager(std::shared_ptr<LKDataManager> dataManager) { m_dataManager = std::move(dataManager); }

    // The views, for the opener's tests.
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMBackgroundView>& backgroundView() const { return m_backgroundView; }
    const std::shared_ptr<platform::ui::View>& iconView() const { return m_iconView; }
    const std::shared_ptr<platform::ui::Label>& iconLabel() const { return m_iconLabel; }
    const std::shared_ptr<platform::ui::ImageView>& iconImageView() const { return m_iconImageView; }
    const std::shared_ptr<LMTextField>& nameTextView() const { return m_nameTextView; }
    const std::shared_ptr<LMTextField>& descTextView() const { return m_descTextView; }
    const std::shared_ptr<LKTextIconButton>& finishButton() const { return m_finishButton; }
    const std::shared_ptr<platform::ui::View>& keyboardDismissalView() const { return m_keyboardDismissalView; }
    const std::shared_ptr<LMHUDView>& hudView() const { return m_hudView; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LKAction>& createChannelAction() const { return m_createChannelAction; }
    LMTextField* currentTextField() const { return m_currentTextField; }
    // The thumbnail chosen so far; null while none is.
    const std::shared_ptr<platform::ui::Image>& thumbnail() const { return m_thumbnail; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; } // portrait only
    bool shouldAutorotate() const { return false; }

    void setupSubViews();
    void setupHintBubbles();

    void backButtonPressed();
    // The hint bubble manager handles the help button; nothing of its own.
    void helpButtonPressed() {}
    // Finish; also return in the description field (sender null).
    void buttonPressed(platform::ui::View* sender);
    // A tap on the thumbnail opens the picker; a tap on the dismissal view ends editing.
    void handleTap(platform::ui::TapGestureRecognizer& recognizer);

    bool textFieldShouldBeginEditing(platform::ui::TextField& field);
    bool textFieldShouldReturn(platform::ui::TextField& field);

    // The thumbnail: the photo library's picker (still images only); a still image picked shows in the icon view,
    // anything else is ignored. The picker goes either way.
    void showImagePicker();
    void dismissImagePicker();
    void imagePickerDidPickMediaWithInfo(const platform::ui::MediaInfo& info);
    const std::shared_ptr<platform::ui::ImagePickerController>& imagePickerController() const { return m_imagePickerController; }
    const std::shared_ptr<LMImagePickerPresenter>& imagePickerPresenter() const { return m_imagePickerPresenter; }

    void imagePickerPresenterDidFinishPickingMediaWithInfo(LMImagePickerPresenter& presenter,
                                                           const platform::ui::MediaInfo& info) override;
    void imagePickerPresenterDidCancel(LMImagePickerPresenter& presenter) override;
    std::shared_ptr<platform::ui::View> viewForImagePickerPopover(LMImagePickerPresenter& presenter) override;

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

private:
    std::shared_ptr<LKDataManager> dataManager() const;
    void endEditing();

    std::int32_t m_privacy;
    float m_padding = 10;
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMBackgroundView> m_backgroundView;
    std::shared_ptr<platform::ui::View> m_iconView;
    std::shared_ptr<platform::ui::Label> m_iconLabel;
    std::shared_ptr<platform::ui::ImageView> m_iconImageView;
    std::shared_ptr<LMTextField> m_nameTextView;
    std::shared_ptr<LMTextField> m_descTextView;
    std::shared_ptr<LKTextIconButton> m_finishButton;
    std::shared_ptr<platform::ui::View> m_keyboardDismissalView;
    std::shared_ptr<platform::ui::TapGestureRecognizer> m_iconTapGestureRecognizer;
    std::shared_ptr<platform::ui::TapGestureRecognizer> m_dismissTapGestureRecogniser;
    std::shared_ptr<LMHUDView> m_hudView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LKAction> m_createChannelAction;
    LMTextField* m_currentTextField = nullptr;
    std::shared_ptr<platform::ui::Image> m_thumbnail;
    std::shared_ptr<platform::ui::ImagePickerController> m_imagePickerController;
    std::shared_ptr<LMImagePickerPresenter> m_imagePickerPresenter;
};
