#pragma once

// A user guide page: a help page of the resource bundle shown in a window of its own over a darkened screen,
// zoomed to the screen's width; a link to the "lumora" scheme closes it. The manager each screen with a guide holds
// closes a page and hears when one has closed; it opens none itself. Main thread only.

#include <memory>
#include <string>

#include "platform/ui/window.h"

namespace platform::ui {
class WebView;
}
class Darkener;
class LMUserGuidePage;

class LMUserGuidePageDelegate {
public:
    virtual ~LMUserGuidePageDelegate() = default;
    virtual void userGuidePageDidDismiss(LMUserGuidePage&) {}
};

class LMUserGuidePage : public platform::ui::View {
public:
    enum PageState { kLoading = 0, kOnScreen = 1, kClosing = 2 };
    static constexpr float kZoomCap = 0.95f;
    static constexpr float kPhonePageHeight = 405;

    // Builds the page and starts loading its file.
    LMUserGuidePage(platform::ui::Rect frame, int helpPage);
    ~LMUserGuidePage() override;
    static std::shared_ptr<LMUserGuidePage> userGuidePageWithSizeForHelpPage(platform::ui::Size size, int helpPage);

    std::weak_ptr<LMUserGuidePageDelegate> delegate;
    int helpPage() const { return m_helpPage; }
    int pageState() const { return m_pageState; }
    bool isShowing() const { return m_showing; }
    const std::shared_ptr<platform::ui::WebView>& webview() const { return m_webView; }
    const std::shared_ptr<platform::ui::Window>& userGuidePageWindow() const { return m_window; }
    const std::shared_ptr<Darkener>& darkener() const { return m_darkener; }
    // The zoom given to the page once it loaded (0 before).
    float zoom() const { return m_zoom; }

    void showUserGuidePage();
    void show(bool animated);
    void hide(bool animated);
    void dismiss(bool animated);
    // "view_2" for page 0; empty for any other page.
    std::string URLStringForHelpPage() const;

    // The page's navigations: a "lumora" link closes the page and loads nothing; anything else loads in a view
    // sized for the device. linkClicked: the person followed a link.
    bool webViewShouldStartLoad(const std::string& url, bool linkClicked);

private:
    void webViewDidFinishLoad();
    void webViewDidFailLoad(const std::string& why);

    int m_helpPage = 0;
    int m_pageState = kLoading;
    bool m_showing = false;
    bool m_closed = false;
    float m_zoom = 0;
    std::shared_ptr<platform::ui::WebView> m_webView;
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<Darkener> m_darkener;
    platform::ui::Window* m_keyWindow = nullptr; // key before the page came; made key again when it goes
};

class LMUserGuideManagerDelegate {
public:
    virtual ~LMUserGuideManagerDelegate() = default;
    virtual void userGuideManagerDidDismissHelpPage() {}
};

class LMUserGuideManager : public LMUserGuidePageDelegate, public std::enable_shared_from_this<LMUserGuideManager> {
public:
    std::weak_ptr<LMUserGuideManagerDelegate> delegate;
    const std::shared_ptr<LMUserGuidePage>& page() const { return m_page; }
    void setPage(std::shared_ptr<LMUserGuidePage> page);

    // Shows nothing: the screens open no guide page.
    bool showHelpPageWithSizeForHelpPage(platform::ui::Size size, int helpPage);
    void hideHelpPage();
    // Page 0 counts as seen once the first launch is over; a page without a file has nothing to see.
    static bool hasViewedHelpPage(int helpPage);

    void userGuidePageDidDismiss(LMUserGuidePage& page) override;

private:
    std::shared_ptr<LMUserGuidePage> m_page;
};
