#pragma once
// The shared frame of the concrete data actions: a sequence of operations and sub-actions (a direct action is a
// sequence whose hooks queue the next step), made by a maker that returns null when it refuses its input, with
// the class's own priority, and the data manager that runs it.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"

class LMDataAction : public LMActionPlus {
public:
    using LMActionPlus::LMActionPlus;
    std::string className() const override { return "LMDataAction"; }

protected:
    // A new action of class A with the class's default priority.
    template <class A, class... Args>
    static std::shared_ptr<A> make(std::weak_ptr<LKActionDelegate> delegate, Args&&... args) {
        auto action = std::make_shared<A>(std::move(delegate), std::forward<Args>(args)...);
        action->setPriority(action->defaultPriority());
        return action;
    }
    std::shared_ptr<LKDataManager> manager() const { return std::dynamic_pointer_cast<LKDataManager>(dataManager()); }
    // This action as the delegate of the sub-actions it queues.
    std::weak_ptr<LKActionDelegate> asDelegate() {
        return std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<LMActionPlus>(shared_from_this()));
    }
};

// A value of the result as T, or null.
template <class T>
const T* LMResultAs(const std::any& result) {
    return std::any_cast<T>(&result);
}

// Ids must be present and not empty before anything is queued.
inline bool LMHasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// The error of an action refused while it runs: domain, no code, the detail as its description.
platform::Error LMActionError(const std::string& domain, const std::string& description = std::string());
