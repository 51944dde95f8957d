/*
 * Runs a tracker's update-and-draw steps and shows the result in stacked GL views, with native
 * views slotted between them. A display link calls update(), on a graphics thread of the view's
 * own or, on a low-powered device, on the main thread. Each step advances and draws the tracker
 * under the process-wide GL lock, then posts its start and end to the main run loop, where view
 * visibility is changed. The remaining code converts between camera pixels and view points and
 * passes touches to the tracker in pixels. close() must end the graphics thread before the tracker
 * is detached, the order the destructor keeps.
 */
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <stdexcept>

#include <pthread.h>
#include <sched.h>

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/openglview.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "vision/visualtracking/common/logger.h"

using platform::ui::AffineTransform;
using platform::ui::Image;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Size;
using platform::ui::View;

namespace {

// One mutex shared by the tracking views of the process, made on first need by initGLLock() and
// then left in place.
std::mutex* g_glLock = nullptr;
// Guards only the creation of g_glLock, so two threads locking for the first time cannot each make
// a mutex.
std::mutex g_glLockCreation;
// Set by every new tracking view on main, read by every graphics thread.
std::atomic<bool> g_lowPowered{false};

using Matrix = LMTrackingView::Transform3D;

Matrix identity() { return platform::ui::HostedWidgetView::identity3D(); }
Matrix multiply(const Matrix& a, const Matrix& b) { return platform::ui::HostedWidgetView::concat3D(a, b); }

// Matrices are column by column: the diagonal is at 0, 5 and 10, and a translation sits in 12 to
// 14.
Matrix scale(float x, float y, float z) {
    Matrix m = identity();
    m[0] = x, m[5] = y, m[10] = z;
    return m;
}

Matrix translation(float x, float y, float z) {
    Matrix m = identity();
    m[12] = x, m[13] = y, m[14] = z;
    return m;
}

// Scoped GL lock; does nothing on a one-core device.
struct GLLock {
    // The mutex is not recursive: code holding a GLLock must not call anything that takes it
    // again, such as GLViews() or clear(), or the thread deadlocks.
    GLLock() { LMTrackingView::lockGLLock(); }
    ~GLLock() { LMTrackingView::unlockGLLock(); }
    GLLock(const GLLock&) = delete;
    GLLock& operator=(const GLLock&) = delete;
};

void debugLine(const char* what, Point p) {
    orvanta::vision::visualTrackingLogger.getStream(orvanta::vision::LOG_DEBUG, 0)
        << "LMTrackingView " << what << " at " << p.x << ", " << p.y << std::endl;
}

} // namespace

// ----- the GL lock

bool LMTrackingView::isLowPoweredDevice() { return std::thread::hardware_concurrency() == 1; }

void LMTrackingView::initGLLock() {
    std::lock_guard<std::mutex> lock(g_glLockCreation);
    if (!g_glLock)
        g_glLock = new std::mutex; // process-wide, never destroyed
}

void LMTrackingView::releaseGLLock() {
    // The lock lives as long as the process: a graphics thread may still be about to take it.
}

// On a low-powered device steps and view changes share the main thread, so nothing is locked and a
// call from another thread throws. Otherwise this blocks until a step in progress on the graphics
// thread is over.
void LMTrackingView::lockGLLock() {
    if (g_lowPowered) {
        if (!platform::RunLoop::isMainThread())
            throw std::logic_error("This is low powered phone and the thread that wasn't locked is not the main thread.");
        return;
    }
    initGLLock();
    g_glLock->lock();
}

void LMTrackingView::unlockGLLock() {
    if (g_lowPowered) {
        if (!platform::RunLoop::isMainThread())
            throw std::logic_error("This is low powered phone and the thread that wasn't unlocked is not the main thread.");
        return;
    }
    // Reads g_glLock without the creation mutex, which holds because the caller's own lockGLLock()
    // has already made it.
    g_glLock->unlock();
}

// ----- life

LMTrackingView::LMTrackingView(Rect frame) : LMTrackingView(frame, Options{isLowPoweredDevice()}) {}

LMTrackingView::LMTrackingView(Rect frame, const Options& options) : View(frame) { initialise(options); }

void LMTrackingView::initialise(const Options& options) {
    setBackgroundColor(platform::ui::Color::clear());
    m_numGLViews = 1;
    m_imageSize = {640, 480};
    m_shouldRunLoop = true;
    m_lowPowered = options.lowPowered;
    g_lowPowered = options.lowPowered;
    // A copy of the view's size for the steps, so that the graphics thread need not read bounds(),
    // which belongs to the main thread.
    m_stepSize = bounds().size;
    m_displayLink = std::make_unique<platform::ui::DisplayLink>([this](platform::ui::DisplayLink&) { update(); },
                                                                options.refreshRate);
    m_displayLink->setFrameInterval(2);
    // With a single core the steps run on the main run loop and no thread is started. Otherwise
    // the constructor returns only once runLoop() is set, so close() has a loop to stop.
    if (m_lowPowered) {
        m_displayLink->addToRunLoop(platform::RunLoop::main());
    } else {
        initGLLock();
        m_thread = std::thread([this] { runGraphicsLoop(); });
        // The display link joins the graphics thread's run loop before anyone can close the view.
        while (!runLoop())
            std::this_thread::yield();
    }
}

// Order matters: clearing the flag turns closures still queued on main into no-ops, close() joins
// the graphics thread, and only then is the tracker taken from the GL views.
LMTrackingView::~LMTrackingView() {
    *m_alive = false;
    close();
    setTracker(nullptr);
}

void LMTrackingView::runGraphicsLoop() {
    pthread_setname_np(pthread_self(), "LMGraphics");
    // The highest priority the process may take; an ordinary user gets none above the default.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    auto loop = platform::RunLoop::current();
    // The link joins the loop before the loop is published below, because the constructor takes a
    // non-null runLoop() to mean that both are ready.
    m_displayLink->addToRunLoop(loop);
    {
        std::lock_guard<std::mutex> lock(m_runLoopMutex);
        m_runLoop = loop;
    }
    // One run until close() stops it: a loop turned in slices is, between two of them, one that nobody turns,
    // and a manual clock would move on past its due steps there.
    while (m_shouldRunLoop.load())
        loop->run();
}

std::shared_ptr<platform::RunLoop> LMTrackingView::runLoop() const {
    std::lock_guard<std::mutex> lock(m_runLoopMutex);
    return m_runLoop;
}

// Can be called again, as the destructor does after an explicit close: the loop has been moved out
// by then and the thread is no longer joinable, so neither step is repeated.
void LMTrackingView::close() {
    if (m_displayLink)
        m_displayLink->invalidate();
    // Cleared before the stop is sent, or the graphics thread could leave its run and enter
    // another that nobody ends.
    m_shouldRunLoop = false;
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_runLoopMutex);
        loop = std::move(m_runLoop);
    }
    // Stopped from its own thread: sent before the graphics thread is in its run, it ends that run as it starts.
    if (loop)
        loop->perform([loop = loop.get()] { loop->stop(); }, false);
    // A thread cannot join itself, so a close() reached from within a step skips the join.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

// The pointer is stored first, so GL views added later pick it up in addGLView(). Existing ones
// are updated through the copy GLViews() returns, after its lock has been released. Null detaches
// the tracker.
void LMTrackingView::setTracker(Tracker* tracker) {
    m_tracker.store(tracker);
    for (auto& view : GLViews())
        view->setTracker(tracker);
}

void LMTrackingView::startUpdating() { m_displayLink->setPaused(false); }
void LMTrackingView::stopUpdating() { m_displayLink->setPaused(true); }

void LMTrackingView::clear() {
    GLLock lock;
    // Makes the next step hand the screen and camera sizes to the tracker again.
    m_glCameraInitialised = false;
    for (auto& view : m_GLViews)
        view->setHidden(true);
}

// ----- GL views

std::vector<std::shared_ptr<OpenGLView>> LMTrackingView::GLViews() const {
    GLLock lock;
    return m_GLViews;
}

void LMTrackingView::layoutSubviews() {
    {
        // The lock ends with this block because loadSubviews() takes it itself.
        GLLock lock;
        m_stepSize = bounds().size;
    }
    if (!m_loaded)
        loadSubviews();
}

void LMTrackingView::loadSubviews() {
    GLLock lock;
    m_loaded = true;
    m_GLViews.clear();
    for (unsigned i = 0; i < m_numGLViews; ++i)
        addGLView();
}

// Called with the GL lock already held, by loadSubviews() and setNumGLViews(), so it must not
// lock. A view's index in m_GLViews is the number it draws with.
void LMTrackingView::addGLView() {
    auto view = std::make_shared<OpenGLView>(bounds());
    view->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    view->setUserInteractionEnabled(false);
    view->setTracker(m_tracker.load());
    m_GLViews.push_back(view);
    addSubview(view);
}

// Before the first layout only the count is kept, and loadSubviews() creates that many. Afterwards
// views are removed from the back, so those that stay keep their index and hence their view
// number.
void LMTrackingView::setNumGLViews(unsigned n) {
    GLLock lock;
    if (m_loaded) {
        while (m_GLViews.size() > n) {
            m_GLViews.back()->removeFromSuperview();
            m_GLViews.pop_back();
        }
        while (m_GLViews.size() < n)
            addGLView();
    }
    m_numGLViews = n;
}

// Without a tracker the flag stays false, so update() tries again at each step until one is set.
void LMTrackingView::initialiseGLCamera() {
    if (Tracker* tracker = m_tracker.load()) {
        tracker->setupGlCameraWithScreenSizeWithCameraSize(m_stepSize.width, m_stepSize.height, m_imageSize.width,
                                                           m_imageSize.height);
        m_glCameraInitialised = true;
    }
}

// One step, on the display link's thread. The GL lock is held from the camera set-up to the last
// GL view's drawing, so the list of views and m_stepSize cannot change in between.
void LMTrackingView::update() {
    std::vector<bool> shown;
    std::uint64_t step = 0;
    {
        GLLock lock;
        if (!m_glCameraInitialised)
            initialiseGLCamera();
        Tracker* tracker = m_tracker.load();
        if (tracker)
            tracker->updateState();
        step = ++m_steps;
        // The step's start reaches main before the native views asked for while drawing.
        platform::RunLoop::main()->perform(
            [self = this, alive = m_alive, step] {
                // The view may be gone by the time main runs this. The closure holds its own copy
                // of the flag's pointer, so the check does not touch the view.
                if (*alive)
                    self->beginStep(step);
            },
            false);
        for (unsigned i = 0; i < m_GLViews.size(); ++i)
            shown.push_back(m_GLViews[i]->drawWithViewNumber(i));
    }
    // Posted after the lock is released, with the results copied into the closure. A GL view is
    // shown only if its own drawWithViewNumber() returned true.
    platform::RunLoop::main()->perform(
        [self = this, alive = m_alive, shown, step] {
            if (*alive)
                self->endStep(shown, step);
        },
        false);
}

// Main thread. Everything a step did not draw or place hides at the step's end, all in one turn of the run loop:
// hiding at its start would leave the overlays out of whatever the window draws while the step is under way.
void LMTrackingView::beginStep(std::uint64_t step) {
    m_appliedStep = step;
    m_nativeShownInStep.clear();
}

void LMTrackingView::endStep(const std::vector<bool>& shown, std::uint64_t step) {
    // A GL view added since the step was drawn has no entry in shown and stays hidden until a step
    // draws it.
    for (std::size_t i = 0; i < m_GLViews.size(); ++i)
        m_GLViews[i]->setHidden(i >= shown.size() || !shown[i]);
    // The list of placed native views belongs to the step that last began, so another step's end
    // must not hide containers by it.
    if (step != m_appliedStep)
        return;
    for (auto& container : m_nativeAugViews)
        if (std::find(m_nativeShownInStep.begin(), m_nativeShownInStep.end(), container.get()) ==
            m_nativeShownInStep.end())
            container->setHidden(true);
}

// Takes the frame from the topmost-numbered GL view, under the lock so that no step is drawing
// meanwhile. Null before the first layout or with no GL views.
std::shared_ptr<Image> LMTrackingView::takeScreenshot() {
    GLLock lock;
    if (m_GLViews.empty())
        return nullptr;
    return m_GLViews.back()->getNextFrame();
}

// ----- native views

void LMTrackingView::addNativeAugmentationView(const std::shared_ptr<View>& view) {
    const Size size = bounds().size;
    // The container maps the square from -1 to 1 onto the whole view, y up; the inner view sits at its centre.
    auto container = std::make_shared<View>(Rect{size.width / 2 - 1, size.height / 2 - 1, 2, 2});
    container->setUserInteractionEnabled(false);
    auto inner = std::make_shared<View>(Rect{1, 1, 0, 0});
    container->addSubview(inner);
    inner->addSubview(view);
    m_nativeAugViews.push_back(container);
}

// The rightmost matrix acts first: the view's own transform, the pose, the perspective, then the
// container's scale. In a 320 x 480 view the clip point (1, 1) is scaled to (160, -240) and moved
// by (160, 240) to (320, 0), the top right corner.
LMTrackingView::Transform3D LMTrackingView::nativeViewToTrackingView(Size s, const Transform3D& pose,
                                                                     const Transform3D& perspective,
                                                                     const Transform3D& viewTransform) {
    // Tracking-view points from the container's clip square: scale (w/2, -h/2) about the view's centre.
    const Matrix container = multiply(translation(s.width / 2, s.height / 2, 0), scale(s.width / 2, -s.height / 2, 1));
    return multiply(container, multiply(perspective, multiply(pose, viewTransform)));
}

void LMTrackingView::showNativeAugmentationViewWithPosePerspectiveGlViewToShadow(const std::shared_ptr<View>& view,
                                                                                 const Transform3D& pose,
                                                                                 const Transform3D& perspective,
                                                                                 unsigned glViewToShadow) {
    // A view without a superview is new and gets its wrappers now. From then on its container is
    // found as its superview's superview.
    if (!view->superview())
        addNativeAugmentationView(view);
    View* inner = view->superview();
    View* container = inner ? inner->superview() : nullptr;
    if (!container)
        return;
    container->setHidden(false);
    // The pointer is only compared, in endStep(), to tell which containers this step placed.
    m_nativeShownInStep.push_back(container);
    // A hosted widget carries the whole chain as one 3-D transform into this view's points: its layer about its
    // centre, the pose, the perspective and the container's scale.
    // A page drawn by the engine is only kept in the window: its place is the engine's.
    auto* hosted = dynamic_cast<platform::ui::HostedWidgetView*>(view.get());
    if (hosted && !hosted->isDrawnElsewhere()) {
        const Rect b = view->bounds();
        const Point c = view->center();
        const AffineTransform t = view->transform();
        Matrix layer = identity();
        // The 2-D transform spread over the 4 x 4 matrix: a, b and c, d fill the first two
        // columns, tx and ty the translation.
        layer[0] = t.a, layer[1] = t.b, layer[4] = t.c, layer[5] = t.d, layer[12] = t.tx, layer[13] = t.ty;
        // Moves the middle of the bounds to the origin, applies the layer's transform there, then
        // moves it to the view's centre. A 100 x 40 view centred on (0, 0) with no transform has
        // its first corner at (-50, -20).
        const Matrix local = multiply(translation(c.x, c.y, 0), multiply(layer, translation(-b.width() / 2, -b.height() / 2, 0)));
        hosted->setTransform3D(nativeViewToTrackingView(bounds().size, pose, perspective, local), this);
    }
    std::shared_ptr<View> containerRef;
    for (auto& c : m_nativeAugViews)
        if (c.get() == container)
            containerRef = c;
    // A view whose grandparent was not made by addNativeAugmentationView() is not placed among the
    // GL views.
    if (!containerRef)
        return;
    GLLock lock;
    // Below GL view n: drawn after (above) the GL views before it.
    std::size_t index = 0;
    const auto& children = subviews();
    if (glViewToShadow < m_GLViews.size()) {
        for (std::size_t i = 0; i < children.size(); ++i)
            if (children[i] == m_GLViews[glViewToShadow]) {
                index = i;
                break;
            }
    } else {
        // A number past the last GL view puts the container above all the subviews.
        index = children.size();
    }
    if (containerRef->superview() == this) {
        auto it = std::find(children.begin(), children.end(), containerRef);
        const std::size_t at = static_cast<std::size_t>(it - children.begin());
        // Already directly below its GL view, or already topmost, so the hierarchy is left
        // untouched.
        if (at + 1 == index || (at < index && index == at + 1))
            return;
        containerRef->removeFromSuperview();
        // Taking the container out shifts later subviews down by one. With container, A, GL view
        // the target is 2; after the removal it is 1, giving A, container, GL view.
        if (at < index)
            --index;
    }
    insertSubviewAtIndex(containerRef, index);
}

void LMTrackingView::removeNativeAugmentationView(const std::shared_ptr<View>& view) {
    GLLock lock;
    // The container has to be looked up before the view is removed, since that cuts the link to
    // its superview.
    View* inner = view->superview();
    View* container = inner ? inner->superview() : nullptr;
    view->removeFromSuperview();
    for (auto it = m_nativeAugViews.begin(); it != m_nativeAugViews.end(); ++it)
        if (it->get() == container) {
            (*it)->removeFromSuperview();
            m_nativeAugViews.erase(it);
            break;
        }
}

// ----- coordinates

Size LMTrackingView::cameraSizeOnScreen() const {
    const Size b = bounds().size;
    return {b.width, b.width * m_imageSize.height / m_imageSize.width};
}

// Scales, then centres the image in the view. With a 640 x 480 image in a 320 x 480 view, pixel
// (0, 0) lands at (0, 120) and pixel (320, 240) at the view's centre (160, 240).
Point LMTrackingView::convertPixelToViewPoint(Point p) const {
    const Size c = cameraSizeOnScreen(), b = bounds().size;
    return {c.width * p.x / m_imageSize.width - (c.width - b.width) * 0.5f,
            c.height * p.y / m_imageSize.height - (c.height - b.height) * 0.5f};
}

// The inverse of convertPixelToViewPoint(), without clamping: in the same 320 x 480 view the point
// (0, 0), above the image, gives pixel (0, -240).
Point LMTrackingView::convertViewPointToPixel(Point p) const {
    const Size c = cameraSizeOnScreen(), b = bounds().size;
    return {(p.x + (c.width - b.width) * 0.5f) / c.width * m_imageSize.width,
            (p.y + (c.height - b.height) * 0.5f) / c.height * m_imageSize.height};
}

// Subtracting the converted origin cancels the centring offset and leaves the scale: (64, 48)
// becomes (32, 24) in that view.
Point LMTrackingView::convertPixelTranslationToViewTranslation(Point v) const {
    const Point a = convertPixelToViewPoint(v), o = convertPixelToViewPoint({0, 0});
    return {a.x - o.x, a.y - o.y};
}

Point LMTrackingView::convertViewTranslationToPixelTranslation(Point v) const {
    const Point a = convertViewPointToPixel(v), o = convertViewPointToPixel({0, 0});
    return {a.x - o.x, a.y - o.y};
}

// The size is converted as a translation, so the offset enters the origin alone: pixels (64, 48,
// 128, 96) become (32, 144, 64, 48) in a 320 x 480 view.
Rect LMTrackingView::convertPixelRectToViewRect(const Rect& r) const {
    const Point o = convertPixelToViewPoint(r.origin);
    const Point s = convertPixelTranslationToViewTranslation({r.width(), r.height()});
    return {o.x, o.y, s.x, s.y};
}

Rect LMTrackingView::convertViewRectToPixelRect(const Rect& r) const {
    const Point o = convertViewPointToPixel(r.origin);
    const Point s = convertViewTranslationToPixelTranslation({r.width(), r.height()});
    return {o.x, o.y, s.x, s.y};
}

// Only the scale, 0.5 each way for a 640 x 480 image in a view 320 wide. The centring offset of
// convertPixelToViewPoint() is not part of it.
LMTrackingView::Transform3D LMTrackingView::pixelToModelTransform() const {
    const Size c = cameraSizeOnScreen();
    return scale(c.width / m_imageSize.width, c.height / m_imageSize.height, 1);
}

LMTrackingView::Transform3D LMTrackingView::modelToPixelTransform() const {
    const Size c = cameraSizeOnScreen();
    return scale(m_imageSize.width / c.width, m_imageSize.height / c.height, 1);
}

// Codes 1 and 2 are opposite quarter turns and 4 is a half turn. Code 3 is the unturned case,
// which unknown codes share.
AffineTransform LMTrackingView::transformForInterfaceOrientation(int orientation) {
    switch (orientation) {
    case 1:
        return AffineTransform::rotation(static_cast<float>(M_PI / 2));
    case 2:
        return AffineTransform::rotation(static_cast<float>(-M_PI / 2));
    case 3:
        return AffineTransform::rotation(0);
    case 4:
        return AffineTransform::rotation(static_cast<float>(M_PI));
    default:
        return AffineTransform::rotation(0);
    }
}

// ----- touches

void LMTrackingView::handleTouch(const platform::ui::Touch& touch, int phase) {
    Tracker* tracker = m_tracker.load();
    if (!tracker)
        return;
    const Point pixel = convertViewPointToPixel(touch.locationInView(*this));
    tracker->didTouchAtLocationWithPhase({pixel.x, pixel.y}, phase);
}

void LMTrackingView::touchesBegan(const platform::ui::Touch& touch) {
    debugLine("touch began", touch.windowLocation);
    handleTouch(touch, 0);
}
void LMTrackingView::touchesMoved(const platform::ui::Touch& touch) {
    debugLine("touch moved", touch.windowLocation);
    handleTouch(touch, 1);
}
void LMTrackingView::touchesEnded(const platform::ui::Touch& touch) {
    debugLine("touch ended", touch.windowLocation);
    handleTouch(touch, 3);
}
void LMTrackingView::touchesCancelled(const platform::ui::Touch& touch) {
    debugLine("touch cancelled", touch.windowLocation);
    handleTouch(touch, 4);
}

void LMTrackingView::addGestureRecognizer(const std::shared_ptr<platform::ui::GestureRecognizer>& recognizer) {
    // Lets the touches go on reaching this view, and so the tracker, after a recognizer has
    // recognised its gesture.
    recognizer->cancelsTouchesInView = false;
    View::addGestureRecognizer(recognizer);
}
