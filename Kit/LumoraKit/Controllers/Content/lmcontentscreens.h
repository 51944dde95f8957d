#pragma once
// The organizer's pages: the explore and search screens, and the profile page as the shell needs it until that
// screen exists (plain screens with their names, titles and delegates and a close button that ends them).

#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class LMMeViewController;
class QXTabBarViewController;

class LMMeViewControllerDelegate {
public:
    virtual ~LMMeViewControllerDelegate() = default;
    virtual void meviewControllerDidFinish(LMMeViewController& controller) = 0;
};

// A page with a title line, a line saying it is a placeholder and a close button that reports to finish.
class LMContentPlaceholderController : public platform::ui::ViewController {
public:
    void loadView() override;
    // The close button (the view loads first).
    const std::shared_ptr<platform::ui::Button>& closeButton();
    // The organizer hosting the page (profile), not owned.
    std::shared_ptr<QXTabBarViewController> tabBarViewController() const { return m_tabBarViewController.lock(); }
    void setTabBarViewController(std::weak_ptr<QXTabBarViewController> controller) {
        m_tabBarViewController = std::move(controller);
    }

protected:
    virtual void finish() = 0;

private:
    std::shared_ptr<platform::ui::Button> m_closeButton;
    std::weak_ptr<QXTabBarViewController> m_tabBarViewController;
};

class LMMeViewController : public LMContentPlaceholderController {
public:
    std::shared_ptr<LMMeViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMMeViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }

protected:
    void finish() override;

private:
    std::weak_ptr<LMMeViewControllerDelegate> m_delegate;
};
