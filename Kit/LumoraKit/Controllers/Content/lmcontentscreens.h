#pragma once
// The organizer's pages: the explore screen, the profile screen, and the search page as the shell needs it until
// that screen exists (a plain screen with its name, title and delegate and a close button that ends it).

#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class LMFindViewController;
class QXTabBarViewController;

class LMFindViewControllerDelegate {
public:
    virtual ~LMFindViewControllerDelegate() = default;
    virtual void findViewControllerDidFinish(LMFindViewController& controller) = 0;
};

// A page with a title line, a line saying it is a placeholder and a close button that reports to finish.
class LMContentPlaceholderController : public platform::ui::ViewController {
public:
    void loadView() override;
    // The close button (the view loads first).
    const std::shared_ptr<platform::ui::Button>& closeButton();
    // The organizer hosting the page, not owned.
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

class LMFindViewController : public LMContentPlaceholderController {
public:
    std::shared_ptr<LMFindViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMFindViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // Where the search presents its own screens from, not owned.
    std::shared_ptr<platform::ui::ViewController> modalContextViewController() const { return m_modalContext.lock(); }
    void setModalContextViewController(std::weak_ptr<platform::ui::ViewController> controller) {
        m_modalContext = std::move(controller);
    }

protected:
    void finish() override;

private:
    std::weak_ptr<LMFindViewControllerDelegate> m_delegate;
    std::weak_ptr<platform::ui::ViewController> m_modalContext;
};
