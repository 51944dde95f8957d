/*
 * Declares the screen as a single object that is view controller, table source and receiver of
 * callbacks at once, so control presses, service replies and results of the screens it opens all
 * arrive in the same place. The request for publishing and the one for reading channels are kept
 * in separate fields, which lets a reply be matched to its request. The record being filled is
 * shared with the owner and assigned from outside. The outcome leaves through a weak delegate as
 * one bool. The channel controls and both channel lists sit in a panel struct, and the accessors
 * read through to it.
 */
#pragma once
// Step 4, the last, of the create flow: the nimbo's name, public or private, optionally one of the user's own
// channels (or a channel made on the spot), and Finish, which publishes the nimbo with the (replacement) overlay,
// the trigger, the anchors and the channel or privacy. Main thread only.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimbodetails.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmaddnimboservices.h"
#include "Kit/LumoraKit/Controllers/Channels/lmchannelspanel.h"
#include "Kit/LumoraKit/Controllers/Channels/lmcreatechannelviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Hints/lmuserguidepage.h"
#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lmnimbo.h"
#include "platform/ui/window.h"

// Names are enough here, because the class holds these types by shared pointer or mentions them in
// signatures. A source file that calls into one of them has to include its header itself. The
// controller is in the list because the delegate interface mentions it before it is defined.
class LKButton;
class LKSlantedSegmentedControl;
class LKTextIconButton;
class LMBackgroundView;
class LMBreadCrumbView;
class LMCreateNimboDetailsViewController;
class LMPickerView;
class LMSwitch;
class LMTableActivityIndicator;
class LMTextField;
class LMTitleView;
class LKUser;

// What Finish asked the service for, as it went into the publish action.
struct LMAddNimboRequest {
    std::string overlayId;
    std::string name;
    std::string triggerId;
    // No value means that no channel went into the request, so an empty id needs no special
    // meaning.
    std::optional<std::string> channelId;
    std::int32_t privacy = 0;
    // Held by value, so later edits to the record's anchors do not change what was noted down
    // here.
    std::vector<LKPoint3D> anchorPoints;
};

// The controller is passed by reference and ownership does not come with it. An implementation
// that wants to use the screen after the call needs a shared pointer of its own.
class LMCreateNimboDetailsViewControllerDelegate {
public:
    virtual ~LMCreateNimboDetailsViewControllerDelegate() = default;
    // finished: the nimbo was created; otherwise the user pressed back.
    virtual void createNimboDetailsViewControllerDidFinishFinished(LMCreateNimboDetailsViewController& controller,
                                                                   bool finished) = 0;
};

// The interfaces are inherited publicly so that a shared pointer to this object converts to each
// delegate type; private inheritance would stop that conversion outside the class.
class LMCreateNimboDetailsViewController : public platform::ui::ViewController,
                                           public LKActionDelegate,
                                           public LMTableViewDataSource,
                                           public LMTableViewDelegate,
                                           public LMAlertViewDelegate,
                                           public LKLoginControllerDelegate,
                                           public LMCreateChannelViewControllerDelegate,
                                           public LMUserGuideManagerDelegate {
public:
    static constexpr double kChannelsFadeDuration = 0.25;

    // Explicit, so a bundle of services does not turn into a controller by implicit conversion.
    // Without an argument the bundle holds its defaults.
    explicit LMCreateNimboDetailsViewController(LMAddNimboServices services = {});
    ~LMCreateNimboDetailsViewController() override;

    // Weak, so that an owner holding this screen and named here as its delegate does not form a
    // cycle. It has to be locked before use, and a null result means the owner has gone.
    std::weak_ptr<LMCreateNimboDetailsViewControllerDelegate> delegate;
    // The constructor does not take the record, so this is null until the owner assigns it. Other
    // holders of the same pointer see changes made through it.
    std::shared_ptr<LMAddNimboDetails> addNimboDetails;

    const LMAddNimboServices& services() const { return m_services; }
    float padding() const { return m_padding; }
    bool shouldAddChannel() const { return m_shouldAddChannel; }
    const std::shared_ptr<LKAction>& addNimboAction() const { return m_addNimboAction; }
    // The last publish Finish made, none before.
    const std::optional<LMAddNimboRequest>& lastAddNimboRequest() const { return m_lastAddNimboRequest; }
    const std::shared_ptr<LKAction>& getMyChannelsAction() const { return m_getMyChannelsAction; }
    // None until the user's channels have been read.
    const std::optional<std::vector<std::shared_ptr<LKChannel>>>& publicChannels() const { return m_panel.publicChannels; }
    // A present but empty list means the user has no channels of this kind, while no value means
    // they are still unread. shownChannels returns an empty list in both cases, so use these two
    // accessors to tell them apart.
    const std::optional<std::vector<std::shared_ptr<LKChannel>>>& privateChannels() const { return m_panel.privateChannels; }
    // The list that matches the record's privacy (empty while unread).
    std::vector<std::shared_ptr<LKChannel>> shownChannels() const;

    // This and the accessors below return references to the member pointers. A kept reference
    // follows a later reassignment, so copy the pointer to hold on to one particular object.
    const std::shared_ptr<LMBackgroundView>& backgroundView() const { return m_backgroundView; }
    const std::shared_ptr<LMTextField>& nameTextView() const { return m_nameTextView; }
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
    const std::shared_ptr<platform::ui::View>& keyboardDismissalView() const { return m_keyboardDismissalView; }
    const std::shared_ptr<LMBreadCrumbView>& breadCrumbView() const { return m_breadCrumbView; }
    const std::shared_ptr<LMHUDView>& hudView() const { return m_hudView; }
    const std::shared_ptr<LKButton>& backButton() const { return m_backButton; }
    const std::shared_ptr<LKButton>& helpButton() const { return m_helpButton; }
    const std::shared_ptr<LMHintBubbleManager>& hintBubbleManager() const { return m_hintBubbleManager; }
    const std::shared_ptr<LMUserGuideManager>& userGuideManager() const { return m_userGuideManager; }
    // Kept in a field apart from alertView, so a callback that receives an alert can tell the two
    // by address.
    const std::shared_ptr<LMAlertView>& registrationAlertView() const { return m_registrationAlertView; }
    // The last message alert the step showed.
    const std::shared_ptr<LMAlertView>& alertView() const { return m_alertView; }
    const std::shared_ptr<LMLoginViewController>& loginViewController() const { return m_loginViewController; }
    // The create-channel screen while it is up.
    const std::shared_ptr<LMCreateChannelViewController>& createChannelViewController() const { return m_createChannelViewController; }

    // Actions of the controls.
    void buttonPressed(platform::ui::Control& sender);
    void finishPressed();
    void backButtonPressed();
    void privacyChanged();
    void addToChannelChanged();
    void titleChanged();
    void handleTap();
    bool textFieldShouldBeginEditing();
    bool textFieldShouldReturn();

    void setupSubviews();
    void setupHintBubbles();
    void loadChannels();
    void getMyChannels();
    void channelsReplenished();
    void createChannel();
    // ---- LMCreateChannelViewControllerDelegate: the channel made, or none.
    void createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController& controller,
                                                         const std::shared_ptr<LKChannel>& channel) override;
    // ---- LKLoginControllerDelegate: the user, or none when the user gave up.
    void loginViewControllerDidFinishWithUser(LMLoginViewController& controller,
                                              const std::shared_ptr<LKUser>& user) override;

    // ---- LKActionDelegate
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    // Receives the action as well, so one pair of methods can serve both requests by comparing it
    // with the stored ones. The success method gets its result as std::any, which has to be cast
    // to the exact type stored: the pointer form of any_cast gives null on a mismatch, the value
    // form throws.
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    // ---- the channel picker
    int tableViewNumberOfSectionsInTableView(LMTableView&, platform::ui::TableView&) override { return 1; }
    // The table has one section, so this count is the length of the whole picker. It has to agree
    // with the list the cells are built from, or a row is asked for that has no channel behind it.
    int tableViewNumberOfRowsInSection(LMTableView&, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> tableViewCellForRowAtIndexPath(LMTableView&,
                                                                               const platform::ui::IndexPath&) override;
    float tableViewHeightForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) override;
    // ---- LMAlertViewDelegate (the join alert)
    void alertViewClickedButtonAtIndex(LMAlertView& alertView, int buttonIndex) override;
    // ---- LMUserGuideManagerDelegate
    void userGuideManagerDidDismissHelpPage() override {}

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotate() const { return false; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    bool prefersStatusBarHidden() const override { return false; }

protected:
    // Protected, so a subclass can raise a message while outside callers cannot.
    void showMessage(const std::string& message);

private:
    // Callers get a const reference to this and no setter, so they cannot swap the services after
    // construction.
    LMAddNimboServices m_services;
    float m_padding = 10;
    bool m_needsLayout = false;
    bool m_shouldAddChannel = false;
    std::shared_ptr<LKAction> m_addNimboAction;
    // A value of its own rather than a view into the action, so it stays readable after the action
    // is released.
    std::optional<LMAddNimboRequest> m_lastAddNimboRequest;
    std::shared_ptr<LKAction> m_getMyChannelsAction;

    std::shared_ptr<LMTitleView> m_titleView;
    std::shared_ptr<LKButton> m_backButton;
    std::shared_ptr<LKButton> m_helpButton;
    std::shared_ptr<LMBackgroundView> m_backgroundView;
    std::shared_ptr<LMTextField> m_nameTextView;
    // Held by value, so the channel controls and both lists share this screen's lifetime.
    LMChannelsPanel m_panel;
    std::shared_ptr<LKTextIconButton> m_finishButton;
    std::shared_ptr<platform::ui::View> m_keyboardDismissalView;
    std::shared_ptr<LMBreadCrumbView> m_breadCrumbView;
    std::shared_ptr<LMHUDView> m_hudView;
    std::shared_ptr<LMHintBubbleManager> m_hintBubbleManager;
    std::shared_ptr<LMUserGuideManager> m_userGuideManager;
    std::shared_ptr<LMAlertView> m_registrationAlertView;
    std::shared_ptr<LMAlertView> m_alertView;
    // This screen and the next are owned here while the pointers are set. Their links back to this
    // object have to be weak, or the pair would keep each other alive.
    std::shared_ptr<LMLoginViewController> m_loginViewController;
    std::shared_ptr<LMCreateChannelViewController> m_createChannelViewController;
    bool m_observing = false;
};
