// The screenshot shared end to end against the local content service: the picture uploaded upright with the
// trigger events, nimbos and place it was taken with, then the service's link posted on Facebook through the share
// utility, the share-text composer and a scripted social-network SDK; and a failed upload retried.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Screenshot/lmscreenshotcontroller.h"
#include "Kit/LumoraKit/Controllers/Social/lmsharecomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/socialnetworkfake.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using platform::testing::FakeSocialNetworkSDK;
using platform::testing::pumpUntil;

namespace {

// Joins the real data actions and a local content service to a scripted social-network SDK, so one
// choice runs through upload, link and post. The fixture fills in the controller's context before
// the screen goes into a window; a test then picks Facebook and pumps the run loop until the
// composer, the retry alert or the finish count shows how far things have come. What was sent is
// read from the service's record of requests and from the calls the SDK kept.
class UploadDelegate : public LMScreenshotControllerDelegate {
public:
    int finished = 0;
    void screenshotControllerDidFinish(LMScreenshotController&) override { ++finished; }
};

class ScreenshotUpload : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        // The base goes first here and last in TearDown, so the data manager and the service it
        // provides are there for as long as the controller uses them.
        DataActionsTest::SetUp();
        useDrawnKitResources();
        platform::SharedProvider<platform::SocialNetworkSDK>::set(m_sdk);
        m_controller->delegate = m_delegate;
        m_controller->dataManager = m_dataManager;
        m_controller->screenshot = sidewaysPicture();
        m_controller->triggerEventIDs = {"event-a", "event-b"};
        m_controller->nimboIDs = {"nimbo-in-view"};
        // Six decimals each, so that rounding or a lost minus sign would show in the fields the
        // service receives.
        m_controller->location = LKLocation{51.501234, -0.123456};
        m_window->setRootViewController(m_controller);
        m_window->addSubview(m_controller->view());
    }
    void TearDown() override {
        platform::SharedProvider<platform::SocialNetworkSDK>::set(nullptr);
        LMResourceManager::setStringOverrides(std::nullopt);
        // Drops any scripted answers even when a test stopped early, so the next one meets a
        // service that replies normally.
        content().clearControls();
        DataActionsTest::TearDown();
    }
    // 640 x 960 as seen, stored sideways (960 x 640, turned right for display), with a red corner at the top left
    // as seen.
    static std::shared_ptr<Image> sidewaysPicture() {
        ImageContext context({960, 640}, true, 1);
        context.context().setFillColor(Color::rgba(0.1f, 0.7f, 0.2f));
        context.context().fillRect({0, 0, 960, 640});
        context.context().setFillColor(Color::rgba(0.9f, 0.1f, 0.1f));
        // After the clockwise turn this stored bottom left corner is the top left as seen. If the
        // pixels were sent as stored, the same corner would be green.
        context.context().fillRect({0, 630, 10, 10});
        return context.image()->withOrientation(ImageOrientation::Right, 1);
    }
    // Null while nothing is presented and also when something other than a composer is on top, so
    // it can be polled during the upload.
    std::shared_ptr<LMShareComposeViewController> shownComposer() const {
        auto navigation = std::dynamic_pointer_cast<NavigationController>(m_controller->presentedViewController());
        return navigation ? std::dynamic_pointer_cast<LMShareComposeViewController>(navigation->topViewController())
                          : nullptr;
    }
    std::shared_ptr<FakeSocialNetworkSDK> m_sdk = std::make_shared<FakeSocialNetworkSDK>();
    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    std::shared_ptr<LMScreenshotController> m_controller = std::make_shared<LMScreenshotController>();
    std::shared_ptr<UploadDelegate> m_delegate = std::make_shared<UploadDelegate>();
};

TEST_F(ScreenshotUpload, UploadedUprightWithItsContextThenSharedOnFacebook) {
    LMResourceManager::setStringOverrides(
        std::map<std::string, std::string>{{"LKShareScreenshotFacebookStringKey", "Seen at the fair"}});
    // Counted beforehand because the check is for one more request, whatever the service has
    // already recorded.
    const auto before = requestsTo("/phone/addScreenshot");
    m_controller->actionSheetDidDismissWithButtonIndex(0);
    EXPECT_EQ(m_controller->shareMethod(), 4);
    ASSERT_NE(m_controller->hudView(), nullptr);
    EXPECT_EQ(m_controller->hudView()->textView()->text(), "Uploading Screenshot");
    // Held only while the upload runs: it is set before the run loop turns and is null again once
    // the composer shows.
    EXPECT_NE(m_controller->uploadAction(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return shownComposer() != nullptr; })) << "no composer after the upload";
    EXPECT_EQ(m_controller->uploadAction(), nullptr);
    EXPECT_EQ(m_controller->hudView()->completionTextView()->text(), "Screenshot uploaded!");

    // What the service received: one upload, the picture upright, and every id and the place.
    ASSERT_EQ(requestsTo("/phone/addScreenshot"), before + 1);
    const auto request = lastRequestTo("/phone/addScreenshot");
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.fieldValues("triggerEventId"), (std::vector<std::string>{"event-a", "event-b"}));
    EXPECT_EQ(request.fieldValues("nimboId"), (std::vector<std::string>{"nimbo-in-view"}));
    // The coordinates travel as text with all six decimals kept.
    EXPECT_EQ(request.field("latitude"), "51.501234");
    EXPECT_EQ(request.field("longitude"), "-0.123456");
    ASSERT_EQ(request.files.size(), 1u);
    EXPECT_EQ(request.files[0].name, "data");
    EXPECT_EQ(request.files[0].contentType, "image/png");
    auto uploaded = Image::imageWithData(
        std::vector<std::uint8_t>(request.files[0].content.begin(), request.files[0].content.end()));
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->pixelWidth(), 640);
    EXPECT_EQ(uploaded->pixelHeight(), 960);
    // The turn has to be in the pixels themselves: the size is 640 x 960 and no orientation is
    // left for the receiver to apply.
    EXPECT_EQ(uploaded->orientation(), ImageOrientation::Up);
    const Color corner = uploaded->pixelAt(4, 4);
    // The marker's red is 0.9 and the ground's 0.1, so the limits of 0.8 and 0.2 leave room for
    // rounding on both sides.
    EXPECT_GT(corner.red, 0.8f) << "the uploaded picture is not upright";
    EXPECT_LT(uploaded->pixelAt(634, 4).red, 0.2f);

    // The link goes to Facebook through the composer, with the host's text.
    auto composer = shownComposer();
    EXPECT_EQ(composer->title(), "Facebook");
    EXPECT_EQ(composer->textView()->text(), "Seen at the fair");
    // The upload alone posts nothing; the link goes out only after the user confirms the text
    // here.
    composer->sharePressed();
    ASSERT_TRUE(pumpUntil([&] { return m_delegate->finished == 1; }));
    const auto posts = m_sdk->callsNamed("graphRequest");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/me/feed");
    EXPECT_EQ(posts[0].parameters.at("message"), "Seen at the fair");
    const std::string link = posts[0].parameters.at("link");
    EXPECT_NE(link.find("/screenshots/"), std::string::npos) << link;
    // A search from the end limited to position 0 matches only at the start, so this asks whether
    // the link begins with https.
    EXPECT_EQ(link.rfind("https://", 0), 0u) << link;
    // The composer stays for the camera screen to dismiss with this screen.
    EXPECT_EQ(shownComposer(), composer);
    EXPECT_EQ(m_delegate->finished, 1);
}

TEST_F(ScreenshotUpload, AFailedUploadIsRetriedOnRequest) {
    // The service keeps answering 503 until the controls are cleared, so the upload cannot succeed
    // before the retry is asked for.
    content().answer503("/phone/addScreenshot", -1, 100);
    m_controller->actionSheetDidDismissWithButtonIndex(0);
    ASSERT_TRUE(pumpUntil([&] { return m_controller->retryAlert() != nullptr; }));
    EXPECT_EQ(m_controller->uploadAction(), nullptr);
    EXPECT_EQ(m_controller->retryAlert()->title(), "Oops!");
    EXPECT_EQ(shownComposer(), nullptr);
    EXPECT_EQ(m_delegate->finished, 0);
    content().clearControls();
    // Index 1 is Retry. The controls are cleared first, since otherwise the second upload would
    // fail like the first.
    m_controller->alertViewClickedButtonAtIndex(*m_controller->retryAlert(), 1);
    ASSERT_TRUE(pumpUntil([&] { return shownComposer() != nullptr; }));
    EXPECT_EQ(lastRequestTo("/phone/addScreenshot").status, 200);
    shownComposer()->backPressed();
    // Leaving the composer without sharing still ends the screen, since any result of the share
    // counts as done.
    ASSERT_TRUE(pumpUntil([&] { return m_delegate->finished == 1; }));
    EXPECT_TRUE(m_sdk->callsNamed("graphRequest").empty());
}

} // namespace
