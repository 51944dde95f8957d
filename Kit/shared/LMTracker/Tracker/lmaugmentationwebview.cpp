#include "Kit/shared/LMTracker/Tracker/lmaugmentationwebview.h"

#include <cstdio>
#include <utility>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

LMAugmentationWebView::LMAugmentationWebView(platform::ui::Rect frame, std::string bundleFolder)
    : platform::ui::WebView(frame, std::move(bundleFolder)) {
    setDrawnElsewhere(true);
    onLoaded = [this] {
        disarmWatchdog();
        m_loadedFlag.store(true);
    };
    onFailure = [this](const std::string& url, const std::string& why) {
        // A refused navigation leaves the page that asked for it; a page that did not load is gone.
        report(url, why, why != "navigation refused");
    };
}

LMAugmentationWebView::~LMAugmentationWebView() { *m_alive = false; }

void LMAugmentationWebView::loadRequest(const std::string& url) {
    m_url = url;
    m_loadedFlag.store(false);
    armWatchdog();
    loadURL(url);
}

std::vector<std::string> LMAugmentationWebView::takeFailures() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_failures, {});
}

void LMAugmentationWebView::report(const std::string& url, const std::string& why, bool fatal) {
    // Once failed, the page is reported no more: the watchdog and WebKit's own notice of a page that stopped
    // answering (or the ending of its process) may both come.
    if (m_failed.load())
        return;
    if (fatal) {
        disarmWatchdog();
        m_loadedFlag.store(false);
        m_failed.store(true);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.push_back(why + ": " + url);
}

void LMAugmentationWebView::armWatchdog() {
    const std::uint64_t watch = ++m_watch;
    std::weak_ptr<bool> alive = m_alive;
    platform::RunLoop::main()->performAfterDelay(kResponseTimeout, [this, alive, watch] {
        if (alive.expired() || watch != m_watch || m_failed.load())
            return;
        // Its script never returns (or it never loads): the web process is ended so that it stops burning a core.
        terminateWebProcess();
        report(m_url, kNotAnswering, true);
    });
}

void LMAugmentationWebView::disarmWatchdog() { ++m_watch; }

void LMAugmentationWebView::pagePlaced() {
    if (!m_loadedFlag.load() || m_failed.load() || m_snapshotPending)
        return;
    const double now = platform::Clock::currentTime();
    if (m_lastSnapshotTime >= 0 && now - m_lastSnapshotTime < kSnapshotInterval)
        return;
    m_lastSnapshotTime = now;
    m_snapshotPending = true;
    armWatchdog();
    std::weak_ptr<bool> alive = m_alive;
    snapshot([this, alive](std::shared_ptr<const Snapshot> shot) {
        if (alive.expired())
            return;
        disarmWatchdog();
        m_snapshotPending = false;
        // None while the view is not in a window yet, or has no size: the next placement asks again.
        if (!shot || shot->width <= 0 || shot->height <= 0 || m_failed.load())
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_snapshot = std::move(shot);
        ++m_snapshotNumber;
    });
}

std::shared_ptr<const platform::ui::WebView::Snapshot> LMAugmentationWebView::latestSnapshot(std::uint64_t* number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (number)
        *number = m_snapshotNumber;
    return m_snapshot;
}

std::string LMAugmentationWebView::touchScript(const std::string& touchEventName, const std::string& mouseEventName,
                                               bool ended, unsigned identifier, double u, double v) {
    auto number = [](double x) {
        char text[64];
        std::snprintf(text, sizeof text, "%f", x);
        return std::string(text);
    };
    // The page's own coordinates: (u, v) across its window, scrolled and placed as the page says.
    std::string script = "(function() {"
                         "  var clientX = window.innerWidth * " + number(u) + ", clientY = window.innerHeight * " +
                         number(v) + ";"
                         "  var pageX = clientX + window.pageXOffset, pageY = clientY + window.pageYOffset;"
                         "  var screenX = clientX + window.screenX, screenY = clientY + window.screenY;"
                         "  var element = document.elementFromPoint(clientX, clientY);"
                         "  if (!element) return false;"
                         "  var fireMouseEvent = true;";
    // Touch events as the engine offers them: the standard constructors, or the older creation calls; an engine
    // with neither gets the mouse event alone.
    if (!touchEventName.empty())
        script += "  try {"
                  "    var ended = " + std::string(ended ? "true" : "false") + ", touchEvt = null;"
                  "    if (typeof Touch === 'function' && typeof TouchEvent === 'function') {"
                  "      var touch = new Touch({identifier: " + std::to_string(identifier) + ", target: element,"
                  " clientX: clientX, clientY: clientY, pageX: pageX, pageY: pageY, screenX: screenX, screenY: screenY});"
                  "      touchEvt = new TouchEvent('" + touchEventName + "', {bubbles: true, cancelable: true,"
                  " touches: ended ? [] : [touch], targetTouches: ended ? [] : [touch], changedTouches: [touch]});"
                  "    } else if (document.createTouch && document.createTouchList) {"
                  "      var touch = document.createTouch(window, element, " + std::to_string(identifier) +
                  ", pageX, pageY, screenX, screenY);"
                  "      var changedTouches = document.createTouchList(touch);"
                  "      var touches = ended ? document.createTouchList() : changedTouches;"
                  "      touchEvt = document.createEvent('TouchEvent');"
                  "      touchEvt.initTouchEvent('" + touchEventName + "', true, true, window, 0, screenX, screenY, "
                  "clientX, clientY, false, false, false, false, touches, touches, changedTouches, 1.0, 0.0);"
                  "    }"
                  "    if (touchEvt) fireMouseEvent = element.dispatchEvent(touchEvt);"
                  "  } catch (e) {}";
    script += "  if (fireMouseEvent) {"
              "    var mouseEvt = document.createEvent('MouseEvents');"
              "    mouseEvt.initMouseEvent('" + mouseEventName + "', true, true, window, 0, screenX, screenY, "
              "clientX, clientY, false, false, false, false, 0, null);"
              "    element.dispatchEvent(mouseEvt);"
              "  }"
              "  return true;"
              "})();";
    return script;
}

void LMAugmentationWebView::dispatchTouch(const std::string& touchEventName, const std::string& mouseEventName,
                                          bool ended, unsigned identifier, double u, double v) {
    if (!m_loadedFlag.load())
        return;
    evaluateJavaScript(touchScript(touchEventName, mouseEventName, ended, identifier, u, v),
                       [](bool, const std::string&) {});
    // What the event changed shows in the next picture.
    m_lastSnapshotTime = -1;
}

void LMAugmentationWebView::setPlacedCorners(const Corners& corners) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_placedCorners = corners;
}

LMAugmentationWebView::Corners LMAugmentationWebView::placedCorners() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_placedCorners;
}
