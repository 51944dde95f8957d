#pragma once
// The top block of the channel page: the channel's icon with a rounded corner, a column of buttons beside it
// (Follow, Like, Share and, on the user's own channels, the privacy button), the like and nimbo counts and the
// owner line under the icon over a light gradient, and the description below. It sizes itself, fetches the icon
// when the channel has none, follows the channel's like details and hands every press to its delegate, which runs
// the actions and tells the header what changed. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "platform/ui/controls.h"

class LKDataManager;
class LMChannelHeaderView;

class LMChannelHeaderViewDelegate {
public:
    virtual ~LMChannelHeaderViewDelegate() = default;
    virtual void subscribeButtonPressedInChannelHeaderView(LMChannelHeaderView& header) = 0;
    virtual void likeButtonPressedInChannelHeaderView(LMChannelHeaderView& header) = 0;
    virtual void shareButtonPressedInChannelHeaderView(LMChannelHeaderView& header) = 0;
    virtual void privacyButtonPressedInChannelHeaderView(LMChannelHeaderView& header) = 0;
    // The header never asks; the page answers it for the toolbar.
    virtual bool shouldShowMapForChannelHeaderView(LMChannelHeaderView& header) = 0;
};

class LMChannelHeaderView : public platform::ui::View, public LKActionDelegate {
public:
    static constexpr float kButtonHeight = 25;
    static constexpr float kButtonGap = 15;

    // Builds the header and, when the channel has no icon, starts its download through dataManager (the shared
    // data manager when null).
    static std::shared_ptr<LMChannelHeaderView> headerWithFrameChannelDelegate(
        platform::ui::Rect frame, std::shared_ptr<LKChannel> channel, std::weak_ptr<LMChannelHeaderViewDelegate> delegate,
        std::shared_ptr<LKDataManager> dataManager = nullptr);
    // Use headerWithFrameChannelDelegate.
    LMChannelHeaderView(platform::ui::Rect frame, std::shared_ptr<LKChannel> channel,
                        std::weak_ptr<LMChannelHeaderViewDelegate> delegate, std::shared_ptr<LKDataManager> dataManager);
    ~LMChannelHeaderView() override;

    std::weak_ptr<LMChannelHeaderViewDelegate> delegate;
    const std::shared_ptr<LKChannel>& channel() const { return m_channel; }

    void layoutSubviews() override;
    // Sets the frame and lays out; the header then gives itself its final frame.
    void changeFrame(const platform::ui::Rect& frame);
    void layoutSubviewsPortrait();

    void updateFollowButton(bool following);
    void updatePrivacyButton(std::int32_t privacy);
    void updateCountTextIsCompleteLocation(int count, bool isComplete, const std::optional<LKLocation>& location);
    // The gradient behind the icon, the buttons and the labels, as large as the view it fills.
    std::shared_ptr<platform::ui::Image> getBackgroundImage() const;
    // The action of all four buttons; another sender is ignored.
    void buttonPressed(platform::ui::Control& sender);

    // The icon download.
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    const std::shared_ptr<platform::ui::View>& moreInfoView() const { return m_moreInfoView; }
    const std::shared_ptr<platform::ui::ImageView>& backgroundImageView() const { return m_backgroundImageView; }
    const std::shared_ptr<LMRoundedView>& iconView() const { return m_iconView; }
    const std::shared_ptr<platform::ui::ImageView>& iconImageView() const { return m_iconImageView; }
    // Null where the channel has none.
    const std::shared_ptr<LKTextIconButton>& followButton() const { return m_followButton; }
    const std::shared_ptr<LKTextIconButton>& likeButton() const { return m_likeButton; }
    const std::shared_ptr<LKTextIconButton>& shareButton() const { return m_shareButton; }
    const std::shared_ptr<LKTextIconButton>& privacyButton() const { return m_privacyButton; }
    const std::shared_ptr<LMLikesLabel>& likesLabel() const { return m_likesLabel; }
    const std::shared_ptr<LKChannelCountLabel>& countLabel() const { return m_countLabel; }
    const std::shared_ptr<LMChannelByLabel>& byLabel() const { return m_byLabel; }
    const std::shared_ptr<platform::ui::Label>& descriptionLabel() const { return m_descriptionLabel; }
    float padding() const { return m_padding; }
    platform::ui::Size descriptionFrameSize() const { return m_descriptionFrameSize; }
    platform::ui::Size headerViewSize() const { return m_headerViewSize; }
    const std::shared_ptr<LKAction>& thumbnailDownload() const { return m_thumbnailDownload; }

private:
    void startThumbnailDownload();
    void likeDetailsChanged();
    std::shared_ptr<LKTextIconButton> makeButton(std::int32_t type);

    std::shared_ptr<LKChannel> m_channel;
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<platform::ui::View> m_moreInfoView;
    std::shared_ptr<platform::ui::ImageView> m_backgroundImageView;
    std::shared_ptr<LMRoundedView> m_iconView;
    std::shared_ptr<platform::ui::ImageView> m_iconImageView;
    std::shared_ptr<LKTextIconButton> m_followButton;
    std::shared_ptr<LKTextIconButton> m_likeButton;
    std::shared_ptr<LKTextIconButton> m_shareButton;
    std::shared_ptr<LKTextIconButton> m_privacyButton;
    std::shared_ptr<LMLikesLabel> m_likesLabel;
    std::shared_ptr<LKChannelCountLabel> m_countLabel;
    std::shared_ptr<LMChannelByLabel> m_byLabel;
    std::shared_ptr<platform::ui::Label> m_descriptionLabel;
    float m_padding = 10;
    platform::ui::Size m_descriptionFrameSize;
    platform::ui::Size m_headerViewSize;
    std::shared_ptr<LKAction> m_thumbnailDownload;
    platform::KeyValueObservable::ObserverId m_likeObserver = 0;
    bool m_layingOut = false;
};
