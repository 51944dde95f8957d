// The single-command HTTP operations on a real queue against the local content service: each sends its command
// with its own properties (as the service logged it) and hands the parsed result to its target on the target's
// thread; a failed call and a missing nimbo arrive as errors.
#include <gtest/gtest.h>

#include <typeindex>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/trainer.h"

namespace lmhttptest {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::pumpUntil;

// Receives what an operation reports. The operation keeps only a weak reference to it, so perform
// owns it for the whole wait. outputs keeps every delivery, which lets perform tell a single
// report from a repeated one.
class Target {
public:
    void got(std::any output) {
        heardOnMain = platform::RunLoop::current() == platform::RunLoop::main();
        outputs.push_back(std::move(output));
    }
    std::vector<std::any> outputs;
    bool heardOnMain = false;
};

Bytes pngOf(unsigned width, unsigned height, std::uint32_t seed) {
    const auto picture = lumora::tools::makeTestPicture(width, height, seed);
    return lumora::contentservice::encodePng(width, height, 1, picture.pixels);
}

// Renders the first trigger's picture as a camera might see it, for the matching row. The steps
// apply in order: the picture's centre moves to the origin (by -80, -60 for 160 by 120), so that
// tilt and the doubling act about the centre, and the last translation puts it at 320, 240, the
// middle of the 640 by 480 frame.
Bytes frameJpegShowingTrigger0() {
    using lumora::tools::PlaneHomography;
    const auto picture = lumora::contentservice::triggerPicture(0, 160, 120);
    const PlaneHomography h = PlaneHomography::translation(-0.5 * picture.width, -0.5 * picture.height)
                                  .then(PlaneHomography::tilt(0.35, 0.15, 2.0, picture.width))
                                  .then(PlaneHomography::scaling(2.0))
                                  .then(PlaneHomography::translation(320, 240));
    return lumora::contentservice::encodeJpeg(lumora::tools::renderView(picture, h, 640, 480, 100), 70);
}

class LMHTTPOperationsTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        m_queue.setMaxConcurrentOperationCount(5);
    }
    void TearDown() override {
        m_queue.cancelAllOperations();
        // A cancelled operation may still be on its way to hand its output to main, so main has to
        // keep turning until the queue is empty, before the base class takes down what the
        // operations use.
        ASSERT_TRUE(pumpUntil([&] { return m_queue.operationCount() == 0; }));
        ClientTest::TearDown();
    }
    // Queues the operation as the data manager does and turns main until its output arrived.
    std::any perform(const std::shared_ptr<LMHTTPOperation>& op) {
        auto target = std::make_shared<Target>();
        op->setService(m_service);
        // The target and thread are set before queueing, because the operation reads them as soon
        // as its work is done and reports nothing if it finds no thread.
        op->setTargetTargetThreadSelector(target, platform::RunLoop::main(), &Target::got);
        m_queue.addOperation(op);
        // These are EXPECT checks because ASSERT cannot be used in a function that returns a
        // value. After a timeout the code goes on and returns an empty any, with the failure
        // already recorded.
        EXPECT_TRUE(pumpUntil([&] { return !target->outputs.empty(); })) << op->className() << " never reported";
        EXPECT_TRUE(target->heardOnMain) << op->className();
        EXPECT_EQ(target->outputs.size(), 1u);
        EXPECT_EQ(op->call(), nullptr) << "the call is let go once the operation ends";
        return target->outputs.empty() ? std::any() : target->outputs.front();
    }

    platform::OperationQueue m_queue;
};

// One step of the script below. host is only the first label, so "phone" matches
// phone.lumora.test. The sent request is looked up by host and path, while command labels the
// trace and decides whether shouldUseSPDY is checked.
struct Row {
    int command;
    std::string host, path;
    std::type_index result; // void: no result
    // A factory and not a ready operation: it runs only when the row's turn comes, so it can read
    // ids that the checks of earlier rows have stored.
    std::function<std::shared_ptr<LMHTTPOperation>()> make;
    std::function<void(const std::any&)> check = nullptr;
};

TEST_F(LMHTTPOperationsTest, EveryOperationSendsItsCommandAndDeliversTheParsedResult) {
    signIn("httpops", "httpops pw", false);
    const LKLocation here{51.5, -0.12};
    const Bytes png = pngOf(96, 72, 5);

    // Made by earlier rows, read by later ones.
    std::shared_ptr<LKChannel> newChannel, otherChannel;
    // The lambdas in rows capture these by reference. Each stays null or empty until the check of
    // the row that produces it has run.
    std::shared_ptr<LKOverlay> newOverlay;
    std::string newNimbo;
    std::shared_ptr<LKNimbo> heldNimbo;

    const std::type_index none = typeid(void), jsonType = typeid(json), text = typeid(std::string),
                          bytes = typeid(Bytes), overlay = typeid(std::shared_ptr<LKOverlay>),
                          overlays = typeid(std::vector<std::shared_ptr<LKOverlay>>),
                          nimbo = typeid(std::shared_ptr<LKNimbo>),
                          nimbos = typeid(std::vector<std::shared_ptr<LKNimbo>>),
                          triggers = typeid(std::vector<std::shared_ptr<LKTrigger>>);

    auto happenings = [](std::int32_t code, std::any input) {
        auto op = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(code);
        op->setInput(std::move(input));
        return std::static_pointer_cast<LMHTTPOperation>(op);
    };
    // Reads the added nimbo back from the service into heldNimbo. It is used after the add, the
    // edit and the move, so each later step works on the current state and the final checks see
    // what the service stored, not what the client sent.
    auto refetchNimbo = [&] {
        return Row{42, "phone", "/nimbo/get", nimbo,
                   [&] { return happenings(kLMFetchHappeningsGetNimbo, newNimbo); },
                   [&](const std::any& out) { heldNimbo = std::any_cast<std::shared_ptr<LKNimbo>>(out); }};
    };

    // The order matters. The overlay and both channels come before the nimbo that uses them, the
    // nimbo is fetched before it is edited or moved, and the owned list is read right after the
    // two overlays are added.
    std::vector<Row> rows = {
        {9, "phone", "/augmentation/add", overlay,
         [&] {
             auto op = LMOperation::op<LMAddAccessoryHTTPOp>();
             op->data = png;
             op->mimeType = "image/png";
             op->name = "Op picture";
             op->rotation = 90;
             // Starting at 0, 0 and ending at 96, 72, the crop covers the whole of the picture
             // made above.
             op->cropRect = std::array<double, 4>{0, 0, 96, 72};
             return op;
         },
         [&](const std::any& out) {
             newOverlay = std::any_cast<std::shared_ptr<LKOverlay>>(out);
             EXPECT_EQ(newOverlay->name, "Op picture");
         }},
        {37, "phone", "/augmentation/addPlaceholder", overlay,
         [] {
             auto op = LMOperation::op<LMAddPlaceholderAugmentationHTTPOp>();
             op->name = "Later";
             op->type = 2;
             return op;
         },
         [](const std::any& out) { EXPECT_EQ(std::any_cast<std::shared_ptr<LKOverlay>>(out)->augType, 2); }},
        {7, "phone", "/augmentation/listOwned", overlays,
         [] {
             auto op = LMOperation::op<LMGetMyOverlaysHTTPOp>();
             op->maxResults = 10;
             return op;
         },
         [](const std::any& out) {
             // The two just added.
             EXPECT_EQ(std::any_cast<std::vector<std::shared_ptr<LKOverlay>>>(out).size(), 2u);
         }},
        {8, "phone", "/augmentation/counts", jsonType, [] { return LMOperation::op<LMGetAugmentationCountsHTTPOp>(); }},
        {6, "phone", "/augmentation/search", overlays,
         [] {
             auto op = LMOperation::op<LMGetAccessoriesHTTPOp>();
             op->searchString = "image";
             op->augType = 1;
             op->maxResults = 5;
             op->skip = 1;
             return op;
         }},
        {40, "phone", "/world/listOwned", triggers, [] { return LMOperation::op<LMHTTPOpGetMyTriggers>(); }},
        {19, "phone", "/channels/add", typeid(std::shared_ptr<LKChannel>),
         [&] {
             auto op = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsCreate);
             op->setInput(LMDictionary{{"name", std::string("Ops")}, {"privacy", std::string("private")},
                                       {"description", std::string("Made by an operation")}, {"icon", png}});
             return op;
         },
         [&](const std::any& out) { newChannel = std::any_cast<std::shared_ptr<LKChannel>>(out); }},
        {19, "phone", "/channels/add", typeid(std::shared_ptr<LKChannel>),
         [&] {
             auto op = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(kLMFetchChannelsCreate);
             // The second channel leaves out the description and icon, so creation is exercised
             // with and without them. It later serves as the destination of the move.
             op->setInput(LMDictionary{{"name", std::string("Ops moved")}, {"privacy", std::string("public")}});
             return op;
         },
         [&](const std::any& out) { otherChannel = std::any_cast<std::shared_ptr<LKChannel>>(out); }},
        {22, "phone", "/nimbo/add", jsonType,
         [&] {
             // Starts the nimbo with overlay-00000 in the first new channel. The edit and the move
             // below then each change one of these, which is what the last two checks look for.
             // newChannel is dereferenced here, so its row must have succeeded.
             return happenings(kLMFetchHappeningsAddAnywhere,
                               LMDictionary{{"accessory", std::string("overlay-00000")}, {"name", std::string("Here")},
                                            {"worldId", std::string("trigger-00000")},
                                            {"anchorPoints", std::vector<LKPoint3D>{{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}}},
                                            {"channelId", *newChannel->uuid}, {"privacy", 0}, {"location", here}});
         },
         [&](const std::any& out) { newNimbo = std::any_cast<json>(out)["nimboId"]; }},
        refetchNimbo(),
        {49, "phone", "/nimbo/edit", none,
         [&] {
             auto op = LMOperation::op<LMHTTPOpEditNimbo>();
             op->nimbo = heldNimbo;
             op->augId = newOverlay->uuid;
             return op;
         }},
        refetchNimbo(),
        {50, "phone", "/nimbo/move", jsonType,
         [&] {
             auto op = LMOperation::op<LMHTTPOpMoveNimbo>();
             op->nimbo = heldNimbo;
             // The destination is given as a channel's uuid.
             op->targetString = otherChannel->uuid;
             return op;
         }},
        refetchNimbo(),
        {47, "phone", "/phone/addScreenshot", text,
         [&] {
             auto op = LMOperation::op<LMHTTPOpAddScreenshot>();
             op->image = png;
             op->triggerEventIDs = std::vector<std::string>{"e1"};
             op->nimboIDs = std::vector<std::string>{newNimbo};
             op->location = here;
             return op;
         },
         [](const std::any& out) {
             // rfind with position 0 can match only at the very start, so this is a prefix test.
             // The rest of the location is left open.
             EXPECT_EQ(std::any_cast<std::string>(out).rfind("https://media.lumora.test/screenshots/", 0), 0u);
         }},
        {48, "phone", "/search/global", typeid(std::vector<LMSearchResult>),
         [] {
             auto op = LMOperation::op<LMHTTPOpSearchLumora>();
             op->searchString = "1";
             op->searchType = "all";
             return op;
         },
         [](const std::any& out) { EXPECT_FALSE(std::any_cast<std::vector<LMSearchResult>>(out).empty()); }},
        {28, "phone", "/phone/getSplashInfo", jsonType, [] { return LMOperation::op<LMHTTPOpGetSplashInfo>(); }},
        {29, "phone", "/phone/getSplash", bytes,
         [] {
             auto op = LMOperation::op<LMHTTPOpGetSplashData>();
             op->splashId = "splash-1";
             op->size = "320x480";
             return op;
         },
         [](const std::any& out) { EXPECT_FALSE(std::any_cast<Bytes>(out).empty()); }},
        {60, "phone", "/phone/help", text, [] { return LMOperation::op<LMGetHelpLocationHTTPOp>(); },
         [](const std::any& out) {
             EXPECT_EQ(std::any_cast<std::string>(out), "https://media.lumora.test/help/index.html");
         }},
        {61, "matching", "/", nimbos,
         [&] {
             auto op = LMOperation::op<LMHTTPOpMatchImage>();
             // The frame shows trigger picture 0, so the first nimbo found has to hang on
             // trigger-00000. The check does not require it to be the nimbo added above.
             op->setInput(LMDictionary{{"request", LMMatchRequest::requestWithJPEGData(frameJpegShowingTrigger0())},
                                       {"location", here}});
             return op;
         },
         [](const std::any& out) {
             auto found = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(out);
             // Inside a lambda ASSERT leaves only the lambda, which is enough to keep found[0]
             // from being read on an empty list.
             ASSERT_FALSE(found.empty());
             EXPECT_EQ(found[0]->triggerId, std::optional<std::string>("trigger-00000"));
         }},
    };

    for (const Row& row : rows) {
        auto op = row.make();
        SCOPED_TRACE(op->className() + " (command " + std::to_string(row.command) + ")");
        // Emptied before each operation, so a request left by an earlier row with the same path,
        // such as the repeated fetches, cannot satisfy this one.
        clearLog();
        const std::any out = perform(op);
        const LoggedRequest* sent = nullptr;
        // Kept in a local because sent points into it. If several requests match, the last one is
        // taken.
        const auto requests = log();
        for (const auto& request : requests)
            if (request.host == row.host + ".lumora.test" && request.path == row.path)
                sent = &request;
        ASSERT_NE(sent, nullptr) << "not in the service's log";
        // Leaving the test here also keeps later rows from running without the values this one
        // should have stored. The message is built only on failure, when LMErrorFrom has an error
        // to return.
        ASSERT_FALSE(LMIsError(out)) << LMErrorFrom(out)->domain << " " << LMErrorFrom(out)->code;
        // An operation without a result, such as the edit, reaches the target as an empty any,
        // which is compared as void.
        EXPECT_EQ(std::type_index(out.has_value() ? out.type() : typeid(void)), row.result);
        if (row.command != 19 && row.command != 22 && row.command != 42)
            EXPECT_FALSE(op->shouldUseSPDY()); // only the families use the multiplexed queue
        if (row.check && out.has_value())
            row.check(out);
    }
    ASSERT_TRUE(heldNimbo);
    EXPECT_EQ(heldNimbo->links().at(0).augId, newOverlay->uuid) << "the edit replaced the overlay";
    EXPECT_EQ(heldNimbo->channelId, otherChannel->uuid) << "the move reached the other channel";
}

TEST_F(LMHTTPOperationsTest, FailuresArriveAsErrors) {
    signIn("httpops-fail", "pw", false);
    // A refused call: the service's error with the HTTP status as code.
    auto gone = LMOperation::op<LMHTTPOpMoveNimbo>();
    // The nimbo is made locally with an id the service does not know, so the operation has
    // something to send and the refusal comes from the service.
    gone->nimbo = LKNimbo::nimboWithNameAndId("gone", "nimbo-does-not-exist");
    gone->targetString = "public";
    const std::any refused = perform(gone);
    ASSERT_TRUE(LMIsError(refused));
    EXPECT_EQ(LMErrorFrom(refused)->domain, "LMHTTPService Error");
    EXPECT_GE(LMErrorFrom(refused)->code, 400);

    // No nimbo given: an error named after the operation, and nothing sent.
    struct Case {
        std::string domain;
        std::shared_ptr<LMHTTPOperation> op;
    };
    const std::vector<Case> cases = {{"LMHTTPOpEditNimbo", LMOperation::op<LMHTTPOpEditNimbo>()},
                                     {"LMHTTPOpMoveNimbo", LMOperation::op<LMHTTPOpMoveNimbo>()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        clearLog();
        const std::any out = perform(c.op);
        ASSERT_TRUE(LMIsError(out));
        // The domain tells the two failures apart: LMHTTPOpMoveNimbo gives "LMHTTPService Error"
        // when the service refuses it above, but its own name when it has no nimbo.
        EXPECT_EQ(LMErrorFrom(out)->domain, c.domain);
        EXPECT_TRUE(LMErrorFrom(out)->userInfo.contains("Exception"));
        EXPECT_TRUE(log().empty());
    }
}

} // namespace
} // namespace lmhttptest
