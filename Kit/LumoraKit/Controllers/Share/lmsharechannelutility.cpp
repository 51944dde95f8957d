/*
 * Finds a link for a channel and passes it to the base class to compose. Taps in the chooser and
 * direct calls meet in shareChannelWithTransportMethod, which either has a link at once or starts
 * a request together with a timer. Whichever of reply, error or time-out comes first goes through
 * endLinkRequest, which clears both and returns the transport stored in the action. Anything that
 * arrives later no longer matches m_getShareLinkAction and is dropped.
 */
#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"

#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"

LMShareChannelUtility::LMShareChannelUtility(std::shared_ptr<LKDataManager> dataManager)
    : m_dataManager(std::move(dataManager)) {}

LMShareChannelUtility::~LMShareChannelUtility() {
    if (m_getShareLinkAction)
        m_getShareLinkAction->cancel();
    if (m_actionTimer)
        m_actionTimer->invalidate();
}

// ----- the chooser

void LMShareChannelUtility::shareChannelWithRect(const std::string& channelId, platform::ui::Rect rect) {
    m_channelId = channelId;
    auto presenter = presentingViewController();
    // Without a presenter no screen can be shown, so the owner hears a failure instead of waiting
    // for a tap.
    if (!presenter) {
        finish(kLMShareResultFailed);
        return;
    }
    // The system answers "8.0" or later: the chooser is an action-sheet alert, whose Cancel reports nothing.
    auto chooser = std::make_shared<platform::ui::AlertController>(stringForActionSheetTitle(), "");
    // The button handlers hold the utility weakly, so a chooser left on screen does not keep it
    // alive and a late tap does nothing.
    std::weak_ptr<LMShareUtility> weakSelf = weak_from_this();
    const auto& titles = actionSheetButtonTitleArray();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Titles and transports are parallel arrays: entry i of one belongs to entry i of the
        // other.
        const int transport = actionSheetButtonActionArray()[i];
        chooser->addAction({titles[i], platform::ui::AlertController::ActionStyle::Default, [weakSelf, channelId, transport] {
                                if (auto self = std::static_pointer_cast<LMShareChannelUtility>(weakSelf.lock()))
                                    self->shareChannelWithTransportMethod(channelId, transport);
                            }});
    }
    chooser->addAction({LMLocalizedString("Cancel"), platform::ui::AlertController::ActionStyle::Cancel, nullptr});
    m_chooser = chooser;
    m_chooserSourceRect = rect;
    presenter->presentViewController(chooser, true);
}

void LMShareChannelUtility::actionSheetClickedButtonAtIndex(int index) {
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index. With
    // four buttons, -1 and 4 both end as cancelled.
    if (index < 0 || index >= static_cast<int>(actionSheetButtonActionArray().size())) {
        finish(kLMShareResultCancelled);
        return;
    }
    shareChannelWithTransportMethod(m_channelId, actionSheetButtonActionArray()[static_cast<std::size_t>(index)]);
}

// ----- the link

void LMShareChannelUtility::shareChannelWithTransportMethod(const std::string& channelId, int transport) {
    // Kept because getShareLinkFailed, which gets no arguments, builds its link from it.
    m_channelId = channelId;
    // A new share replaces a request still running for an earlier one.
    endLinkRequest(true);
    if (auto cached = LMSettings::shareURLForChannel(channelId)) {
        setShareUrl(*cached);
        presentComposeViewController(transport);
        return;
    }
    auto manager = m_dataManager ? m_dataManager : LKDataManager::sharedDataManager();
    // shared_from_this throws unless a shared_ptr owns the utility, so it must not live on the
    // stack.
    auto self = std::static_pointer_cast<LMShareChannelUtility>(shared_from_this());
    auto action = LMActionGetChannelShareLink::create(channelId, std::weak_ptr<LKActionDelegate>(self));
    if (!manager || !action) {
        // No service to ask (or no channel): the link built here.
        m_getShareLinkAction = nullptr;
        setShareUrl(LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel(channelId));
        presentComposeViewController(transport);
        return;
    }
    // The transport travels with the request, and endLinkRequest reads it back once the link is
    // known.
    action->setUserData(transport);
    m_getShareLinkAction = manager->startAction(action);
    std::weak_ptr<LMShareChannelUtility> weak = self;
    m_actionTimer = platform::Timer::scheduledTimerWithTimeInterval(kShareLinkTimeout, false, [weak](platform::Timer&) {
        if (auto utility = weak.lock())
            utility->timeoutAction();
    });
}

int LMShareChannelUtility::endLinkRequest(bool cancelAction) {
    if (m_actionTimer) {
        m_actionTimer->invalidate();
        m_actionTimer = nullptr;
    }
    // The member is emptied before cancel is called, so a delegate call made during the cancel
    // finds no match and cannot end the share.
    auto action = std::exchange(m_getShareLinkAction, nullptr);
    if (!action)
        return 0;
    if (cancelAction)
        action->cancel();
    // The pointer form of any_cast gives null for another type instead of throwing; the result is
    // then 0, as when no request was running.
    const int* transport = std::any_cast<int>(&action->userData());
    return transport ? *transport : 0;
}

void LMShareChannelUtility::gotShareLink(const std::string& link) {
    // The request has already answered, so it is only cleared, not cancelled. Reading the
    // transport here also stops the timer before the composer opens.
    const int transport = endLinkRequest(false);
    if (loadingView)
        loadingView->completedWithText(LMLocalizedString("Channel ready to share"));
    setShareUrl(link);
    presentComposeViewController(transport);
}

void LMShareChannelUtility::getShareLinkFailed() {
    // A failed request is not a failed share: the user still gets a composer, with a link built
    // from the channel id, and the loading view reports success.
    const int transport = endLinkRequest(false);
    if (loadingView)
        loadingView->completedWithText(lmshare::localizedStringForKey("gotChannelShareLink", "Channel ready to share"));
    setShareUrl(LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel(m_channelId));
    presentComposeViewController(transport);
}

void LMShareChannelUtility::timeoutAction() {
    // Cancelled here because getShareLinkFailed only drops the action and would leave it running.
    if (m_getShareLinkAction)
        m_getShareLinkAction->cancel();
    getShareLinkFailed();
}

void LMShareChannelUtility::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // After a time-out the member is null, and after a new share it is another action, so replies
    // to older requests stop here.
    if (!action || action != m_getShareLinkAction)
        return;
    const auto* link = std::any_cast<std::string>(&result);
    // A result of another type or an empty string counts as a failure and leads to the built link.
    if (link && !link->empty())
        gotShareLink(*link);
    else
        getShareLinkFailed();
}

void LMShareChannelUtility::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error&) {
    if (action && action == m_getShareLinkAction)
        getShareLinkFailed();
}

// ----- texts

std::string LMShareChannelUtility::stringForSubjectViaTransportMethod(int transport) {
    if (auto d = delegate.lock())
        if (auto subject = d->shareUtilitySubjectForTransportMethod(*this, transport))
            return *subject;
    // For Twitter the base class uses the subject as the text of the tweet, hence the separate
    // wording.
    return LMLocalizedString(transport == kLMShareTransportTwitter ? "Check out this #augmentedreality Nimbo via @lumora app"
                                                                   : "Check out this Nimbo");
}

std::string LMShareChannelUtility::stringForBodyViaTransportMethod(int transport) {
    // A text from the delegate without $URL$ goes out unchanged, with no link added.
    if (auto d = delegate.lock())
        if (auto body = d->shareUtilityBodyTextForTransportMethod(*this, transport))
            return lmshare::replaceAll(*body, "$URL$", shareUrl());
    return lmshare::formatWithObject(lmshare::localizedStringForKey("sharingBodyFormat", "Check out this Nimbo: %@"),
                                     shareUrl());
}
