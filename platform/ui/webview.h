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
    bool isLoaded() const { return m_loaded; }
    const std::string& bundleFolder() const { return m_bundleFolder; }
    void setBundleFolder(std::string folder) { m_bundleFolder = std::move(folder); }
    // Schemes a page may go to: the bundle scheme, "http", "https" and "about" by default.
    void setAllowedSchemes(std::set<std::string> schemes) { m_allowed = std::move(schemes); }

    // Called when a page has loaded; and once per failed page (load failure or refused navigation) with why.
    std::function<void()> onLoaded;
    std::function<void(const std::string& url, const std::string& why)> onFailure;

    // Runs script in the page; done gets its value as text, or the error as text with ok false.
    void evaluateJavaScript(const std::string& script, std::function<void(bool ok, const std::string& value)> done);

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

    std::string m_bundleFolder;
    std::set<std::string> m_allowed{kBundleScheme, "http", "https", "about"};
    bool m_loaded = false;
    std::set<std::string> m_reported;
    std::shared_ptr<Native> m_native;
};

} // namespace platform::ui
