#pragma once
// One share of a link through one of four transports: e-mail, text message, Twitter or Facebook. The owner gives a
// delegate, a link and a transport; the utility asks the delegate for the controller to present from and for the
// texts, presents the platform's composer (or the Twitter sheet, or a Facebook screen) and reports one result.
//
// Main thread only, except the Twitter state, which the utility observes while a silent log-in runs; it acts on it
// on the main thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Social/lmsharefacebookdelegate.h"
#include "Kit/LumoraKit/Controllers/Social/lmsocialnetcomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "platform/foundation/keyvalueobserving.h"
#include "platform/ui/composers.h"
#include "platform/ui/window.h"

class Darkener;
class LMTwitterLoginManager;
class LMShareUtility;

// Transport numbers, passed as plain ints.
enum LMShareTransportMethod {
    kLMShareTransportEmail = 1,
    kLMShareTransportSMS = 2,
    kLMShareTransportTwitter = 3,
    kLMShareTransportFacebook = 4,
};

// Result codes, passed as plain ints.
enum LMShareResult {
    kLMShareResultDone = 0,
    kLMShareResultFailed = 1,
    kLMShareResultCancelled = 2, // an e-mail saved instead of sent counts as cancelled
    // Failed without a message of its own: the utility shows its generic failure alert and reports 1.
    kLMShareResultFailedGeneric = 4,
};

class LMShareUtilityDelegate {
public:
    virtual ~LMShareUtilityDelegate() = default;
    // The controller to present from; null means there is nothing to present from (the share fails).
    virtual std::shared_ptr<platform::ui::ViewController> presentingViewControllerForShareUtility(LMShareUtility& utility) = 0;
    virtual void shareUtilityDidFinishWithResult(LMShareUtility& utility, int result) = 0;
    // Optional: none means the delegate does not answer and the utility's own text is used.
    virtual std::optional<std::string> shareUtilityTitleForTransportMethodSelect(LMShareUtility& /*utility*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> shareUtilitySubjectForTransportMethod(LMShareUtility& /*utility*/, int /*transport*/) {
        return std::nullopt;
    }
    // Every "$URL$" in the body stands for the link.
    virtual std::optional<std::string> shareUtilityBodyTextForTransportMethod(LMShareUtility& /*utility*/, int /*transport*/) {
        return std::nullopt;
    }
};

class LMShareUtility : public std::enable_shared_from_this<LMShareUtility>,
                       public LMAlertViewDelegate,
                       public LMShareResultReceiver,
                       public LMSocialNetComposeViewControllerDelegate,
                       public platform::ui::MailComposeViewControllerDelegate,
                       public platform::ui::MessageComposeViewControllerDelegate {
public:
    // Builds the transport list from what the platform can send now.
    LMShareUtility();
    ~LMShareUtility() override;
    LMShareUtility(const LMShareUtility&) = delete;
    LMShareUtility& operator=(const LMShareUtility&) = delete;

    std::weak_ptr<LMShareUtilityDelegate> delegate;
    // Set by the owner to have it hidden and removed when the share ends.
    std::shared_ptr<Darkener> darkener;
    // Whether the utility dismisses what it presented when the share ends (the owner dismisses it otherwise).
    bool shouldDismissModalControllerOnEnd = true;

    // Localised transport titles in display order, and the transport of each.
    const std::vector<std::string>& actionSheetButtonTitleArray() const { return m_actionSheetButtonTitleArray; }
    const std::vector<int>& actionSheetButtonActionArray() const { return m_actionSheetButtonActionArray; }
    // The link being shared, and the subject of the current share (also the tweet and the default Facebook text).
    const std::string& shareUrl() const { return m_shareUrl; }
    void setShareUrl(std::string url) { m_shareUrl = std::move(url); }
    const std::string& subject() const { return m_subject; }
    // While a composer the utility presented is up.
    bool isShowingModalController() const { return m_showingModalController; }

    // Stores the link and presents the transport's composer: the entry for owners that hold the link.
    void shareWithURLWithTransportMethod(const std::string& url, int transport);
    // Composes and presents; subclasses call it once their link is known. A transport outside 1-4 reports 1.
    void presentComposeViewController(int transport);
    // The delegate's controller to present from; null without a delegate.
    std::shared_ptr<platform::ui::ViewController> presentingViewController();

    virtual std::string stringForActionSheetTitle();
    virtual std::string stringForSubjectViaTransportMethod(int transport);
    virtual std::string stringForBodyViaTransportMethod(int transport);

    // Also how the Facebook screens end a share.
    void finish(int result) override { finishCallDelegate(result, true); }
    // Ends a share: dismisses, removes the darkener, shows the generic alert for 4 (then 1), tells the delegate.
    void finishCallDelegate(int result, bool callDelegate);
    // Ends the share silently (owners call it when they go away): never calls the delegate.
    void cancel();

    // Twitter.
    void postTweetWithSubject(const std::string& text);
    void wireTwitterState();
    void unwireTwitterState();
    void tryTwitterLogIn();
    bool isObservingTwitterState() const;

    // A transport chooser's button: an index at or past the transports (its Cancel) reports 2.
    virtual void actionSheetClickedButtonAtIndex(int index);

    // Platform callbacks.
    void mailComposeControllerDidFinishWithResultError(platform::ui::MailComposeViewController& controller, int result,
                                                       const std::optional<platform::Error>& error) override;
    void messageComposeViewControllerDidFinishWithResult(platform::ui::MessageComposeViewController& controller,
                                                         int result) override;
    void alertViewDidDismissWithButtonIndex(LMAlertView& alertView, int index) override;
    // The web share page's back arrow: cancelled. Its done report takes no action (the page never reports done).
    void socialNetComposeControllerDidHitBack(LMSocialNetComposeViewController& controller) override;
    void socialNetComposeControllerDidFinishWithResult(LMSocialNetComposeViewController& controller, bool result) override;

    // The Twitter state was set (on whatever thread set it).
    void observeTwitterState();

private:
    // Dismisses what the utility presented, when it should.
    void dismissPresented();
    void showTwitterAccessAlert();

    std::vector<std::string> m_actionSheetButtonTitleArray;
    std::vector<int> m_actionSheetButtonActionArray;
    std::string m_shareUrl;
    std::string m_subject;
    bool m_showingModalController = false;
    // The observation of the Twitter state while a silent log-in runs; its handler may run on another thread.
    mutable std::mutex m_twitterMutex;
    std::optional<platform::KeyValueObservable::ObserverId> m_twitterObserver;
    std::weak_ptr<LMTwitterLoginManager> m_twitterObserved; // the manager observed
    // Counts the shares ended by cancel, so that work queued for an earlier share is dropped.
    std::atomic<unsigned> m_cancellations{0};
    std::shared_ptr<LMAlertView> m_twitterAlert;
};
