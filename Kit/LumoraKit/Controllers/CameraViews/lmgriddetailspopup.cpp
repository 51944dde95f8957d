/*
 * Builds the pop-up's child views once in the constructor and places them on each layout pass. The
 * setters store the new value and ask for layout; layoutSubviews then fills in the by-line and
 * works out the strip, button and label from the picture's frame. Touches come back through a
 * recognizer and a button target, which pass them on to the delegate if it still exists.
 */
#include "Kit/LumoraKit/Controllers/CameraViews/lmgriddetailspopup.h"

#include <limits>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"

using namespace platform::ui;

LMGridDetailsPopUp::LMGridDetailsPopUp(Rect frame) : View(frame) {
    setBackgroundColor(Color::rgba(0, 0, 0, 0.7f));
    m_imageView = std::make_shared<ImageView>();
    m_imageView->setContentMode(ContentMode::ScaleAspectFit);
    m_imageView->setUserInteractionEnabled(true);
    m_imageView->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& r) {
        if (r.state() == GestureRecognizer::State::Ended)
            didTap();
    }));
    addSubview(m_imageView);
    m_activityIndicator = std::make_shared<ActivityIndicatorView>();
    addSubview(m_activityIndicator);
    m_darkener = std::make_shared<View>();
    m_darkener->setBackgroundColor(Color::black());
    m_darkener->setAlpha(0.7f);
    // Goes directly above the picture, so the indicator added earlier stays in front of the strip.
    insertSubviewAbove(m_darkener, m_imageView.get());
    m_moreButton = LKTextIconButton::buttonWithType(0);
    m_moreButton->addTarget(ControlEventTouchUpInside, [this](Control&) { morePressed(); });
    m_byLabel = std::make_shared<LMChannelByLabel>();
    insertSubviewAbove(m_moreButton, m_darkener.get());
    insertSubviewAbove(m_byLabel, m_darkener.get());
}

void LMGridDetailsPopUp::setChannel(std::shared_ptr<LKChannel> channel) {
    m_channel = std::move(channel);
    setNeedsLayout();
}

std::shared_ptr<Image> LMGridDetailsPopUp::image() const { return m_imageView->image(); }

void LMGridDetailsPopUp::setImage(std::shared_ptr<Image> image) {
    m_imageView->setImage(std::move(image));
    setNeedsLayout();
}

void LMGridDetailsPopUp::layoutSubviews() {
    const Rect b = bounds();
    const float W = b.width(), H = b.height();
    // The button's own size is read and written back unchanged, so repeated layouts give the same
    // result.
    const Size more = m_moreButton->frame().size;
    m_imageView->setFrame({5, 5, W - 10, H - 10});
    const Rect image = m_imageView->frame();
    m_darkener->setFrame({image.minX(), image.maxY() - more.height - 20, image.width(), more.height + 20});
    m_moreButton->setFrame({image.maxX() - more.width - 10, image.maxY() - more.height - 10, more.width, more.height});
    std::optional<LMChannelByInfo> by;
    // Without a channel the label is given an empty value, which clears an earlier by-line.
    if (m_channel)
        by = LMChannelByInfo{m_channel->myChannel, m_channel->owner.value_or("")};
    m_byLabel->setChannel(by);
    // The width limit stops the label at the button's left edge: with a picture 290 wide and a
    // button 60 wide it runs from 15 to 225 at most, where the button begins.
    const Size by_size = m_byLabel->sizeThatFits({image.width() - more.width - 20, std::numeric_limits<float>::max()});
    m_byLabel->setFrame({image.minX() + 10, image.maxY() - by_size.height - 10, by_size.width, by_size.height});
    m_activityIndicator->setCenter({W / 2, H / 2});
}

void LMGridDetailsPopUp::didTap() {
    // lock keeps the delegate alive during the call; if it is already gone, the tap does nothing.
    if (auto d = delegate.lock())
        d->gridDetailsPopUpViewDidFinish(*this);
}

void LMGridDetailsPopUp::morePressed() {
    if (auto d = delegate.lock())
        d->gridDetailsPopUpViewMorePressed(*this);
}
