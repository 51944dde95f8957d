#pragma once
// The host window's root: the splash image over the screen, and, once it has appeared, the kit launched with the
// scanning animation on and no close button. Main thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/window.h"

class LKViewController;

class MainController : public platform::ui::ViewController {
public:
    // "-568h" appended when the main screen's application frame is at least 548 points high.
    static std::string deviceSpecificNameForSplashResource(const std::string& name);

    void loadView() override;
    void viewDidAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // Makes and shows the kit view controller; the host keeps no reference (the kit window holds it).
    void launchLumoraController();

    // Told of the kit view controller just made, before show (the program hands it its delegate and switches).
    static void setLaunchObserver(std::function<void(LKViewController&)> observer);

    const std::shared_ptr<platform::ui::View>& splashImageView() const { return m_splashImageView; }

private:
    std::shared_ptr<platform::ui::View> m_splashImageView;
    bool m_launchScheduled = false;
};
