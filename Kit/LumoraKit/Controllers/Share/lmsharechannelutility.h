#pragma once
// Shares a channel: shows the transport chooser by the control the user touched, obtains the channel's share link
// (from the settings cache, from the content service, or built on the phone when the service fails or takes more
// than 2 seconds) and hands over to the share utility, which composes and presents.
//
// Main thread only: the link request reports on the thread that started it and the time-out fires on its run loop.

#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/Share/lmshareutility.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "platform/foundation/runloop.h"

class LKDataManager;
class LMHUDView;

class LMShareChannelUtility : public LMShareUtility, public LKActionDelegate {
public:
    static constexpr double kShareLinkTimeout = 2.0;

    // Link requests go to dataManager; the shared data manager when null.
    explicit LMShareChannelUtility(std::shared_ptr<LKDataManager> dataManager = nullptr);
    ~LMShareChannelUtility() override;

    const std::string& channelId() const { return m_channelId; }
    // The running link request and its time-out; null when none runs.
    const std::shared_ptr<LKAction>& getShareLinkAction() const { return m_getShareLinkAction; }
    const std::shared_ptr<platform::Timer>& actionTimer() const { return m_actionTimer; }
    // A progress view the owner may set: it shows how the link request ended.
    std::shared_ptr<LMHUDView> loadingView;

    // Shows the transport chooser anchored at rect (in the presenting controller's view).
    void shareChannelWithRect(const std::string& channelId, platform::ui::Rect rect);
    // Shares the channel by the transport, without a chooser.
    void shareChannelWithTransportMethod(const std::string& channelId, int transport);
    // The chooser on screen, null when none is; the rectangle it was anchored at.
    std::shared_ptr<platform::ui::AlertController> chooser() const { return m_chooser.lock(); }
    platform::ui::Rect chooserSourceRect() const { return m_chooserSourceRect; }

    // The three ends of a link request.
    void gotShareLink(const std::string& link);
    void getShareLinkFailed();
    void timeoutAction();

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    std::string stringForSubjectViaTransportMethod(int transport) override;
    std::string stringForBodyViaTransportMethod(int transport) override;
    void actionSheetClickedButtonAtIndex(int index) override;

private:
    // Stops the running request and its timer; the transport it carried.
    int endLinkRequest(bool cancelAction);

    std::shared_ptr<LKDataManager> m_dataManager;
    std::string m_channelId;
    std::shared_ptr<LKAction> m_getShareLinkAction;
    std::shared_ptr<platform::Timer> m_actionTimer;
    std::weak_ptr<platform::ui::AlertController> m_chooser;
    platform::ui::Rect m_chooserSourceRect;
};
