#include "Kit/LumoraKit/Controls/lmnimbotrainingimageview.h"

using namespace platform::ui;

LMNimboTrainingImageView::LMNimboTrainingImageView(Rect frame) : View(frame) {
    setBackgroundColor(Color::white(0, kBackgroundAlpha));
    m_imageView = std::make_shared<ImageView>(Rect{});
    m_imageView->setContentMode(ContentMode::ScaleAspectFit);
    m_imageView->setUserInteractionEnabled(true);
    // The recogniser lives in the image view, which this view owns: a raw pointer does not outlive it.
    m_imageView->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& recognizer) {
        if (recognizer.state() == GestureRecognizer::State::Ended)
            didTap();
    }));
    addSubview(m_imageView);
    // The default style keeps its own size; only its centre is laid out.
    m_activityIndicator = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::White);
    addSubview(m_activityIndicator);
}

void LMNimboTrainingImageView::setImage(std::shared_ptr<Image> image) {
    m_imageView->setImage(std::move(image));
    setNeedsLayout();
}

void LMNimboTrainingImageView::layoutSubviews() {
    View::layoutSubviews();
    const Rect b = bounds();
    m_imageView->setFrame({kImageInset, kImageInset, b.width() - 2 * kImageInset, b.height() - 2 * kImageInset});
    m_activityIndicator->setCenter({b.width() / 2, b.height() / 2});
}

void LMNimboTrainingImageView::didTap() {
    if (auto delegate = this->delegate.lock())
        delegate->nimboTrainingImageViewDidFinish(*this);
}
