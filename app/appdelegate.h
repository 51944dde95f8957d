#pragma once
// The host application around the kit: its window with the splash controller, the rating policy, and the URLs
// the system opens in the application. Main thread.

#include <memory>
#include <string>

#include "platform/ui/window.h"

class AppRating;

class AppDelegate {
public:
    AppDelegate();
    ~AppDelegate();

    // Window, splash controller, rating policy, then the rating prompt told of the launch. YES.
    bool applicationDidFinishLaunchingWithOptions();
    void applicationWillEnterForeground();
    void applicationDidBecomeActive();
    void applicationWillResignActive() {}
    void applicationDidEnterBackground() {}
    void applicationWillTerminate() {}
    // Shared links go to the kit's URL handler; anything else gets the talk bubble "There was a problem with that
    // share link" and NO.
    bool applicationOpenURLSourceApplicationAnnotation(const std::string& url, const std::string& sourceApplication,
                                                       const std::string& annotation);

    const std::shared_ptr<platform::ui::Window>& window() const { return m_window; }
    const std::shared_ptr<AppRating>& rating() const { return m_rating; }

private:
    std::shared_ptr<AppRating> m_rating;
    std::shared_ptr<platform::ui::Window> m_window;
};

// The program entry's application main: GTK and the platform's application state, the delegate's launch, then the
// main loop until the last window closes (or stop). Returns the exit status.
int LumoraApplicationMain(AppDelegate& delegate);
