#pragma once
// The platform's mail and message composers. A desktop has no compose sheet of the phone's kind: the drafts go to a
// replaceable ComposeService, whose default hands mail to the desktop's mail program (a "mailto:" URL through the
// URL opener) and cannot send text messages. The controllers keep the phone's shape (fill the draft, present,
// hear the result through the delegate); presenting one hands its draft to the service once, and the service's
// answer arrives on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/ui/window.h"

namespace platform::ui {

enum MailComposeResult { MailComposeResultCancelled = 0, MailComposeResultSaved = 1, MailComposeResultSent = 2,
                         MailComposeResultFailed = 3 };
enum MessageComposeResult { MessageComposeResultCancelled = 0, MessageComposeResultSent = 1,
                            MessageComposeResultFailed = 2 };

struct MailDraft {
    std::vector<std::string> toRecipients;
    std::string subject;
    std::string body;
    bool bodyIsHTML = false;
};

struct MessageDraft {
    std::vector<std::string> recipients;
    std::string body;
};

// Sends drafts. done is called once, on the main thread, with a MailComposeResult / MessageComposeResult.
class ComposeService {
public:
    virtual ~ComposeService() = default;
    // Mail can go out when the desktop has a mail handler to give it to (xdg-open on the path).
    virtual bool canSendMail();
    virtual bool canSendText() { return false; }
    // Hands the draft to the desktop's mail program: sent when it was handed on, failed otherwise.
    virtual void sendMail(const MailDraft& draft, std::function<void(int)> done);
    virtual void sendMessage(const MessageDraft& draft, std::function<void(int)> done);
};

// The "mailto:" URL of a draft: recipients, subject and body percent-encoded (RFC 6068).
std::string mailtoURLForDraft(const MailDraft& draft);

class MailComposeViewController;
class MessageComposeViewController;

class MailComposeViewControllerDelegate {
public:
    virtual ~MailComposeViewControllerDelegate() = default;
    virtual void mailComposeControllerDidFinishWithResultError(MailComposeViewController& controller, int result,
                                                               const std::optional<Error>& error) = 0;
};

class MessageComposeViewControllerDelegate {
public:
    virtual ~MessageComposeViewControllerDelegate() = default;
    virtual void messageComposeViewControllerDidFinishWithResult(MessageComposeViewController& controller,
                                                                 int result) = 0;
};

class MailComposeViewController : public ViewController {
public:
    static bool canSendMail();
    std::weak_ptr<MailComposeViewControllerDelegate> mailComposeDelegate;
    void setToRecipients(std::vector<std::string> recipients) { m_draft.toRecipients = std::move(recipients); }
    void setSubject(std::string subject) { m_draft.subject = std::move(subject); }
    void setMessageBodyIsHTML(std::string body, bool isHTML) {
        m_draft.body = std::move(body);
        m_draft.bodyIsHTML = isHTML;
    }
    const MailDraft& draft() const { return m_draft; }
    void viewDidAppear(bool animated) override;

private:
    MailDraft m_draft;
    bool m_handedOver = false;
};

class MessageComposeViewController : public ViewController {
public:
    static bool canSendText();
    std::weak_ptr<MessageComposeViewControllerDelegate> messageComposeDelegate;
    void setRecipients(std::vector<std::string> recipients) { m_draft.recipients = std::move(recipients); }
    void setBody(std::string body) { m_draft.body = std::move(body); }
    const MessageDraft& draft() const { return m_draft; }
    void viewDidAppear(bool animated) override;

private:
    MessageDraft m_draft;
    bool m_handedOver = false;
};

} // namespace platform::ui
