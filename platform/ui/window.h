#pragma once

// Windows, the screen and device, view controllers, alerts, and the toolkit underneath: GTK 4 windows that draw a
// view tree and feed its touches, with GLib's main loop running the main thread's run loop.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

namespace platform::ui {

class ViewController;
class NavigationController;

// What a navigation bar shows while a controller is on top: its title view (or title) and the views of its left
// and right bar items.
struct NavigationItem {
    std::string title;
    std::shared_ptr<View> titleView;
    std::shared_ptr<View> leftBarButtonView;
    std::shared_ptr<View> rightBarButtonView;
};

// The portrait phone screen: 320 x 568 points at scale 1, the status bar's 20 points above the application frame.
class Screen {
public:
    static Screen& main();
    Rect bounds() const { return m_bounds; }
    Rect applicationFrame() const { return m_applicationFrame; }
    float scale() const { return 1; }
    // For tests: another screen shape (landscape, say).
    void setBounds(const Rect& bounds, const Rect& applicationFrame) { m_bounds = bounds, m_applicationFrame = applicationFrame; }

private:
    Rect m_bounds{0, 0, 320, 568};
    Rect m_applicationFrame{0, 20, 320, 548};
};

// The device the kit runs on: a phone (idiom 0) answering system version "8.0"; tests may make it a tablet (1) or
// a device that cannot tell its idiom.
class Device {
public:
    static Device& current();
    int userInterfaceIdiom() const { return m_idiom; }
    bool answersUserInterfaceIdiom() const { return m_answersIdiom; }
    std::string systemVersion() const { return "8.0"; }
    void setUserInterfaceIdiom(int idiom, bool answers = true) { m_idiom = idiom, m_answersIdiom = answers; }

private:
    int m_idiom = 0;
    bool m_answersIdiom = true;
};

enum class TouchPhase { Began, Moved, Ended, Cancelled };

class Window : public View {
public:
    explicit Window(Rect frame = Screen::main().bounds());
    ~Window() override;

    static Window* keyWindow();
    // Whether window is a window that still exists.
    static bool exists(const Window* window);
    bool isKeyWindow() const { return keyWindow() == this; }
    void makeKeyWindow();
    void makeKeyAndVisible();
    // Shows or hides the window on the display (the view's hidden flag).
    void setVisible(bool visible);
    bool isVisible() const { return !isHidden(); }
    float windowLevel() const { return m_level; }
    void setWindowLevel(float level) { m_level = level; }
    static constexpr float kLevelNormal = 0;
    static constexpr float kLevelAlert = 2000;

    void setRootViewController(std::shared_ptr<ViewController> controller);
    const std::shared_ptr<ViewController>& rootViewController() const { return m_root; }

    // One touch stream for the window: what GTK's pointer events (finger 0) or a test (any fingers) deliver. The
    // view under a finger's first point gets that finger until it lifts; the recognisers of the view under the
    // sequence's first finger, and of its superviews, see every finger first. A window that reports touches before
    // delivering them (the kit's window) overrides it.
    virtual void sendTouch(TouchPhase phase, Point windowPoint, double timestamp = 0, int finger = 0);

    // The window drawn now: by GTK's renderer when it is on a display, else by the view tree's own drawing.
    bool screenshotToPng(const std::string& path);
    // Where the window's content (its point 0,0) is on the X screen, when shown on one.
    bool screenOrigin(int& x, int& y) const;
    bool isOnDisplay() const { return m_native != nullptr; }
    // Puts the hosted widgets of the view tree (HostedWidgetView) at their views' places on the display now; the
    // window does it before each frame it draws after a change.
    void placeHostedWidgets();
    // Called when the person closes the window on the display.
    std::function<void()> onClose;

    struct Native;
    Native* native() const { return m_native; }

protected:
    // sendTouch's delivery, with the view a beginning finger goes to found beforehand (hit non-null): a window
    // that reports touches first delivers them to what was under them when they began.
    void deliverTouch(TouchPhase phase, Point windowPoint, double timestamp, int finger, const std::shared_ptr<View>* hit);

private:
    void showNative();
    void hideNative();
    Native* m_native = nullptr;
    Window* m_previousKey = nullptr; // the key window when this one was made key (an alert's owner)
    float m_level = kLevelNormal;
    std::shared_ptr<ViewController> m_root;
    struct Finger {
        std::shared_ptr<View> view;
        Point last;
    };
    std::map<int, Finger> m_fingers;
    std::vector<std::shared_ptr<GestureRecognizer>> m_touchRecognizers;
    bool m_recognized = false; // a recogniser that cancels touches recognised in this sequence
    double m_lastTapTime = -1;
    Point m_lastTapPoint;
    int m_tapCount = 0;
};

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    virtual ~ViewController() = default;
    // Built by loadView on first use.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return m_view != nullptr; }
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool) {}
    virtual void viewDidAppear(bool) {}
    virtual void viewWillDisappear(bool) {}
    virtual void viewDidDisappear(bool) {}
    virtual bool prefersStatusBarHidden() const { return false; }
    virtual unsigned supportedInterfaceOrientations() const { return 2; }

    // Modal presentation: the controller's view covers this one's until dismissed. Subclasses may take or give up
    // what they hold around it (a camera screen gives up its focus).
    virtual void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                       std::function<void()> completion = {});
    virtual void dismissViewController(bool animated, std::function<void()> completion = {});
    const std::shared_ptr<ViewController>& presentedViewController() const { return m_presented; }
    ViewController* presentingViewController() const { return m_presenting; }

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    NavigationItem& navigationItem() { return m_navigationItem; }
    // The navigation controller whose stack holds this controller, if any.
    NavigationController* navigationController() const { return m_navigationController; }

protected:
    void setView(std::shared_ptr<View> view) { m_view = std::move(view); }

private:
    friend class NavigationController;
    std::string m_title;
    NavigationItem m_navigationItem;
    NavigationController* m_navigationController = nullptr;
    std::shared_ptr<View> m_view;
    std::shared_ptr<ViewController> m_presented;
    ViewController* m_presenting = nullptr;
};

// An alert: a title, a message and buttons in a box over a dimmed screen. Choosing a button dismisses it and
// runs that button's handler.
class AlertController : public ViewController {
public:
    enum class ActionStyle { Default = 0, Cancel = 1, Destructive = 2 };
    struct Action {
        std::string title;
        ActionStyle style = ActionStyle::Default;
        std::function<void()> handler;
    };
    AlertController(std::string title, std::string message) : m_title(std::move(title)), m_message(std::move(message)) {}
    void addAction(Action action) { m_actions.push_back(std::move(action)); }
    const std::vector<Action>& actions() const { return m_actions; }
    const std::string& title() const { return m_title; }
    const std::string& message() const { return m_message; }
    void loadView() override;
    // The buttons, in the order of the actions.
    const std::vector<std::shared_ptr<Button>>& actionButtons() const { return m_buttons; }

private:
    void choose(std::size_t index);
    std::string m_title;
    std::string m_message;
    std::vector<Action> m_actions;
    std::vector<std::shared_ptr<Button>> m_buttons;
};

// The toolkit: GTK on the display named by DISPLAY, with the main run loop as a source of GLib's main context.
class Toolkit {
public:
    // Starts GTK once; false without a display (views still work and draw, nothing is shown).
    static bool initialize();
    static bool isInitialized();
    // Turns GLib's main context (and through it the main run loop) for seconds of real time.
    static void pump(double seconds);
    // Turns it until stop() or until predicate holds, at most timeout seconds of real time; whether predicate held.
    static bool pumpUntil(const std::function<bool()>& predicate, double timeout);
    static void run();
    static void stop();
};

} // namespace platform::ui
