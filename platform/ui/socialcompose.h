#pragma once
// The system's compose sheet of a social service (a tweet sheet): a text and links that the person edits and posts
// or cancels, with one completion. A Linux desktop has no such service: the default provider offers no service and
// makes no sheet ("cannot send"). A host may install a provider of its own; tests install a recording one.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace platform::ui {

extern const char* const kServiceTypeTwitter; // "ServiceTypeTwitter"

class SocialComposeViewController : public ViewController {
public:
    enum Result { kResultCancelled = 0, kResultDone = 1 };
    using CompletionHandler = std::function<void(int result)>;

    explicit SocialComposeViewController(std::string serviceType) : m_serviceType(std::move(serviceType)) {}
    const std::string& serviceType() const { return m_serviceType; }

    // Both refuse (false) once the sheet is on screen.
    bool setInitialText(const std::string& text);
    bool addURL(const std::string& url);
    const std::string& initialText() const { return m_initialText; }
    const std::vector<std::string>& urls() const { return m_urls; }

    // Runs once, when the person posts (1) or cancels (0).
    CompletionHandler completionHandler;

    // Presented and not yet dismissed; and whether a dismissal of it has begun.
    bool isBeingPresented() const { return presentingViewController() != nullptr; }
    bool isBeingDismissed() const { return m_beingDismissed; }
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

protected:
    // The person's answer: runs the completion handler (the first answer only).
    void finishWithResult(int result);

private:
    std::string m_serviceType;
    std::string m_initialText;
    std::vector<std::string> m_urls;
    bool m_beingDismissed = false;
    bool m_finished = false;
};

class SocialComposeProvider {
public:
    virtual ~SocialComposeProvider() = default;
    // The provider in use (a plain one until another is set); set null to go back to the plain one.
    static std::shared_ptr<SocialComposeProvider> shared();
    static void setShared(std::shared_ptr<SocialComposeProvider> provider);

    // Whether the service can be used from here.
    virtual bool isAvailableForServiceType(const std::string& /*serviceType*/) { return false; }
    // A new sheet for the service, or null when the service cannot send.
    virtual std::shared_ptr<SocialComposeViewController> composeViewControllerForServiceType(
        const std::string& /*serviceType*/) {
        return nullptr;
    }
};

} // namespace platform::ui
