/*
 * Turns a decoded mail or SMS link into a filled composer, and translates the platform's finishing
 * codes into the kit's own result. The factory chooses by the coder's type, asks the platform
 * whether it can send, and only then builds and fills the composer. The caller sets
 * composeDelegate and presents it. When the user finishes, the platform calls the composer back as
 * its own delegate, and the composer passes the mapped result on to composeDelegate.
 */
#include "Kit/LumoraKit/Controllers/Web/lmmfcomposecontroller.h"

#include "Kit/LumoraKit/Controllers/Links/lmmessageurlcoder.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using namespace platform::ui;

std::shared_ptr<LKComposeController> LMMFComposeController::controllerForMessageURL(const LMMessageURLCoder& coder) {
    switch (coder.type()) {
    case kLMMessageURLTypeMail: {
        // Asked before anything is built. Null from here means the alert has already been shown,
        // while the default branch returns null silently.
        if (!MailComposeViewController::canSendMail()) {
            LMAlertView::errorAlertViewWithMessage(LMLocalizedString(kNoMailText))->show();
            return nullptr;
        }
        auto mail = LMMFMailComposeController::create();
        mail->setToRecipients(coder.recipients());
        mail->setSubject(coder.subject());
        // The body comes from a link, so it is passed as plain text, not HTML.
        mail->setMessageBodyIsHTML(coder.body(), false);
        return mail;
    }
    case kLMMessageURLTypeSMS: {
        if (!MessageComposeViewController::canSendText()) {
            LMAlertView::errorAlertViewWithMessage(LMLocalizedString(kNoSMSText))->show();
            return nullptr;
        }
        auto message = LMMFMessageComposeController::create();
        message->setRecipients(coder.recipients());
        message->setBody(coder.body());
        return message;
    }
    default:
        return nullptr;
    }
}

std::shared_ptr<LMMFMailComposeController> LMMFMailComposeController::create() {
    auto controller = std::make_shared<LMMFMailComposeController>();
    // Set here and not in a constructor, because a shared_ptr to the object exists only after
    // make_shared returns.
    controller->mailComposeDelegate = controller;
    return controller;
}

LMMFComposeResult LMMFMailComposeController::resultForMailResult(int result) {
    switch (result) {
    case MailComposeResultCancelled:
        return kLMMFComposeResultCancelled;
    case MailComposeResultSaved:
        return kLMMFComposeResultSaved;
    case MailComposeResultSent:
        return kLMMFComposeResultSent;
    // Codes not listed above also count as failed, so an unknown one is never reported as sent.
    default:
        return kLMMFComposeResultFailed;
    }
}

void LMMFMailComposeController::mailComposeControllerDidFinishWithResultError(MailComposeViewController&, int result,
                                                                              const std::optional<platform::Error>&) {
    // If the delegate is already gone, the result is dropped.
    if (auto delegate = composeDelegate.lock())
        delegate->composeControllerDidFinishWithResult(*this, resultForMailResult(result));
}

std::shared_ptr<LMMFMessageComposeController> LMMFMessageComposeController::create() {
    auto controller = std::make_shared<LMMFMessageComposeController>();
    controller->messageComposeDelegate = controller;
    return controller;
}

// There is no saved outcome for messages; any code but cancelled and sent becomes failed.
LMMFComposeResult LMMFMessageComposeController::resultForMessageResult(int result) {
    switch (result) {
    case MessageComposeResultCancelled:
        return kLMMFComposeResultCancelled;
    case MessageComposeResultSent:
        return kLMMFComposeResultSent;
    default:
        return kLMMFComposeResultFailed;
    }
}

void LMMFMessageComposeController::messageComposeViewControllerDidFinishWithResult(MessageComposeViewController&,
                                                                                   int result) {
    if (auto delegate = composeDelegate.lock())
        delegate->composeControllerDidFinishWithResult(*this, resultForMessageResult(result));
}
