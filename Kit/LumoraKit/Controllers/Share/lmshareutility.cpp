/*
 * Presents a compose screen for mail, text message, Twitter or Facebook and turns its ending into
 * one of the share results for the delegate. Chooser taps and direct calls meet in
 * presentComposeViewController, which asks the delegate for the presenter and the texts at that
 * moment. m_showingModalController joins the two halves: it is set before a screen is presented
 * and cleared when it is dismissed. Twitter without access takes a detour through a silent log-in,
 * whose answer leads to the tweet sheet or an alert on the main run loop. cancel ends a share
 * without telling the delegate.
 */
#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"

#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controllers/Share/lmtwitterloginmanager.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/foundation/socialnetwork.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/socialcompose.h"

using platform::ui::MailComposeViewController;
using platform::ui::MessageComposeViewController;
using platform::ui::ViewController;

namespace {

int shareResultForMail(int result) {
    switch (result) {
    case platform::ui::MailComposeResultCancelled:
    // A saved draft has not been sent, so it counts as cancelled. Values not listed here count as
    // done.
    case platform::ui::MailComposeResultSaved:
        return kLMShareResultCancelled;
    case platform::ui::MailComposeResultFailed:
        return kLMShareResultFailed;
    default:
        return kLMShareResultDone;
    }
}

int shareResultForMessage(int result) {
    switch (result) {
    case platform::ui::MessageComposeResultCancelled:
        return kLMShareResultCancelled;
    case platform::ui::MessageComposeResultFailed:
        return kLMShareResultFailed;
    default:
        return kLMShareResultDone;
    }
}

} // namespace

LMShareUtility::LMShareUtility() {
    // Fills both arrays together so that a button's index finds its transport.
    auto add = [this](const char* title, int transport) {
        m_actionSheetButtonTitleArray.push_back(LMLocalizedString(title));
        m_actionSheetButtonActionArray.push_back(transport);
    };
    // Asked once, at construction, so a later change does not alter the buttons. Without mail and
    // text messages, Twitter is button 0 and Facebook button 1.
    if (MailComposeViewController::canSendMail())
        add("Email", kLMShareTransportEmail);
    if (MessageComposeViewController::canSendText())
        add("SMS", kLMShareTransportSMS);
    add("Twitter", kLMShareTransportTwitter);
    add("Facebook", kLMShareTransportFacebook);
}

LMShareUtility::~LMShareUtility() {
    // A log-in answer after this must not reach a freed utility.
    unwireTwitterState();
    // The alert may outlive the utility on screen; without its delegate it has nobody to report
    // to.
    if (m_twitterAlert)
        m_twitterAlert->delegate.reset();
}

std::shared_ptr<platform::ui::ViewController> LMShareUtility::presentingViewController() {
    // The delegate is held weakly. Once the owner is gone there is no presenter, and shares end as
    // failed.
    auto d = delegate.lock();
    return d ? d->presentingViewControllerForShareUtility(*this) : nullptr;
}

std::string LMShareUtility::stringForActionSheetTitle() {
    // An owner that returns no title falls through to the default text, just like no owner at all.
    if (auto d = delegate.lock())
        if (auto title = d->shareUtilityTitleForTransportMethodSelect(*this))
            return *title;
    return LMLocalizedString("Share this with a friend via");
}

std::string LMShareUtility::stringForSubjectViaTransportMethod(int transport) {
    if (auto d = delegate.lock())
        if (auto subject = d->shareUtilitySubjectForTransportMethod(*this, transport))
            return *subject;
    return {};
}

std::string LMShareUtility::stringForBodyViaTransportMethod(int transport) {
    if (auto d = delegate.lock())
        if (auto body = d->shareUtilityBodyTextForTransportMethod(*this, transport))
            return lmshare::replaceAll(*body, "$URL$", m_shareUrl);
    return {};
}

void LMShareUtility::shareWithURLWithTransportMethod(const std::string& url, int transport) {
    m_shareUrl = url;
    presentComposeViewController(transport);
}

void LMShareUtility::presentComposeViewController(int transport) {
    auto presenter = presentingViewController();
    if (!presenter) {
        finish(kLMShareResultFailed);
        return;
    }
    // Stored in a member because the Twitter log-in finishes after this call has returned and the
    // tweet still needs the text.
    m_subject = stringForSubjectViaTransportMethod(transport);
    const std::string body = stringForBodyViaTransportMethod(transport);
    switch (transport) {
    case kLMShareTransportEmail: {
        auto mail = std::make_shared<MailComposeViewController>();
        mail->setSubject(m_subject);
        mail->setMessageBodyIsHTML(body, false);
        mail->mailComposeDelegate = weak_from_this();
        // Set before presenting so that an ending reported during the call still finds a screen to
        // dismiss.
        m_showingModalController = true;
        presenter->presentViewController(mail, true);
        break;
    }
    case kLMShareTransportSMS: {
        auto message = std::make_shared<MessageComposeViewController>();
        message->setBody(body);
        message->messageComposeDelegate = weak_from_this();
        m_showingModalController = true;
        presenter->presentViewController(message, true);
        break;
    }
    case kLMShareTransportTwitter:
        // Only the no-access state starts a log-in; any other state goes straight to the tweet
        // sheet.
        if (LMTwitterLoginManager::sharedTwitterManager()->twitterState() == kLMTwitterStateNoAccess)
            tryTwitterLogIn();
        else
            postTweetWithSubject(m_subject);
        break;
    case kLMShareTransportFacebook: {
        std::shared_ptr<ViewController> screen;
        if (!platform::SharedProvider<platform::SocialNetworkSDK>::get()->defaultAppID().empty()) {
            // The feed post through the SDK: the user edits the text, the Facebook delegate posts it.
            auto poster = std::make_shared<LMShareFacebookDelegate>();
            poster->link = m_shareUrl;
            // The poster is given a strong pointer, unlike the mail and message composers, so the
            // utility can live on while the Facebook screen is up.
            poster->delegate = shared_from_this();
            auto compose = std::make_shared<LMShareComposeViewController>();
            compose->setTitle(LMLocalizedString("Facebook"));
            compose->defaultText = m_subject;
            compose->delegate = poster;
            screen = compose;
        } else {
            // No SDK configured: the network's web share page.
            auto page = std::make_shared<LMFacebookComposeViewController>();
            page->shareURL = m_shareUrl;
            page->delegate = weak_from_this();
            screen = page;
        }
        m_showingModalController = true;
        presenter->presentViewController(std::make_shared<platform::ui::NavigationController>(screen), true);
        break;
    }
    default:
        // Nothing to present: the owner still hears the end (it may wait for it to go on).
        finish(kLMShareResultFailed);
        break;
    }
}

void LMShareUtility::dismissPresented() {
    // Does nothing on a second call, so a composer callback may dismiss and then finish. When the
    // owner has switched dismissal off, the screen stays up and the flag stays set.
    if (!m_showingModalController || !shouldDismissModalControllerOnEnd)
        return;
    // Cleared before the dismissal, so that a call coming back from it does not dismiss twice.
    m_showingModalController = false;
    if (auto presenter = presentingViewController())
        presenter->dismissViewController(true);
}

void LMShareUtility::finishCallDelegate(int result, bool callDelegate) {
    // Dismissing may release the last owner of this utility (a Facebook screen holds it).
    auto keep = weak_from_this().lock();
    dismissPresented();
    if (darkener) {
        // Moved out of the member first, so another ending finds no darkener and does not hide it
        // again.
        auto gone = std::move(darkener);
        gone->setIsShowingAnimated(false, true);
        gone->removeFromSuperview();
    }
    // The generic failure shows its own alert and is then turned into the plain one, so the
    // delegate never sees the generic value from here. The alert appears even when callDelegate is
    // false.
    if (result == kLMShareResultFailedGeneric) {
        std::make_shared<LMAlertView>(LMLocalizedString("Failed to share"),
                                      LMLocalizedString("Please check your internet connection and any relevant app "
                                                        "permissions."),
                                      std::weak_ptr<LMAlertViewDelegate>{}, LMLocalizedString("OK"),
                                      std::vector<std::string>{})
            ->show();
        result = kLMShareResultFailed;
    }
    if (!callDelegate)
        return;
    if (auto d = delegate.lock())
        d->shareUtilityDidFinishWithResult(*this, result);
}

void LMShareUtility::cancel() {
    // Makes log-in answers already queued on the main run loop stale: they compare their saved
    // count with this one and stop.
    ++m_cancellations;
    unwireTwitterState();
    // Dropping the alert's delegate keeps its dismissal from reporting a result for the cancelled
    // share.
    if (auto alert = std::exchange(m_twitterAlert, nullptr))
        alert->delegate.reset();
    finishCallDelegate(kLMShareResultCancelled, false);
}

// ----- Twitter

void LMShareUtility::postTweetWithSubject(const std::string& text) {
    auto presenter = presentingViewController();
    auto sheet = platform::ui::SocialComposeProvider::shared()->composeViewControllerForServiceType(
        platform::ui::kServiceTypeTwitter);
    if (!presenter || !sheet) {
        // No sheet can send from here: a failure the owner hears, not silence.
        finish(kLMShareResultFailed);
        return;
    }
    // The link is added as a separate item rather than written into the text.
    sheet->setInitialText(text);
    sheet->addURL(m_shareUrl);
    // The handler is stored in the sheet, so a strong pointer to the sheet would be a cycle that
    // never frees it.
    std::weak_ptr<LMShareUtility> weakSelf = weak_from_this();
    std::weak_ptr<platform::ui::SocialComposeViewController> weakSheet = sheet;
    sheet->completionHandler = [weakSelf, weakSheet](int result) {
        if (auto self = weakSelf.lock())
            self->finish(result == platform::ui::SocialComposeViewController::kResultDone ? kLMShareResultDone
                                                                                          : kLMShareResultCancelled);
        // finish may leave the sheet up, for example when the utility is gone or dismissal is
        // switched off. The sheet then closes itself, unless it is already closing.
        if (auto s = weakSheet.lock())
            if (s->isBeingPresented() && !s->isBeingDismissed())
                s->dismissViewController(true);
    };
    m_showingModalController = true;
    presenter->presentViewController(sheet, true);
}

void LMShareUtility::wireTwitterState() {
    // Removes an earlier observer first, so that at most one is registered for this utility.
    unwireTwitterState();
    std::weak_ptr<LMShareUtility> weakSelf = weak_from_this();
    auto manager = LMTwitterLoginManager::sharedTwitterManager();
    // Held until the observer's id is stored, so a state change reported on another thread waits
    // in observeTwitterState and then finds it.
    std::lock_guard<std::mutex> lock(m_twitterMutex);
    m_twitterObserved = manager;
    m_twitterObserver = manager->addObserverForKeyPath(LMTwitterLoginManager::kTwitterStateKey,
                                                       [weakSelf](const std::string&) {
                                                           if (auto self = weakSelf.lock())
                                                               self->observeTwitterState();
                                                       });
}

void LMShareUtility::unwireTwitterState() {
    std::optional<platform::KeyValueObservable::ObserverId> observer;
    std::shared_ptr<LMTwitterLoginManager> observed;
    {
        std::lock_guard<std::mutex> lock(m_twitterMutex);
        // Taking the id out under the lock means that of two callers only one gets it and removes
        // the observer. The removal itself runs after the lock is released.
        observer = std::exchange(m_twitterObserver, std::nullopt);
        observed = std::exchange(m_twitterObserved, {}).lock();
    }
    if (observer && observed)
        observed->removeObserver(*observer);
}

bool LMShareUtility::isObservingTwitterState() const {
    std::lock_guard<std::mutex> lock(m_twitterMutex);
    return m_twitterObserver.has_value();
}

void LMShareUtility::tryTwitterLogIn() {
    // Observing starts before the log-in, otherwise a state set during that call would be missed.
    wireTwitterState();
    LMTwitterLoginManager::sharedTwitterManager()->loginTwitterSilently();
}

void LMShareUtility::observeTwitterState() {
    // Only the first setting after wiring is acted on.
    std::shared_ptr<LMTwitterLoginManager> manager;
    {
        std::lock_guard<std::mutex> lock(m_twitterMutex);
        // A notification that arrives after the observer was removed ends here.
        if (!m_twitterObserver)
            return;
        manager = m_twitterObserved.lock();
    }
    if (!manager)
        return;
    // Read once and carried into the queued block, so a later change of state does not alter this
    // decision.
    const unsigned state = manager->twitterState();
    unwireTwitterState();
    // Saved for comparison on the main run loop. If it is 3 here and cancel makes it 4 before the
    // block runs, the block does nothing.
    const unsigned cancellations = m_cancellations.load();
    std::weak_ptr<LMShareUtility> weakSelf = weak_from_this();
    platform::RunLoop::main()->perform(
        [weakSelf, state, cancellations] {
            auto self = weakSelf.lock();
            if (!self || self->m_cancellations.load() != cancellations)
                return;
            // Any state other than granted counts as a refusal and shows the alert.
            if (state == kLMTwitterStateAccessGranted)
                self->postTweetWithSubject(self->m_subject);
            else
                self->showTwitterAccessAlert();
        },
        false);
}

void LMShareUtility::showTwitterAccessAlert() {
    // Kept in a member so that the dismissal can be matched to this alert and cancel can detach
    // it.
    m_twitterAlert = std::make_shared<LMAlertView>(LMLocalizedString("Allow Lumora"),
                                                   LMTwitterLoginManager::allowAccessMessage(), weak_from_this(),
                                                   LMLocalizedString("OK"), std::vector<std::string>{});
    m_twitterAlert->show();
}

void LMShareUtility::alertViewDidDismissWithButtonIndex(LMAlertView& alertView, int index) {
    // Ignores alerts other than the current one, including one that cancel has already dropped.
    if (!m_twitterAlert || &alertView != m_twitterAlert.get())
        return;
    m_twitterAlert.reset();
    // The share ends only once the user has closed the explanation; it then counts as cancelled,
    // not failed.
    if (index == 0)
        finish(kLMShareResultCancelled);
}

// ----- choosers and composers

void LMShareUtility::actionSheetClickedButtonAtIndex(int index) {
    // An index outside the button list, such as -1, is treated as closing the chooser.
    if (index < 0 || index >= static_cast<int>(m_actionSheetButtonActionArray.size())) {
        finish(kLMShareResultCancelled);
        return;
    }
    presentComposeViewController(m_actionSheetButtonActionArray[static_cast<std::size_t>(index)]);
}

void LMShareUtility::mailComposeControllerDidFinishWithResultError(MailComposeViewController&, int result,
                                                                   const std::optional<platform::Error>&) {
    // Clears the showing flag, so a further dismissal while finishing finds nothing to do.
    dismissPresented();
    finish(shareResultForMail(result));
}

void LMShareUtility::messageComposeViewControllerDidFinishWithResult(MessageComposeViewController&, int result) {
    dismissPresented();
    finish(shareResultForMessage(result));
}

// Going back from the Facebook page ends the whole share as cancelled; it does not return to the
// chooser.
void LMShareUtility::socialNetComposeControllerDidHitBack(LMSocialNetComposeViewController&) {
    dismissPresented();
    finish(kLMShareResultCancelled);
}

void LMShareUtility::socialNetComposeControllerDidFinishWithResult(LMSocialNetComposeViewController&, bool) {}
