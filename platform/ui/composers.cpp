/*
 * Carries a composer's draft to the installed ComposeService and brings the result back to the
 * controller's delegate. The first viewDidAppear sends the draft, so its fields must be set before
 * presenting. The default service turns mail into a "mailto:" URL for the application's opener and
 * posts its answers to the main thread. Controllers and delegates are held weakly on the way back,
 * so an answer that comes too late is dropped.
 */
#include "platform/ui/composers.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/foundation/application.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/foundation/url.h"

namespace platform::ui {

namespace {

// Tries each PATH folder in turn for a file this process may execute; empty entries are skipped,
// and an unset PATH means not found.
bool programOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return false;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Posts the answer rather than calling done directly, so a caller never hears back before its own
// call has returned.
void answerOnMain(std::function<void(int)> done, int result) {
    performOnMainThread([done = std::move(done), result] { done(result); }, false);
}

std::shared_ptr<ComposeService> composeService() { return SharedProvider<ComposeService>::get(); }

} // namespace

// Every field is encoded, so no draft text can add a field of its own.
std::string mailtoURLForDraft(const MailDraft& draft) {
    const auto percentEncoded = [](const std::string& text) { return platform::percentEncoded(text, "@"); };
    std::string url = "mailto:";
    for (std::size_t i = 0; i < draft.toRecipients.size(); ++i)
        url += (i ? "," : "") + percentEncoded(draft.toRecipients[i]);
    url += "?subject=" + percentEncoded(draft.subject) + "&body=" + percentEncoded(draft.body);
    return url;
}

bool ComposeService::canSendMail() { return programOnPath("xdg-open"); }

void ComposeService::sendMail(const MailDraft& draft, std::function<void(int)> done) {
    const bool handedOn = Application::sharedApplication().openURL(mailtoURLForDraft(draft));
    // Sent means only that the opener accepted the URL, not that any mail went out.
    answerOnMain(std::move(done), handedOn ? MailComposeResultSent : MailComposeResultFailed);
}

void ComposeService::sendMessage(const MessageDraft&, std::function<void(int)> done) {
    answerOnMain(std::move(done), MessageComposeResultFailed);
}

bool MailComposeViewController::canSendMail() { return composeService()->canSendMail(); }

void MailComposeViewController::viewDidAppear(bool) {
    if (m_handedOver)
        return;
    // Set before the call, so a view that appears again, even during the hand-over, sends nothing
    // more.
    m_handedOver = true;
    // The service may keep the callback longer than the controller lives; a weak pointer neither
    // prolongs that life nor dangles.
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    composeService()->sendMail(m_draft, [weakSelf](int result) {
        auto self = std::static_pointer_cast<MailComposeViewController>(weakSelf.lock());
        if (!self)
            return;
        if (auto delegate = self->mailComposeDelegate.lock()) {
            std::optional<Error> error;
            // Only a failure carries an error; cancelled, saved and sent leave it empty.
            if (result == MailComposeResultFailed)
                error = Error{"MailComposeErrorDomain", 1, {{"description", "The mail could not be handed on"}}};
            delegate->mailComposeControllerDidFinishWithResultError(*self, result, error);
        }
    });
}

bool MessageComposeViewController::canSendText() { return composeService()->canSendText(); }

void MessageComposeViewController::viewDidAppear(bool) {
    if (m_handedOver)
        return;
    m_handedOver = true;
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    // These results are MessageComposeResult values, where 2 is failed; in the mail enum 2 is
    // sent.
    composeService()->sendMessage(m_draft, [weakSelf](int result) {
        auto self = std::static_pointer_cast<MessageComposeViewController>(weakSelf.lock());
        if (!self)
            return;
        if (auto delegate = self->messageComposeDelegate.lock())
            delegate->messageComposeViewControllerDidFinishWithResult(*self, result);
    });
}

} // namespace platform::ui
