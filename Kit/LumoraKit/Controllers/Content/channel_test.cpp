// The channel header's layout by kind of channel (another's, own, own default; with and without a description and
// an owner), its like details followed as they change, and which press goes to which delegate call. No display and
// no service: the drawn kit pictures give the buttons their proportions.

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controllers/Content/lmchannelheaderview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"

namespace {

using platform::ui::Rect;

// Frames are kept as centre and size: compared to a hundredth of a point.
void expectRect(const Rect& actual, const Rect& expected) {
    // These are EXPECT checks, so all four values are compared even if the first is off. A failure
    // is reported at these lines and not at the caller's, which is why the layout test names its
    // case with SCOPED_TRACE.
    EXPECT_NEAR(actual.x(), expected.x(), 0.01f);
    EXPECT_NEAR(actual.y(), expected.y(), 0.01f);
    EXPECT_NEAR(actual.width(), expected.width(), 0.01f);
    EXPECT_NEAR(actual.height(), expected.height(), 0.01f);
}

// Writes down each press as a word, in order of arrival, so that a test can compare both which
// calls came and their sequence. The map question is answered with no and is not recorded.
class RecordingHeaderDelegate : public LMChannelHeaderViewDelegate {
public:
    void subscribeButtonPressedInChannelHeaderView(LMChannelHeaderView&) override { calls.push_back("follow"); }
    void likeButtonPressedInChannelHeaderView(LMChannelHeaderView&) override { calls.push_back("like"); }
    void shareButtonPressedInChannelHeaderView(LMChannelHeaderView&) override { calls.push_back("share"); }
    void privacyButtonPressedInChannelHeaderView(LMChannelHeaderView&) override { calls.push_back("privacy"); }
    bool shouldShowMapForChannelHeaderView(LMChannelHeaderView&) override { return false; }
    std::vector<std::string> calls;
};

// Builds channels and headers for the tests below. The kit pictures have to be in place before a
// header is made, since the expected button widths come from their proportions. The delegate
// belongs to the fixture, so it outlives the headers that a test creates.
class ChannelHeader : public ::testing::Test {
protected:
    void SetUp() override { useDrawnKitResources(); }
    std::shared_ptr<LMChannelHeaderView> header(const std::shared_ptr<LKChannel>& channel) {
        auto view = LMChannelHeaderView::headerWithFrameChannelDelegate({}, channel, m_delegate);
        // Only the width of this frame shows up in the expected result: the layout test finds the
        // header at x 0, y 10, with a height that follows from its contents and not the 335 given
        // here.
        view->changeFrame({2, 2, 312, 335});
        return view;
    }
    static std::shared_ptr<LKChannel> channel(bool mine, bool isDefault, const std::optional<std::string>& description,
                                              const std::optional<std::string>& owner) {
        // Every channel has the same id, but each call returns a new object, so likes and
        // observers do not carry over from one case to the next.
        auto c = LKChannel::channelWithNameAndId(std::string("Channel"), std::string("channel-x"));
        c->myChannel = mine;
        c->defaultChannel = isDefault;
        c->desc = description;
        c->owner = owner;
        c->privacy = kLKChannelPublic;
        // An icon of its own: no download is asked for.
        c->setThumbnail(platform::ui::Image::create(8, 8, platform::ui::Image::Format::Premultiplied));
        return c;
    }
    std::shared_ptr<RecordingHeaderDelegate> m_delegate = std::make_shared<RecordingHeaderDelegate>();
};

// Runs one header per row of the table and checks it from top to bottom. Most expected positions
// are worked out from the frame of the view above, so one wrong height tends to show up in the
// checks after it as well.
TEST_F(ChannelHeader, LayoutByKindOfChannel) {
    // A run of 400 letters without a space: together with the short word before it, far more than
    // three lines can hold at this width.
    const std::string longText(400, 'x');
    struct Case {
        const char* name;
        bool mine, isDefault;
        std::optional<std::string> description, owner;
        bool follow, privacy;
        // The rows with -1 are those that have a Follow button. Like then starts at 10 + 25 + 15 =
        // 50; without Follow it moves up to 10, the place Follow would have had.
        float likeY;        // -1: 15 under the Follow button
        int descriptionLines; // 0: no description, zero size
    };
    const std::vector<Case> cases{
        {"another's channel", false, false, std::string("Short words"), std::string("someone"), true, false, -1, 1},
        {"own channel", true, false, std::string("Short words"), std::string("me"), false, true, 10, 1},
        {"own default channel", true, true, std::string("Short words"), std::string("me"), false, false, 10, 1},
        {"no description", false, false, std::nullopt, std::string("someone"), true, false, -1, 0},
        {"description cut at three lines", false, false, std::string("word ") + longText, std::string("someone"), true,
         false, -1, 3},
        {"no owner", false, false, std::string("Short words"), std::nullopt, true, false, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = header(channel(c.mine, c.isDefault, c.description, c.owner));
        const float w = 312;
        // The ratio is height over width, so dividing the height by it gives the width. A ratio of
        // 0.25 would make a button 25 high 100 wide.
        const float b = LMChannelHeaderView::kButtonHeight / view->likeButton()->recommendedAspectRatio();
        EXPECT_EQ(view->followButton() != nullptr, c.follow);
        EXPECT_EQ(view->privacyButton() != nullptr, c.privacy);
        // The 30 is three gaps of 10: left of the icon, between icon and buttons, and right of the
        // buttons. With b at 100 the icon would be 182 wide, from 10 to 192, and the buttons would
        // start at 202.
        expectRect(view->iconView()->frame(), Rect(10, 10, w - 30 - b, (w - 30 - b) / 1.5f));
        // The Follow button is looked at only for the -1 rows, because the others expect it to be
        // null.
        const float likeY = c.likeY < 0 ? view->followButton()->frame().maxY() + 15 : c.likeY;
        if (c.follow) {
            expectRect(view->followButton()->frame(), Rect(w - 10 - b, 10, b, 25));
        }
        expectRect(view->likeButton()->frame(), Rect(w - 10 - b, likeY, b, 25));
        EXPECT_FLOAT_EQ(view->shareButton()->frame().y(), view->likeButton()->frame().maxY() + 15);
        if (c.privacy) {
            // In the one row with a privacy button Like is at 10, so Share is at 10 + 25 + 15 = 50
            // and privacy at 90.
            EXPECT_FLOAT_EQ(view->privacyButton()->frame().y(), view->shareButton()->frame().maxY() + 15);
            EXPECT_EQ(view->privacyButton()->type(), 9) << "public";
        }
        // The owner line keeps its place when hidden.
        EXPECT_EQ(view->byLabel()->isHidden(), !c.owner.has_value());
        EXPECT_FLOAT_EQ(view->byLabel()->frame().y(), view->countLabel()->frame().maxY() + 2.5f);
        // Measured from the owner line even when that is hidden, so a channel without an owner
        // gets an information area of the same make-up.
        EXPECT_FLOAT_EQ(view->moreInfoView()->frame().height(), view->byLabel()->frame().maxY() + 5);
        const float line = view->descriptionLabel()->font().lineHeight();
        const Rect text = view->descriptionLabel()->frame();
        if (c.descriptionLines == 0) {
            // Without a description the label has no size and sits right at the edge of the
            // information area, without the gap of 10. The header's expected height below then
            // ends at that edge too.
            expectRect(text, Rect(10, view->moreInfoView()->frame().maxY(), 0, 0));
        } else {
            EXPECT_FLOAT_EQ(text.y(), view->moreInfoView()->frame().maxY() + 10);
            // The label is expected to be one line taller than its text. Half a line of tolerance
            // still tells the line counts apart: one line of text must give 1.5 to 2.5 line
            // heights, three must give 3.5 to 4.5.
            EXPECT_NEAR(text.height(), (c.descriptionLines + 1) * line, 0.5f * line);
            EXPECT_LE(text.width(), w - 20);
        }
        // The header ends at the description's bottom edge, 10 below its holder's top.
        expectRect(view->frame(), Rect(0, 10, w, text.maxY()));
        EXPECT_EQ(view->backgroundImageView()->frame(), view->moreInfoView()->bounds());
        ASSERT_TRUE(view->backgroundImageView()->image());
        EXPECT_EQ(view->thumbnailDownload(), nullptr) << "a channel with an icon asks for none";
    }
}

// Follows one header through its life: likes arriving after it was built, presses on its buttons,
// and its release while the channel lives on.
TEST_F(ChannelHeader, LikeDetailsAndPresses) {
    auto c = channel(false, false, std::string("Text"), std::string("someone"));
    auto view = header(c);
    EXPECT_EQ(view->likesLabel()->text(), "") << "no likes yet";
    EXPECT_FALSE(view->likeButton()->isSelected());
    auto details = std::make_shared<LMLikeDetails>();
    details->numberOfLikes = 3;
    details->likedByUser = true;
    // The header already exists at this point, so the label and button can only be right below if
    // it reacts to the change. The details are filled in first because it is the setting of the
    // whole object that is observed.
    c->setLikeDetails(details);
    EXPECT_EQ(view->likesLabel()->text(), "3 likes");
    EXPECT_TRUE(view->likeButton()->isSelected());
    EXPECT_FALSE(view->likeButton()->isUserInteractionEnabled()) << "liked once, not unliked here";

    // Like has its user interaction turned off by now and is still expected in the list: the event
    // is sent straight to the button's actions and does not pass through touch handling. Privacy
    // is left out because another's channel has no such button.
    for (const auto& button : {view->followButton(), view->likeButton(), view->shareButton()})
        button->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    EXPECT_EQ(m_delegate->calls, (std::vector<std::string>{"follow", "like", "share"}));
    // A button that the header does not own must be ignored, so the count stays at the three calls
    // made above.
    platform::ui::Button stranger;
    view->buttonPressed(stranger);
    EXPECT_EQ(m_delegate->calls.size(), 3u);

    view->updateFollowButton(true);
    EXPECT_TRUE(view->followButton()->isSelected());
    // A header that has gone leaves the channel's observers as they were.
    view.reset();
    // The reset dropped the test's only reference to the header, while c keeps the channel alive
    // to be asked. Zero is expected because that header was its one observer.
    EXPECT_EQ(c->observerCountForKeyPath("likeDetails"), 0u);
}

} // namespace
