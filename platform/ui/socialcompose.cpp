/*
 * Holds a compose sheet's draft and its one answer: text and links are taken only while nothing
 * presents the sheet, and only the first result reaches the completion handler.
 */
#include "platform/ui/socialcompose.h"

#include "platform/foundation/sharedprovider.h"

namespace platform::ui {

const char* const kServiceTypeTwitter = "ServiceTypeTwitter";

bool SocialComposeViewController::setInitialText(const std::string& text) {
    if (isBeingPresented())
        return false;
    m_initialText = text;
    return true;
}

bool SocialComposeViewController::addURL(const std::string& url) {
    if (isBeingPresented())
        return false;
    m_urls.push_back(url);
    return true;
}

void SocialComposeViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    m_beingDismissed = false;
}

void SocialComposeViewController::viewWillDisappear(bool animated) {
    // Set before the base class runs, so whatever that call reaches already sees the dismissal as
    // begun.
    m_beingDismissed = true;
    ViewController::viewWillDisappear(animated);
}

void SocialComposeViewController::finishWithResult(int result) {
    if (m_finished)
        return;
    // Set before the handler runs, so an answer given again from inside it returns at once.
    m_finished = true;
    // The handler may drop the last reference to the sheet.
    auto keep = shared_from_this();
    // Calls a copy, so the handler may replace or clear completionHandler while it runs.
    if (auto handler = completionHandler)
        handler(result);
}

std::shared_ptr<SocialComposeProvider> SocialComposeProvider::shared() {
    return platform::SharedProvider<SocialComposeProvider>::get();
}

void SocialComposeProvider::setShared(std::shared_ptr<SocialComposeProvider> provider) {
    platform::SharedProvider<SocialComposeProvider>::set(std::move(provider));
}

} // namespace platform::ui
