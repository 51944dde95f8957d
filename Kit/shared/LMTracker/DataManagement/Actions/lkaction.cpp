/*
 * Carries an action's outcome from whoever did the work to its listeners. A report stores the
 * value, posts any connection or authorization notice, calls the delegate, posts the action's own
 * notification, then finishes, which tells the host and drops the links to host, delegate and
 * thread. A mutex guards those links, while atomic flags silence reports after a cancel or a first
 * outcome. Reporting and finishing call shared_from_this, so the action must already be owned by a
 * shared_ptr.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"

#include "platform/foundation/notificationcenter.h"

const char* const kLKDataManagerDidConnectNetwork = "LKDataManager_DID_CONNECT_NETWORK";
const char* const kLKDataManagerFailedConnectNetwork = "LKDataManager_FAILED_CONNECT_NETWORK";
const char* const kLKActionAuthorizationFailedNotification = "LKActionAuthorizationFailedNotification";
const char* const kLMURLErrorDomain = "NSURLErrorDomain";
const char* const kLMUnableToConnectDomain = "Unable to connect to the Lumora server";

LKAction::LKAction(std::weak_ptr<LKActionDelegate> delegate)
    : m_delegate(std::move(delegate)), m_delegateThread(platform::RunLoop::current()) {}

std::shared_ptr<LKActionHost> LKAction::dataManager() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dataManager.lock();
}
void LKAction::setDataManager(const std::shared_ptr<LKActionHost>& host) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataManager = host;
}
std::shared_ptr<LKActionDelegate> LKAction::delegate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delegate.lock();
}
void LKAction::setDelegate(const std::weak_ptr<LKActionDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegate = delegate;
}
std::shared_ptr<platform::RunLoop> LKAction::delegateThread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delegateThread.lock();
}

// Delivery has to come before finish(), which sets the flag that blocks reports and drops the
// delegate and its thread.
void LKAction::reportResult(const std::any& result) {
    notifyDelegateOfResultWithSelectorNotificationNameResult(DelegateCall::Finished, successNotificationName(), result);
    finish();
}

void LKAction::reportError(const platform::Error& error) {
    notifyDelegateOfErrorWithSelectorNotificationNameError(DelegateCall::Failed, failureNotificationName(), error);
    finish();
}

void LKAction::notifyDelegateOfResultWithSelectorNotificationNameResult(DelegateCall selector, const std::string& name,
                                                                        const std::any& result) {
    if (isFinished())
        return;
    // Stored before delivery, so a delegate or observer can already read result() on the action it
    // is handed.
    m_result = result;
    if (isNetworkConnectionRequired())
        doSelectorNotificationNameObject(DelegateCall::None, kLKDataManagerDidConnectNetwork, {});
    doSelectorNotificationNameObject(selector, name, result);
}

void LKAction::notifyDelegateOfErrorWithSelectorNotificationNameError(DelegateCall selector, const std::string& name,
                                                                      const platform::Error& error) {
    // A finished action has reported already: one outcome only.
    if (isCancelled() || isFinished())
        return;
    m_error = error;
    // A failure in another domain says nothing about the connection, so it posts no connection
    // notice even when the action needs the network.
    if (isNetworkConnectionRequired() &&
        (error.domain == kLMURLErrorDomain || error.domain == kLMUnableToConnectDomain))
        doSelectorNotificationNameObject(DelegateCall::None, kLKDataManagerFailedConnectNetwork, {});
    if (error.domain == kLMHTTPServiceAuthorizationErrorDomain)
        doSelectorNotificationNameObject(DelegateCall::None, kLKActionAuthorizationFailedNotification, {});
    doSelectorNotificationNameObject(selector, name, error);
}

void LKAction::doSelectorNotificationNameObject(DelegateCall selector, const std::string& name,
                                                const std::any& object) {
    // Checked again for each delivery: if an observer of the connection notice cancels the action,
    // the delegate call and the final notification are both dropped.
    if (isCancelled())
        return;
    auto self = shared_from_this();
    std::weak_ptr<LKActionDelegate> weakDelegate;
    {
        // The scope ends before delegateThread(), which takes the same non-recursive mutex, and
        // before the delegate runs, since it may call back into the accessors.
        std::lock_guard<std::mutex> lock(m_mutex);
        weakDelegate = m_delegate;
    }
    auto thread = delegateThread();
    if (selector != DelegateCall::None && !weakDelegate.expired() && thread) {
        // The delegate is taken on its own thread: when its owner lets go of it while it hears the report, it is
        // destroyed there, never on the reporting thread (a screen's views belong to the main thread).
        thread->perform(
            [self, weakDelegate, selector, object] {
                auto delegate = weakDelegate.lock();
                if (!delegate)
                    return;
                if (selector == DelegateCall::Failed) {
                    // The pointer form of any_cast gives null instead of throwing, so an object
                    // that is not an Error makes no failure call.
                    if (const auto* error = std::any_cast<platform::Error>(&object))
                        delegate->actionDidFailWithError(self, *error);
                } else {
                    delegate->actionDidFinishWithResult(self, object);
                }
            },
            true);
    }
    if (name.empty())
        return;
    platform::UserInfo userInfo;
    // The key follows the value, not the outcome: an Error passed to reportResult is posted under
    // "error" in the success notification.
    if (object.has_value())
        userInfo[LMIsError(object) ? "error" : "result"] = object;
    if (m_userData.has_value())
        userInfo["userData"] = m_userData;
    platform::NotificationCenter::defaultCenter().postNotificationOnMainThread(
        platform::Notification{name, std::static_pointer_cast<void>(self), std::move(userInfo)}, true);
}

void LKAction::finish() {
    auto self = shared_from_this(); // alive until the end of this call even when the host lets go
    m_finished = true;
    // The host is called with the mutex free. A second finish() finds the link already reset, so
    // the host is not told twice.
    if (auto host = dataManager())
        host->actionFinished(self);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataManager.reset();
    m_delegate.reset();
    m_delegateThread.reset();
}

void LKAction::cancel() {
    // Set before cleanup(), so anything reported while the running work is let go stays unheard.
    // The host still hears that the action finished.
    m_cancelled = true;
    cleanup();
    finish();
}

void LKAction::failWithError(const platform::Error& error) {
    cleanup();
    reportError(error);
}
