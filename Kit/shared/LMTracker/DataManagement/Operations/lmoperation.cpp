/*
 * Runs an operation and delivers its output. main wraps arMain, the subclass's work, in a
 * background task and then has reportResult call the target on its thread. reportResult and cancel
 * share m_reportLock, so a cancel either silences the report or waits for it to finish.
 */
#include "Kit/shared/LMTracker/DataManagement/Operations/lmoperation.h"

#include <vector>

#include "Kit/shared/QXUtilityFW/qxcontext.h"

void LMOperation::main() {
    startBackgroundTask();
    arMain();
    std::shared_ptr<platform::RunLoop> thread;
    {
        // The thread is copied out and the lock released before the hand-over, because
        // reportResult takes the same non-recursive lock on the other thread.
        std::lock_guard<std::mutex> lock(m_lock);
        thread = m_targetThread;
    }
    if (thread) {
        auto self = std::static_pointer_cast<LMOperation>(shared_from_this());
        thread->perform([self] { self->reportResult(); }, true);
    }
    endBackgroundTask();
}

void LMOperation::reportResult() {
    std::lock_guard<std::recursive_mutex> reportLock(m_reportLock);
    if (isCancelled())
        return;
    std::shared_ptr<void> target;
    QXSelector selector;
    std::shared_ptr<platform::RunLoop> thread;
    bool hadTarget = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        target = m_target.lock();
        selector = m_selector;
        thread = m_targetThread;
        hadTarget = m_hasTarget;
    }
    if (!target || !selector) {
        if (hadTarget && selector)
            QXLog(0, "%s - Unable to find method signature for target, selector", className().c_str());
        return;
    }
    std::vector<std::any> arguments;
    if (selector.argumentCount() == 2)
        arguments.emplace_back(std::static_pointer_cast<LMOperation>(shared_from_this()));
    // The output is wrapped as an any inside an any, since the target's method takes std::any; a
    // plain copy would pass the bare string or list. An empty output goes as kQXNull.
    if (m_output.has_value())
        arguments.emplace_back(std::in_place_type<std::any>, m_output);
    else
        arguments.push_back(kQXNull);
    QXThreadInvocation::invoke(target, selector, thread, std::move(arguments), true, nullptr);
}

void LMOperation::cancel() {
    std::lock_guard<std::recursive_mutex> reportLock(m_reportLock);
    platform::Operation::cancel();
}

void LMOperation::startBackgroundTask() {
    m_bgTask = platform::Application::sharedApplication().beginBackgroundTaskWithExpirationHandler(nullptr);
}

void LMOperation::endBackgroundTask() {
    platform::Application::sharedApplication().endBackgroundTask(m_bgTask);
    m_bgTask = platform::Application::kInvalidBackgroundTask;
}
