// The mail and message composers hand their drafts to the installed service once, and report its answer on the
// main thread; the desktop's URL opener opens only the allowed schemes.

#include "platform/ui/composers.h"

#include <gtest/gtest.h>

#include "platform/foundation/application.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/recordingurlopener.h"
#include "platform/ui/testsupport/recordingcomposer.h"

namespace {

using platform::SharedProvider;
using platform::URLOpener;
using platform::testing::pumpUntil;
using platform::testing::RecordingURLOpener;
using platform::ui::ComposeService;
using platform::ui::MailComposeViewController;
using platform::ui::MessageComposeViewController;
using platform::ui::testing::RecordingComposeService;

// Serves as delegate for both kinds of composer and writes to one pair of lists, in which the same
// index belongs to the same answer.
struct ComposeRecorder : platform::ui::MailComposeViewControllerDelegate,
                         platform::ui::MessageComposeViewControllerDelegate {
    std::vector<int> results;
    std::vector<bool> hadError;
    void mailComposeControllerDidFinishWithResultError(MailComposeViewController&, int result,
                                                       const std::optional<platform::Error>& error) override {
        results.push_back(result);
        hadError.push_back(error.has_value());
    }
    void messageComposeViewControllerDidFinishWithResult(MessageComposeViewController&, int result) override {
        results.push_back(result);
        // Message results come without an error, so false is recorded to keep the two lists the
        // same length.
        hadError.push_back(false);
    }
};

class Composers : public ::testing::Test {
protected:
    // Both doubles are installed before each test, so no draft reaches the desktop's mail program
    // or URL opener.
    void SetUp() override {
        SharedProvider<ComposeService>::set(service);
        SharedProvider<URLOpener>::set(opener);
    }
    // The providers are process-wide, so they are reset to keep these doubles out of later tests.
    void TearDown() override {
        SharedProvider<ComposeService>::set(nullptr);
        SharedProvider<URLOpener>::set(nullptr);
    }
    std::shared_ptr<RecordingComposeService> service = std::make_shared<RecordingComposeService>();
    std::shared_ptr<RecordingURLOpener> opener = std::make_shared<RecordingURLOpener>();
    // The fixture owns the recorder because composers hold their delegates weakly; without this
    // reference the answers would be dropped.
    std::shared_ptr<ComposeRecorder> recorder = std::make_shared<ComposeRecorder>();
};

TEST_F(Composers, APresentedMailComposerHandsItsDraftOnOnceAndReportsTheAnswerOnMain) {
    auto presenter = std::make_shared<platform::ui::ViewController>();
    auto mail = std::make_shared<MailComposeViewController>();
    mail->mailComposeDelegate = recorder;
    mail->setToRecipients({"a@example.org", "b@example.org"});
    mail->setSubject("Look at this");
    mail->setMessageBodyIsHTML("Body", false);
    // Presenting makes the view appear, and that is what hands the draft to the service.
    presenter->presentViewController(mail, true);
    mail->viewDidAppear(false); // appearing again hands nothing more on
    // One mail after two appearances: the hand-over flag stopped the second.
    ASSERT_EQ(service->mails.size(), 1u);
    EXPECT_EQ(service->mails[0].toRecipients, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(service->mails[0].subject, "Look at this");
    EXPECT_FALSE(service->mails[0].bodyIsHTML);
    EXPECT_TRUE(recorder->results.empty()) << "the answer comes from the run loop, not inside present";
    // The service answers by itself here, but the delegate hears it only once the run loop turns.
    ASSERT_TRUE(pumpUntil([&] { return !recorder->results.empty(); }));
    EXPECT_EQ(recorder->results, std::vector<int>{platform::ui::MailComposeResultSent});
}

TEST_F(Composers, ResultsReachTheDelegateAsTheServiceGivesThem) {
    // The result number needs the mail flag beside it, since the two enums differ: 2 is sent for
    // mail and failed for a message.
    struct Case {
        bool mail;
        int result;
        bool error;
    };
    // Covers every value of both enums; only a failed mail is expected to bring an error.
    const Case cases[] = {
        {true, platform::ui::MailComposeResultCancelled, false}, {true, platform::ui::MailComposeResultSaved, false},
        {true, platform::ui::MailComposeResultSent, false},      {true, platform::ui::MailComposeResultFailed, true},
        {false, platform::ui::MessageComposeResultCancelled, false},
        {false, platform::ui::MessageComposeResultSent, false},
        {false, platform::ui::MessageComposeResultFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mail ? "mail " : "message ") + std::to_string(c.result));
        // With no preset result the service holds its answer until finishMail or finishMessage is
        // called, so each case can choose its own.
        service->mailResult.reset();
        service->messageResult.reset();
        // The recorder is shared by all cases, so its lists are emptied to leave exactly one
        // answer to compare.
        recorder->results.clear();
        recorder->hadError.clear();
        auto presenter = std::make_shared<platform::ui::ViewController>();
        std::shared_ptr<platform::ui::ViewController> composer;
        if (c.mail) {
            auto mail = std::make_shared<MailComposeViewController>();
            mail->mailComposeDelegate = recorder;
            composer = mail;
        } else {
            auto message = std::make_shared<MessageComposeViewController>();
            message->messageComposeDelegate = recorder;
            composer = message;
        }
        presenter->presentViewController(composer, false);
        ASSERT_TRUE(c.mail ? service->finishMail(c.result) : service->finishMessage(c.result));
        // No pumping is needed here: the finish call runs the callback before it returns.
        EXPECT_EQ(recorder->results, std::vector<int>{c.result});
        EXPECT_EQ(recorder->hadError, std::vector<bool>{c.error});
    }
}

TEST_F(Composers, AComposerGoneBeforeTheAnswerIsNotCalledBack) {
    // Holds the answer back, so that the composer can be gone before it is given.
    service->mailResult.reset();
    {
        auto presenter = std::make_shared<platform::ui::ViewController>();
        auto mail = std::make_shared<MailComposeViewController>();
        mail->mailComposeDelegate = recorder;
        presenter->presentViewController(mail, false);
        // Dismissing drops the presenter's reference and the end of the block drops the local one,
        // which destroys the composer.
        presenter->dismissViewController(false);
    }
    // True shows that the service still had a callback to run; the callback then finds its weak
    // pointer expired and leaves the recorder alone.
    ASSERT_TRUE(service->finishMail(platform::ui::MailComposeResultSent));
    EXPECT_TRUE(recorder->results.empty());
}

TEST_F(Composers, TheDefaultServiceGivesMailToTheOpenerAsAMailtoURLAndCannotSendMessages) {
    auto plain = std::make_shared<ComposeService>();
    // Replaces the fixture's recording service with the default one; the recording opener stays
    // installed and catches the URL.
    SharedProvider<ComposeService>::set(plain);
    EXPECT_FALSE(MessageComposeViewController::canSendText());

    platform::ui::MailDraft draft;
    draft.toRecipients = {"ann@example.org"};
    draft.subject = "Fish & chips?";
    // Holds a line break, a non-ASCII letter and text shaped like further URL fields, which would
    // split the body if left unencoded.
    draft.body = "A line\nand bcc=x@y&body=more ü";
    std::vector<int> answers;
    // The callbacks write to a local by reference, so the test waits for both answers before it
    // ends.
    plain->sendMail(draft, [&](int result) { answers.push_back(result); });
    plain->sendMessage({{"+1555"}, "hi"}, [&](int result) { answers.push_back(result); });
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
    // Answers arrive in the order of the calls: the mail was accepted by the opener, and the
    // message was refused outright.
    EXPECT_EQ(answers, (std::vector<int>{platform::ui::MailComposeResultSent, platform::ui::MessageComposeResultFailed}));
    // Draft text is encoded so that it cannot add fields of its own.
    ASSERT_EQ(opener->opened.size(), 1u);
    // In the body "&" becomes %26, "=" becomes %3D, the line break %0A and the letter ü its two
    // UTF-8 bytes, %C3%BC; "@" stays as it is.
    EXPECT_EQ(opener->opened[0], "mailto:ann@example.org?subject=Fish%20%26%20chips%3F"
                                 "&body=A%20line%0Aand%20bcc%3Dx@y%26body%3Dmore%20%C3%BC");
}

TEST(URLOpener, OnlyTheAllowedSchemesOpen) {
    struct Case {
        const char* url;
        bool opens;
    };
    // Schemes match whatever their case, and a line break spoils a URL even when its scheme is
    // allowed. Text without a scheme, such as "-h" or a relative path, is refused.
    const Case cases[] = {
        {"http://example.org/", true},  {"https://example.org/a?b=c", true}, {"mailto:a@example.org", true},
        {"sms:+15551234", true},        {"HTTPS://EXAMPLE.ORG/", true},      {"foo:bar", false},
        {"file:///etc/passwd", false},  {"javascript:alert(1)", false},      {"lumora://?x", false},
        {"-h", false},                  {"", false},                         {"http://a.org/\nb", false},
        {"relative/path", false},
    };
    RecordingURLOpener opener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Asking and opening must agree for every URL, so a caller can rely on canOpenURL
        // beforehand.
        EXPECT_EQ(opener.canOpenURL(c.url), c.opens);
        EXPECT_EQ(opener.openURL(c.url), c.opens);
    }
    // Five of the cases are allowed: http, https, mailto, sms and the upper-case HTTPS. Asking
    // alone records nothing, or there would be ten.
    EXPECT_EQ(opener.opened.size(), 5u);
}

TEST(URLOpener, TheApplicationOpensThroughTheInstalledOpener) {
    auto opener = std::make_shared<RecordingURLOpener>();
    // This test is outside the fixture, so it installs the opener and removes it again itself.
    SharedProvider<URLOpener>::set(opener);
    auto& application = platform::Application::sharedApplication();
    EXPECT_TRUE(application.canOpenURL("https://example.org/"));
    EXPECT_FALSE(application.openURL("foo:bar"));
    EXPECT_TRUE(application.openURL("https://example.org/"));
    SharedProvider<URLOpener>::set(nullptr);
    // Only the successful open is recorded; neither the earlier question about the same URL nor
    // the refused "foo:bar" leaves an entry.
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.org/"});
}

} // namespace
