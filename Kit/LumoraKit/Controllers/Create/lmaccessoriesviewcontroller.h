#pragma once
// The first screen of the create flow as the shell needs it until the flow itself exists: a placeholder whose
// close button ends the flow with result 1 (the overlay library closed, the tabs stay).

#include <memory>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class LMAccessoriesViewController;

class LMAccessoriesViewControllerDelegate {
public:
    virtual ~LMAccessoriesViewControllerDelegate() = default;
    // result 1: the user closed the overlay library; 0: the flow has finished its nimbo.
    virtual void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController& controller, int result) = 0;
};

class LMAccessoriesViewController : public platform::ui::ViewController {
public:
    std::shared_ptr<LMAccessoriesViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LMAccessoriesViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    void loadView() override;
    const std::shared_ptr<platform::ui::Button>& closeButton();
    // Ends the flow with result.
    void finishWithResult(int result);

private:
    std::weak_ptr<LMAccessoriesViewControllerDelegate> m_delegate;
    std::shared_ptr<platform::ui::Button> m_closeButton;
};
