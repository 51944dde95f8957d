#pragma once
// The base of every operation an action hands to the data manager's queues: an input, an output (a result, or a
// platform::Error for a failure), the shared services, and the target that hears the output on its own thread.

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "Kit/shared/QXUtilityFW/qxthreadinvocation.h"
#include "platform/foundation/application.h"
#include "platform/foundation/error.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"

class LMDatabase;
class LMHTTPService;
class LMTrackerContentStores;
class LMChannelCache;
class LMBatchChannelSubscriptions;
class LKUser;

// True when the value is a failure.
inline bool LMIsError(const std::any& value) { return value.type() == typeid(platform::Error); }
inline const platform::Error* LMErrorFrom(const std::any& value) { return std::any_cast<platform::Error>(&value); }

// What the data manager hands every operation besides its service, database and tracker: the in-memory channel
// state and the local user that database reads adjust their results with.
struct LMOperationContext {
    std::shared_ptr<LMChannelCache> channelCache;
    std::shared_ptr<LMBatchChannelSubscriptions> pendingSubscriptions;
    std::shared_ptr<LKUser> localUser;
};

// Which of the data manager's queues an operation belongs on.
enum class LMOperationKind { Other, Database, HTTP, Tracker };

class LMOperation : public platform::Operation {
public:
    LMOperation() = default;
    ~LMOperation() override = default;

    template <class T>
    static std::shared_ptr<T> op() {
        return std::make_shared<T>();
    }

    void main() final;
    virtual void arMain() {}
    // Hands the output to the target on its thread; nothing when cancelled.
    void reportResult();
    void cancel() override;

    const std::any& input() const { return m_input; }
    void setInput(std::any input) { m_input = std::move(input); }
    const std::any& output() const { return m_output; }
    void setOutput(std::any output) { m_output = std::move(output); }
    const std::any& userData() const { return m_userData; }
    void setUserData(std::any userData) { m_userData = std::move(userData); }

    // The services are read on the operation's thread and may be let go from another (a cancel).
    std::shared_ptr<LMHTTPService> service() const { return readLocked(m_service); }
    void setService(const std::shared_ptr<LMHTTPService>& service) { storeLocked(m_service, service); }
    std::shared_ptr<LMDatabase> database() const { return readLocked(m_database); }
    void setDatabase(const std::shared_ptr<LMDatabase>& database) { storeLocked(m_database, database); }
    std::shared_ptr<LMTrackerContentStores> tracker() const { return readLocked(m_tracker); }
    void setTracker(const std::shared_ptr<LMTrackerContentStores>& tracker) { storeLocked(m_tracker, tracker); }
    const LMOperationContext& context() const { return m_context; }
    void setContext(LMOperationContext context) { m_context = std::move(context); }

    // The target's method takes the output (std::any), or the operation and then the output. The target is not
    // kept alive by the operation.
    template <class T, class M>
    void setTargetTargetThreadSelector(const std::shared_ptr<T>& target, std::shared_ptr<platform::RunLoop> thread,
                                       M selector) {
        using C = std::remove_const_t<typename MethodClass<M>::type>;
        std::shared_ptr<C> receiver = target;
        std::lock_guard<std::mutex> lock(m_lock);
        m_target = std::static_pointer_cast<void>(receiver);
        m_hasTarget = static_cast<bool>(receiver);
        m_targetThread = std::move(thread);
        m_selector = QXSelector(selector);
    }
    std::shared_ptr<platform::RunLoop> targetThread() const { return m_targetThread; }
    platform::Application::BackgroundTaskIdentifier bgTask() const { return m_bgTask; }

    void startBackgroundTask();
    void endBackgroundTask();

    virtual std::string className() const { return "LMOperation"; }
    virtual LMOperationKind kind() const { return LMOperationKind::Other; }
    // An HTTP operation that asks for the multiplexed transport's queue.
    virtual bool shouldUseSPDY() const { return false; }

private:
    template <class T>
    std::shared_ptr<T> readLocked(const std::weak_ptr<T>& slot) const {
        std::lock_guard<std::mutex> lock(m_servicesLock);
        return slot.lock();
    }
    template <class T>
    void storeLocked(std::weak_ptr<T>& slot, const std::shared_ptr<T>& value) {
        std::lock_guard<std::mutex> lock(m_servicesLock);
        slot = value;
    }

    std::any m_input;
    std::any m_output;
    std::any m_userData;
    mutable std::mutex m_servicesLock; // guards the three services
    std::weak_ptr<LMHTTPService> m_service;
    std::weak_ptr<LMDatabase> m_database;
    std::weak_ptr<LMTrackerContentStores> m_tracker;
    LMOperationContext m_context;
    std::recursive_mutex m_reportLock; // cancellation and reporting never overlap
    mutable std::mutex m_lock;         // guards the target fields
    std::weak_ptr<void> m_target;
    bool m_hasTarget = false;
    std::shared_ptr<platform::RunLoop> m_targetThread;
    QXSelector m_selector;
    platform::Application::BackgroundTaskIdentifier m_bgTask = 0;
};

// The class alone sends an operation to the database queue.
class LMDBOperation : public LMOperation {
public:
    std::string className() const override { return "LMDBOperation"; }
    LMOperationKind kind() const final { return LMOperationKind::Database; }
};

// The class alone sends an operation to the tracker queue.
class LMTrackerOperation : public LMOperation {
public:
    std::string className() const override { return "LMTrackerOperation"; }
    LMOperationKind kind() const final { return LMOperationKind::Tracker; }
};
