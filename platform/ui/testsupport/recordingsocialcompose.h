#pragma once
// A compose-sheet provider that can send: it makes sheets the test answers (post or cancel) and keeps every sheet it
// made, in order.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/socialcompose.h"

namespace platform::ui::testing {

class RecordingSocialComposeSheet : public SocialComposeViewController {
public:
    using SocialComposeViewController::SocialComposeViewController;
    void post() { finishWithResult(kResultDone); }
    void cancel() { finishWithResult(kResultCancelled); }
};

class RecordingSocialComposeProvider : public SocialComposeProvider {
public:
    bool available = true;
    std::vector<std::shared_ptr<RecordingSocialComposeSheet>> sheets;

    bool isAvailableForServiceType(const std::string& serviceType) override {
        return available && serviceType == kServiceTypeTwitter;
    }
    std::shared_ptr<SocialComposeViewController> composeViewControllerForServiceType(
        const std::string& serviceType) override {
        if (!isAvailableForServiceType(serviceType))
            return nullptr;
        sheets.push_back(std::make_shared<RecordingSocialComposeSheet>(serviceType));
        return sheets.back();
    }
};

} // namespace platform::ui::testing
