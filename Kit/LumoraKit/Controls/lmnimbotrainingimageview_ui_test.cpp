// The training image view on a display of the test's own: which taps report (the picture's area, letterbox
// included, against the 5-point margin), its layout, and a new picture while shown keeping the spinner's state
// (PNG in build/screens/create).

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controls/lmnimbotrainingimageview.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

namespace {

using namespace platform::ui;

// A few turns of the main run loop, for what the window posts.
void turn() {
    for (int i = 0; i < 5; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

class TapCounter : public NimboTrainingImageViewDelegate {
public:
    int taps = 0;
    void nimboTrainingImageViewDidFinish(LMNimboTrainingImageView&) override { ++taps; }
};

// A 200 x 100 picture: fitted into 310 x 558 it leaves letterbox bands above and below.
std::shared_ptr<Image> widePicture(Color colour) {
    ImageContext context({200, 100}, true, 1);
    context.context().setFillColor(colour);
    context.context().fillRect({0, 0, 200, 100});
    context.context().setFillColor(Color::whiteColor());
    context.context().fillRect({90, 40, 20, 20});
    return context.image();
}

class TrainingImageView : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_view = std::make_shared<LMNimboTrainingImageView>(m_window->bounds());
        m_view->delegate = m_delegate;
        m_view->setImage(widePicture(Color::rgba(0.1f, 0.5f, 0.8f)));
        m_window->addSubview(m_view);
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
        m_window->layoutIfNeeded();
    }
    void TearDown() override {
        m_window->setVisible(false);
        m_window.reset();
    }
    // A tap through the window's touch stream, each far enough in time from the last to count as a new first tap.
    void tap(Point p) {
        m_time += 1;
        m_window->sendTouch(TouchPhase::Began, p, m_time);
        m_window->sendTouch(TouchPhase::Ended, p, m_time + 0.05);
        turn();
    }

    std::shared_ptr<Window> m_window;
    std::shared_ptr<LMNimboTrainingImageView> m_view;
    std::shared_ptr<TapCounter> m_delegate = std::make_shared<TapCounter>();
    double m_time = 100;
};

TEST_F(TrainingImageView, LaysTheImageOutInsideTheMarginAndCentresTheSpinner) {
    EXPECT_EQ(m_view->imageView()->frame(), Rect(5, 5, 310, 558));
    EXPECT_EQ(m_view->imageView()->contentMode(), ContentMode::ScaleAspectFit);
    EXPECT_EQ(m_view->activityIndicator()->center(), (Point{160, 284}));
    EXPECT_FLOAT_EQ(m_view->backgroundColor().alpha, 0.7f);
    // The fitted picture: 310 wide, 155 high, centred.
    EXPECT_EQ(ImageView::contentRect(ContentMode::ScaleAspectFit, {200, 100}, m_view->imageView()->bounds()),
              Rect(0, 201.5f, 310, 155));
}

TEST_F(TrainingImageView, ReportsTapsOnThePictureAreaOnly) {
    struct Row {
        const char* what;
        Point at;
        int reports;
    };
    // Chosen before running: the margin is (0..5) on every side; the fitted picture spans y 206.5..361.5.
    const Row rows[] = {
        {"top-left margin", {2, 2}, 0},
        {"left margin, middle", {3, 284}, 0},
        {"bottom margin", {160, 566}, 0},
        {"right margin", {317, 300}, 0},
        {"letterbox above the picture", {160, 40}, 1},
        {"letterbox below the picture", {160, 500}, 1},
        {"on the picture", {160, 284}, 1},
        {"just inside the image view's corner", {6, 6}, 1},
    };
    for (const Row& row : rows) {
        const int before = m_delegate->taps;
        tap(row.at);
        EXPECT_EQ(m_delegate->taps - before, row.reports) << row.what;
    }
}

TEST_F(TrainingImageView, ANewPictureWhileShownIsLaidOutAndKeepsTheSpinnerState) {
    m_view->activityIndicator()->startAnimating();
    m_view->imageView()->setFrame({0, 0, 10, 10}); // a stale layout the next pass must replace
    m_view->setImage(widePicture(Color::rgba(0.8f, 0.3f, 0.1f)));
    EXPECT_TRUE(m_view->needsLayout());
    m_window->layoutIfNeeded();
    EXPECT_EQ(m_view->imageView()->frame(), Rect(5, 5, 310, 558));
    EXPECT_TRUE(m_view->activityIndicator()->isAnimating());
    EXPECT_FALSE(m_view->activityIndicator()->isHidden());
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("create") + "/training_image_view.png"));
    m_view->activityIndicator()->stopAnimating();
    EXPECT_TRUE(m_view->activityIndicator()->isHidden());
}

} // namespace
