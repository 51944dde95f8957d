#pragma once
// The owner of a share in tests: it presents from a controller of its own, answers the text hooks as told (none:
// it does not answer them) and records each result with whether it came on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"
#include "platform/foundation/runloop.h"

namespace lmsharetest {

class RecordingShareDelegate : public LMShareUtilityDelegate {
public:
    std::shared_ptr<platform::ui::ViewController> presenter = std::make_shared<platform::ui::ViewController>();
    std::vector<int> results;
    std::vector<bool> resultsOnMain;
    std::optional<std::string> subject;
    std::optional<std::string> body;

    std::shared_ptr<platform::ui::ViewController> presentingViewControllerForShareUtility(LMShareUtility&) override {
        return presenter;
    }
    void shareUtilityDidFinishWithResult(LMShareUtility&, int result) override {
        results.push_back(result);
        resultsOnMain.push_back(platform::RunLoop::isMainThread());
    }
    std::optional<std::string> shareUtilitySubjectForTransportMethod(LMShareUtility&, int) override { return subject; }
    std::optional<std::string> shareUtilityBodyTextForTransportMethod(LMShareUtility&, int) override { return body; }
    const std::shared_ptr<platform::ui::ViewController>& presented() const { return presenter->presentedViewController(); }
};

} // namespace lmsharetest
