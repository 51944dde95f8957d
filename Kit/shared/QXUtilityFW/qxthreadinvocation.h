#pragma once

// Calling a method with object arguments on another thread's run loop, and the reply addresses and operation bases
// built on it.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxuuid.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"

// The placeholder for a nil argument in an argument array; its slot arrives empty (a default value).
struct QXNull {};
inline const std::any kQXNull = QXNull{};

// A method of some class with its argument slots, callable on a target of that class. Arguments are std::any;
// an empty slot (or QXNull) arrives as the parameter type's default (nil for pointers).
class QXSelector {
public:
    enum class ReturnType { Void, Object, Value };

    QXSelector() = default;
    template <class T, class R, class... A>
    QXSelector(R (T::*method)(A...)) : QXSelector(makeFrom<T, R, A...>(method)) {}
    template <class T, class R, class... A>
    QXSelector(R (T::*method)(A...) const) : QXSelector(makeFrom<T, R, A...>(method)) {}

    explicit operator bool() const { return static_cast<bool>(m_call); }
    std::size_t argumentCount() const { return m_argumentCount; }
    ReturnType returnType() const { return m_returnType; }
    // Calls on target (which must be of the method's class); the result, empty for a void method.
    std::any call(const std::shared_ptr<void>& target, const std::vector<std::any>& slots) const {
        return m_call(target, slots);
    }

private:
    using Call = std::function<std::any(const std::shared_ptr<void>&, const std::vector<std::any>&)>;
    QXSelector(Call call, std::size_t count, ReturnType type)
        : m_call(std::move(call)), m_argumentCount(count), m_returnType(type) {}

    template <class P>
    static P argumentAt(const std::vector<std::any>& slots, std::size_t i) {
        using V = std::remove_cvref_t<P>;
        if (i >= slots.size() || !slots[i].has_value() || slots[i].type() == typeid(QXNull))
            return V{};
        return std::any_cast<V>(slots[i]); // a wrong type throws std::bad_any_cast, handled by the caller
    }

    template <class T, class R, class... A, class M>
    static QXSelector makeFrom(M method) {
        ReturnType type = std::is_void_v<R> ? ReturnType::Void
                          : isSharedPointer<R>::value ? ReturnType::Object
                                                      : ReturnType::Value;
        Call call = [method](const std::shared_ptr<void>& target, const std::vector<std::any>& slots) -> std::any {
            T* object = static_cast<T*>(target.get());
            return invoke<R, A...>(object, method, slots, std::index_sequence_for<A...>{});
        };
        return QXSelector(std::move(call), sizeof...(A), type);
    }

    template <class R, class... A, class O, class M, std::size_t... I>
    static std::any invoke(O* object, M method, const std::vector<std::any>& slots, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            (object->*method)(argumentAt<A>(slots, I)...);
            return {};
        } else {
            return std::any((object->*method)(argumentAt<A>(slots, I)...));
        }
    }

    template <class X> struct isSharedPointer : std::false_type {};
    template <class X> struct isSharedPointer<std::shared_ptr<X>> : std::true_type {};

    Call m_call;
    std::size_t m_argumentCount = 0;
    ReturnType m_returnType = ReturnType::Void;
};

template <class M> struct MethodClass;
template <class C, class R, class... A> struct MethodClass<R (C::*)(A...)> { using type = C; };
template <class C, class R, class... A> struct MethodClass<R (C::*)(A...) const> { using type = const C; };

// One call of a method on a thread.
class QXThreadInvocation {
public:
    // Calls selector on target with the arguments on thread's run loop, waiting for it when wait is set; a wait to
    // the calling thread's own loop calls at once. With result, the method's return value is stored there. Nothing
    // happens when target, selector or thread is missing. Whatever the called method raises is handled here.
    // The method must belong to the target's class or one of its bases; this is checked when compiling.
    template <class T, class M>
    static void invokeWithTargetSelectorThreadArgumentsWaitUntilDoneResult(
        const std::shared_ptr<T>& target, M selector, const std::shared_ptr<platform::RunLoop>& thread,
        std::optional<std::vector<std::any>> arguments, bool wait, std::any* result) {
        using C = typename MethodClass<M>::type;
        std::shared_ptr<C> receiver = target; // the method's own class, so the call sees the right object
        invoke(std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<C>>(receiver)),
               QXSelector(selector), thread, std::move(arguments), wait, result);
    }

    static void invoke(const std::shared_ptr<void>& target, const QXSelector& selector,
                       const std::shared_ptr<platform::RunLoop>& thread, std::optional<std::vector<std::any>> arguments,
                       bool wait, std::any* result);

    // Runs on the target thread.
    void doInvokeWithTarget();

    const std::shared_ptr<void>& target() const { return m_target; }
    const QXSelector& selector() const { return m_selector; }
    const std::optional<std::vector<std::any>>& arguments() const { return m_arguments; }
    const std::any& result() const { return m_result; }
    std::any* pResult() const { return m_pResult; }
    std::string description() const;

    // Calls that ended in an exception (handled and logged), over the process.
    static std::uint64_t failedInvocationCount();

    QXThreadInvocation(std::shared_ptr<void> target, QXSelector selector,
                       std::optional<std::vector<std::any>> arguments, std::any* pResult)
        : m_target(std::move(target)), m_selector(std::move(selector)), m_arguments(std::move(arguments)),
          m_pResult(pResult) {}

private:
    std::shared_ptr<void> m_target;
    QXSelector m_selector;
    std::optional<std::vector<std::any>> m_arguments;
    std::any m_result;
    std::any* m_pResult = nullptr;
};

// Invocations of a target's method with up to two arguments, built now and run later.
struct QXInvocationExtensions {
    template <class T, class M>
    static std::function<void()> invocationWithTargetMethod(const std::shared_ptr<T>& target, M method) {
        return [target, method] { ((*target).*method)(); };
    }
    template <class T, class M, class A>
    static std::function<void()> invocationWithTargetMethodArgument(const std::shared_ptr<T>& target, M method,
                                                                    A argument) {
        return [target, method, argument] { ((*target).*method)(argument); };
    }
    template <class T, class M, class A, class B>
    static std::function<void()> invocationWithTargetMethodArgumentArgument(const std::shared_ptr<T>& target,
                                                                            M method, A first, B second) {
        return [target, method, first, second] { ((*target).*method)(first, second); };
    }
};

// The reply address of one request: its operation, the thread to report on, the delegate and user data. The
// operation, thread and delegate are not kept alive by the tuple.
class QXDelegateTuple {
public:
    QXDelegateTuple(std::weak_ptr<platform::Operation> operation, std::weak_ptr<platform::RunLoop> thread,
                    std::weak_ptr<void> delegate, std::any userData)
        : m_operation(std::move(operation)), m_thread(std::move(thread)), m_delegate(std::move(delegate)),
          m_userData(std::move(userData)) {}
    static std::shared_ptr<QXDelegateTuple> tupleWithOperationThreadDelegateUserData(
        std::weak_ptr<platform::Operation> operation, std::weak_ptr<platform::RunLoop> thread,
        std::weak_ptr<void> delegate, std::any userData) {
        return std::make_shared<QXDelegateTuple>(std::move(operation), std::move(thread), std::move(delegate),
                                                 std::move(userData));
    }
    std::shared_ptr<platform::Operation> operation() const { return m_operation.lock(); }
    std::shared_ptr<platform::RunLoop> thread() const { return m_thread.lock(); }
    std::shared_ptr<void> delegate() const { return m_delegate.lock(); }
    const std::any& userData() const { return m_userData; }

private:
    const std::weak_ptr<platform::Operation> m_operation;
    const std::weak_ptr<platform::RunLoop> m_thread;
    const std::weak_ptr<void> m_delegate;
    const std::any m_userData;
};

// The reply address of a message awaited by its identifier.
class QXReplyTarget {
public:
    QXReplyTarget(std::shared_ptr<QXUuid> messageUuid, std::shared_ptr<void> delegate, std::any userData)
        : m_messageUuid(std::move(messageUuid)), m_delegate(std::move(delegate)), m_userData(std::move(userData)) {}
    static std::shared_ptr<QXReplyTarget> replyTargetWithMessageUuidDelegateUserData(
        std::shared_ptr<QXUuid> messageUuid, std::shared_ptr<void> delegate, std::any userData) {
        return std::make_shared<QXReplyTarget>(std::move(messageUuid), std::move(delegate), std::move(userData));
    }
    const std::shared_ptr<QXUuid>& messageUuid() const { return m_messageUuid; }
    const std::shared_ptr<void>& delegate() const { return m_delegate; }
    const std::any& userData() const { return m_userData; }
    std::string description() const;

private:
    const std::shared_ptr<QXUuid> m_messageUuid;
    const std::shared_ptr<void> m_delegate;
    const std::any m_userData;
};

// An operation that runs on a thread of its own: subclasses override execute().
class QXConcurrentOperation : public platform::Operation {
public:
    void start() override;
    void main() override;
    virtual void execute() {}
    // Called instead of execute() when no thread could be made for the operation; it then finishes.
    virtual void didFailToStart() {}
    void completeOperation();
    bool isConcurrent() const override { return true; }
    // The run loop of the thread running the operation, once it runs.
    std::shared_ptr<platform::RunLoop> thread() const;

private:
    mutable std::mutex m_threadMutex;
    std::weak_ptr<platform::RunLoop> m_thread;
};

// An operation run by the queue's own thread: subclasses override execute().
class QXNonConcurrentOperation : public platform::Operation {
public:
    void main() override;
    virtual void execute() {}
    std::shared_ptr<platform::RunLoop> thread() const;

private:
    mutable std::mutex m_threadMutex;
    std::weak_ptr<platform::RunLoop> m_thread;
};
