/*
 * Builds and lays out the channel page's header and keeps it in step with its channel. The factory
 * creates the view, starts the icon download if one is needed, and wires the buttons and the like
 * observer, which need a finished shared object. Layout works from the width alone: it stacks the
 * parts downwards, then sets the header's own height. Presses go to the delegate and change
 * nothing here; new state comes back through the update methods or the observed like details. The
 * download's result is written to the shared channel and then shown.
 */
#include "Kit/LumoraKit/Controllers/Content/lmchannelheaderview.h"

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"

using namespace platform::ui;

namespace {

// Missing details stay distinct from a count of zero: the label gets no value rather than 0.
std::optional<LMLikeDetailsInfo> likesInfo(const std::shared_ptr<LMLikeDetails>& details) {
    if (!details)
        return std::nullopt;
    return LMLikeDetailsInfo{static_cast<int>(details->numberOfLikes)};
}

// Any privacy value other than 0 gives type 9. The constructor and updatePrivacyButton both use
// this, so the button's first type and its later ones follow one rule.
std::int32_t privacyButtonType(std::int32_t privacy) { return privacy != 0 ? 9 : 8; }

} // namespace

// The only complete way to build a header: the constructor alone leaves the buttons without
// targets, the likes unobserved and the icon not fetched. Those steps need weak or shared pointers
// to the header, which do not exist until make_shared has returned.
std::shared_ptr<LMChannelHeaderView> LMChannelHeaderView::headerWithFrameChannelDelegate(
    Rect frame, std::shared_ptr<LKChannel> channel, std::weak_ptr<LMChannelHeaderViewDelegate> delegate,
    std::shared_ptr<LKDataManager> dataManager) {
    auto header = std::make_shared<LMChannelHeaderView>(frame, std::move(channel), std::move(delegate),
                                                        dataManager ? std::move(dataManager)
                                                                    : LKDataManager::sharedDataManager());
    header->startThumbnailDownload();
    // A button may outlive the header (whoever holds it): its target holds the header weakly.
    std::weak_ptr<LMChannelHeaderView> target = header;
    // Follow and privacy may be null, depending on whose channel it is, so each button is checked
    // before it gets its target.
    for (const auto& button : {header->m_followButton, header->m_likeButton, header->m_shareButton, header->m_privacyButton})
        if (button)
            button->addTarget(ControlEventTouchUpInside, [target](Control& sender) {
                if (auto self = target.lock())
                    self->buttonPressed(sender);
            });
    // The like details are followed for the header's life; the observer holds it weakly.
    std::weak_ptr<LMChannelHeaderView> weak = header;
    // The channel is shared and may outlive the header, so the id is kept for the destructor to
    // unregister.
    header->m_likeObserver = header->m_channel->addObserverForKeyPath("likeDetails", [weak](const std::string&) {
        if (auto self = weak.lock())
            self->likeDetailsChanged();
    });
    return header;
}

LMChannelHeaderView::LMChannelHeaderView(Rect frame, std::shared_ptr<LKChannel> channel,
                                         std::weak_ptr<LMChannelHeaderViewDelegate> headerDelegate,
                                         std::shared_ptr<LKDataManager> dataManager)
    : View(frame), delegate(std::move(headerDelegate)), m_channel(std::move(channel)),
      m_dataManager(std::move(dataManager)) {
    // An empty channel stands in for null, so the other methods can use m_channel without checking
    // it.
    if (!m_channel)
        m_channel = std::make_shared<LKChannel>();
    m_moreInfoView = std::make_shared<View>();
    m_moreInfoView->setAutoresizingMask(FlexibleRightMargin | FlexibleBottomMargin);
    addSubview(m_moreInfoView);
    m_backgroundImageView = std::make_shared<ImageView>();
    m_moreInfoView->addSubview(m_backgroundImageView);

    // A channel is liked once: a selected Like button takes no touches.
    m_likeButton = makeButton(6);
    const bool liked = m_channel->likeDetails() && m_channel->likeDetails()->likedByUser;
    m_likeButton->setSelected(liked);
    m_likeButton->setUserInteractionEnabled(!liked);
    m_shareButton = makeButton(7);
    // Someone else's channel gets Follow, the user's own channel gets the privacy button, and the
    // user's own default channel gets neither. Code using these two pointers must allow for null.
    if (!m_channel->myChannel) {
        m_followButton = makeButton(5);
        m_followButton->setSelected(m_channel->subscribed);
    } else if (!m_channel->defaultChannel) {
        m_privacyButton = makeButton(privacyButtonType(m_channel->privacy));
    }
    m_padding = 10;

    m_iconImageView = std::make_shared<ImageView>();
    m_iconImageView->setAutoresizingMask(FlexibleLeftMargin | FlexibleBottomMargin);
    m_iconImageView->setContentMode(ContentMode::ScaleAspectFill);
    // The image may still be missing here; actionDidFinishWithResult sets it once the download has
    // arrived.
    m_iconImageView->setImage(m_channel->thumbnail());
    m_iconView = std::make_shared<LMRoundedView>();
    m_iconView->setContentView(m_iconImageView);
    m_iconView->setCornerRadii({0, 5, 0, 0});
    m_moreInfoView->addSubview(m_iconView);

    m_byLabel = std::make_shared<LMChannelByLabel>();
    m_moreInfoView->addSubview(m_byLabel);

    m_likesLabel = std::make_shared<LMLikesLabel>();
    m_likesLabel->setLikeDetails(likesInfo(m_channel->likeDetails()));
    m_countLabel = std::make_shared<LKChannelCountLabel>();
    m_countLabel->setNumberOfLines(0);
    m_countLabel->setLineBreakMode(LineBreakMode::WordWrap);
    // The font is taken from the likes label so that the two lines match, which is why that label
    // is created first.
    m_countLabel->setFont(m_likesLabel->font());
    m_countLabel->hideDistance = true;

    m_descriptionLabel = std::make_shared<Label>();
    m_descriptionLabel->setAutoresizingMask(FlexibleBottomMargin);
    m_descriptionLabel->setNumberOfLines(5);
    m_descriptionLabel->setText(m_channel->desc.value_or(""));
    m_descriptionLabel->setFont(LKFont::lightFontWithSize(13));
    m_descriptionLabel->setAdjustsFontSizeToFitWidth(false);
    m_descriptionLabel->setTextColor(LKColor::contrastTextColor());
    addSubview(m_descriptionLabel);

    m_countLabel->setAdjustsFontSizeToFitWidth(false);
    m_countLabel->setBackgroundColor(LKColor::backgroundColour());
    m_likesLabel->setAdjustsFontSizeToFitWidth(false);
    m_likesLabel->setBackgroundColor(LKColor::backgroundColour());
    m_moreInfoView->addSubview(m_countLabel);
    m_moreInfoView->addSubview(m_likesLabel);

    // Without an owner the line is hidden but keeps its place.
    if (m_channel->owner)
        m_byLabel->setChannel(LMChannelByInfo{m_channel->myChannel, *m_channel->owner});
    else
        m_byLabel->setHidden(true);
}

// An observer id of 0 means none was registered, as when the header was built without the factory.
// A download still running is cancelled, since its result would have no view to go to.
LMChannelHeaderView::~LMChannelHeaderView() {
    if (m_likeObserver)
        m_channel->removeObserver(m_likeObserver);
    if (m_thumbnailDownload) {
        m_thumbnailDownload->cancel();
        m_thumbnailDownload.reset();
    }
}

std::shared_ptr<LKTextIconButton> LMChannelHeaderView::makeButton(std::int32_t type) {
    auto button = LKTextIconButton::buttonWithType(type);
    m_moreInfoView->addSubview(button);
    return button;
}

// Does nothing if the channel has an icon, a download is already running, or there is no uuid or
// data manager to ask with. The header must already be owned by a shared_ptr, because it passes
// itself as the action's delegate.
void LMChannelHeaderView::startThumbnailDownload() {
    if (m_channel->thumbnail() || m_thumbnailDownload || !m_channel->uuid || !m_dataManager)
        return;
    auto self = std::static_pointer_cast<LMChannelHeaderView>(shared_from_this());
    auto action = LMActionDownloadChannelThumbnails::actionWithChannelIdsDelegate(
        {*m_channel->uuid}, std::static_pointer_cast<LKActionDelegate>(self));
    if (!action)
        return;
    // Stored before the action starts: the result handlers accept only the action held here, so a
    // result delivered during startAction would otherwise be ignored.
    m_thumbnailDownload = action;
    m_dataManager->startAction(action);
}

void LMChannelHeaderView::layoutSubviews() { layoutSubviewsPortrait(); }

// Only the width of the given frame lasts. The layout ends by setting the origin to 0, 10 and the
// height to that of the content.
void LMChannelHeaderView::changeFrame(const Rect& frame) {
    setFrame(frame);
    layoutSubviewsPortrait();
}

void LMChannelHeaderView::layoutSubviewsPortrait() {
    // Setting our own frame at the end asks for another layout: one pass is enough.
    if (m_layingOut)
        return;
    // Stays set until after the header's own setFrame at the end. An early return added in between
    // would have to clear it, or the header would never lay out again.
    m_layingOut = true;
    const float w = bounds().width();
    const float buttonWidth = kButtonHeight / m_likeButton->recommendedAspectRatio();
    m_headerViewSize.width = w;

    // The 30 is three gaps of 10: left of the icon, between icon and buttons, and right of the
    // buttons. With width 320 and buttons 100 wide, the icon is 190 wide and the buttons start at
    // 210. The icon's height is its width divided by 1.5.
    const float iconWidth = w - 30 - buttonWidth;
    m_iconView->setFrame({10, 10, iconWidth, iconWidth / 1.5f});
    m_iconImageView->setFrame(m_iconView->bounds());
    const float buttonX = w - 10 - buttonWidth;
    if (m_followButton)
        m_followButton->setFrame({buttonX, 10, buttonWidth, kButtonHeight});
    // With a Follow button, Like starts at 10 + 25 + 15 = 50 and Share at 90. On the user's own
    // channel there is none, so Like starts at 15 - 5 = 10, level with the icon's top, Share at 50
    // and the privacy button at 90.
    float likeY = m_followButton ? m_followButton->frame().maxY() + kButtonGap : kButtonGap;
    if (m_channel->myChannel)
        likeY -= 5;
    m_likeButton->setFrame({buttonX, likeY, buttonWidth, kButtonHeight});
    m_shareButton->setFrame({buttonX, m_likeButton->frame().maxY() + kButtonGap, buttonWidth, kButtonHeight});
    if (m_privacyButton)
        m_privacyButton->setFrame({buttonX, m_shareButton->frame().maxY() + kButtonGap, buttonWidth, kButtonHeight});

    const Rect icon = m_iconView->frame();
    m_likesLabel->setFrame({icon.x(), icon.maxY() + 10, icon.width(), m_likesLabel->font().lineHeight()});
    m_countLabel->setFrame(
        {m_likesLabel->frame().x(), m_likesLabel->frame().maxY() + 2.5f, icon.width(), m_countLabel->font().lineHeight()});
    m_byLabel->setFrame({10, m_countLabel->frame().maxY() + 2.5f, w - 20, 20});
    m_moreInfoView->setFrame({0, 0, w, m_byLabel->frame().maxY() + 5});
    // The gradient is drawn again only when the block's size has changed, not on each pass. The
    // frame must be set first, because getBackgroundImage takes its size from it.
    if (m_backgroundImageView->frame() != m_moreInfoView->bounds()) {
        m_backgroundImageView->setFrame(m_moreInfoView->bounds());
        m_backgroundImageView->setImage(getBackgroundImage());
    }

    const std::string text = m_descriptionLabel->text();
    const Font font = m_descriptionLabel->font();
    // With a line height of 16, a long text is measured at no more than 48 and the label becomes
    // 64 high. m_descriptionFrameSize keeps the 48, without the extra line.
    if (!text.empty()) {
        // At most three lines show, with half a line above and below.
        Size measured = font.sizeOfText(text, w - 2 * m_padding, 3);
        measured.height = std::min(measured.height, 3 * font.lineHeight());
        m_descriptionFrameSize = measured;
        m_descriptionLabel->setFrame({10, m_moreInfoView->frame().maxY() + 10, measured.width,
                                      measured.height + font.lineHeight()});
    } else {
        // Without a description the label is empty and the gap of 10 is dropped too, so the header
        // ends right at the bottom of the upper block.
        m_descriptionFrameSize = {};
        m_descriptionLabel->setFrame({10, m_moreInfoView->frame().maxY(), 0, 0});
    }
    m_headerViewSize.height = m_descriptionLabel->frame().maxY();
    setFrame({0, 10, w, m_headerViewSize.height});
    m_layingOut = false;
}

// Gives null while the background view has no area, as before the first layout. Otherwise the
// gradient runs straight down the middle, from a very light grey at the top to a slightly darker
// one at the bottom.
std::shared_ptr<Image> LMChannelHeaderView::getBackgroundImage() const {
    const Rect frame = m_backgroundImageView->frame();
    if (frame.width() <= 0 || frame.height() <= 0)
        return nullptr;
    ImageContext image(frame.size, true, 1);
    auto& context = image.context();
    // The clip runs from the left edge's middle round the whole image.
    Path clip;
    clip.moveTo({0, frame.height() / 2});
    clip.lineTo({0, frame.height()});
    clip.lineTo({frame.width(), frame.height()});
    clip.lineTo({frame.width(), 0});
    clip.lineTo({0, 0});
    clip.closeSubpath();
    context.clipToPath(clip);
    context.drawLinearGradient({Color::rgba(240 / 255.0f, 239 / 255.0f, 241 / 255.0f), Color::white(220 / 255.0f)},
                               {0, 1}, {frame.width() / 2, 0}, {frame.width() / 2, frame.height()});
    return image.image();
}

// Does nothing on the user's own channels, which have no Follow button.
void LMChannelHeaderView::updateFollowButton(bool following) {
    if (m_followButton)
        m_followButton->setSelected(following);
}

// Changes the type of the existing button instead of making a new one, so the target added by the
// factory stays in place.
void LMChannelHeaderView::updatePrivacyButton(std::int32_t privacy) {
    if (m_privacyButton)
        m_privacyButton->setType(privacyButtonType(privacy));
}

void LMChannelHeaderView::updateCountTextIsCompleteLocation(int count, bool isComplete,
                                                            const std::optional<LKLocation>& location) {
    m_countLabel->setCountTextIsCompleteLocation(count, isComplete, location);
}

void LMChannelHeaderView::buttonPressed(Control& sender) {
    // The lock keeps the delegate alive for the whole call. Without a delegate the press is
    // dropped.
    auto d = delegate.lock();
    if (!d)
        return;
    // Buttons are told apart by address. A press does not change the button's look: the page
    // reports the outcome through updateFollowButton or updatePrivacyButton, and a like shows up
    // through the observed details.
    if (m_followButton && &sender == m_followButton.get())
        d->subscribeButtonPressedInChannelHeaderView(*this);
    else if (&sender == m_likeButton.get())
        d->likeButtonPressedInChannelHeaderView(*this);
    else if (&sender == m_shareButton.get())
        d->shareButtonPressedInChannelHeaderView(*this);
    else if (m_privacyButton && &sender == m_privacyButton.get())
        d->privacyButtonPressedInChannelHeaderView(*this);
}

// Applies the constructor's rule again on each change: a liked channel has its button selected and
// closed to touches. If the details go away or the like is withdrawn, the button takes touches
// again.
void LMChannelHeaderView::likeDetailsChanged() {
    const auto& details = m_channel->likeDetails();
    m_likesLabel->setLikeDetails(likesInfo(details));
    const bool liked = details && details->likedByUser;
    m_likeButton->setSelected(liked);
    m_likeButton->setUserInteractionEnabled(!liked);
}

void LMChannelHeaderView::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // Only the download started by this header counts; results of other actions, or any that
    // arrive after the slot was emptied, are ignored.
    if (!action || action != m_thumbnailDownload)
        return;
    // The slot is emptied before the result is examined, so a result that cannot be used does not
    // leave a finished action looking like a running one.
    m_thumbnailDownload.reset();
    // The result must be a map from channel id to image bytes. The pointer form of any_cast gives
    // null for another type instead of throwing, so an unexpected result just leaves the icon as
    // it was.
    const auto* byId = std::any_cast<std::map<std::string, std::any>>(&result);
    if (!byId || !m_channel->uuid)
        return;
    const auto found = byId->find(*m_channel->uuid);
    if (found == byId->end())
        return;
    const auto* bytes = std::any_cast<std::vector<std::uint8_t>>(&found->second);
    if (!bytes)
        return;
    // The bytes go into the channel first, because the image is then read back from it. As the
    // channel is shared, its other holders have the new data as well.
    m_channel->thumbnailData = *bytes;
    m_iconImageView->setImage(m_channel->thumbnail());
    m_iconView->setNeedsLayout();
}

// A failure only empties the slot. The icon stays as it was, and nothing here tries again.
void LMChannelHeaderView::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    if (action && action == m_thumbnailDownload)
        m_thumbnailDownload.reset();
}
