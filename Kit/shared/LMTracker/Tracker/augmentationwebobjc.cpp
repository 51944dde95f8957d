/*
 * Shows a web page as an overlay by drawing its latest snapshot on the anchor quad. initGL asks
 * the native side for a view, which arrives later through a callback and starts loading the page;
 * from then on each draw takes over a newer snapshot, if there is one, and reports where the
 * quad's corners landed. Touches go the other way, from a ray hit to page coordinates to a script
 * run on the main loop. The view pointer is shared between threads under m_viewMutex, and the quad
 * with its snapshot number belongs to the graphics thread.
 */
#include "Kit/shared/LMTracker/Tracker/augmentationwebobjc.h"

#include <GLES2/gl2.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "Kit/shared/LMTracker/Tracker/lmaugmentationwebview.h"
#include "core/augmentations/augmentationtag.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/augmentations/event/touchevents.h"
#include "platform/foundation/runloop.h"
#include "vision/visualtracking/common/logger.h"

namespace aug = orvanta::augmentations;
using aug::Vector3d;

// Delivers the view made on the main thread. The augmentation forgets it (under the lock) before it goes, so a
// delivery never reaches an augmentation being destroyed.
class AugmentationWebObjC::WebViewCreatedCallbackInst : public aug::AugmentationNativeCallback::WebViewCreatedCallback {
public:
    explicit WebViewCreatedCallbackInst(AugmentationWebObjC* owner) : m_owner(owner) {}
    // view: a std::shared_ptr<LMAugmentationWebView>*, valid during the call.
    void webViewCreated(void* view) override {
        // The lock is held for the whole delivery, so forget() waits for one in progress and the
        // owner cannot go away in the middle of setWebView.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_owner && view)
            m_owner->setWebView(*static_cast<std::shared_ptr<LMAugmentationWebView>*>(view));
    }
    void forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_owner = nullptr;
    }

private:
    std::mutex m_mutex;
    AugmentationWebObjC* m_owner;
};

// The page's latest picture on the anchor quad, drawn with the overlay's opacity.
class AugmentationWebObjC::PageQuad : public aug::AugmentationTag {
public:
    using AugmentationTag::AugmentationTag;
    void prepare() { ensureGLInitialised(); }
    void drawPage(const aug::SE3d& pose, const aug::Matrix4d& projection, double opacity) {
        onDraw(pose, projection, opacity);
    }
};

namespace {

// The page's picture as the quad's texture, sharing the picture's pixels.
orvanta::imageprocessing::SharedImage<0, 0> imageOf(const std::shared_ptr<const platform::ui::WebView::Snapshot>& shot) {
    // A row takes width * 4 bytes, 1920 for a picture 480 pixels wide. The snapshot's shared
    // pointer goes along with the raw pixel address so that the pixels can outlive this call. The
    // casts only satisfy the parameter types: the snapshot is shared and must not be written to.
    return {static_cast<unsigned>(shot->width), static_cast<unsigned>(shot->height), 32, shot->width * 4,
            const_cast<std::uint8_t*>(shot->rgba.data()), std::const_pointer_cast<platform::ui::WebView::Snapshot>(shot), 0, 0};
}

double distance(const Vector3d& a, const Vector3d& b) {
    double s = 0;
    for (int i = 0; i < 3; ++i)
        s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

// Touch identifiers run across all pages, from 1.
std::atomic<unsigned> g_touchIdentifier{0};

} // namespace

AugmentationWebObjC::AugmentationWebObjC(std::string url, std::string folder, aug::AugmentationNativeCallback* native)
    : m_native(native), m_url(std::move(url)), m_folder(std::move(folder)) {
    setTransitionDuration(0.0);
}

AugmentationWebObjC::~AugmentationWebObjC() {
    std::shared_ptr<WebViewCreatedCallbackInst> pending;
    std::shared_ptr<LMAugmentationWebView> view;
    {
        // Both pointers are moved out under the lock and dealt with after it. forget() may have to
        // wait for a delivery, and that delivery needs m_viewMutex inside setWebView.
        std::lock_guard<std::mutex> lock(m_viewMutex);
        pending = std::move(m_pendingCallback);
        view = std::move(m_webView);
    }
    if (pending)
        pending->forget();
    releaseOnMain(std::move(view));
}

// The view is the main thread's: its last reference goes there.
void AugmentationWebObjC::releaseOnMain(std::shared_ptr<LMAugmentationWebView> view) {
    // The closure owns the reference, and the explicit reset inside it drops that reference while
    // the task runs, not whenever the closure itself is destroyed.
    if (view)
        platform::RunLoop::main()->perform([view = std::move(view)]() mutable { view.reset(); }, false);
}

// Width is the length of p0 to p1, height that of p1 to p2. A quad of 4 by 3 has r = 0.75 and
// gives 480 by 360; one of 3 by 4 has r = 1.33 and gives 360 by 480. With too few corners or a
// side of no length there is no aspect to keep, and the view becomes a square of 480.
std::pair<float, float> AugmentationWebObjC::viewSizeForAnchorPoints(const std::vector<Vector3d>& corners) {
    if (corners.size() < 4)
        return {kLongerSide, kLongerSide};
    const float w = static_cast<float>(distance(corners[1], corners[0]));
    const float h = static_cast<float>(distance(corners[2], corners[1]));
    if (w <= 0 || h <= 0)
        return {kLongerSide, kLongerSide};
    const float r = h / w;
    return r < 1 ? std::pair{kLongerSide, kLongerSide * r} : std::pair{kLongerSide / r, kLongerSide};
}

std::array<std::array<double, 2>, 4> AugmentationWebObjC::projectedCorners(const std::vector<Vector3d>& corners,
                                                                          const aug::SE3d& pose,
                                                                          const aug::Matrix4d& projection, int width,
                                                                          int height) {
    // With fewer than four corners every result stays (0, 0).
    std::array<std::array<double, 2>, 4> out{};
    if (corners.size() < 4)
        return out;
    float mvp[16];
    aug::modelViewProjection(pose, projection, mvp);
    for (int k = 0; k < 4; ++k) {
        const double v[4] = {corners[k][0], corners[k][1], corners[k][2], 1};
        double clip[4] = {0, 0, 0, 0};
        // The matrix is stored column by column, so row r of column c is at c * 4 + r.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                clip[r] += double(mvp[c * 4 + r]) * v[c];
        const double x = clip[0] / clip[3], y = clip[1] / clip[3];
        // Dividing by the fourth coordinate has put the visible range at -1 to 1. This maps it to
        // pixels and turns y over, because clip space points up while rows count down: (0.5, 0.5)
        // in 640 x 480 becomes (480, 120).
        out[k] = {(x + 1) / 2 * width, (1 - (y + 1) / 2) * height};
    }
    return out;
}

std::array<double, 2> AugmentationWebObjC::pagePoint(const std::vector<Vector3d>& corners, const Vector3d& point) {
    if (corners.size() < 4)
        return {0, 0};
    // Each coordinate is the point's offset from p0 projected on one edge and divided by that
    // edge's squared length. The two are computed independently, which is right as long as the
    // edges meet at a right angle. The results are not clamped, so a point beside the quad falls
    // outside 0 to 1, and an edge of no length gives 0.
    double across = 0, down = 0, across2 = 0, down2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double e1 = corners[1][i] - corners[0][i], e2 = corners[3][i] - corners[0][i];
        const double d = point[i] - corners[0][i];
        across += d * e1, across2 += e1 * e1;
        down += d * e2, down2 += e2 * e2;
    }
    return {across2 > 0 ? across / across2 : 0, down2 > 0 ? down / down2 : 0};
}

void AugmentationWebObjC::anchorPointsChanged(const std::vector<Vector3d>& points) {
    if (points.size() != 3)
        return;
    m_anchorQuad.set(points[0], points[1], points[2]);
    // The points are kept because the quad is not made until the first snapshot is drawn, which
    // may be long after they were set.
    m_points = points;
    if (m_quad)
        m_quad->setAnchorPoints(points);
}

void AugmentationWebObjC::setWebView(const std::shared_ptr<LMAugmentationWebView>& view) {
    std::shared_ptr<WebViewCreatedCallbackInst> done;
    {
        // The check and the assignment happen under one lock, so a second view cannot slip in
        // between. A null view still ends the pending request and leaves the slot empty, so a
        // later initGL can ask again.
        std::lock_guard<std::mutex> lock(m_viewMutex);
        if (m_webView)
            throw std::runtime_error("Inserting webView more than once");
        m_webView = view;
        done = std::move(m_pendingCallback); // creation is one-shot
    }
    if (!view)
        return;
    // The folder comes before the request, since a bundled page is looked up in it.
    view->setBundleFolder(m_folder);
    view->loadRequest(m_url);
}

std::shared_ptr<LMAugmentationWebView> AugmentationWebObjC::webView() const {
    // The caller gets its own reference, so the view stays alive while it is being used even if
    // releaseGL empties the member in the meantime.
    std::lock_guard<std::mutex> lock(m_viewMutex);
    return m_webView;
}

// Called from both isReady and onDraw, so failures are noticed before the overlay is shown as well
// as during drawing. One that leaves hasFailed() false is only reported, and the overlay goes on.
void AugmentationWebObjC::reportFailures(LMAugmentationWebView& view) {
    for (const std::string& why : view.takeFailures()) {
        orvanta::vision::augmentationsLogger.getStream(orvanta::vision::LOG_WARNING, 0)
            << "Web overlay " << getId() << ": " << why << std::endl;
        postEvent(new aug::AugmentationErrorEvent(getId(), why, view.hasFailed()));
    }
}

bool AugmentationWebObjC::isReady() {
    auto view = webView();
    if (!view)
        return false;
    reportFailures(*view);
    return view->loaded() && !view->hasFailed();
}

void AugmentationWebObjC::initGL() {
    if (!m_native || webView())
        return;
    auto callback = std::make_shared<WebViewCreatedCallbackInst>(this);
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        if (m_pendingCallback)
            m_pendingCallback->forget();
        // The callback is stored before the view is asked for. If the answer came at once,
        // setWebView would otherwise find nothing to clear, and a used callback would then be
        // stored as pending.
        m_pendingCallback = callback;
    }
    const auto [width, height] = viewSizeForAnchorPoints(getAnchorPoints());
    m_native->createWebView(0, 0, width, height, callback);
}

void AugmentationWebObjC::onDraw(const aug::SE3d& pose, const aug::Matrix4d& projection, double opacity) {
    auto view = webView();
    if (!view)
        return;
    reportFailures(*view);
    // Nothing is drawn for a failed page, not even the last picture it delivered.
    if (view->hasFailed())
        return;
    // The newest picture of the page replaces the texture; the page is never waited for.
    std::uint64_t number = 0;
    auto shot = view->latestSnapshot(&number);
    // Comparing numbers avoids setting the texture again on each frame while the page is
    // unchanged. 0 stands for no picture shown yet.
    if (shot && number != m_shownSnapshot) {
        if (!m_quad) {
            m_quad = std::make_unique<PageQuad>(imageOf(shot));
            // Points that arrived before the quad existed are applied now; later changes reach it
            // through anchorPointsChanged.
            if (m_points.size() == 3)
                m_quad->setAnchorPoints(m_points);
            m_quad->prepare();
        } else {
            m_quad->setImage(imageOf(shot));
        }
        m_shownSnapshot = number;
    }
    // Without a new snapshot the previous one is drawn again in the current pose, so the page
    // follows the camera even while its content stands still.
    if (m_quad)
        m_quad->drawPage(pose, projection, opacity);
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Only the size of the viewport is used, so the corners count from the viewport's own top
    // left.
    view->setPlacedCorners(projectedCorners(getAnchorPoints(), pose, projection, viewport[2], viewport[3]));
    if (m_native)
        m_native->showView(view.get(), *this, pose, projection);
}

void AugmentationWebObjC::removeView() {
    if (auto view = webView(); view && m_native)
        m_native->removeView(view.get(), *this);
}

// A reset only tells the native side to take the view down. The view itself stays, so the page
// need not be loaded again.
void AugmentationWebObjC::onReset() { removeView(); }

void AugmentationWebObjC::releaseGL() {
    // This has to come first, as it needs the view that is moved out below.
    removeView();
    std::shared_ptr<LMAugmentationWebView> view;
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        view = std::move(m_webView);
    }
    releaseOnMain(std::move(view));
    // The quad's GL objects are released explicitly before the quad itself is destroyed.
    if (m_quad)
        m_quad->releaseGLIfInitialised();
    m_quad.reset();
    // A new view may number its pictures from the start again, so an old number kept here could
    // make one of them look already shown.
    m_shownSnapshot = 0;
}

bool AugmentationWebObjC::intersect(const aug::TouchEventBase& touch, double* distance) {
    return m_anchorQuad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
}

void AugmentationWebObjC::onTouch(const aug::TouchEventBase& touch, double distance) {
    auto view = webView();
    if (!view || !view->loaded())
        return;
    std::string touchName, mouseName;
    bool ended = false;
    if (dynamic_cast<const aug::TouchEventTap*>(&touch)) {
        // Taps and double taps set no touch name, so they reach the page as a mouse event alone.
        mouseName = "click";
    } else if (dynamic_cast<const aug::TouchEventDoubleTap*>(&touch)) {
        mouseName = "dblclick";
    } else if (dynamic_cast<const aug::TouchEventTouch*>(&touch)) {
        switch (touch.m_phase) {
        case aug::TouchPhaseBegan:
            // Only the start of a touch takes a new number; the moves and the end that follow read
            // the same one, which lets the page tie them together.
            ++g_touchIdentifier;
            touchName = "touchstart", mouseName = "mousedown";
            break;
        case aug::TouchPhaseChanged:
            touchName = "touchmove", mouseName = "mousemove";
            break;
        case aug::TouchPhaseEnded:
            touchName = "touchend", mouseName = "mouseup", ended = true;
            break;
        case aug::TouchPhaseCancelled:
            touchName = "touchcancel", mouseName = "mouseup", ended = true;
            break;
        default:
            return;
        }
    } else {
        return;
    }
    Vector3d hit;
    // The distance counts in lengths of the ray direction: from (0, 0, 5) along (0, 0, -1) a
    // distance of 5 hits (0, 0, 0).
    for (int i = 0; i < 3; ++i)
        hit[i] = touch.m_rayOrigin[i] + distance * touch.m_rayDirection[i];
    const auto [u, v] = pagePoint(getAnchorPoints(), hit);
    // The number is read here rather than in the task, so a touch that starts before the task runs
    // cannot change it. The task also holds its own reference to the view.
    const unsigned identifier = g_touchIdentifier.load();
    platform::RunLoop::main()->perform(
        [view, touchName, mouseName, ended, identifier, u = u, v = v] {
            view->dispatchTouch(touchName, mouseName, ended, identifier, u, v);
        },
        false);
}

AugmentationFactoryObjC::AugmentationFactoryObjC(const std::shared_ptr<aug::AugmentationAudioFactory>& audioFactory,
                                                 aug::ApplicationLoader* insideOutLoader,
                                                 aug::ApplicationLoader* applicationLoader,
                                                 aug::AugmentationNativeCallback* native)
    : AugmentationFactoryCommonImpl(audioFactory, insideOutLoader, applicationLoader), m_native(native) {}

std::unique_ptr<aug::Augmentation> AugmentationFactoryObjC::createAugmentation(
    const aug::AugmentationMetaDataProvider& provider, const std::string& folder) {
    // Web overlays are picked out before the base factory sees them; every other type goes to it
    // unchanged.
    if (provider.getOverlayType() == aug::AugmentationTypeWeb)
        return std::make_unique<AugmentationWebObjC>(provider.getDataUrl(), folder, m_native);
    return AugmentationFactoryCommonImpl::createAugmentation(provider, folder);
}
