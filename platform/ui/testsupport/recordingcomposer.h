#pragma once
// A compose service for tests: it says what it can send as told, records every draft handed to it and answers with
// the result it was given, or holds the answer until the test gives it.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/runloop.h"
#include "platform/ui/composers.h"

namespace platform::ui::testing {

class RecordingComposeService : public ComposeService {
public:
    bool mailAvailable = true;
    bool textAvailable = true;
    // The answer given to each draft; none holds it until finishMail / finishMessage.
    std::optional<int> mailResult = MailComposeResultSent;
    std::optional<int> messageResult = MessageComposeResultSent;

    std::vector<MailDraft> mails;
    std::vector<MessageDraft> messages;

    bool canSendMail() override { return mailAvailable; }
    bool canSendText() override { return textAvailable; }
    void sendMail(const MailDraft& draft, std::function<void(int)> done) override {
        mails.push_back(draft);
        answer(mailResult, std::move(done), m_heldMail);
    }
    void sendMessage(const MessageDraft& draft, std::function<void(int)> done) override {
        messages.push_back(draft);
        answer(messageResult, std::move(done), m_heldMessage);
    }
    // Answers the held draft (on the calling thread); false when none is held.
    bool finishMail(int result) { return finish(m_heldMail, result); }
    bool finishMessage(int result) { return finish(m_heldMessage, result); }

private:
    static void answer(const std::optional<int>& result, std::function<void(int)> done,
                       std::function<void(int)>& held) {
        if (result)
            performOnMainThread([done = std::move(done), value = *result] { done(value); }, false);
        else
            held = std::move(done);
    }
    static bool finish(std::function<void(int)>& held, int result) {
        if (!held)
            return false;
        auto done = std::exchange(held, {});
        done(result);
        return true;
    }
    std::function<void(int)> m_heldMail;
    std::function<void(int)> m_heldMessage;
};

} // namespace platform::ui::testing
