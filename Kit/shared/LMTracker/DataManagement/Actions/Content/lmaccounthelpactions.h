#pragma once
// The remaining actions of the data layer: the user's e-mail, splash content, the help page's address, view
// records, and the failed-anywhere check the data manager runs after the user published.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"
#include "platform/foundation/runloop.h"

// Result: the stored local user (std::shared_ptr<LKUser>) with the new e-mail and revision.
class LKActionChangeUserEmail : public LMDataAction {
public:
    // Null without a local user or with an address that is not one.
    static std::shared_ptr<LKActionChangeUserEmail> create(const LKDataManager& manager, const std::string& email,
                                                           std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionChangeUserEmail"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    const std::string& email() const { return m_email; }

private:
    std::string m_email;
};

// Result: the splash description (nlohmann::json).
class LMActionGetSplashInfo : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetSplashInfo> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetSplashInfo"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: the splash picture's bytes.
class LMActionGetSplashData : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetSplashData> create(const std::string& splashId, const std::string& size,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetSplashData"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: the address the help page was finally answered at (https only), kept in the settings; when the request
// fails, or answers an address that is not https, the address kept earlier is the result, and only without one
// does the action fail.
class LMActionGetHelpLocation : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetHelpLocation> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetHelpLocation"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;
    void reportError(const platform::Error& error) override;
};

// One more view of the nimbo at the time. Result: nothing.
class LMActionRegisterNimboView : public LMDataAction {
public:
    static std::shared_ptr<LMActionRegisterNimboView> create(const std::string& nimboId, double time,
                                                             std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionRegisterNimboView"; }
};

// Result: the user's anywhere nimbos whose creation failed on the service (std::vector<LKNimboPointer>).
class LMActionGetFailedAnywheres : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetFailedAnywheres> actionWithDelegate(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetFailedAnywheres"; }
    int defaultPriority() const override { return -4; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// The off-screen web view a page is preloaded in: the platform's web view provides it (the action holds none of its
// own). Callbacks come on the thread that loads.
class LMPreloadWebView {
public:
    virtual ~LMPreloadWebView() = default;
    // onEnd hears nothing when the load finished, else the error.
    virtual void loadRequest(const std::string& url, std::function<void(std::optional<platform::Error>)> onEnd) = 0;
    virtual void stopLoading() = 0;
    // The script's value as text.
    virtual std::string stringByEvaluatingJavaScriptFromString(const std::string& script) = 0;
};
using LMPreloadWebViewMaker = std::function<std::shared_ptr<LMPreloadWebView>()>;

// A web overlay's page and its offline application cache loaded before the nimbo is shown. After the load the
// cache status is read every second: a value that is not a number, or 0, 1, 4 or 5 (no cache, idle, update ready,
// obsolete) ends the wait; 2 and 3 (checking, downloading) go on, for at most kMaxWait seconds from the load, then
// the action fails. Result: nothing.
class LMActionPreloadWebPage : public LKAction {
public:
    static constexpr double kCheckInterval = 1.0;
    static constexpr double kMaxWait = 60.0;
    // Null without a URL or a web view maker.
    static std::shared_ptr<LMActionPreloadWebPage> create(const std::string& url, const LMPreloadWebViewMaker& makeWebView,
                                                          std::weak_ptr<LKActionDelegate> delegate);
    explicit LMActionPreloadWebPage(std::weak_ptr<LKActionDelegate> delegate) : LKAction(std::move(delegate)) {}
    std::string className() const override { return "LMActionPreloadWebPage"; }
    int defaultPriority() const override { return -8; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void cleanup() override;
    // Cache checks made so far.
    int checks() const { return m_checks; }

private:
    void loadEnded(const std::optional<platform::Error>& error);
    void check();
    void stop();

    std::string m_url;
    std::shared_ptr<LMPreloadWebView> m_webView;
    std::shared_ptr<platform::Timer> m_cacheCheckTimer;
    double m_loadedAt = 0;
    int m_checks = 0;
};
