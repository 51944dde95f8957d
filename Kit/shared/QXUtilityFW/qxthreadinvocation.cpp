/*
 * Runs a selector on another thread's run loop, and drives operations through their states.
 * invoke() packs the call into a shared invocation and hands doInvokeWithTarget() to the loop;
 * that checks the arguments, makes the call and writes the result through the caller's pointer. A
 * concurrent operation goes from executing to finished on a detached thread of its own, while the
 * non-concurrent one only wraps execute() and sets no state flags here.
 */
#include "Kit/shared/QXUtilityFW/qxthreadinvocation.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace {
std::atomic<std::uint64_t> gFailedInvocations{0};
}

// result is a raw pointer: without wait, the place it points to must stay valid until the call has
// run on the other thread.
void QXThreadInvocation::invoke(const std::shared_ptr<void>& target, const QXSelector& selector,
                                const std::shared_ptr<platform::RunLoop>& thread,
                                std::optional<std::vector<std::any>> arguments, bool wait, std::any* result) {
    if (!target || !selector || !thread)
        return;
    // The invocation lives until its call has run, also when nobody waits for it.
    auto invocation = std::make_shared<QXThreadInvocation>(target, selector, std::move(arguments), result);
    thread->perform([invocation] { invocation->doInvokeWithTarget(); }, wait);
}

void QXThreadInvocation::doInvokeWithTarget() {
    try {
        try {
            std::vector<std::any> slots;
            if (m_arguments) {
                // Only a surplus is refused, and before the method runs; missing trailing slots
                // arrive as default values. Two arguments for a one-parameter method raise, one
                // argument for three parameters does not.
                if (m_arguments->size() > m_selector.argumentCount())
                    QXContext::raiseNameFormat(QX_WHERE, "Invalid Arguments", "%zu arguments for a method of %zu",
                                               m_arguments->size(), m_selector.argumentCount());
                slots = *m_arguments;
            }
            std::any value = m_selector.call(m_target, slots);
            if (m_pResult) {
                // Checked after the call, so a void method has already run when this raises, and
                // *m_pResult keeps its old value.
                if (m_selector.returnType() == QXSelector::ReturnType::Void)
                    QXContext::raiseNameFormat(QX_WHERE, "Invalid Arguments", "Return type is void, cannot get it");
                *m_pResult = value;
                if (m_selector.returnType() == QXSelector::ReturnType::Object)
                    m_result = value;
            }
        } catch (const std::bad_any_cast&) {
            QXContext::raiseNameFormat(QX_WHERE, "Invalid Arguments", "an argument is not of its parameter's type");
        }
    } catch (const std::exception& e) {
        ++gFailedInvocations;
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

std::string QXThreadInvocation::description() const {
    return QXFormat("%s target=%p, arguments=%zu, result=%s", "QXThreadInvocation", m_target.get(),
                    m_arguments ? m_arguments->size() : std::size_t(0), m_result.has_value() ? "set" : "(null)");
}

std::uint64_t QXThreadInvocation::failedInvocationCount() { return gFailedInvocations.load(); }

std::string QXReplyTarget::description() const {
    return QXFormat("%s %s %p %s", "QXReplyTarget", m_messageUuid ? m_messageUuid->stringVal().c_str() : "(null)",
                    m_delegate.get(), m_userData.has_value() ? "set" : "(null)");
}

// ---------------------------------------------------------------------------------------------------------------
// Operation bases

void QXConcurrentOperation::start() {
    if (isFinished() || isExecuting())
        return;
    if (isCancelled()) {
        setFinished(true);
        return;
    }
    // Set before the thread exists; set afterwards, it could overwrite the false that a quick
    // operation stores on finishing.
    setExecuting(true);
    // The lambda's copy keeps the operation alive for the detached thread, even if the caller
    // drops its own.
    auto self = std::static_pointer_cast<QXConcurrentOperation>(shared_from_this());
    try {
        std::thread([self] { self->main(); }).detach();
    } catch (const std::system_error& e) {
        // Out of threads: this operation fails alone, the caller's thread goes on.
        QXContext::handleExceptionException(QX_WHERE, e);
        didFailToStart();
        completeOperation();
    }
}

void QXConcurrentOperation::main() {
    try {
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            // Stored before execute(), so that thread() already answers inside it.
            m_thread = platform::RunLoop::current();
        }
        execute();
    } catch (const std::exception& e) {
        // Nothing may leave the operation's own thread: it would end the process.
        QXContext::handleExceptionException(QX_WHERE, e);
    } catch (...) {
        QXLog(1, "QXConcurrentOperation: an unknown exception ended the operation");
    }
    // Outside the try, so a normal return and a caught exception both finish the operation.
    completeOperation();
}

void QXConcurrentOperation::completeOperation() {
    setExecuting(false);
    setFinished(true);
}

std::shared_ptr<platform::RunLoop> QXConcurrentOperation::thread() const {
    // main() may be assigning the weak pointer on the operation's thread, so reading it takes the
    // same mutex. The result is null before the run and once the loop is gone.
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_thread.lock();
}

void QXNonConcurrentOperation::main() {
    try {
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            m_thread = platform::RunLoop::current();
        }
        execute();
    } catch (const std::exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

std::shared_ptr<platform::RunLoop> QXNonConcurrentOperation::thread() const {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_thread.lock();
}
