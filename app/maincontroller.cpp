/*
 * Shows the splash image first and starts the kit from the main run loop after the first
 * appearance. An observer registered beforehand gets the new kit controller between its default
 * setup and its showing.
 */
#include "app/maincontroller.h"

#include <mutex>

#include "Kit/LumoraKit/Kernel/lkviewcontroller.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/controls.h"

using platform::ui::Screen;

namespace {
// Guards gLaunchObserver, which is replaced in setLaunchObserver and copied in
// launchLumoraController.
std::mutex gObserverMutex;
std::function<void(LKViewController&)> gLaunchObserver;
} // namespace

std::string MainController::deviceSpecificNameForSplashResource(const std::string& name) {
    // The bound is inclusive: a height of 548 turns "Default" into "Default-568h", 547 leaves it
    // as it is.
    return Screen::main().applicationFrame().height() >= 548 ? name + "-568h" : name;
}

void MainController::setLaunchObserver(std::function<void(LKViewController&)> observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gLaunchObserver = std::move(observer);
}

void MainController::loadView() {
    const auto bounds = Screen::main().bounds();
    auto view = std::make_shared<platform::ui::View>(bounds);
    view->setBackgroundColor(platform::ui::Color::black());
    auto imageView = std::make_shared<platform::ui::ImageView>(bounds);
    const std::string name = deviceSpecificNameForSplashResource("Default");
    // A missing image is only logged; the view is still set and shows its black background.
    if (auto image = platform::ui::Image::imageNamed(name))
        imageView->setImage(image);
    else
        QXLog(1, "The splash image %s is not among the application's resources", name.c_str());
    view->addSubview(imageView);
    m_splashImageView = imageView;
    setView(view);
}

void MainController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (m_launchScheduled)
        return;
    // Set before scheduling and not reset here, so later appearances of the same controller do not
    // launch a second kit.
    m_launchScheduled = true;
    // After the current appearance has completed: nothing of the kit starts before the splash has appeared.
    std::weak_ptr<platform::ui::ViewController> weak = shared_from_this();
    platform::RunLoop::main()->performAfterDelay(0, [weak] {
        if (auto self = std::static_pointer_cast<MainController>(weak.lock()))
            self->launchLumoraController();
    });
}

void MainController::launchLumoraController() {
    auto kit = LKViewController::lumoraViewControllerWithDelegate({});
    kit->setShowsCloseButton(false);
    kit->showScanningAnimation();
    // The observer is copied under the lock and called outside it, so it may itself call
    // setLaunchObserver without deadlocking on the non-recursive mutex. It runs after the defaults
    // above and can therefore override them.
    std::function<void(LKViewController&)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = gLaunchObserver;
    }
    if (observer)
        observer(*kit);
    kit->show();
}
