#pragma once
// The channel screens' tests: the real data manager over the local content service with an account of the test's
// own (its channels and a nimbo made through the service), the move screen pushed on a navigation controller by an
// opener that records what the screens report, in a window (on the test's own display when the test starts one).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Channels/lmcreatechannelviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Channels/lmmovenimboviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/window.h"

namespace channelstest {

// What the screens tell their opener.
class Opener : public platform::ui::ViewController,
               public LMMoveNimboViewControllerDelegate,
               public LMCreateChannelViewControllerDelegate {
public:
    void moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController&, int result) override {
        moveResults.push_back(result);
    }
    void createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController&,
                                                         const std::shared_ptr<LKChannel>& channel) override {
        created.push_back(channel);
    }
    std::vector<int> moveResults;
    std::vector<std::shared_ptr<LKChannel>> created;
};

class ChannelScreensTest : public lmactionstest::DataActionsTest {
protected:
    static constexpr const char* kPassword = "user-Secret-1";

    void TearDown() override {
        if (platform::ui::TextField::firstResponder())
            platform::ui::TextField::firstResponder()->resignFirstResponder();
        if (m_window)
            m_window->setVisible(false);
        m_move.reset();
        m_create.reset();
        m_navigation.reset();
        m_window.reset();
        DataActionsTest::TearDown();
    }

    // A channel of the account's, made on the service and stored as the create action stores it.
    std::shared_ptr<LKChannel> makeChannel(const std::string& name, LKChannelPrivacy privacy) {
        if (!run(LMActionCreateChannel::create(name, privacy, nullptr, std::nullopt, m_outcomes))) {
            ADD_FAILURE() << "channel " << name << ": " << errorText();
            return nullptr;
        }
        const auto* channel = resultAs<std::shared_ptr<LKChannel>>();
        return channel ? *channel : nullptr;
    }
    // A nimbo of the account's in its default channel of that privacy, stored as the next sync stores it.
    std::shared_ptr<LKNimbo> makeNimbo(const std::string& name, LKChannelPrivacy privacy) {
        if (!run(LKActionAddNimbo::create("overlay-00000", name, "trigger-00001", std::nullopt, std::nullopt, privacy,
                                          {}, m_outcomes))) {
            ADD_FAILURE() << "nimbo " << name << ": " << errorText();
            return nullptr;
        }
        const auto* reply = resultAs<nlohmann::json>();
        return reply ? storeFromService(reply->value("nimboId", "")) : nullptr;
    }
    // The account's plain public and private places (its own default channels), which the service makes with the
    // first nimbo of each privacy: a move to "public" or "private" needs them.
    void makePlainPlaces() {
        ASSERT_NE(makeNimbo("In public", kLKChannelPublic), nullptr);
        ASSERT_NE(makeNimbo("In private", kLKChannelPrivate), nullptr);
    }
    // The account's channels (its default ones among them) stored as the channel sync stores them.
    void syncChannels() {
        ASSERT_TRUE(run(LMActionSyncChannels::actionWithLocationDelegate(std::nullopt, m_outcomes))) << errorText();
    }

    void makeWindow() {
        m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 568));
        m_opener = std::make_shared<Opener>();
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_opener);
        m_window->setRootViewController(m_navigation);
        m_navigation->view()->setFrame(m_window->bounds());
        m_window->addSubview(m_navigation->view());
        m_window->setVisible(true); // on the test's display when it has one; hit tests need it shown either way
        m_navigation->viewWillAppear(false);
        m_navigation->viewDidAppear(false);
    }
    // The move screen pushed by the opener, with the channel load it starts answered.
    std::shared_ptr<LMMoveNimboViewController> openMoveScreen(const std::shared_ptr<LKNimbo>& nimbo,
                                                              std::int32_t privacy) {
        if (!m_window)
            makeWindow();
        m_move = std::make_shared<LMMoveNimboViewController>(nimbo, privacy, m_opener);
        m_move->setDataManager(m_dataManager);
        m_navigation->pushViewController(m_move, false);
        waitForChannels();
        return m_move;
    }
    void waitForChannels() {
        EXPECT_TRUE(platform::testing::pumpUntil([&] { return !m_move->getMyChannelsAction(); }));
    }
    // The create-channel screen the move screen presented, if it is up.
    std::shared_ptr<LMCreateChannelViewController> presentedCreateScreen() const {
        auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(
            m_navigation->presentedViewController());
        return navigation ? std::dynamic_pointer_cast<LMCreateChannelViewController>(navigation->topViewController())
                          : nullptr;
    }
    std::shared_ptr<LMLoginViewController> presentedLoginScreen() const {
        auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(
            m_navigation->presentedViewController());
        return navigation ? std::dynamic_pointer_cast<LMLoginViewController>(navigation->topViewController()) : nullptr;
    }
    // The names in a channel list, in order.
    static std::vector<std::string> names(const std::vector<std::shared_ptr<LKChannel>>& channels) {
        std::vector<std::string> out;
        for (const auto& channel : channels)
            out.push_back(channel->name.value_or("?"));
        return out;
    }
    // The row chosen in the move screen's picker; -1 for none.
    int chosenRow() const {
        const auto& chosen = m_move->channelPickerView()->selectedIndexPath();
        return chosen ? chosen->row : -1;
    }
    // The nimbo's channel on the service and in the database.
    std::string servedChannelOf(const std::string& nimboId) {
        auto nimbo = serviceNimbo(nimboId);
        return nimbo && nimbo->channelId ? *nimbo->channelId : "";
    }
    std::string storedChannelOf(const std::string& nimboId) {
        auto nimbo = storedNimbo(nimboId);
        return nimbo && nimbo->channelId ? *nimbo->channelId : "";
    }
    // The account's own channels as the database lists them, by name.
    std::vector<std::string> storedOwnChannelNames() {
        std::vector<std::string> out;
        if (!run(LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsMine, m_outcomes)))
            return out;
        if (const auto* channels = resultAs<std::vector<std::shared_ptr<LKChannel>>>())
            for (const auto& channel : *channels)
                out.push_back(channel->name.value_or("?"));
        return out;
    }
    // The requests the service answered on a path, with their statuses.
    std::vector<int> statusesOf(const std::string& path) const {
        std::vector<int> out;
        for (const auto& request : content().requestLog())
            if (request.path == path)
                out.push_back(request.status);
        return out;
    }

    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<Opener> m_opener;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<LMMoveNimboViewController> m_move;
    std::shared_ptr<LMCreateChannelViewController> m_create;
};

} // namespace channelstest
