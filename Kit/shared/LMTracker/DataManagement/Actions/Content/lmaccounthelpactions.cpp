/*
 * Builds small actions on top of the data layer's operations and decides what their answers mean.
 * A maker checks its input, queues the first operation and returns the action, or null where the
 * input is unusable. An e-mail change goes to the service first and is written to the database
 * only after the answer, and a help address is kept only if it is https, with the kept one
 * standing in when a request fails. The web page preload has no operations: it loads a page, then
 * polls its cache status on a timer until the status is final or time is up.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"

#include <cmath>
#include <exception>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/url.h"

namespace {

const char* const kHelpLocationNotSecure = "Help location is not https";

// True only for an address that parses, has the scheme https and names a host; plain http or a
// missing host is refused.
bool isHttps(const std::string& address) {
    auto url = platform::URL::URLWithString(address);
    return url && url->scheme() == "https" && !url->host().empty();
}

// The kept address is checked again on reading, so a setting that is absent, not a string or not
// https counts as none.
std::optional<std::string> storedHelpLocation() {
    const auto stored = LMSettings::helpLocation();
    // The type test has to come first, because get<std::string>() throws on a JSON value of
    // another type.
    if (stored.is_string() && isHttps(stored.get<std::string>()))
        return stored.get<std::string>();
    return std::nullopt;
}

} // namespace

std::shared_ptr<LKActionChangeUserEmail> LKActionChangeUserEmail::create(const LKDataManager& manager,
                                                                         const std::string& email,
                                                                         std::weak_ptr<LKActionDelegate> delegate) {
    if (!manager.localUser() || !LKUser::isValidEmailAddress(email))
        return nullptr;
    auto action = make<LKActionChangeUserEmail>(std::move(delegate));
    action->m_email = email;
    auto change = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpChangeEmail);
    change->setInput(LMDictionary{{"email", email}});
    // Only the request is queued here. The database write is added once the service has answered,
    // so a refused change stores nothing.
    action->addOp(change);
    return action;
}

// Runs once for each of the two operations, told apart by kind: the HTTP answer updates the user
// and queues the store, and the store's result becomes the action's output.
void LKActionChangeUserEmail::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                           const std::any& result) {
    if (op->kind() == LMOperationKind::HTTP) {
        // The manager or its user can be gone by the time the answer comes, so both are looked up
        // again here instead of being kept from create().
        auto manager = this->manager();
        auto user = manager ? manager->localUser() : nullptr;
        if (!user) {
            reportError(LMActionError("No local user", "the user signed out during the change"));
            return;
        }
        user->setEmail(m_email);
        // The revision is taken over only from a string "rev" in a JSON object; with any other
        // reply the user keeps the old one.
        if (const auto* reply = LMResultAs<nlohmann::json>(result); reply && reply->is_object())
            if (auto rev = reply->find("rev"); rev != reply->end() && rev->is_string())
                user->setRevision(rev->get<std::string>());
        auto store = std::make_shared<LMDBOpPutUser>();
        store->setInput(user);
        addOp(store);
    } else {
        setOutput(result);
    }
}

std::shared_ptr<LMActionGetSplashInfo> LMActionGetSplashInfo::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetSplashInfo>(std::move(delegate));
    action->addOp(std::make_shared<LMHTTPOpGetSplashInfo>());
    return action;
}

std::shared_ptr<LMActionGetSplashData> LMActionGetSplashData::create(const std::string& splashId,
                                                                     const std::string& size,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    // Only the id is checked; the size is handed to the operation as it is, even when empty.
    if (splashId.empty())
        return nullptr;
    auto action = make<LMActionGetSplashData>(std::move(delegate));
    auto op = std::make_shared<LMHTTPOpGetSplashData>();
    op->splashId = splashId;
    op->size = size;
    action->addOp(op);
    return action;
}

std::shared_ptr<LMActionGetHelpLocation> LMActionGetHelpLocation::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetHelpLocation>(std::move(delegate));
    action->addOp(std::make_shared<LMGetHelpLocationHTTPOp>());
    return action;
}

void LMActionGetHelpLocation::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) {
    const auto* address = LMResultAs<std::string>(result);
    if (!address || !isHttps(*address)) {
        // A page the kit would open outside the pinned service: not kept, not shown.
        QXLog(0, "Help location refused: %s", address ? address->c_str() : "(none)");
        // Goes to this class's own reportError, so the delegate hears of the refusal only when no
        // earlier address can take its place.
        reportError(LMActionError(kHelpLocationNotSecure, address ? *address : std::string()));
        return;
    }
    // Kept before it is given out, so a later request that fails can fall back on it.
    LMSettings::setHelpLocation(*address);
    setOutput(*address);
}

// Turns a failure into a success when a usable address was kept earlier. An action that has
// already finished skips this, so it is not given a second result.
void LMActionGetHelpLocation::reportError(const platform::Error& error) {
    if (!isFinished())
        if (auto stored = storedHelpLocation()) {
            LKAction::reportResult(*stored);
            return;
        }
    LMDataAction::reportError(error);
}

std::shared_ptr<LMActionRegisterNimboView> LMActionRegisterNimboView::create(const std::string& nimboId, double time,
                                                                             std::weak_ptr<LKActionDelegate> delegate) {
    if (nimboId.empty())
        return nullptr;
    auto action = make<LMActionRegisterNimboView>(std::move(delegate));
    auto op = std::make_shared<LMDBOpRegisterNimboView>();
    op->nimboId = nimboId;
    // The time is the caller's, passed on unchanged; the view goes to a database operation, not to
    // the service.
    op->time = time;
    action->addOp(op);
    return action;
}

std::shared_ptr<LMActionGetFailedAnywheres> LMActionGetFailedAnywheres::actionWithDelegate(
    std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetFailedAnywheres>(std::move(delegate));
    action->addOp(LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetFailedAnywheres));
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionPreloadWebPage> LMActionPreloadWebPage::create(const std::string& url,
                                                                       const LMPreloadWebViewMaker& makeWebView,
                                                                       std::weak_ptr<LKActionDelegate> delegate) {
    // Calling an empty std::function would throw, so the maker is tested before it is used below.
    if (url.empty() || !makeWebView)
        return nullptr;
    auto action = std::make_shared<LMActionPreloadWebPage>(std::move(delegate));
    // This class derives from LKAction directly and adopts its priority here, after construction,
    // when a virtual defaultPriority() already answers for this class.
    action->adoptDefaultPriority();
    action->m_url = url;
    action->m_webView = makeWebView();
    if (!action->m_webView)
        return nullptr;
    return action;
}

void LMActionPreloadWebPage::start() {
    // m_webView is null after stop(), so an action that was cleaned up does not start loading
    // again.
    if (!m_webView || isFinished())
        return;
    // The view may hold the callback while the action holds the view; a strong pointer here could
    // keep both alive for good.
    std::weak_ptr<LKAction> weakSelf = shared_from_this();
    m_webView->loadRequest(m_url, [weakSelf](std::optional<platform::Error> error) {
        if (auto self = std::static_pointer_cast<LMActionPreloadWebPage>(weakSelf.lock()))
            self->loadEnded(error);
    });
}

void LMActionPreloadWebPage::loadEnded(const std::optional<platform::Error>& error) {
    // The load can end after the action was stopped; the missing view marks that and the answer is
    // dropped.
    if (isFinished() || !m_webView)
        return;
    if (error) {
        stop();
        reportError(*error);
        return;
    }
    // The limit runs from the end of the load, so a slow load does not use up the time for the
    // cache.
    m_loadedAt = platform::Clock::currentTime();
    std::weak_ptr<LKAction> weakSelf = shared_from_this();
    // Repeats until stop() invalidates it; the first check comes one interval after the load, not
    // at once.
    m_cacheCheckTimer = platform::Timer::scheduledTimerWithTimeInterval(kCheckInterval, true, [weakSelf](platform::Timer&) {
        if (auto self = std::static_pointer_cast<LMActionPreloadWebPage>(weakSelf.lock()))
            self->check();
    });
}

void LMActionPreloadWebPage::check() {
    if (isFinished() || !m_webView)
        return;
    ++m_checks;
    const std::string text = m_webView->stringByEvaluatingJavaScriptFromString("window.applicationCache.status");
    // A web engine without an application cache answers something that is not a number: nothing to wait for.
    double status = std::nan("");
    // stod throws on text such as "undefined", and status then stays NaN. It also accepts a number
    // with a tail: "2px" gives 2 with used 1 of 3 characters, so that is set back to NaN. NaN
    // equals neither 2 nor 3, so both end the wait.
    try {
        std::size_t used = 0;
        status = std::stod(text, &used);
        if (used != text.size())
            status = std::nan("");
    } catch (const std::exception&) {
    }
    // Checking (2) and downloading (3) are the states that still change; the rest are final.
    const bool waiting = status == 2 || status == 3;
    if (!waiting) {
        stop();
        reportResult(std::any{});
        return;
    }
    // Looked at after the status, so a cache that is ready at the last check still counts as
    // success. With a check each second, a page stuck at 3 fails at the first check 60 s or more
    // after the load.
    if (platform::Clock::currentTime() - m_loadedAt >= kMaxWait) {
        stop();
        auto error = LMActionError("Web page cache not ready", "the application cache was still status " + text +
                                                                   " after " + std::to_string(int(kMaxWait)) + " s");
        error.userInfo["url"] = m_url;
        reportError(error);
    }
}

// Can be called more than once. Dropping the view is also the mark by which start(), loadEnded()
// and check() know there is nothing left to do.
void LMActionPreloadWebPage::stop() {
    if (m_cacheCheckTimer)
        m_cacheCheckTimer->invalidate();
    m_cacheCheckTimer.reset();
    m_webView.reset();
}

void LMActionPreloadWebPage::cleanup() {
    // Has to come before stop(), which lets go of the view and leaves nothing to call
    // stopLoading() on.
    if (m_webView)
        m_webView->stopLoading();
    stop();
}
