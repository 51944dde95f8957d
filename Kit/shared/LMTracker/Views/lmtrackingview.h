#pragma once

// The camera screen's container of the engine's drawing: a stack of GL views (one per GL view the engine needs),
// the graphics loop that updates the engine and draws every GL view at each step of a display link (every second
// refresh), the native views of augmentations placed between the GL views with the engine's 3-D transform,
// conversions between view points and camera pixels, touches to the Tracker and screenshots.
//
// Threads: the graphics loop runs on a thread of its own (on the main thread for a one-core device); the main
// thread does layout, native views, screenshots and GL-view count changes. Views belong to the main thread, so a
// step's showing and hiding reach them there, in step order, without the loop waiting. The process-wide GL lock
// keeps a step apart from the main thread's changes; it is taken before a GL view's own lock.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/runloop.h"
#include "platform/ui/displaylink.h"
#include "platform/ui/hostedwidget.h"
#include "platform/ui/view.h"

class Tracker;
class OpenGLView;

class LMTrackingView : public platform::ui::View {
public:
    struct Options {
        // A one-core device: the loop runs on the main run loop, with no GL lock.
        bool lowPowered = false;
        double refreshRate = platform::ui::DisplayLink::kDefaultRefreshRate;
    };
    explicit LMTrackingView(platform::ui::Rect frame = {});
    LMTrackingView(platform::ui::Rect frame, const Options& options);
    ~LMTrackingView() override;

    // Not owned: its owner keeps it alive while it is set (or until close()).
    void setTracker(Tracker* tracker);
    Tracker* tracker() const { return m_tracker.load(); }
    unsigned numGLViews() const { return m_numGLViews; }
    // Adds or removes GL views so that there are n (the engine asked for them).
    void setNumGLViews(unsigned n);
    // The stack of GL views, index = view number; empty until the first layout.
    std::vector<std::shared_ptr<OpenGLView>> GLViews() const;
    platform::ui::DisplayLink& displayLink() { return *m_displayLink; }
    // The graphics thread's run loop, once it runs.
    std::shared_ptr<platform::RunLoop> runLoop() const;
    bool shouldRunLoop() const { return m_shouldRunLoop.load(); }

    void startUpdating();
    void stopUpdating();
    // Under the GL lock: the GL camera is set up again at the next step, and every GL view hides.
    void clear();
    // Ends the graphics loop for good (waits for the graphics thread to end).
    void close();
    // The whole scene of the topmost GL view, upright; null while the application is in the background.
    std::shared_ptr<platform::ui::Image> takeScreenshot();

    // One step of the display link: the engine's update and the drawing of every GL view.
    void update();

    // ---- native views of augmentations (main thread). A native view is shown where its augmentation is, in the
    // engine's perspective, below GL view glViewToShadow and above the ones before it. Pose and perspective are
    // column-major 4 x 4 (a layer's 3-D transforms: pose = the inner view's transform, perspective = the
    // container's sublayer transform).
    using Transform3D = std::array<float, 16>;
    void addNativeAugmentationView(const std::shared_ptr<platform::ui::View>& view);
    void showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(const std::shared_ptr<platform::ui::View>& view,
                                                                     const Transform3D& pose,
                                                                     const Transform3D& perspective,
                                                                     unsigned glViewToShadow);
    void removeNativeAugmentationView(const std::shared_ptr<platform::ui::View>& view);
    // The containers of the native views.
    std::vector<std::shared_ptr<platform::ui::View>> nativeAugViews() const { return m_nativeAugViews; }
    // Where a point of a native view's own bounds lands in this view's points, through the container's scale,
    // the perspective and the pose (after the divide by w); what the on-screen native view is placed with.
    static Transform3D nativeViewToTrackingView(platform::ui::Size trackingViewSize, const Transform3D& pose,
                                                const Transform3D& perspective, const Transform3D& viewTransform);

    // ---- coordinates (imageSize is the camera image's size in pixels, {640, 480})
    platform::ui::Size imageSize() const { return m_imageSize; }
    platform::ui::Size cameraSizeOnScreen() const;
    platform::ui::Point convertPixelToViewPoint(platform::ui::Point p) const;
    platform::ui::Point convertViewPointToPixel(platform::ui::Point p) const;
    platform::ui::Point convertPixelTranslationToViewTranslation(platform::ui::Point v) const;
    platform::ui::Point convertViewTranslationToPixelTranslation(platform::ui::Point v) const;
    platform::ui::Rect convertPixelRectToViewRect(const platform::ui::Rect& r) const;
    platform::ui::Rect convertViewRectToPixelRect(const platform::ui::Rect& r) const;
    Transform3D pixelToModelTransform() const;
    Transform3D modelToPixelTransform() const;
    static platform::ui::AffineTransform transformForInterfaceOrientation(int orientation);

    // ---- touches go to the Tracker in camera pixels
    void touchesBegan(const platform::ui::Touch& touch) override;
    void touchesMoved(const platform::ui::Touch& touch) override;
    void touchesEnded(const platform::ui::Touch& touch) override;
    void touchesCancelled(const platform::ui::Touch& touch) override;
    // Raw touches still reach the Tracker while gestures are recognised.
    void addGestureRecognizer(const std::shared_ptr<platform::ui::GestureRecognizer>& recognizer);

    void layoutSubviews() override;

    // ---- the process-wide GL lock (created on first need, never destroyed)
    static void initGLLock();
    static void releaseGLLock();
    static void lockGLLock();
    static void unlockGLLock();
    static bool isLowPoweredDevice();

private:
    void initialise(const Options& options);
    void runGraphicsLoop();
    void loadSubviews();
    void addGLView();
    void initialiseGLCamera();
    void handleTouch(const platform::ui::Touch& touch, int phase);
    // Main thread: a step's start, and its end with the GL views that drew.
    void beginStep(std::uint64_t step);
    void endStep(const std::vector<bool>& shown, std::uint64_t step);

    std::atomic<Tracker*> m_tracker{nullptr};
    unsigned m_numGLViews = 1;
    platform::ui::Size m_imageSize{640, 480};
    // Changed on the main thread under the GL lock; read by the step under it.
    std::vector<std::shared_ptr<OpenGLView>> m_GLViews;
    bool m_loaded = false;
    std::vector<std::shared_ptr<platform::ui::View>> m_nativeAugViews;
    std::unique_ptr<platform::ui::DisplayLink> m_displayLink;
    std::atomic<bool> m_glCameraInitialised{false};
    std::atomic<bool> m_shouldRunLoop{true};
    bool m_lowPowered = false;
    // The bounds' size for the graphics thread (set on the main thread under the GL lock).
    platform::ui::Size m_stepSize;
    mutable std::mutex m_runLoopMutex;
    std::shared_ptr<platform::RunLoop> m_runLoop;
    std::thread m_thread;
    std::atomic<std::uint64_t> m_steps{0};
    // Whether the view still lives, for the steps' work sent to main: the graphics thread runs from the
    // constructor on, before the view's owner exists, so it cannot use weak_from_this(). Main thread only.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Main thread: the step whose start was applied last, and the native containers shown since.
    std::uint64_t m_appliedStep = 0;
    std::vector<const platform::ui::View*> m_nativeShownInStep;
};
