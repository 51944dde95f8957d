/*
 * Runs a private Xvfb server and drives it with synthetic pointer and key events, so that tests
 * exercise the toolkit through real X input. The constructor starts the server, learns its display
 * number over a pipe and exports DISPLAY, which has to happen before GTK starts; sharedWithToolkit
 * keeps that order for the whole process. Input goes over a separate X connection, opened on
 * demand. The free functions turn view points into screen pixels and run the toolkit between
 * events, since it handles input only while it is pumped.
 */
#include "platform/ui/testsupport/virtualdisplay.h"

#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ui/scrollview.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"

extern char** environ;

namespace platform::ui::testing {

VirtualDisplay::VirtualDisplay(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The write end goes to Xvfb as descriptor 3 (not close-on-exec there).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen.c_str(), "-nocursor", nullptr};
    const int rc = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a server that dies early gives end of file at once instead of
    // leaving the loop below to its timeout.
    close(fds[1]);
    if (rc != 0) {
        m_pid = -1;
        close(fds[0]);
        m_error = std::string("cannot start Xvfb: ") + std::strerror(rc);
        return;
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    // The ten seconds bound the wait for each byte, not for the whole number. The bytes '9', '9',
    // newline give the name ":99".
    while (poll(&pfd, 1, 10000) > 0) {
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        m_error = "Xvfb did not report its display";
        return;
    }
    m_name = ":" + number;
    setenv("DISPLAY", m_name.c_str(), 1);
    // A failed connection does not undo the start: ok() looks only at the process and the name,
    // and each input call tries to connect again.
    connect();
}

// Polls every 10 ms rather than blocking, so the grace can run out; the first check comes before
// the deadline is looked at, even with no grace. A waitpid error other than an interruption means
// there is no such child left to reap, and counts as ended.
bool endProcess(pid_t pid, std::chrono::milliseconds grace) {
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    do {
        const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR))
            return true;
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    // SIGKILL cannot be ignored, so the wait that follows may block; it is repeated only when a
    // signal interrupts it.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
}

VirtualDisplay::~VirtualDisplay() {
    if (m_xdisplay)
        XCloseDisplay(static_cast<Display*>(m_xdisplay));
    // The shared display ends at the test process's exit with the toolkit
    // still connected, where Xvfb has been seen to hang on the request to
    // end, holding the finished process in its wait.
    if (m_pid > 0)
        endProcess(m_pid, std::chrono::seconds(3));
}

// Opens the connection on first need and keeps it, so later calls return at once; after a failure
// the next call tries again.
bool VirtualDisplay::connect() {
    if (!m_xdisplay)
        m_xdisplay = XOpenDisplay(m_name.c_str());
    if (!m_xdisplay)
        m_error = "cannot open display " + m_name;
    return m_xdisplay != nullptr;
}

bool VirtualDisplay::moveTo(int x, int y) {
    if (!connect())
        return false;
    auto* d = static_cast<Display*>(m_xdisplay);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    // Xlib buffers requests; without the flush the event could stay in this process while the test
    // waits for its effect.
    XFlush(d);
    return true;
}

bool VirtualDisplay::press() {
    if (!connect())
        return false;
    auto* d = static_cast<Display*>(m_xdisplay);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    return true;
}

bool VirtualDisplay::release() {
    if (!connect())
        return false;
    auto* d = static_cast<Display*>(m_xdisplay);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    return true;
}

bool VirtualDisplay::click(int x, int y) { return moveTo(x, y) && press() && release(); }

namespace {
// Sends modifiers down, key down and up, then modifiers up in reverse order, so none stays held
// for the next stroke. For 'A' on a US layout the key's first level is 'a' and its second 'A', so
// shift is added; for 'a' it is not. False when the keymap has no key for the symbol, with nothing
// sent.
bool strokeKeysym(Display* d, KeySym sym, bool control) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0)
        return false;
    // The keysym on the key's second level needs shift.
    const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L), controlCode = XKeysymToKeycode(d, XK_Control_L);
    if (control)
        XTestFakeKeyEvent(d, controlCode, True, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(d, controlCode, False, CurrentTime);
    XFlush(d);
    return true;
}
} // namespace

bool VirtualDisplay::typeText(const std::string& text) {
    if (!connect())
        return false;
    auto* d = static_cast<Display*>(m_xdisplay);
    // Characters are sent as they are checked, so a false return can leave the start of the text
    // already typed.
    for (unsigned char c : text) {
        // Latin-1 keysyms equal their characters.
        if (c < 0x20 || c > 0x7e || !strokeKeysym(d, static_cast<KeySym>(c), false))
            return false;
    }
    return true;
}

bool VirtualDisplay::pressKey(const std::string& keysymName, bool control) {
    if (!connect())
        return false;
    const KeySym sym = XStringToKeysym(keysymName.c_str());
    return sym != NoSymbol && strokeKeysym(static_cast<Display*>(m_xdisplay), sym, control);
}

// The first outcome is kept for the life of the process: a failure text blocks a second attempt,
// and later callers get the same text and null. When only GTK fails, the display object stays
// alive but is not handed out.
VirtualDisplay* VirtualDisplay::sharedWithToolkit(std::string* error) {
    static std::unique_ptr<VirtualDisplay> display;
    static std::string failure;
    if (!display && failure.empty()) {
        display = std::make_unique<VirtualDisplay>();
        if (!display->ok()) {
            failure = display->error();
        } else {
            // The environment must be complete before Toolkit::initialize, as GTK reads these
            // while it starts.
            setenv("GDK_BACKEND", "x11", 1);
            setenv("GTK_A11Y", "none", 1);
            setenv("GSK_RENDERER", "cairo", 1);
            setenv("GTK_THEME", "Default", 1);
            if (!Toolkit::initialize())
                failure = "GTK did not start on " + display->name();
            else
                g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        }
    }
    if (error)
        *error = failure;
    return failure.empty() ? display.get() : nullptr;
}

bool showAndWait(const std::shared_ptr<Window>& window) {
    window->makeKeyAndVisible();
    int x = 0, y = 0;
    if (!Toolkit::pumpUntil([&] { return window->screenOrigin(x, y); }, 10))
        return false;
    Toolkit::pump(0.3);
    return true;
}

bool screenPointOf(const Window& window, const View& view, Point p, int& x, int& y) {
    int ox = 0, oy = 0;
    if (!window.screenOrigin(ox, oy))
        return false;
    // The window's origin is added to a rounded point: an origin of 100 and a w.x of 20.5 give
    // 121.
    const Point w = view.convertPointToView(p, nullptr);
    x = ox + static_cast<int>(std::lround(w.x));
    y = oy + static_cast<int>(std::lround(w.y));
    return true;
}

namespace {

// Whether the view stands still: no scroll view it lies in is moving its content. (View animations are not waited
// for: a screen may run one for as long as it shows.)
bool standsStill(const View& view) {
    for (const View* v = view.superview(); v; v = v->superview())
        if (const auto* scroll = dynamic_cast<const ScrollView*>(v);
            scroll && (scroll->isScrollAnimating() || scroll->isDecelerating()))
            return false;
    return true;
}

} // namespace

bool clickWhenReachable(VirtualDisplay& display, Window& window, const View& view, std::optional<Point> p,
                        double seconds) {
    // Worked out anew at each check and once more for the click, so a change of the view's bounds
    // during the wait moves the default middle too.
    const auto where = [&] {
        const Rect b = view.bounds();
        return p.value_or(Point{b.midX(), b.midY()});
    };
    // A view still moving (a form scrolling a field into view) is no longer where the click was aimed when the
    // toolkit, slow under load, gets to it.
    if (!waitUntil([&] { return touchReaches(window, view, where()) && standsStill(view); }, seconds))
        return false;
    int x = 0, y = 0;
    return screenPointOf(window, view, where(), x, y) && display.click(x, y);
}

bool drag(VirtualDisplay& display, const Window& window, const View& view, Point from, float dx, float dy, int steps,
          double stepSeconds, bool hold) {
    int x = 0, y = 0;
    if (!screenPointOf(window, view, from, x, y) || !display.moveTo(x, y))
        return false;
    // Lets the toolkit take in the motion before the press, so the two arrive as separate steps.
    Toolkit::pump(0.02);
    if (!display.press())
        return false;
    Toolkit::pump(0.02);
    for (int i = 1; i <= steps; ++i) {
        // Each position is measured from the start, so rounding does not add up: dx = 10 in 4
        // steps gives offsets 3, 5, 8 and 10, ending exactly on dx.
        if (!display.moveTo(x + static_cast<int>(std::lround(dx * i / steps)),
                            y + static_cast<int>(std::lround(dy * i / steps))))
            return false;
        Toolkit::pump(stepSeconds);
    }
    if (hold)
        Toolkit::pump(0.25);
    if (!display.release())
        return false;
    Toolkit::pump(0.02);
    return true;
}

std::string screensFolder(const std::string& name) {
    // Tests run in their source folder; the build folder is found from the binary's own path.
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path root = exe.parent_path();
    // Climbs to the nearest folder with a CMakeCache.txt: for /b/ui/test with the cache in /b, the
    // result is /b/screens/<name>. If none is found, root stays the binary's own folder.
    for (auto p = root; !p.empty() && p != p.root_path(); p = p.parent_path())
        if (std::filesystem::exists(p / "CMakeCache.txt", error)) {
            root = p;
            break;
        }
    const auto folder = root / "screens" / name;
    // An error here is not reported; the path is returned either way.
    std::filesystem::create_directories(folder, error);
    return folder.string();
}

} // namespace platform::ui::testing
