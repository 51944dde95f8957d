/*
 * Brings the host application up and passes system events on to the rating prompt and the kit's
 * link handler. The main function prepares the toolkit, subscribes the delegate to the
 * application's state changes, lets it launch, and only then marks the application active and
 * enters the run loop. Launching shows the splash controller in a new key window and sets up the
 * rating policy. URLs go to the kit first; a refused one gives the user a notice.
 */
#include "app/appdelegate.h"

#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "app/apprating.h"
#include "app/maincontroller.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/ratingprompt.h"

AppDelegate::AppDelegate() = default;
// The observers added in LumoraApplicationMain capture the delegate by reference, so they must be
// gone before it is.
AppDelegate::~AppDelegate() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

bool AppDelegate::applicationDidFinishLaunchingWithOptions() {
    m_window = std::make_shared<platform::ui::Window>(platform::ui::Screen::main().bounds());
    auto controller = std::make_shared<MainController>();
    m_window->setRootViewController(controller);
    m_window->makeKeyAndVisible();
    // The window shows its root at once: the root hears of its appearance here.
    controller->viewWillAppear(false);
    controller->viewDidAppear(false);
    // Created before the launch is reported, because create() configures the shared prompt that
    // then receives the call.
    m_rating = AppRating::create();
    platform::RatingPrompt::shared()->appLaunched(true);
    return true;
}

void AppDelegate::applicationWillEnterForeground() { platform::RatingPrompt::shared()->appEnteredForeground(true); }

// The social network's SDK here has no session to wake.
void AppDelegate::applicationDidBecomeActive() {}

// True also covers a link that the handler only keeps for later, as when there is no user yet.
bool AppDelegate::applicationOpenURLSourceApplicationAnnotation(const std::string& url, const std::string&,
                                                                const std::string&) {
    // No social-network SDK takes URLs here: shared links go straight to the kit's handler.
    if (LMURLHandler::sharedURLHandler()->handleOpenURL(url))
        return true;
    LMTalkBubble::showTalkBubble(LMLocalizedString("There was a problem with that share link"));
    return false;
}

// The toolkit comes first, since launching creates a window. A failed launch returns 1 without
// entering the run loop.
int LumoraApplicationMain(AppDelegate& delegate) {
    platform::ui::Toolkit::initialize();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(&delegate, platform::kApplicationWillEnterForegroundNotification, nullptr,
                       [&delegate](const platform::Notification&) { delegate.applicationWillEnterForeground(); });
    center.addObserver(&delegate, platform::kApplicationDidBecomeActiveNotification, nullptr,
                       [&delegate](const platform::Notification&) { delegate.applicationDidBecomeActive(); });
    center.addObserver(&delegate, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                       [&delegate](const platform::Notification&) { delegate.applicationDidEnterBackground(); });
    if (!delegate.applicationDidFinishLaunchingWithOptions())
        return 1;
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    platform::ui::Toolkit::run();
    delegate.applicationWillTerminate();
    return 0;
}
