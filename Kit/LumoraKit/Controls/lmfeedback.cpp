/*
 * Puts short-lived feedback on screen and takes it away again. A talk bubble grows in, starts its
 * auto-hide timer and leaves through dismiss(), whether the timer, a tap or its owner asks;
 * didDismiss() then tells the delegate. The HUD starts two timers when shown and fades at its
 * second dismiss() call or at the maximum time. An alert opens a window whose root controller
 * presents the buttons; a choice runs through chose(), which gives the key status back before it
 * informs the delegate. Completion handlers and the list of shown alerts hold the objects for as
 * long as they are needed.
 */
#include "Kit/LumoraKit/Controls/lmfeedback.h"

#include <algorithm>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

using namespace platform::ui;
using platform::Timer;

namespace {
std::string text(const std::string& key) { return LMLocalizedString(key); }
// Alerts on screen keep themselves alive until a button is chosen.
std::vector<std::shared_ptr<LMAlertView>>& shownAlerts() {
    // Holds the owning reference between show() and chose(). The button handlers have only weak
    // ones, so without this entry an alert dropped by its caller would be destroyed together with
    // its window.
    static std::vector<std::shared_ptr<LMAlertView>> alerts;
    return alerts;
}
} // namespace

// ----- LMTalkBubble

LMTalkBubble::LMTalkBubble(Rect frame) : View(frame) { doInit(); }

LMTalkBubble::LMTalkBubble(const std::string& text, double interval, Rect frame, std::any info,
                           std::weak_ptr<LMTalkBubbleDelegate> d)
    : View(frame) {
    // Has to run first: it creates the label that setText() writes to, and it resets the interval,
    // user info and delegate assigned below.
    doInit();
    setText(text);
    autoHideInterval = interval;
    userInfo = std::move(info);
    delegate = std::move(d);
}

void LMTalkBubble::doInit() {
    setBackgroundColor(Color::clear());
    setAutoresizingMask(AutoresizingNone);
    setClipsToBounds(false);
    wasPressed = false;
    m_imageView = std::make_shared<ImageView>(bounds(), talkBubbleImage());
    m_imageView->setFrame(bounds());
    addSubview(m_imageView);
    m_label = std::make_shared<Label>(bounds().insetBy(25, 25));
    m_label->setFont(LKFont::hintBubbleTextFont());
    m_label->setTextColor(LKColor::textColour());
    m_label->setBackgroundColor(Color::clear());
    m_label->setNumberOfLines(5);
    m_label->setTextAlignment(TextAlignment::Center);
    addSubview(m_label);
    // Captures plain this because shared_from_this() cannot be used while the object is still
    // being constructed.
    addGestureRecognizer(std::make_shared<TapGestureRecognizer>([this](GestureRecognizer&) { onTap(); }));
    delegate.reset();
    userInfo.reset();
    m_autoHideTimer.reset();
    autoHideInterval = 5.0;
}

std::shared_ptr<LMTalkBubble> LMTalkBubble::talkBubbleWithTextAutoHideIntervalFrameUserInfoDelegate(
    const std::string& text, double interval, Rect frame, std::any info, std::weak_ptr<LMTalkBubbleDelegate> d) {
    return std::make_shared<LMTalkBubble>(text, interval, frame, std::move(info), std::move(d));
}

std::shared_ptr<LMTalkBubble> LMTalkBubble::showTalkBubbleAutoHideIntervalViewFrameUserInfoDelegate(
    const std::string& text, double interval, View& view, Rect frame, std::any info, std::weak_ptr<LMTalkBubbleDelegate> d) {
    auto bubble = talkBubbleWithTextAutoHideIntervalFrameUserInfoDelegate(text, interval, frame, std::move(info), std::move(d));
    view.addSubview(bubble);
    bubble->show(true);
    return bubble;
}

Rect LMTalkBubble::showTalkBubbleFrame() {
    const Rect app = Screen::main().applicationFrame();
    auto image = talkBubbleImage();
    // The height follows the picture's proportions: 200 x 100 gives a ratio of 0.5 and a height of
    // 120. A missing picture or one of zero width also gets 0.5, which avoids a division by zero.
    const float ratio = image && image->size().width > 0 ? image->size().height / image->size().width : 0.5f;
    const float height = 240 * ratio;
    // Centred, and 5 above a strip one button high at the bottom. On a 320 x 460 area with a
    // button size of 50 and a height of 120, x is 160 - 120 = 40 and y is 460 - 50 - 5 - 120 =
    // 285.
    return {app.width() / 2 - 120, app.height() - LKButton::defaultButtonSize() - 5 - height, 240, height};
}

std::shared_ptr<LMTalkBubble> LMTalkBubble::showTalkBubble(const std::string& text) {
    Window* key = Window::keyWindow();
    // Without a key window the caller still gets a bubble, but one that has no superview and no
    // running timer.
    if (!key)
        return talkBubbleWithTextAutoHideIntervalFrameUserInfoDelegate(text, 8, showTalkBubbleFrame(), {}, {});
    return showTalkBubbleAutoHideIntervalViewFrameUserInfoDelegate(text, 8, *key, showTalkBubbleFrame(), {}, {});
}

std::shared_ptr<Image> LMTalkBubble::talkBubbleImage() { return LMResourceManager::imageNamed("icon_popup"); }

void LMTalkBubble::show(bool animated) {
    // Taken before the shrink, so that the growth ends at the transform the owner had set. The
    // animated path overshoots to 1.1 and then settles, two steps of 0.1 s.
    const AffineTransform t = transform();
    setAlpha(0);
    setTransform(t.scaledBy(0.1f, 0.1f));
    if (animated) {
        // The completion handlers own the bubble until the growth is over. The blocks that make
        // the changes capture by reference instead, which relies on View::animate running them
        // before it returns.
        auto self = std::static_pointer_cast<LMTalkBubble>(shared_from_this());
        View::animate(kGrowStep, 0, AnimationCurve::EaseInOut,
                      [&] {
                          setAlpha(1);
                          setTransform(t.scaledBy(1.1f, 1.1f));
                      },
                      [self, t](bool) {
                          // The timer starts only after the second step, so the interval counts
                          // from the moment the bubble has its final size.
                          View::animate(kGrowStep, 0, AnimationCurve::EaseInOut, [&] { self->setTransform(t); },
                                        [self](bool) { self->startAutoHideTimer(); });
                      });
    } else {
        setAlpha(1);
        setTransform(t);
        setNeedsDisplay();
        startAutoHideTimer();
    }
}

void LMTalkBubble::startAutoHideTimer() {
    // An interval of zero or less leaves the bubble up until a tap or a dismiss() call. The second
    // test matters when a tap lands during the growth: the growth's completion still comes here
    // and must not start a timer for a bubble that is leaving.
    if (autoHideInterval <= 0 || m_dismissing)
        return;
    auto self = std::static_pointer_cast<LMTalkBubble>(shared_from_this());
    // The handler owns the bubble while the timer is pending. A timer already running is not
    // stopped here; resetAutoHideTimer() does that before it starts a new one.
    m_autoHideTimer = Timer::scheduledTimerWithTimeInterval(autoHideInterval, false, [self](Timer&) { self->talkBubbleTimer(); });
}

void LMTalkBubble::resetAutoHideTimer() {
    // The full interval starts again from now: with 8 seconds, a reset at second 5 moves the
    // hiding to second 13.
    if (m_autoHideTimer)
        m_autoHideTimer->invalidate();
    m_autoHideTimer.reset();
    startAutoHideTimer();
}

void LMTalkBubble::talkBubbleTimer() {
    // The timer has fired, so its handle is dropped first and dismiss() finds nothing to
    // invalidate.
    m_autoHideTimer.reset();
    dismiss(true);
}

void LMTalkBubble::onTap() {
    if (m_dismissing)
        return;
    // Set only when the tap itself starts the dismissal; didDismiss() reads it to decide whether
    // to report a press.
    wasPressed = true;
    dismiss(true);
}

void LMTalkBubble::dismiss(bool animated) {
    // One shrink only: a timer that comes due during a tap's shrink (or a second tap) does nothing.
    if (m_dismissing)
        return;
    // Never cleared again, so a bubble serves for one showing: after this, taps are ignored and no
    // auto-hide timer starts.
    m_dismissing = true;
    if (m_autoHideTimer)
        m_autoHideTimer->invalidate();
    const AffineTransform t = transform();
    if (animated) {
        auto self = std::static_pointer_cast<LMTalkBubble>(shared_from_this());
        View::animate(kShrinkDuration, 0, AnimationCurve::EaseInOut,
                      [&] {
                          setAlpha(0);
                          setTransform(t.scaledBy(0.1f, 0.1f));
                      },
                      [self](bool) { self->didDismiss(); });
    } else {
        setAlpha(0);
        setTransform(t.scaledBy(0.1f, 0.1f));
        didDismiss();
    }
}

void LMTalkBubble::didDismiss() {
    // Leaving the superview may release the last other reference, and the delegate calls below
    // still need the object.
    auto keep = shared_from_this();
    if (m_autoHideTimer)
        m_autoHideTimer->invalidate();
    m_autoHideTimer.reset();
    removeFromSuperview();
    // The delegate hears of it after the bubble has left its superview: first the press, if there
    // was one, then the hiding, which is reported for timer, tap and direct dismissal alike.
    auto d = delegate.lock();
    if (d && wasPressed)
        d->talkBubbleWasPressed(*this);
    if (d)
        d->talkBubbleDidHide(*this);
}

// ----- LMHUDView

LMHUDView::LMHUDView(Rect frame) : View(frame) {
    m_willDismiss = false;
    setBackgroundColor(Color::clear());
    // Centres the square in the frame: in 320 x 480 its origin is (320 - 222) / 2 = 49 and (480 -
    // 222) / 2 = 129.
    m_darkSquare = std::make_shared<View>(Rect{(frame.width() - kSquareSide) / 2, (frame.height() - kSquareSide) / 2, kSquareSide, kSquareSide});
    m_darkSquare->setBackgroundColor(Color::black());
    m_darkSquare->setAlpha(0.8f);
    m_darkSquare->setCornerRadius(10);
    addSubview(m_darkSquare);
}

LMHUDView::LMHUDView(Rect frame, const std::string& text) : LMHUDView(frame) {
    // Both labels are placed in the square's own coordinates: the main text from 55.5 to 166.5,
    // the result text from 148 to 222. A HUD made without text has neither label, which is why
    // showResult() tests them.
    const float s = kSquareSide;
    m_textView = std::make_shared<Label>(Rect{0, s / 4, s, s / 2});
    m_textView->setBackgroundColor(Color::clear());
    m_textView->setText(text);
    m_textView->setTextAlignment(TextAlignment::Center);
    m_textView->setTextColor(Color::whiteColor());
    m_textView->setNumberOfLines(2);
    m_completionTextView = std::make_shared<Label>(Rect{0, s - s / 3, s, s / 3});
    m_completionTextView->setBackgroundColor(Color::clear());
    m_completionTextView->setTextAlignment(TextAlignment::Center);
    m_completionTextView->setTextColor(Color::whiteColor());
    m_completionTextView->setNumberOfLines(5);
    m_completionTextView->setFont(Font::systemFontOfSize(15));
    m_darkSquare->addSubview(m_textView);
    m_darkSquare->addSubview(m_completionTextView);
}

LMHUDView::~LMHUDView() {
    // The timers hold the HUD weakly, so it can be destroyed while they are still pending; they
    // are stopped here.
    if (m_displayTimer)
        m_displayTimer->invalidate();
    if (m_maximumTimer)
        m_maximumTimer->invalidate();
}

void LMHUDView::showInView(View& view) {
    const Rect b = view.bounds();
    // The centre is set while the transform is still the old one; the HUD then starts transparent
    // at 1.7 times its size and shrinks into place.
    setCenter({b.midX(), b.midY()});
    setAlpha(0);
    setTransform(AffineTransform::scale(1.7f, 1.7f));
    view.addSubview(shared_from_this());
    View::animate(kShowDuration, 0, AnimationCurve::EaseOut, [&] {
        setTransform({});
        setAlpha(1);
    });
    std::weak_ptr<View> weakSelf = weak_from_this();
    m_displayTimer = Timer::scheduledTimerWithTimeInterval(kMinimumDisplayTime, false, [weakSelf](Timer&) {
        if (auto self = std::static_pointer_cast<LMHUDView>(weakSelf.lock()))
            self->displayTimeOut();
    });
    // Goes straight to fade() because dismiss() would only count as one of its two calls, and the
    // minimum timer may not be the one already counted.
    m_maximumTimer = Timer::scheduledTimerWithTimeInterval(kMaximumDisplayTime, false, [weakSelf](Timer&) {
        if (auto self = std::static_pointer_cast<LMHUDView>(weakSelf.lock()))
            self->fade();
    });
}

void LMHUDView::showResult(const std::string& symbol, const std::string& result) {
    if (m_textView) {
        m_textView->setText(symbol);
        m_textView->setFont(Font::systemFontOfSize(60));
    }
    if (m_completionTextView)
        m_completionTextView->setText(result);
    setNeedsDisplay();
}

void LMHUDView::completedWithText(const std::string& result) {
    // The result is put in before dismiss(), which may start the fade at once.
    showResult("\u2714", result);
    dismiss();
}

void LMHUDView::failedWithText(const std::string& result) {
    showResult("\u2718", result);
    dismiss();
}

void LMHUDView::dismiss() {
    // The first call only sets the flag, the second fades. A request done at 1 s waits for the
    // timer at 2.4 s; one done at 10 s finds the flag set and fades immediately. Calls are
    // counted, not their sources, so a request should report its end once.
    if (!m_willDismiss) {
        m_willDismiss = true;
        return;
    }
    fade();
}

void LMHUDView::displayTimeOut() { dismiss(); }

void LMHUDView::fade() {
    // The maximum timer and dismiss() can both lead here; the later one is ignored.
    if (m_fading)
        return;
    m_fading = true;
    if (m_maximumTimer)
        m_maximumTimer->invalidate();
    auto self = std::static_pointer_cast<LMHUDView>(shared_from_this());
    View::animate(kFadeDuration, 0, AnimationCurve::EaseInOut, [&] { setAlpha(0); }, [self](bool) { self->animationDidStop(); });
}

void LMHUDView::animationDidStop() {
    // A HUD whose alpha was raised again during the fade stays in its superview.
    if (alpha() == 0)
        removeFromSuperview();
}

// ----- LMAlertViewController

void LMAlertViewController::viewDidAppear(bool animated) {
    // The alert is presented from here rather than from LMAlertView::show(), so that the
    // controller is on screen by the time it presents.
    if (m_alert)
        presentViewController(m_alert, animated);
}

void LMAlertViewController::viewDidDisappear(bool) { setAlert(nullptr); }

// ----- LMAlertView

LMAlertView::LMAlertView(std::string title, std::string message, std::weak_ptr<LMAlertViewDelegate> d, std::string cancel,
                         std::vector<std::string> others)
    : delegate(std::move(d)), m_title(std::move(title)), m_message(std::move(message)), m_cancel(std::move(cancel)),
      m_others(std::move(others)) {}

std::shared_ptr<LMAlertView> LMAlertView::alertViewWithTitleMessage(const std::string& title, const std::string& message) {
    return std::make_shared<LMAlertView>(title, message, std::weak_ptr<LMAlertViewDelegate>(), text("OK"), std::vector<std::string>{});
}
std::shared_ptr<LMAlertView> LMAlertView::warningAlertViewWithMessage(const std::string& message) {
    return alertViewWithTitleMessage(text("Warning"), message);
}
std::shared_ptr<LMAlertView> LMAlertView::errorAlertViewWithMessage(const std::string& message) {
    return alertViewWithTitleMessage(text("Oops!"), message);
}
std::shared_ptr<LMAlertView> LMAlertView::networkErrorAlertView() {
    return alertViewWithTitleMessage(text("Oops!"), text("There is a problem connecting to Lumora Central. Please check your signal "
                                                         "strength and network settings, then try again"));
}
// The error text is ignored: whatever it says, the user gets the network message.
std::shared_ptr<LMAlertView> LMAlertView::alertViewWithError(const std::string&) { return networkErrorAlertView(); }
std::shared_ptr<LMAlertView> LMAlertView::confirmationAlertViewWithMessageDelegate(const std::string& message,
                                                                                 std::weak_ptr<LMAlertViewDelegate> d) {
    // "No" is the cancel button with index 0 and "Yes" has index 1, so a delegate tests for 1 to
    // go ahead.
    return std::make_shared<LMAlertView>(text("Confirm"), message, std::move(d), text("No"), std::vector<std::string>{text("Yes")});
}

std::vector<std::string> LMAlertView::buttonTitles() const {
    std::vector<std::string> titles;
    // An empty cancel title takes no index, so the others move up: "No" with "A" gives No 0 and A
    // 1, while an empty title with "A" gives A 0.
    if (!m_cancel.empty())
        titles.push_back(m_cancel);
    titles.insert(titles.end(), m_others.begin(), m_others.end());
    return titles;
}

void LMAlertView::show() {
    // A second call while the alert is up does nothing. After a choice m_window is empty and the
    // alert can be shown again.
    if (m_window)
        return;
    // Read before the new window becomes key, since afterwards keyWindow() would no longer name
    // the window to return to.
    Window* previousKey = Window::keyWindow();
    m_previousKey = previousKey;
    m_window = std::make_shared<Window>(previousKey ? previousKey->frame() : Screen::main().bounds());
    auto alert = std::make_shared<AlertController>(m_title, m_message);
    const auto titles = buttonTitles();
    // A strong reference would close a ring: the alert owns the controller, which owns the actions
    // and their handlers.
    std::weak_ptr<LMAlertView> weakSelf = weak_from_this();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const bool cancel = i == 0 && !m_cancel.empty();
        const int index = static_cast<int>(i);
        alert->addAction({titles[i], cancel ? AlertController::ActionStyle::Cancel : AlertController::ActionStyle::Default,
                          [weakSelf, index, previousKey] {
                              if (auto self = weakSelf.lock())
                                  self->chose(index, previousKey);
                          }});
    }
    m_controller = std::make_shared<LMAlertViewController>();
    m_controller->setAlert(alert);
    m_window->setRootViewController(m_controller);
    m_window->setWindowLevel(Window::kLevelAlert);
    shownAlerts().push_back(shared_from_this());
    m_window->makeKeyAndVisible();
}

void LMAlertView::dismissWithClickedButtonIndexAnimated(int index, bool) {
    if (m_window)
        chose(index, m_previousKey, false);
}

void LMAlertView::chose(int index, Window* previousKey, bool clicked) {
    // Keeps the alert alive after its entry in the list is erased, for the delegate calls at the
    // end. The method needs m_window set, as it is from show() until a choice.
    auto keep = shared_from_this();
    auto window = m_window;
    // The window goes once the current touch has been handled; until then it stays alive but hidden.
    window->setVisible(false);
    platform::RunLoop::current()->perform([window] {}, false);
    m_window.reset();
    m_controller.reset();
    // previousKey is a raw pointer and its window may have been destroyed while the alert was up,
    // so it is used only if Window::exists() still knows it.
    if (previousKey && previousKey != window.get() && Window::exists(previousKey))
        previousKey->makeKeyWindow();
    auto& alerts = shownAlerts();
    alerts.erase(std::remove(alerts.begin(), alerts.end(), keep), alerts.end());
    // Comes last, when the alert already counts as not visible, so the delegate can show this
    // alert again or open another.
    if (auto d = delegate.lock()) {
        if (clicked)
            d->alertViewClickedButtonAtIndex(*this, index);
        d->alertViewDidDismissWithButtonIndex(*this, index);
    }
}
