#pragma once

// The screen that moves one of the user's nimbos: to the user's public or private space, or into one of the user's
// own channels of the chosen privacy (a new channel can be made on the spot). Its opener pushes it with the nimbo
// and the privacy of the nimbo's place and pops it when it reports. A guest may not move into public places nor make
// channels there: the join alert leads to the log-in screen, and after logging in the button that led there is the
// one that goes on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Channels/lmchannelspanel.h"
#include "Kit/LumoraKit/Controllers/Channels/lmcreatechannelviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"

class LKButton;
class LKChannel;
class LKDataManager;
class LKNimbo;
class LKSlantedSegmentedControl;
class LKTextIconButton;
class LMBackgroundView;
class LMHUDView;
class LMHintBubbleManager;
class LMMoveNimboViewController;
class LMPickerView;
class LMSwitch;
class LMTableActivityIndicator;
class LMTitleView;
class NoAutorotateNavigationController;
namespace platform::ui {
class Button;
class Label;
} // namespace platform::ui

class LMMoveNimboViewControllerDelegate {
public:
    virtual ~LMMoveNimboViewControllerDelegate() = default;
    // result: 1 moved, 0 left with the back button. The opener pops the screen.
    virtual void moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController& controller, int result) = 0;
};

class LMMoveNimboViewController : public platform::ui::ViewController,
                                  public LKActionDelegate,
                                  public LKLoginControllerDelegate,
                                  public LMCreateChannelViewControllerDelegate,
                                  public LMTableViewDataSource,
                                  public LMTableViewDelegate,
                                  public LMAlertViewDelegate {
public:
    static constexpr float kTitleViewHeight = 35;
    static constexpr float kBarButtonSide = 40;
    static constexpr std::int32_t kBackButtonType = 11;
    static constexpr std::int32_t kHelpButtonType = 9;
    static constexpr std::int32_t kFinishButtonType = 3;
    static constexpr float kSegmentedControlHeight = 30;
    static constexpr float kChoiceLabelHeight = 45;
    static constexpr float kChannelsViewHeight = 163;
    static constexpr float kChannelToolbarHeight = 43;
    static constexpr float kAddChannelItemWidth = 34;
    static constexpr float kPickerHeight = 120;
    static constexpr float kFinishButtonHeight = 40;
    static constexpr double kChannelsFadeDuration = 0.25;

    // What a log-in started from the join alert goes on with once the user is in.
    enum class AfterLogin { Nothing, MoveNimbo, CreateChannel };

    // privacy: of the nimbo's place now (0 private, 1 public).
    LMMoveNimboViewController(std::shared_ptr<LKNimbo> nimbo, std::int32_t privacy,
                              std::weak_ptr<LMMoveNimboViewControllerDelegate> delegate);
    ~LMMoveNimboViewController() override;

    std::weak_ptr<LMMoveNimboViewControllerDelegate> delegate;
    const std::shared_ptr<LKNimbo>& nimbo() const { return m_nimbo; }
    std::int32_t channelPrivacy() const { return m_channelPrivacy; }
    bool shouldAddChannel() const { return m_shouldAddChannel; }
    // The data manager the screen's actions run through; the shared one when none is set.
    void setDataManager(std::shared_ptr<LKDataManager> dataManager) { m_dataManager = std::move(dataManager); }

    const std::vector<std::shared_ptr<LKChannel>>& publicChannels() const { return m_panel.channels(true); }
    const std::vector<std::shared_ptr<LKChannel>>& privateChannels() const { return m_panel.channels(false); }
    bool hasChannelLists() const { return m_panel.hasChannelLists(); }
    const std::shared_ptr<LKAction>& getMyChannelsAction() const { return m_getMyChannelsAction; }
    const std::shared_ptr<LKAction>& moveNimboAction() const { return m_moveNimboAction; }
    AfterLogin afterLogin() const { return m_afterLogin; }

    const std::shared_ptr<LMTitleView>& titleView() const { return m_titleView; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMBackgroundView>& backgroundView() const { return m_backgroundView; }
    const std::shared_ptr<LKSlantedSegmentedControl>& privacySegmentedControl() const { return m_panel.privacySegmentedControl; }
    const std::shared_ptr<platform::ui::Label>& choiceLabel() const { return m_panel.choiceLabel; }
    const std::shared_ptr<LMSwitch>& channelSwitch() const { return m_panel.channelSwitch; }
    const std::shared_ptr<platform::ui::View>& channelsView() const { return m_panel.channelsView; }
    const std::shared_ptr<platform::ui::View>& channelToolbar() const { return m_panel.channelToolbar; }
    const std::shared_ptr<platform::ui::Label>& channelsLabel() const { return m_panel.channelsLabel; }
    const std::shared_ptr<platform::ui::Button>& addChannelButtonItem() const { return m_panel.addChannelButtonItem; }
    const std::shared_ptr<LMPickerView>& channelPickerView() const { return m_panel.channelPickerView; }
    const std::shared_ptr<LMTableActivityIndicator>& myChannelsIndicator() const { return m_panel.myChannelsIndicator; }
    const std::shared_ptr<LKTextIconButton>& finishButton() const { return m_finishButton; }
    const std::shared_ptr<LMHUDView>& hudView() const { return m_hudView; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMLoginViewController>& loginViewController() const { return m_loginViewController; }
    const std::shared_ptr<LMAlertView>& registrationAlertView() const { return m_registrationAlertView; }
    const std::shared_ptr<LMCreateChannelViewController>& createChannelViewController() const { return m_createChannel; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool prefersStatusBarHidden() const override { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }

    void setupSubviews();

    // Controls.
    void backButtonPressed();
    // Finish and the add-channel button share it; the sender tells them apart.
    void buttonPressed(platform::ui::View* sender);
    void privacyChanged();
    void addToChannelChanged();

    void loadChannels();
    void getMyChannels();
    void channelsReplenished();
    void moveNimbo();
    void createChannel();
    // The channel a move goes into: the chosen row's, when the switch is on and a row is chosen.
    std::shared_ptr<LKChannel> selectedChannel() const;

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    int tableViewNumberOfSectionsInTableView(LMTableView&, platform::ui::TableView&) override { return 1; }
    int tableViewNumberOfRowsInSection(LMTableView&, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> tableViewCellForRowAtIndexPath(LMTableView& tableView,
                                                                             const platform::ui::IndexPath& path) override;
    float tableViewHeightForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) override;

    void createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController& controller,
                                                         const std::shared_ptr<LKChannel>& channel) override;
    void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                              const std::shared_ptr<LKUser>& user) override;
    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int index) override;

private:
    std::shared_ptr<LKDataManager> dataManager() const;
    const std::vector<std::shared_ptr<LKChannel>>& shownChannels() const;
    // Who presents the modal screens: the navigation controller holding this screen, else the screen itself.
    platform::ui::ViewController& presenter();
    void presentLogin();

    std::shared_ptr<LKNimbo> m_nimbo;
    std::int32_t m_channelPrivacy;
    float m_padding = 10;
    bool m_needsLayout = false;
    bool m_shouldAddChannel = false;
    AfterLogin m_afterLogin = AfterLogin::Nothing;
    // Where the running move goes, as its HUD names it: fixed when it starts.
    std::string m_moveTargetName;
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<LKAction> m_getMyChannelsAction;
    std::shared_ptr<LKAction> m_moveNimboAction;

    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMBackgroundView> m_backgroundView;
    LMChannelsPanel m_panel;
    std::shared_ptr<LKTextIconButton> m_finishButton;
    std::shared_ptr<LMHUDView> m_hudView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMLoginViewController> m_loginViewController;
    std::shared_ptr<LMAlertView> m_registrationAlertView;
    std::shared_ptr<LMCreateChannelViewController> m_createChannel;
    std::shared_ptr<NoAutorotateNavigationController> m_modalNavigation;
};
