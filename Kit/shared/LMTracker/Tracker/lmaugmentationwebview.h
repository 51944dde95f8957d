#pragma once

// The web view of a web overlay. The page is not shown where the view is: the engine draws the page's latest
// picture onto the recognised picture on the graphics thread, so the page sits in the camera's perspective and
// between the GL views like any other overlay. The view itself stays in the camera screen's window, unseen, so
// that its web process keeps drawing; touches on the overlay reach the page as DOM events.
//
// Main thread, except where a method says otherwise. Nothing here waits for the page: a page that fails, leaves
// the allowed schemes or stops answering (its script never returns) is reported once, and the overlay draws
// nothing more, while the rest of the frame goes on.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/webview.h"

class LMAugmentationWebView : public platform::ui::WebView {
public:
    // A shown page is pictured again at most this often (seconds of the platform clock).
    static constexpr double kSnapshotInterval = 0.1;
    // A page that neither loads nor gives its picture within this time (platform clock) no longer answers.
    static constexpr double kResponseTimeout = 5.0;

    LMAugmentationWebView(platform::ui::Rect frame, std::string bundleFolder);
    ~LMAugmentationWebView() override;

    void loadRequest(const std::string& url);
    // Any thread.
    bool loaded() const { return m_loadedFlag.load(); }
    // The page failed to load or stopped answering: nothing more of it is drawn.
    bool hasFailed() const { return m_failed.load(); }
    // Any thread: the failures not yet taken, each once (a refused navigation is one; the page stays).
    std::vector<std::string> takeFailures();

    // The page was placed for a frame: pictured again when its last picture is older than the interval and none
    // is on its way.
    void pagePlaced();
    // Any thread: the newest picture of the page and its number (0 with none yet).
    std::shared_ptr<const Snapshot> latestSnapshot(std::uint64_t* number) const;

    // Where the page was last drawn: its corners (top left, top right, bottom right, bottom left) in the frame
    // buffer's pixels, top row 0. Any thread.
    using Corners = std::array<std::array<double, 2>, 4>;
    void setPlacedCorners(const Corners& corners);
    Corners placedCorners() const;

    // A touch at (u, v) of the page (0 to 1 across and down) as DOM events: the touch event when named (with the
    // touch identifier; ended: no touches left), then the mouse event unless the page cancelled the touch.
    void dispatchTouch(const std::string& touchEventName, const std::string& mouseEventName, bool ended,
                       unsigned identifier, double u, double v);

    // The script that dispatches such a touch, for the page's own coordinates.
    static std::string touchScript(const std::string& touchEventName, const std::string& mouseEventName, bool ended,
                                   unsigned identifier, double u, double v);

private:
    void report(const std::string& url, const std::string& why, bool fatal);
    void armWatchdog();
    void disarmWatchdog();

    std::atomic<bool> m_loadedFlag{false};
    std::atomic<bool> m_failed{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_failures;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::uint64_t m_snapshotNumber = 0;
    // Main thread.
    std::string m_url;
    bool m_snapshotPending = false;
    double m_lastSnapshotTime = -1;
    std::uint64_t m_watch = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Corners m_placedCorners{};
};
