#pragma once

// The training image of a nimbo (the picture its trigger was trained from), whole and centred over a dimmed
// screen, with a spinner while its owner fetches it. A tap on the picture's area (letterbox included) is reported;
// the owner takes the view away. Main thread only.

#include <memory>

#include "platform/ui/controls.h"

class LMNimboTrainingImageView;

class NimboTrainingImageViewDelegate {
public:
    virtual ~NimboTrainingImageViewDelegate() = default;
    // Every tap on the image; closing is the delegate's job.
    virtual void nimboTrainingImageViewDidFinish(LMNimboTrainingImageView& view) = 0;
};

class LMNimboTrainingImageView : public platform::ui::View {
public:
    static constexpr float kImageInset = 5;
    static constexpr float kBackgroundAlpha = 0.7f;

    explicit LMNimboTrainingImageView(platform::ui::Rect frame = {});

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<platform::ui::ActivityIndicatorView>& activityIndicator() const { return m_activityIndicator; }
    std::weak_ptr<NimboTrainingImageViewDelegate> delegate;

    // The image view's picture; setting it lays the view out again.
    std::shared_ptr<platform::ui::Image> image() const { return m_imageView->image(); }
    void setImage(std::shared_ptr<platform::ui::Image> image);

    void layoutSubviews() override;
    void didTap();

private:
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_activityIndicator;
};
