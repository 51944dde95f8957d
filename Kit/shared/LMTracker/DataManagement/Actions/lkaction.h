#pragma once
// The action framework: one unit of data work that reports one outcome, a result or an error, to its delegate on
// the thread that created it and then as a notification named after its class on the main thread.

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmoperation.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h" // the service's error domains
#include "platform/foundation/error.h"
#include "platform/foundation/runloop.h"

class LKAction;

// Posted around network outcomes and refused authorization.
extern const char* const kLKDataManagerDidConnectNetwork;       // "LKDataManager_DID_CONNECT_NETWORK"
extern const char* const kLKDataManagerFailedConnectNetwork;    // "LKDataManager_FAILED_CONNECT_NETWORK"
extern const char* const kLKActionAuthorizationFailedNotification; // "LKActionAuthorizationFailedNotification"
// Error domains that say the service could not be reached, or refused the sign-in.
extern const char* const kLMURLErrorDomain;                     // "NSURLErrorDomain"
extern const char* const kLMUnableToConnectDomain;              // "Unable to connect to the Lumora server"

class LKActionDelegate {
public:
    virtual ~LKActionDelegate() = default;
    virtual void actionDidFinishWithResult(const std::shared_ptr<LKAction>& /*action*/, const std::any& /*result*/) {}
    virtual void actionDidFailWithError(const std::shared_ptr<LKAction>& /*action*/, const platform::Error& /*error*/) {}
};

// Where an operation is queued.
enum class LMOperationRoute { ByClass, Database, HTTP, Tracker };

// What runs actions: the data manager. Operations come back to their target on the target's thread.
class LKActionHost {
public:
    virtual ~LKActionHost() = default;
    virtual void actionFinished(const std::shared_ptr<LKAction>& action) = 0;
    // Queues an operation whose target is set; dropped (never reported) when the host is closed.
    virtual void enqueueOperation(const std::shared_ptr<LMOperation>& operation, LMOperationRoute route) = 0;

    template <class T, class M>
    void performOperationTargetTargetThreadSelector(const std::shared_ptr<LMOperation>& operation,
                                                    const std::shared_ptr<T>& target,
                                                    std::shared_ptr<platform::RunLoop> thread, M selector,
                                                    LMOperationRoute route = LMOperationRoute::ByClass) {
        operation->setTargetTargetThreadSelector(target, std::move(thread), selector);
        enqueueOperation(operation, route);
    }
};

class LKAction : public std::enable_shared_from_this<LKAction> {
public:
    // The calling thread becomes the delegate's thread.
    explicit LKAction(std::weak_ptr<LKActionDelegate> delegate = {});
    virtual ~LKAction() = default;
    LKAction(const LKAction&) = delete;
    LKAction& operator=(const LKAction&) = delete;

    virtual void start() {}
    // Cancels and lets go of what the action runs.
    virtual void cleanup() {}
    virtual bool isNetworkConnectionRequired() const { return false; }
    virtual std::string className() const { return "LKAction"; }
    virtual int defaultPriority() const { return 0; }
    virtual std::string successNotificationName() const { return className() + "_SUCCESS"; }
    virtual std::string failureNotificationName() const { return className() + "_FAILURE"; }

    void cancel();
    void failWithError(const platform::Error& error);
    void finish();
    void reportResult(const std::any& result);
    virtual void reportError(const platform::Error& error);

    enum class DelegateCall { None, Finished, Failed };
    void notifyDelegateOfResultWithSelectorNotificationNameResult(DelegateCall selector, const std::string& name,
                                                                  const std::any& result);
    void notifyDelegateOfErrorWithSelectorNotificationNameError(DelegateCall selector, const std::string& name,
                                                                const platform::Error& error);
    void doSelectorNotificationNameObject(DelegateCall selector, const std::string& name, const std::any& object);

    std::shared_ptr<LKActionHost> dataManager() const;
    void setDataManager(const std::shared_ptr<LKActionHost>& host);
    std::shared_ptr<LKActionDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<LKActionDelegate>& delegate);
    std::shared_ptr<platform::RunLoop> delegateThread() const;
    const std::any& userData() const { return m_userData; }
    void setUserData(std::any userData) { m_userData = std::move(userData); }
    const std::any& result() const { return m_result; }
    const std::optional<platform::Error>& error() const { return m_error; }
    bool isCancelled() const { return m_cancelled.load(); }
    bool isFinished() const { return m_finished.load(); }
    int priority() const { return m_priority.load(); }
    void setPriority(int priority) { m_priority = priority; }

protected:
    // Set from the class's defaultPriority once the object is whole (a constructor cannot call a virtual).
    void adoptDefaultPriority() { m_priority = defaultPriority(); }

private:
    mutable std::mutex m_mutex; // guards the three weak references
    std::weak_ptr<LKActionHost> m_dataManager;
    std::weak_ptr<LKActionDelegate> m_delegate;
    std::weak_ptr<platform::RunLoop> m_delegateThread;
    std::any m_userData;
    std::any m_result;
    std::optional<platform::Error> m_error;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_priority{0};
};
