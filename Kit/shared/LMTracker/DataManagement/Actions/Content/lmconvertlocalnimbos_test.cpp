// The upload of a local-only overlay and the move of its nimbos onto it, against the local content service on the
// manual clock: the overlay list is read every 5 s until the service has processed the upload, at most 120 times;
// only nimbos that show nothing but the placeholder move; a failed conversion leaves everything as it was.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"

#include <filesystem>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "tools/contentservice/seed.h"

namespace {

using lmactionstest::DataActionsTest;
using platform::testing::pumpUntil;
using platform::ui::Image;

// Builds the starting state for the conversion tests: a local-only overlay with one nimbo that the
// conversion may move and one that it must leave where it is.
class LMConvertLocalNimbosTest : public DataActionsTest {
protected:
    // An empty overlayId means the overlay could not be made, so tests assert on it before they
    // use the rest.
    struct Placeholder {
        std::string overlayId;
        std::string onlyPlaceholder; // a nimbo that shows nothing else
        std::string withSecondOverlay; // a nimbo the tracker shows with a second overlay as well
    };

    // A local-only picture overlay with two nimbos on it, stored and in the tracker.
    Placeholder makePlaceholder(const std::string& name) {
        Placeholder made;
        // The upload test later decodes the picture that was sent and expects these same 300 by
        // 200 pixels.
        auto grey = lumora::contentservice::triggerPicture(5, 300, 200);
        auto picture = Image::imageWithData(lumora::contentservice::encodePng(300, 200, 1, grey.pixels));
        EXPECT_TRUE(run(LKActionAddOverlay::createWithImage(picture, name, true, m_outcomes))) << errorText();
        const auto* overlay = resultAs<std::shared_ptr<LKOverlay>>();
        if (!overlay)
            return made;
        made.overlayId = *(*overlay)->uuid;
        made.onlyPlaceholder = publishOn(made.overlayId, {made.overlayId});
        // The placeholder comes last in the list because publishOn gives the last entry the
        // nimbo's real link id.
        made.withSecondOverlay = publishOn(made.overlayId, {"overlay-elsewhere", made.overlayId});
        return made;
    }

    // A nimbo on the overlay, stored as the sync stores it; the tracker shows it with links to these overlays, the
    // nimbo's own link last.
    std::string publishOn(const std::string& overlayId, const std::vector<std::string>& shownOverlays) {
        EXPECT_TRUE(run(LKActionAddNimbo::create(overlayId, "On the placeholder", "trigger-00002",
                                                 LKLocation{51.5, -0.12}, std::nullopt, kLKChannelPublic, {},
                                                 m_outcomes)))
            << errorText();
        // An empty id stands for a reply that is missing or has no nimboId; the check on the
        // stored nimbo below then reports the failure.
        const auto* reply = resultAs<nlohmann::json>();
        const std::string id = reply ? reply->value("nimboId", "") : "";
        auto stored = storeFromService(id);
        // ADD_FAILURE records the problem without leaving the function. The ASSERT macros cannot
        // be used here, since they return without a value and this function returns a string.
        if (!stored || stored->linkIds.empty()) {
            ADD_FAILURE() << "nimbo " << id << " not stored";
            return id;
        }
        LMNimbo shown;
        shown.nimboId = id;
        for (size_t i = 0; i < shownOverlays.size(); ++i) {
            LMLink link;
            link.overlayId = shownOverlays[i];
            // The last link gets the id of the nimbo's stored link and the others an invented one.
            // For two overlays, i = 0 gives "link-elsewhere-" plus the nimbo id, and i = 1 gives
            // the stored id because 1 + 1 equals the size.
            link.linkId = i + 1 == shownOverlays.size() ? stored->linkIds.back() : "link-elsewhere-" + id;
            shown.links.push_back(link);
        }
        // The additional link is put into the tracker's nimbo alone, so a conversion has to
        // consult the tracker to learn that the nimbo shows a second overlay.
        m_tracker->addNimbo(shown);
        return id;
    }

    // Returns the overlay of the nimbo's first link as the service has it now. A missing nimbo or
    // one without links gives an empty string, so a comparison with a real id fails instead of
    // crashing.
    std::string serviceOverlayOf(const std::string& nimboId) {
        auto nimbo = serviceNimbo(nimboId);
        if (!nimbo || nimbo->links().empty())
            return "";
        return nimbo->links().front().augId.value_or("");
    }

    // Gives the path and not the content, so a test still has to check that the file exists or
    // read it.
    std::optional<std::string> keptData(const std::string& overlayId) {
        return m_dataManager->placeheldAugDataPathForAugId(overlayId);
    }
};

TEST_F(LMConvertLocalNimbosTest, ThePollRunsEveryFiveSecondsUntilTheUploadIsProcessedAndStopsAfter120Tries) {
    struct Case {
        const char* name;
        const char* heldStatus; // listed instead of "complete"
        int heldListings;       // negative: for ever
        int expectedListings;
        bool converts;
    };
    // A case that converts needs one listing more than are held: with "pending" twice, listings 1
    // and 2 are held and listing 3 shows the upload complete. The last case is held throughout and
    // ends at kMaxPolls.
    const Case cases[] = {
        {"complete at the first listing", "pending", 0, 1, true},
        {"pending twice", "pending", 2, 3, true},
        {"a status the kit does not know, three times", "processing", 3, 4, true},
        {"never complete", "pending", -1, LKActionConvertLocalNimbos::kMaxPolls, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Placeholder placeholder = makePlaceholder(std::string("Poster ") + c.name);
        ASSERT_FALSE(placeholder.overlayId.empty());
        const auto kept = keptData(placeholder.overlayId);
        ASSERT_TRUE(kept && std::filesystem::exists(*kept));
        // The request counts keep growing from case to case, so each case compares with the counts
        // taken just before its own run.
        const std::size_t uploadsBefore = requestsTo("/augmentation/add");
        const std::size_t editsBefore = requestsTo("/nimbo/edit");

        // Set before the action starts, so that the very first listing already meets the held
        // status.
        content().holdOverlayStatus("", c.heldStatus, c.heldListings);
        // Time moves here only when the test advances it, so the longest case passes through 119
        // intervals of 5 s, 595 s in all, without really waiting. The scope ends with the loop
        // body, which gives each case a clock of its own.
        platform::testing::ManualClockScope clock(platform::Clock::currentTime());
        const double start = clock.clock().now();
        auto convert = LKActionConvertLocalNimbos::create(placeholder.overlayId, m_outcomes);
        ASSERT_TRUE(convert);
        EXPECT_EQ(convert->priority(), 0);
        // The action begins with local work and asks for no network; once the upload has been
        // sent, the same call is expected to return true.
        EXPECT_FALSE(convert->isNetworkConnectionRequired());
        // The outcome still holds what makePlaceholder's actions left. It is cleared so that an
        // old result or error cannot pass for this run's.
        m_outcomes->error.reset();
        m_outcomes->last.reset();
        ASSERT_NE(m_dataManager->startAction(convert), nullptr);
        std::vector<double> listedAt;
        bool uploadHeld = false;
        // Each pass waits for the next visible step: the end, a new poll, or the first sight of
        // the upload request. The size of listedAt is the number of polls already seen, so a
        // higher polls() means a new one.
        while (!convert->isFinished()) {
            ASSERT_TRUE(pumpUntil([&] {
                return convert->isFinished() || convert->polls() > int(listedAt.size()) ||
                       (!uploadHeld && requestsTo("/augmentation/add") > uploadsBefore);
            }));
            if (!uploadHeld && requestsTo("/augmentation/add") > uploadsBefore) {
                // The service now knows the upload: from here on it lists it as the case says.
                auto upload = lastRequestTo("/augmentation/add");
                EXPECT_EQ(upload.field("name"), std::string("Poster ") + c.name);
                EXPECT_TRUE(convert->isNetworkConnectionRequired());
                uploadHeld = true;
                // Waits until the action has moved on from the upload to a sub-action, a poll or
                // its end, so the next pass does not judge a state in between.
                ASSERT_TRUE(pumpUntil([&] { return convert->isFinished() || convert->polls() > 0 ||
                                                   convert->currentAction() != nullptr; }));
            }
            if (convert->polls() > int(listedAt.size())) {
                listedAt.push_back(clock.clock().now() - start);
                // The clock is advanced by one interval only when neither an operation nor a
                // sub-action is running. Moving it during a request would shift the recorded time
                // of the listing.
                if (!convert->isFinished() && !convert->currentOp() && !convert->currentAction())
                    clock.clock().advance(LKActionConvertLocalNimbos::kPollInterval);
            }
        }
        EXPECT_EQ(int(listedAt.size()), c.expectedListings);
        // The first listing comes at once and each later one an interval after the one before:
        // index 0 at 0 s, index 2 at 10 s.
        for (size_t i = 0; i < listedAt.size(); ++i)
            EXPECT_DOUBLE_EQ(listedAt[i], 5.0 * double(i)) << "listing " << i;
        std::cout << "  " << c.name << ": " << listedAt.size() << " listings, the last at "
                  << (listedAt.empty() ? 0.0 : listedAt.back()) << " s, " << errorText() << "\n";
        // However many listings were needed, the picture was uploaded once.
        EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore + 1);

        if (c.converts) {
            ASSERT_FALSE(m_outcomes->error) << errorText();
            const auto* uploaded = resultAs<std::shared_ptr<LKOverlay>>();
            ASSERT_TRUE(uploaded && *uploaded);
            // The service gives the upload an id of its own, which is why nimbos have to be moved
            // from the placeholder to it.
            EXPECT_NE((*uploaded)->uuid, placeholder.overlayId);
            EXPECT_EQ((*uploaded)->status, kLKTriggerStatusComplete);
            // Only the nimbo that showed nothing but the placeholder moved.
            EXPECT_EQ(requestsTo("/nimbo/edit"), editsBefore + 1);
            EXPECT_EQ(serviceOverlayOf(placeholder.onlyPlaceholder), *(*uploaded)->uuid);
            EXPECT_EQ(serviceOverlayOf(placeholder.withSecondOverlay), placeholder.overlayId);
            // dbNimbos lists the nimbo that was moved and leaves out the one with a second
            // overlay.
            ASSERT_EQ(convert->dbNimbos().size(), 1u);
            EXPECT_EQ(convert->dbNimbos().front()->uuid, placeholder.onlyPlaceholder);
        } else {
            ASSERT_TRUE(m_outcomes->error);
            EXPECT_EQ(m_outcomes->error->domain, "Overlay not processed in time");
            EXPECT_EQ(m_outcomes->error->userInfo.value("overlayId", ""), placeholder.overlayId);
            // Nothing moved and the placeholder is kept for the next run.
            EXPECT_EQ(requestsTo("/nimbo/edit"), editsBefore);
            EXPECT_EQ(serviceOverlayOf(placeholder.onlyPlaceholder), placeholder.overlayId);
            EXPECT_TRUE(m_dataManager->database()->selectOverlayWithId(placeholder.overlayId));
            EXPECT_TRUE(std::filesystem::exists(*kept));
        }
        // Ends the held status, so that the next case's hold is the only one in force.
        content().clearControls();
    }
}

TEST_F(LMConvertLocalNimbosTest, AFailedUploadKeepsThePlaceholderAndItsNimbosAndTheNextRunConverts) {
    auto& o = m_outcomes;
    const Placeholder placeholder = makePlaceholder("Kept poster");
    ASSERT_FALSE(placeholder.overlayId.empty());
    const auto kept = keptData(placeholder.overlayId);
    ASSERT_TRUE(kept);
    // The bytes are read before the refused upload, because a check that the file exists would not
    // notice that its content had changed.
    const auto keptBytes = lmtest::TestRoot::read(*kept);

    // The service refuses the upload.
    content().answer503("/augmentation/add", -1);
    EXPECT_FALSE(run(LMActionConvertLocalNimbosForOverlay::create(placeholder.overlayId, o)));
    ASSERT_TRUE(o->error);
    EXPECT_EQ(requestsTo("/nimbo/edit"), 0u);
    EXPECT_TRUE(m_dataManager->database()->selectOverlayWithId(placeholder.overlayId));
    EXPECT_EQ(lmtest::TestRoot::read(*kept), keptBytes);
    EXPECT_EQ(serviceOverlayOf(placeholder.onlyPlaceholder), placeholder.overlayId);
    // The placeholder has to stay in this list after a failure, since LMConvertLocalNimbosManager
    // finds the overlays it should upload through the same action.
    ASSERT_TRUE(run(LMActionGetLocalOverlayIds::create(o))) << errorText();
    ASSERT_TRUE(resultAs<std::vector<std::string>>());
    const auto localIds = *resultAs<std::vector<std::string>>();
    EXPECT_NE(std::find(localIds.begin(), localIds.end(), placeholder.overlayId), localIds.end());

    // The next run uploads, moves the nimbo and removes the placeholder's row.
    auto again = LMActionConvertLocalNimbosForOverlay::create(placeholder.overlayId, o);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->priority(), 0);
    ASSERT_TRUE(run(again)) << errorText();
    const auto* uploaded = resultAs<std::shared_ptr<LKOverlay>>();
    ASSERT_TRUE(uploaded && *uploaded);
    EXPECT_EQ(serviceOverlayOf(placeholder.onlyPlaceholder), *(*uploaded)->uuid);
    // After a successful run the database holds the uploaded overlay's row in place of the
    // placeholder's.
    EXPECT_FALSE(m_dataManager->database()->selectOverlayWithId(placeholder.overlayId));
    EXPECT_TRUE(m_dataManager->database()->selectOverlayWithId(*(*uploaded)->uuid));
    // The picture went up at its kept size with the placeholder's name.
    auto upload = lastRequestTo("/augmentation/add");
    EXPECT_EQ(upload.field("name"), "Kept poster");
    ASSERT_EQ(upload.files.size(), 1u);
    auto sent = lumora::contentservice::decodeImage(upload.files[0].content);
    EXPECT_EQ(sent.width, 300u);
    EXPECT_EQ(sent.height, 200u);
}

TEST_F(LMConvertLocalNimbosTest, MissingDataOrAnUnknownOverlayFailsWithoutTouchingAnything) {
    auto& o = m_outcomes;
    // Both actions refuse an empty id in create, before anything is started.
    EXPECT_EQ(LKActionConvertLocalNimbos::create("", o), nullptr);
    EXPECT_EQ(LMActionConvertLocalNimbosForOverlay::create("", o), nullptr);

    // An id that is not empty but not stored passes create; the failure appears when the action
    // runs, as an error with the domain kLMOverlayNotFound.
    EXPECT_FALSE(run(LKActionConvertLocalNimbos::create("overlay-never-stored", o)));
    ASSERT_TRUE(o->error);
    EXPECT_EQ(o->error->domain, kLMOverlayNotFound);

    const Placeholder placeholder = makePlaceholder("Lost poster");
    ASSERT_FALSE(placeholder.overlayId.empty());
    const auto kept = keptData(placeholder.overlayId);
    ASSERT_TRUE(kept);
    // Only the kept file goes and the database row stays, so the overlay is found but there is
    // nothing to upload.
    std::filesystem::remove(*kept);
    const std::size_t uploadsBefore = requestsTo("/augmentation/add");
    EXPECT_FALSE(run(LMActionConvertLocalNimbosForOverlay::create(placeholder.overlayId, o)));
    ASSERT_TRUE(o->error);
    EXPECT_EQ(o->error->domain, "Unable to upload data for Overlay");
    EXPECT_EQ(o->error->userInfo.value("overlayId", ""), placeholder.overlayId);
    // An unchanged count shows that the action failed before it sent a request.
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore);
    EXPECT_TRUE(m_dataManager->database()->selectOverlayWithId(placeholder.overlayId));
}

TEST_F(LMConvertLocalNimbosTest, AnOverlayToCopyGivesAnUploadOnlyForPicturesAndVideos) {
    auto overlay = std::make_shared<LKOverlay>();
    overlay->uuid = "overlay-copy";
    overlay->name = "Turned";
    overlay->augType = kLMAugTypeVideo;
    // The overlay holds its rotation in radians and the action reports degrees: pi/2 times 180/pi
    // is 90, and -pi/2 gives -90.
    overlay->initialRotation = float(M_PI / 2);
    const std::string video = std::string(LUMORA_MEDIA_FIXTURES) + "/rgb.mp4";
    auto add = LKActionAddOverlay::createWithDataPath(video, overlay, m_outcomes);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->rotation(), 90);
    overlay->initialRotation = float(-M_PI / 2);
    EXPECT_EQ(LKActionAddOverlay::createWithDataPath(video, overlay, m_outcomes)->rotation(), -90);
    // A picture overlay whose kept file is not a picture, and a kind that is neither.
    overlay->augType = kLMAugTypeImage;
    EXPECT_EQ(LKActionAddOverlay::createWithDataPath(video, overlay, m_outcomes), nullptr);
    overlay->augType = kLMAugTypeWeb;
    EXPECT_EQ(LKActionAddOverlay::createWithDataPath(video, overlay, m_outcomes), nullptr);
}

} // namespace
