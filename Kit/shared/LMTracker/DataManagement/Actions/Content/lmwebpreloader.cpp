/*
 * Loads pages in a toolkit web view and turns its callbacks into the interface the preload action
 * uses: one end report for a load and a script call that waits for its value. The factory yields
 * null until the toolkit is initialized, so callers have to check it.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmwebpreloader.h"

#include "platform/ui/webview.h"
#include "platform/ui/window.h"

namespace {

// A script that does not answer within this time reads as no value (a page running away with script).
constexpr double kScriptTimeout = 5.0;

class LMWebPreloader : public LMPreloadWebView {
public:
    LMWebPreloader() : m_view(std::make_shared<platform::ui::WebView>(platform::ui::Rect{0, 0, 320, 480})) {}

    void loadRequest(const std::string& url, std::function<void(std::optional<platform::Error>)> onEnd) override {
        // Both handlers share this flag, so whichever fires first makes the one report and the
        // other then does nothing.
        auto done = std::make_shared<bool>(false);
        m_view->onLoaded = [onEnd, done] {
            if (!*done && onEnd)
                *done = true, onEnd(std::nullopt);
        };
        m_view->onFailure = [onEnd, done](const std::string& failed, const std::string& why) {
            if (!*done && onEnd)
                *done = true, onEnd(platform::Error{"WebKitErrorDomain", -1, {{"NSErrorFailingURLStringKey", failed},
                                                                             {"NSLocalizedDescription", why}}});
        };
        m_view->loadURL(url);
    }

    void stopLoading() override {
        // The handlers go before the blank page loads, or its own load would be reported as the
        // end of the stopped one.
        m_view->onLoaded = nullptr;
        m_view->onFailure = nullptr;
        m_view->loadURL("about:blank");
    }

    std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override {
        // Shared with the callback, because an answer may come after the wait has timed out and
        // this call has returned.
        auto result = std::make_shared<std::pair<bool, std::string>>(false, std::string());
        m_view->evaluateJavaScript(script, [result](bool ok, const std::string& value) {
            result->first = true;
            result->second = ok ? value : std::string();
        });
        platform::ui::Toolkit::pumpUntil([&] { return result->first; }, kScriptTimeout);
        return result->second;
    }

private:
    std::shared_ptr<platform::ui::WebView> m_view;
};

} // namespace

std::shared_ptr<LMPreloadWebView> makeLMWebPreloader() {
    if (!platform::ui::Toolkit::isInitialized())
        return nullptr;
    return std::make_shared<LMWebPreloader>();
}
