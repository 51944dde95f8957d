/*
 * Declares a view that shows a channel and a picture and reports two events to a delegate. The
 * child views can be read through accessors, but their frames are rewritten by each
 * layoutSubviews, so positions set from outside do not last. The button and label types are only
 * forward declared here, so code that uses them needs their headers.
 */
#pragma once

// The explore grid's pop-up for one item: a large picture, the channel's by-line and a "More" button over a dark
// strip along the picture's bottom edge.

#include <memory>

#include "platform/ui/controls.h"

class LKChannel;
class LKTextIconButton;
class LMChannelByLabel;
class LMGridDetailsPopUp;

class GridDetailsPopUpDelegate {
public:
    virtual ~GridDetailsPopUpDelegate() = default;
    // A tap on the picture.
    virtual void gridDetailsPopUpViewDidFinish(LMGridDetailsPopUp&) {}
    // The empty body makes this callback optional for a delegate.
    virtual void gridDetailsPopUpViewMorePressed(LMGridDetailsPopUp&) {}
};

class LMGridDetailsPopUp : public platform::ui::View {
public:
    explicit LMGridDetailsPopUp(platform::ui::Rect frame = {});

    // Weak, so the pop-up does not keep its delegate alive; someone else has to own it.
    std::weak_ptr<GridDetailsPopUpDelegate> delegate;
    const std::shared_ptr<LKChannel>& channel() const { return m_channel; }
    void setChannel(std::shared_ptr<LKChannel> channel);
    std::shared_ptr<platform::ui::Image> image() const;
    void setImage(std::shared_ptr<platform::ui::Image> image);

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<platform::ui::ActivityIndicatorView>& activityIndicator() const { return m_activityIndicator; }
    const std::shared_ptr<LKTextIconButton>& moreButton() const { return m_moreButton; }
    const std::shared_ptr<LMChannelByLabel>& byLabel() const { return m_byLabel; }
    const std::shared_ptr<platform::ui::View>& darkener() const { return m_darkener; }

    void layoutSubviews() override;
    void didTap();
    void morePressed();

private:
    // May be null, in which case the by-line is empty.
    std::shared_ptr<LKChannel> m_channel;
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_activityIndicator;
    std::shared_ptr<LKTextIconButton> m_moreButton;
    std::shared_ptr<LMChannelByLabel> m_byLabel;
    std::shared_ptr<platform::ui::View> m_darkener;
};
