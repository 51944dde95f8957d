#pragma once
// The kit's mail and message composers: the platform's composers, filled from a "mailto" or "sms" link, each its
// own platform delegate, reporting their end through one result to the kit's compose delegate (LKComposeController,
// what the browser and the camera screen present).

#include <memory>

#include "Kit/LumoraKit/Controllers/Camera/lklinkservices.h"
#include "platform/ui/composers.h"

class LMMessageURLCoder;

using LMMFComposeControllerDelegate = LKComposeControllerDelegate;

enum LMMFComposeResult : int {
    kLMMFComposeResultCancelled = 0,
    kLMMFComposeResultSaved = 1,
    kLMMFComposeResultSent = 2,
    kLMMFComposeResultFailed = 3,
};

class LMMFComposeController : public platform::ui::ViewController {
public:
    static constexpr const char* kNoMailText = "No mail available on this device";
    static constexpr const char* kNoSMSText = "No SMS available on this device";
    // A composer for the link, ready to present; null (after an error alert when the platform cannot send that
    // kind) for anything else.
    static std::shared_ptr<LKComposeController> controllerForMessageURL(const LMMessageURLCoder& coder);
};

class LMMFMailComposeController : public platform::ui::MailComposeViewController,
                                  public platform::ui::MailComposeViewControllerDelegate,
                                  public LKComposeController {
public:
    static std::shared_ptr<LMMFMailComposeController> create();
    std::shared_ptr<platform::ui::ViewController> composeViewController() override { return shared_from_this(); }
    void mailComposeControllerDidFinishWithResultError(platform::ui::MailComposeViewController& controller, int result,
                                                       const std::optional<platform::Error>& error) override;
    static LMMFComposeResult resultForMailResult(int result);
};

class LMMFMessageComposeController : public platform::ui::MessageComposeViewController,
                                     public platform::ui::MessageComposeViewControllerDelegate,
                                     public LKComposeController {
public:
    static std::shared_ptr<LMMFMessageComposeController> create();
    std::shared_ptr<platform::ui::ViewController> composeViewController() override { return shared_from_this(); }
    void messageComposeViewControllerDidFinishWithResult(platform::ui::MessageComposeViewController& controller,
                                                         int result) override;
    static LMMFComposeResult resultForMessageResult(int result);
};
