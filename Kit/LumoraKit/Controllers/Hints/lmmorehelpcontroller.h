#pragma once

// The "User Guide" page: the guide's address comes from the help-location action and is shown in a web view under
// a bar with a back button that first walks back through the page's own history. Main thread only.

#include <memory>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace platform::ui {
class WebView;
}
class LKButton;
class LMTitleView;
class LMMoreHelpController;

class LMMoreHelpControllerDelegate {
public:
    virtual ~LMMoreHelpControllerDelegate() = default;
    virtual void moreHelpControllerDidFinish(LMMoreHelpController& controller) = 0;
};

class LMMoreHelpController : public platform::ui::ViewController, public LKActionDelegate {
public:
    static constexpr int kSpinnerTag = 1234;
    static constexpr float kBarHeight = 44;

    LMMoreHelpController() = default;
    ~LMMoreHelpController() override;

    std::weak_ptr<LMMoreHelpControllerDelegate> delegate;
    const std::shared_ptr<platform::ui::WebView>& webView() const { return m_webView; }
    const std::shared_ptr<LKAction>& actionGetHelpLocation() const { return m_action; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }

    void viewDidLoad() override;
    bool prefersStatusBarHidden() const override { return true; }
    void showSpinner(bool on);
    bool isSpinnerShowing() const;
    void backButtonPressed();

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

private:
    std::shared_ptr<platform::ui::WebView> m_webView;
    std::shared_ptr<LKAction> m_action;
    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LKButton> m_backButton;
};
