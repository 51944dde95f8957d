#pragma once

// The three kinds of feedback: the talk bubble for a short notice, the HUD for a running request with its tick or
// cross, and the alerts.

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/runloop.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class LMTalkBubble;

class LMTalkBubbleDelegate {
public:
    virtual ~LMTalkBubbleDelegate() = default;
    virtual void talkBubbleWasPressed(LMTalkBubble&) {}
    virtual void talkBubbleDidHide(LMTalkBubble&) {}
};

class LMTalkBubble : public platform::ui::View {
public:
    explicit LMTalkBubble(platform::ui::Rect frame = {});
    LMTalkBubble(const std::string& text, double autoHideInterval, platform::ui::Rect frame, std::any userInfo,
                 std::weak_ptr<LMTalkBubbleDelegate> delegate);
    static std::shared_ptr<LMTalkBubble> talkBubbleWithTextAutoHideIntervalFrameUserInfoDelegate(
        const std::string& text, double interval, platform::ui::Rect frame, std::any userInfo,
        std::weak_ptr<LMTalkBubbleDelegate> delegate);
    // A new bubble added as the last subview of view and grown in.
    static std::shared_ptr<LMTalkBubble> showTalkBubbleAutoHideIntervalViewFrameUserInfoDelegate(
        const std::string& text, double interval, platform::ui::View& view, platform::ui::Rect frame, std::any userInfo,
        std::weak_ptr<LMTalkBubbleDelegate> delegate);
    // A notice near the bottom of the key window, hidden after 8 seconds.
    static std::shared_ptr<LMTalkBubble> showTalkBubble(const std::string& text);
    static std::shared_ptr<platform::ui::Image> talkBubbleImage();
    static platform::ui::Rect showTalkBubbleFrame();

    std::string text() const { return m_label->text(); }
    void setText(const std::string& text) { m_label->setText(text); }
    double autoHideInterval = 5.0;
    bool wasPressed = false;
    std::weak_ptr<LMTalkBubbleDelegate> delegate;
    std::any userInfo;
    const std::shared_ptr<platform::ui::Label>& label() const { return m_label; }
    const std::shared_ptr<platform::Timer>& autoHideTimer() const { return m_autoHideTimer; }

    void show(bool animated);
    void dismiss(bool animated);
    void startAutoHideTimer();
    void resetAutoHideTimer();
    void talkBubbleTimer();
    void onTap();
    std::string description() const { return "LMTalkBubble " + text(); }

    static constexpr double kGrowStep = 0.1;
    static constexpr double kShrinkDuration = 0.2;

protected:
    // The picture under the label (a bubble that draws its own picture hides it).
    const std::shared_ptr<platform::ui::ImageView>& bubbleImageView() const { return m_imageView; }

private:
    void doInit();
    void didDismiss();
    std::shared_ptr<platform::ui::Label> m_label;
    std::shared_ptr<platform::ui::ImageView> m_imageView;
    std::shared_ptr<platform::Timer> m_autoHideTimer;
    bool m_dismissing = false;
};

class LMHUDView : public platform::ui::View {
public:
    explicit LMHUDView(platform::ui::Rect frame);
    LMHUDView(platform::ui::Rect frame, const std::string& text);
    ~LMHUDView() override;

    void showInView(platform::ui::View& view);
    void completedWithText(const std::string& text);
    void failedWithText(const std::string& text);
    // One of the two events the fade waits for: the request's end, or the minimum display time.
    void dismiss();
    void displayTimeOut();
    void animationDidStop();

    bool willDismiss() const { return m_willDismiss; }
    bool isFading() const { return m_fading; }
    const std::shared_ptr<platform::ui::View>& darkSquare() const { return m_darkSquare; }
    const std::shared_ptr<platform::ui::Label>& textView() const { return m_textView; }
    const std::shared_ptr<platform::ui::Label>& completionTextView() const { return m_completionTextView; }

    static constexpr float kSquareSide = 222;
    static constexpr double kShowDuration = 0.4;
    static constexpr double kMinimumDisplayTime = 2.4;
    static constexpr double kFadeDuration = 0.5;
    // A HUD whose request never reports (a cancelled action whose owner forgot it) still goes.
    static constexpr double kMaximumDisplayTime = 60;

private:
    void showResult(const std::string& symbol, const std::string& text);
    void fade();
    bool m_willDismiss = false;
    bool m_fading = false;
    std::shared_ptr<platform::ui::View> m_darkSquare;
    std::shared_ptr<platform::ui::Label> m_textView;
    std::shared_ptr<platform::ui::Label> m_completionTextView;
    std::shared_ptr<platform::Timer> m_displayTimer;
    std::shared_ptr<platform::Timer> m_maximumTimer;
};

class LMAlertView;

class LMAlertViewDelegate {
public:
    virtual ~LMAlertViewDelegate() = default;
    virtual void alertViewClickedButtonAtIndex(LMAlertView&, int) {}
    virtual void alertViewDidDismissWithButtonIndex(LMAlertView&, int) {}
};

class LMAlertViewController : public platform::ui::ViewController {
public:
    std::shared_ptr<platform::ui::AlertController> alert() const { return m_alert; }
    void setAlert(std::shared_ptr<platform::ui::AlertController> alert) { m_alert = std::move(alert); }
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

private:
    std::shared_ptr<platform::ui::AlertController> m_alert;
};

// A ready-made alert. Every button shows; the index of the one chosen (the cancel button 0, the others from 1)
// goes to the delegate.
class LMAlertView : public std::enable_shared_from_this<LMAlertView> {
public:
    LMAlertView(std::string title, std::string message, std::weak_ptr<LMAlertViewDelegate> delegate,
                std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles);
    virtual ~LMAlertView() = default;

    static std::shared_ptr<LMAlertView> alertViewWithTitleMessage(const std::string& title, const std::string& message);
    static std::shared_ptr<LMAlertView> warningAlertViewWithMessage(const std::string& message);
    static std::shared_ptr<LMAlertView> errorAlertViewWithMessage(const std::string& message);
    static std::shared_ptr<LMAlertView> networkErrorAlertView();
    static std::shared_ptr<LMAlertView> alertViewWithError(const std::string& error);
    static std::shared_ptr<LMAlertView> confirmationAlertViewWithMessageDelegate(const std::string& message,
                                                                                  std::weak_ptr<LMAlertViewDelegate> delegate);

    const std::string& title() const { return m_title; }
    const std::string& message() const { return m_message; }
    // All button titles by index: the cancel button first.
    std::vector<std::string> buttonTitles() const;
    std::weak_ptr<LMAlertViewDelegate> delegate;

    // Shows the alert in a window of its own over the key window; the key window is key again after a choice.
    void show();
    // Takes a shown alert away as though the button at index were chosen, telling the delegate only that it went
    // (a screen losing its focus dismisses with -1).
    void dismissWithClickedButtonIndexAnimated(int index, bool animated);
    bool isVisible() const { return m_window != nullptr; }
    const std::shared_ptr<platform::ui::Window>& alertWindow() const { return m_window; }
    std::shared_ptr<LMAlertViewController> controller() const { return m_controller; }

private:
    void chose(int index, platform::ui::Window* previousKey, bool clicked = true);
    platform::ui::Window* m_previousKey = nullptr;
    std::string m_title;
    std::string m_message;
    std::string m_cancel;
    std::vector<std::string> m_others;
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<LMAlertViewController> m_controller;
};
