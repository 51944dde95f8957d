#pragma once

// A real web view (WebKitGTK) hosted in the view tree: an ephemeral session (nothing kept on disk), the web process
// in its sandbox, no file: URLs. Pages bundled with the kit load through the "lumora-bundle" scheme, which serves
// only files inside the view's own folder. Navigation to a scheme outside the allowlist is refused; a page that
// fails to load or is refused is reported once (the failure handler), and the view stays as it was.
// Main thread only, with the toolkit started.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/hostedwidget.h"

namespace platform {
class URLRequest;
}

namespace platform::ui {

class WebView : public HostedWidgetView {
public:
    static constexpr const char* kBundleScheme = "lumora-bundle";
    // Why a page is reported when its web process stops answering (its script never returns); the process is ended.
    static constexpr const char* kNotAnswering = "The page does not answer";

    // bundleFolder: where lumora-bundle:///name is read from (empty: the scheme serves nothing).
    explicit WebView(Rect frame = {}, std::string bundleFolder = {});
    ~WebView() override;

    void loadURL(const std::string& url);
    // Shows html as a page whose address (for its relative links and pictures) is baseURL, a bundle address by
    // default.
    void loadHTMLString(const std::string& html, const std::string& baseURL = std::string(kBundleScheme) + ":///");
    // Loads the request's URL with its header fields (method and body are not sent: pages are read with GET).
    void loadRequest(const platform::URLRequest& request);
    bool isLoaded() const { return m_loaded; }
    const std::string& bundleFolder() const { return m_bundleFolder; }
    void setBundleFolder(std::string folder) { m_bundleFolder = std::move(folder); }
    // Schemes a page may go to: the bundle scheme, "http", "https" and "about" by default.
    void setAllowedSchemes(std::set<std::string> schemes) { m_allowed = std::move(schemes); }

    // Called when a page has loaded; and once per failed page (load failure or refused navigation) with why.
    std::function<void()> onLoaded;
    std::function<void(const std::string& url, const std::string& why)> onFailure;

    // A navigation about to start, for shouldStartLoad. navigationType: 0 a link clicked, 1 a form submitted,
    // 2 back or forward, 3 a reload, 4 a form resubmitted, 5 anything else (a load asked for by the program, a
    // script). newWindow: the page asked for a new window (which is never opened).
    struct NavigationAction {
        std::string url;
        int navigationType = 5;
        bool userGesture = false;
        bool newWindow = false;
    };
    // Asked first for every navigation, of any scheme; false stops it without a failure report.
    std::function<bool(const NavigationAction&)> shouldStartLoad;
    // Called when a page of the main frame starts loading, with the URL known then (for a link, still the page's
    // before), and when its first bytes have come, with its own URL (after any redirection).
    std::function<void(const std::string& url)> onLoadStarted;
    std::function<void(const std::string& url)> onLoadCommitted;
    // Called for every page of the main frame that fails to load (onFailure reports a URL only once), and for a
    // page whose web process stops answering; not for a load stopped or replaced by another.
    std::function<void(const std::string& url, const std::string& why)> onLoadFailed;

    // The page's history and the load going on.
    bool canGoBack() const;
    bool canGoForward() const;
    void goBack();
    void goForward();
    void stopLoading();
    bool isLoading() const;
    // The URL of the page shown or being loaded; empty before the first load.
    std::string currentURL() const;
    // A page wider than the view is zoomed out to its width once it has loaded.
    void setScalesPageToFit(bool on) { m_scalesPageToFit = on; }
    bool scalesPageToFit() const { return m_scalesPageToFit; }

    // For tests that serve pages over TLS from a certificate of their own: trusts that one certificate (PEM) for
    // that one host in every web view of the process. Nothing else is trusted beyond the system's authorities.
    static bool allowCertificateForHost(const std::string& certificatePem, const std::string& host);

    // Runs script in the page; done gets its value as text, or the error as text with ok false.
    void evaluateJavaScript(const std::string& script, std::function<void(bool ok, const std::string& value)> done);
    // Runs then once the page is laid out at the view's size. The engine lays a page out at a view's size only once
    // it has heard of that size; until then it uses another (none at all, or a first guess as tall as the window),
    // and a script that measures the page measures that. The page's viewport is looked at every 0.05 s, at most 40
    // times (a view that is hidden or at another zoom never gets there); then runs after that as things stand. Not
    // run once the view is gone.
    void whenLaidOutAtItsSize(std::function<void()> then);

    // A picture of the page as the web process draws it at the view's size (even when the view is not on
    // screen): 8-bit RGBA, not premultiplied, top row first. Pages draw on their own time: done gets null when the
    // page could not be drawn; it may never be called for a page whose script never returns (see
    // terminateWebProcess).
    struct Snapshot {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgba;
    };
    void snapshot(std::function<void(std::shared_ptr<const Snapshot>)> done);
    // Ends the page's web process (a page that no longer answers); the view shows nothing until the next load.
    void terminateWebProcess();

    // For the scheme handler: the file a bundle path names, inside the folder; empty when it would leave it.
    static std::string bundleFilePath(const std::string& folder, const std::string& path);

    struct Native;

private:
    void reportFailure(const std::string& url, const std::string& why);
    void fitPageToWidth();
    void lookAtViewport(std::function<void()> then, int triesLeft);

    std::string m_bundleFolder;
    std::set<std::string> m_allowed{kBundleScheme, "http", "https", "about"};
    bool m_loaded = false;
    bool m_scalesPageToFit = false;
    std::set<std::string> m_reported;
    std::shared_ptr<Native> m_native;
};

} // namespace platform::ui
