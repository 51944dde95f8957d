#pragma once

// The first-time guide: five picture pages and the log-in page side by side in a paging scroll view, with page
// dots over them. It ends when the user skips on the log-in page or a log-in or join through it succeeds; either
// way its delegate (the root screen) is told to dismiss it. Main thread only.

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Guide/lmftgloginpage.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginmanager.h"
#include "platform/foundation/error.h"
#include "platform/ui/scrollview.h"
#include "platform/ui/window.h"

class LMHUDView;
class LMFTGPagesController;

class LMFTGPagesControllerDelegate {
public:
    virtual ~LMFTGPagesControllerDelegate() = default;
    virtual void dismissFTGController(LMFTGPagesController& controller) = 0;
};

class LMFTGPagesController : public platform::ui::ViewController,
                             public LMFTGLoginPageDelegate,
                             public LMLoginManagerDelegate {
public:
    static constexpr int kBlipContainerTag = 100;
    static constexpr int kPicturePages = 5;

    static std::shared_ptr<LMFTGPagesController> FTGViewControllerWithDelegate(
        std::weak_ptr<LMFTGPagesControllerDelegate> delegate);
    explicit LMFTGPagesController(std::weak_ptr<LMFTGPagesControllerDelegate> delegate = {});
    ~LMFTGPagesController() override;

    // Told when the guide is to end; the root clears it when it dismisses the guide.
    std::weak_ptr<LMFTGPagesControllerDelegate> delegate;

    const std::shared_ptr<platform::ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::vector<std::string>& pagesConstructors() const { return m_pagesConstructors; }
    // 1-based number of the page whose dot is lit; 6 while the log-in page shows.
    int selectedBlip() const { return m_selectedBlip; }
    const std::shared_ptr<LMLoginManager>& loginManager() const { return m_loginManager; }
    const std::shared_ptr<LMHUDView>& loadingView() const { return m_loadingView; }
    const std::shared_ptr<LMFTGLoginPage>& loginPage() const { return m_loginPage; }
    // The picture pages as made, in order.
    const std::vector<std::shared_ptr<platform::ui::View>>& pages() const { return m_pages; }
    // The dot container (tag 100) and its lit dot for page n (1 to 5).
    std::shared_ptr<platform::ui::View> blipContainer() const;
    std::shared_ptr<platform::ui::View> litBlip(int page) const;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return true; }
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    // The pager's messages.
    void scrollViewDidScroll(platform::ui::ScrollView& scrollView);

    // From the log-in page.
    void skipFTG(LMFTGLoginPage& page) override;
    void loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) override;
    void registerUserWithUsernamePasswordAndEmail(const std::string& username, const std::string& password,
                                                  const std::string& email) override;

    // From the login manager.
    void didStartLoginActionWithLoadingText(const std::string& text) override;
    void didFinishWithResultAndFinishText(const std::any& result, const std::string& text) override;
    void didFailWithErrorAndAlertText(const platform::Error& error, const std::string& text) override;

private:
    void addBlips(platform::ui::Rect screen);
    void tellDelegateToDismiss();

    std::shared_ptr<platform::ui::ScrollView> m_scrollView;
    std::vector<std::string> m_pagesConstructors;
    int m_selectedBlip = 0;
    std::shared_ptr<LMLoginManager> m_loginManager;
    std::shared_ptr<LMHUDView> m_loadingView;
    std::shared_ptr<LMFTGLoginPage> m_loginPage;
    std::vector<std::shared_ptr<platform::ui::View>> m_pages;
};
