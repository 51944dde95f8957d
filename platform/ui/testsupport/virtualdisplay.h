#pragma once

// A display of the test's own: an Xvfb server started with -displayfd and -nolisten tcp, ended by its process id,
// with a pointer driven through XTest.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/ui/geometry.h"

namespace platform::ui {
class View;
class Window;
} // namespace platform::ui

namespace platform::ui::testing {

class VirtualDisplay {
public:
    // Starts Xvfb with a screen of width x height; on success DISPLAY names it. A failed start leaves ok() false
    // and error() saying why.
    VirtualDisplay(int width = 1600, int height = 1400);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ok() const { return m_pid > 0 && !m_name.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }

    // Real pointer input through XTest, in screen pixels.
    bool moveTo(int x, int y);
    bool press();
    bool release();
    bool click(int x, int y);
    // Real key input through XTest: printable ASCII typed with the shift key where the keymap needs it, and one
    // named key ("Return", "BackSpace", "v") pressed with the control key held when control is set.
    bool typeText(const std::string& text);
    bool pressKey(const std::string& keysymName, bool control = false);

    // The process-wide display started on first use, with GTK started on it (X11 back end, no accessibility bus,
    // Cairo renderer); null when either failed.
    static VirtualDisplay* sharedWithToolkit(std::string* error = nullptr);

private:
    bool connect();
    pid_t m_pid = -1;
    std::string m_name;
    std::string m_error;
    void* m_xdisplay = nullptr;
};

// Asks the child process to end (SIGTERM) and reaps it; one still running after `grace` is killed and reaped.
// True when it ended when asked.
bool endProcess(pid_t pid, std::chrono::milliseconds grace);

// Shows the window and waits until it is on the screen, then lets it draw; false when it never appeared.
bool showAndWait(const std::shared_ptr<Window>& window);

// A point of a view, in screen pixels; false when the window is not on the screen.
bool screenPointOf(const Window& window, const View& view, Point p, int& x, int& y);

// A real click at p, a point of the view (its middle when p is not given), once a touch there would reach the view
// (touchReaches) and the view stands still (no scroll view around it moving its content), for at most seconds of
// waiting (waitUntil's). The point is taken where the view is laid out at the click, not where it was when the test
// asked. False when it never became reachable, the window is not on the screen or a pointer event failed.
bool clickWhenReachable(VirtualDisplay& display, Window& window, const View& view, std::optional<Point> p = {},
                        double seconds = 10);

// A real drag on the display: press at `from` (a point of the view), move by dx, dy in `steps` moves stepSeconds
// apart (the toolkit turning meanwhile), hold still a quarter second when hold is set, release. False when the
// window is not on the screen or a pointer event failed.
bool drag(VirtualDisplay& display, const Window& window, const View& view, Point from, float dx, float dy, int steps,
          double stepSeconds, bool hold);

// The folder for a test's screenshots: build/screens/<name>, made when missing.
std::string screensFolder(const std::string& name);

} // namespace platform::ui::testing
