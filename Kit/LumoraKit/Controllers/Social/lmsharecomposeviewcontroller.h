#pragma once

// The small screen in which the user edits a share text before it is posted: a text view filled with the default
// text and a "Share" button under a navigation bar with a back arrow. "Share" disables itself, darkens the screen
// and hands the text to the delegate, which posts it; the screen stays darkened until its presenter dismisses it.

#include <memory>
#include <string>

#include "platform/ui/window.h"

class Darkener;
class LKButton;
class LKTextButton;
class LMTitleView;
class LMShareComposeViewController;

namespace platform::ui {
class TextView;
}

class LMShareComposeDelegate {
public:
    virtual ~LMShareComposeDelegate() = default;
    virtual void cancel() {}
    virtual void continueWithText(const std::string& /*text*/) {}
    // Declared for composers that report a result; this screen never sends it.
    virtual void controllerDidFinishWithResult(LMShareComposeViewController& /*controller*/, int /*result*/) {}
};

class LMShareComposeViewController : public platform::ui::ViewController {
public:
    LMShareComposeViewController();
    ~LMShareComposeViewController() override;

    // Set before the screen is shown. The delegate is owned: it lives as long as the screen.
    std::shared_ptr<LMShareComposeDelegate> delegate;
    std::string defaultText;
    const std::string& link() const { return m_link; }
    void setLink(std::string link) { m_link = std::move(link); }

    const std::shared_ptr<Darkener>& loadingView() const { return m_loadingView; }
    const std::shared_ptr<platform::ui::TextView>& textView() const { return m_textView; }
    const std::shared_ptr<LKTextButton>& doneButton() const { return m_doneButton; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }

    // "Share" and the back arrow.
    void sharePressed();
    void backPressed();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; } // portrait
    bool shouldAutorotate() const { return false; }


private:
    std::shared_ptr<Darkener> m_loadingView;
    std::shared_ptr<platform::ui::TextView> m_textView;
    std::shared_ptr<LKTextButton> m_doneButton;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LMTitleView> m_titleView;
    std::string m_link;
};
