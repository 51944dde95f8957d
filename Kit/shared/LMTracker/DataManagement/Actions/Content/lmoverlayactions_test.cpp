// Overlays and triggers against the local content service: a 4000 x 3000 trigger picture goes up within the
// training limits and its nimbo arrives with the next sync; overlays are made from pictures and videos, listed,
// edited and deleted with their nimbos.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"

#include <cstdlib>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmsyncactions.h"
#include "tools/contentservice/seed.h"

namespace {

using lmactionstest::DataActionsTest;
using platform::ui::Image;

// A picture of the kind the service trains on, at any size.
std::shared_ptr<Image> trainablePicture(unsigned index, unsigned width, unsigned height) {
    // The picture goes through PNG and is decoded again by Image, so the tests hand the actions
    // the same kind of object an app would.
    auto grey = lumora::contentservice::triggerPicture(index, width, height);
    return Image::imageWithData(lumora::contentservice::encodePng(width, height, 1, grey.pixels));
}

// Decodes the PNG itself, so the size checks look at the bytes that are sent and not at the Image
// the action was given.
std::pair<unsigned, unsigned> pngSize(const std::string& bytes) {
    auto picture = lumora::contentservice::decodeImage(bytes);
    return {picture.width, picture.height};
}

// The helpers run one action to its end and read its result from m_outcomes, which later actions
// share. A test that needs a result after another run must therefore copy it first.
class LMOverlayActionsTest : public DataActionsTest {
protected:
    // Failures are noted with EXPECT because the ASSERT macros need a function that returns void.
    // A missing result comes back as null, which callers have to check before they use the
    // overlay.
    std::shared_ptr<LKOverlay> addImageOverlay(unsigned width, unsigned height, const std::string& name) {
        auto add = LKActionAddOverlay::createWithImage(trainablePicture(3, width, height), name, false, m_outcomes);
        EXPECT_TRUE(run(add)) << errorText();
        const auto* overlay = resultAs<std::shared_ptr<LKOverlay>>();
        return overlay ? *overlay : nullptr;
    }
    // Publishes without a channel id, so the action sends the public privacy instead. An empty
    // string means that no nimbo id came back. Calls that leave out the trigger put their nimbos
    // on the same one.
    std::string publish(const std::string& overlayId, const std::string& name, const LKLocation& place,
                        const std::string& trigger = "trigger-00002") {
        EXPECT_TRUE(run(LKActionAddNimbo::create(overlayId, name, trigger, place, std::nullopt, kLKChannelPublic,
                                                 {}, m_outcomes)))
            << errorText();
        const auto* reply = resultAs<nlohmann::json>();
        return reply ? reply->value("nimboId", "") : "";
    }
};

TEST_F(LMOverlayActionsTest, ABigTriggerPictureGoesUpWithinTheLimitsAndItsNimboArrivesWithTheNextSync) {
    auto& o = m_outcomes;
    // The times are printed for the reader; no check depends on them.
    const double t0 = platform::steadySeconds();
    // Drawn up from a smaller picture: generating 12 million pixels directly takes a minute.
    std::shared_ptr<Image> big;
    {
        // The inner block ends the drawing context as soon as its picture has been taken, before
        // the encoding starts.
        platform::ui::ImageContext context({4000, 3000}, true, 1);
        context.context().drawImage(*trainablePicture(11, 800, 600), {0, 0, 4000, 3000});
        big = context.image();
    }
    std::cout << "  picture made in " << platform::steadySeconds() - t0 << " s\n";
    ASSERT_TRUE(big);
    // create does the downsizing and the encoding itself, so the byte limit can be checked on
    // pngData before anything is sent.
    auto add = LKActionAddTriggerImage::create(big, "Poster", LKLocation{30.0, 30.0}, false, std::nullopt, o);
    ASSERT_TRUE(add);
    EXPECT_LE(add->pngData().size(), kLMTriggerImageMaxBytes);
    std::cout << "  downsized and encoded by " << platform::steadySeconds() - t0 << " s\n";
    ASSERT_TRUE(run(add)) << errorText();
    std::cout << "  uploaded and trained by " << platform::steadySeconds() - t0 << " s\n";
    ASSERT_TRUE(resultAs<std::string>());
    // Copied out, because the results of the actions run further down take the place of this one.
    const std::string trigger = *resultAs<std::string>();
    ASSERT_FALSE(trigger.empty());
    const std::string* triggerId = &trigger;

    // From here the checks are made on the request the service received, which shows that the
    // downsized bytes and not the original picture were uploaded.
    auto upload = lastRequestTo("/world/add");
    ASSERT_EQ(upload.files.size(), 1u);
    EXPECT_EQ(upload.files[0].contentType, "image/png");
    EXPECT_LE(upload.files[0].content.size(), kLMTriggerImageMaxBytes);
    auto [width, height] = pngSize(upload.files[0].content);
    std::cout << "  4000x3000 went up as " << width << "x" << height << " (" << width * height << " pixels), "
              << upload.files[0].content.size() << " bytes of PNG\n";
    EXPECT_LE(std::uint64_t(width) * height, kLMTrainingImageMaxPixels);
    EXPECT_EQ(width, 816u); // floor(4000 x sqrt(500000 / 12000000))
    // 3000 times the same factor is 612.37. Rounding down gives 816 x 612 = 499392 pixels;
    // rounding both sides up would give 817 x 613 = 500821, more than the 500000 in the formula.
    EXPECT_EQ(height, 612u);

    // A nimbo on it, published at a place of its own, comes down with the next sync.
    const LKLocation place{30.0005, 30.0005};
    const std::string nimbo = publish("overlay-00000", "On the poster", place, trigger);
    ASSERT_FALSE(nimbo.empty());
    // Publishing writes nothing to the local database. Without this check, finding the nimbo after
    // the sync would not prove that the sync brought it.
    EXPECT_FALSE(storedNimbo(nimbo));
    // The three empty lists say that no triggers, nimbos or overlays are held yet, so nothing is
    // left out of the answer on that account.
    auto sync = LMActionSyncTriggersAndNimbos::
        actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
            place, 1000, {}, {}, {}, 20, std::nullopt, o);
    ASSERT_TRUE(run(sync)) << errorText();
    auto stored = storedNimbo(nimbo);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->triggerId, *triggerId);
    // The sync has to reach the tracker as well as the database: a stored nimbo whose trigger has
    // no world could not be recognised.
    EXPECT_TRUE(m_tracker->hasWorld(*triggerId));

    // The user's triggers list it, and its training picture comes back as uploaded.
    ASSERT_TRUE(run(LKActionGetMyTriggers::create(10, 0, o))) << errorText();
    const auto* triggers = resultAs<std::vector<std::shared_ptr<LKTrigger>>>();
    ASSERT_TRUE(triggers && triggers->size() == 1);
    EXPECT_EQ(triggers->front()->uuid, *triggerId);
    ASSERT_TRUE(run(LKActionGetTriggerImage::create(*triggerId, true, o))) << errorText();
    const auto* picture = resultAs<std::shared_ptr<Image>>();
    ASSERT_TRUE(picture && *picture);
    // The width is that of the downsized upload, not the 4000 of the picture first handed in.
    EXPECT_EQ((*picture)->pixelWidth(), 816);
    // For an unknown trigger the action fails, and the service's 404 arrives unchanged as the
    // error code.
    EXPECT_FALSE(run(LKActionGetTriggerImage::create("trigger-missing", false, o)));
    EXPECT_EQ(m_outcomes->error->code, 404);

    // Small pictures go up as they are; no picture, no action.
    auto small = LKActionAddTriggerImage::create(trainablePicture(12, 400, 300), std::nullopt, std::nullopt, true,
                                                 std::nullopt, o);
    ASSERT_TRUE(small);
    // 400 x 300 is 120000 pixels, well under the limit, so the size is kept. The action is not
    // run; its encoded bytes are enough for this check.
    EXPECT_EQ(pngSize(std::string(small->pngData().begin(), small->pngData().end())), std::make_pair(400u, 300u));
    EXPECT_EQ(LKActionAddTriggerImage::create(nullptr, std::nullopt, std::nullopt, false, std::nullopt, o), nullptr);
}

TEST_F(LMOverlayActionsTest, OverlaysFromPicturesAndVideosAreStoredAndListed) {
    auto& o = m_outcomes;
    // The longer side is brought down to 512 and the other follows in proportion: 1024 x 768 is
    // halved, and 300 x 900 gives 300 x 512 / 900 = 170.67, rounded to 171. A picture already
    // within 512, such as 400 x 300, is not enlarged.
    struct Case {
        unsigned width, height, sentWidth, sentHeight;
    } cases[] = {{1024, 768, 512, 384}, {400, 300, 400, 300}, {300, 900, 171, 512}};
    // Collects the id of every overlay made below, pictures and videos alike, for the check
    // against the user's list.
    std::vector<std::string> made;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto overlay = addImageOverlay(c.width, c.height, "Picture");
        ASSERT_TRUE(overlay && overlay->uuid);
        made.push_back(*overlay->uuid);
        auto upload = lastRequestTo("/augmentation/add");
        ASSERT_FALSE(upload.files.empty());
        EXPECT_EQ(pngSize(upload.files[0].content), std::make_pair(c.sentWidth, c.sentHeight));
        // The overlay is in the database with its thumbnail as soon as the action ends; no sync is
        // needed for it.
        auto stored = m_dataManager->database()->selectOverlayWithId(*overlay->uuid);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->thumbnailData);
    }

    const std::string video = std::string(LUMORA_MEDIA_FIXTURES) + "/rgb.mp4";
    auto thumbnail = LMVideoThumbnailAtHalfDuration(video);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->rotation, 0);
    // The video frame is 640 wide, so the 512 bound on uploaded pictures is not applied to it
    // here.
    EXPECT_EQ(thumbnail->image->pixelWidth(), 640);
    EXPECT_GT(thumbnail->image->pixelAt(100, 400).red, 0.6); // the left half is red
    EXPECT_GT(thumbnail->image->pixelAt(540, 400).green, 0.4);
    // A file no frame can be read from gives an empty result, which callers have to check for.
    EXPECT_FALSE(LMVideoThumbnailAtHalfDuration(std::string(LUMORA_MEDIA_FIXTURES) + "/cut.mp4"));
    ASSERT_TRUE(run(LKActionAddOverlay::createWithVideoURL(video, std::nullopt, "Clip", false, o))) << errorText();
    ASSERT_TRUE(resultAs<std::shared_ptr<LKOverlay>>());
    auto clip = *resultAs<std::shared_ptr<LKOverlay>>();
    // A multipart content type carries its boundary after the name, so the test compares the
    // beginning of the header alone.
    EXPECT_EQ(lastRequestTo("/augmentation/add").header("Content-Type").rfind("multipart/form-data", 0), 0u);
    EXPECT_TRUE(m_dataManager->database()->selectOverlayWithId(*clip->uuid));
    made.push_back(*clip->uuid);
    // The four numbers together with the local-only flag are refused at creation: null comes back
    // and nothing is sent.
    EXPECT_EQ(LKActionAddOverlay::createWithVideoURL(video, std::array<double, 4>{0, 0, 10, 10}, "", true, o), nullptr);

    // A local-only video: registered with the service by name, its file kept in the placeholder folder.
    ASSERT_TRUE(run(LKActionAddOverlay::createWithVideoURL(video, std::nullopt, "", true, o))) << errorText();
    ASSERT_TRUE(resultAs<std::shared_ptr<LKOverlay>>());
    auto local = *resultAs<std::shared_ptr<LKOverlay>>();
    // The action was given an empty name; the service receives this fixed one in its place.
    EXPECT_EQ(lastRequestTo("/augmentation/addPlaceholder").field("name"), "Phone placeholder video");
    // The kept file is found by overlay id and type, and its content must equal the source video
    // byte for byte.
    auto kept = m_dataManager->placeheldAugDataPathForAugIdAndAugType(*local->uuid, kLMAugTypeVideo);
    ASSERT_TRUE(kept);
    EXPECT_EQ(lmtest::TestRoot::read(*kept), lmtest::TestRoot::read(video));
    ASSERT_TRUE(run(LMActionGetLocalOverlayIds::create(o))) << errorText();
    const auto* localIds = resultAs<std::vector<std::string>>();
    ASSERT_TRUE(localIds);
    EXPECT_NE(std::find(localIds->begin(), localIds->end(), *local->uuid), localIds->end());
    made.push_back(*local->uuid);

    // The user's list: downloaded, merged into the database.
    ASSERT_TRUE(run(LKActionGetMyOverlays::create(o))) << errorText();
    ASSERT_TRUE(resultAs<std::vector<std::shared_ptr<LKOverlay>>>());
    // Copied, because its size is compared again after the list action has run a second time.
    const auto mineList = *resultAs<std::vector<std::shared_ptr<LKOverlay>>>();
    const auto* mine = &mineList;
    std::set<std::string> ids;
    for (const auto& overlay : *mine)
        ids.insert(overlay->uuid.value_or(""));
    for (const auto& id : made)
        EXPECT_TRUE(ids.count(id)) << id;
    // Without the service the stored list still comes back.
    content().answer503("/augmentation/listOwned", -1);
    // A 503 from the listing does not fail the action. The same number of overlays must come back,
    // which also shows that the first run stored what it downloaded.
    ASSERT_TRUE(run(LKActionGetMyOverlays::create(o))) << errorText();
    EXPECT_EQ(resultAs<std::vector<std::shared_ptr<LKOverlay>>>()->size(), mine->size());

    ASSERT_TRUE(run(LMGetAccessoriesAction::create(std::nullopt, 0, 5, 0, o))) << errorText();
    EXPECT_FALSE(resultAs<std::vector<std::shared_ptr<LKOverlay>>>()->empty());
    ASSERT_TRUE(run(LMActionGetAugmentationCounts::actionWithDelegate(o))) << errorText();
    EXPECT_TRUE(resultAs<nlohmann::json>());
}

TEST_F(LMOverlayActionsTest, AnOverlayGoesWithItsNimbosOneAfterTheOtherAndTheFirstFailureStopsTheRest) {
    auto& o = m_outcomes;
    auto overlay = addImageOverlay(200, 200, "Mine");
    ASSERT_TRUE(overlay);
    const LKLocation place{35, 35};
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    // Three nimbos share one overlay. storeFromService puts each into the local database too, so
    // the deletion has something to remove on both sides.
    for (int i = 0; i < 3; ++i) {
        auto id = publish(*overlay->uuid, "Mine " + std::to_string(i), place);
        nimbos.push_back(storeFromService(id));
        ASSERT_TRUE(nimbos.back());
    }

    // Its data replaced, then shared with new data: the edit comes first.
    LMAugmentationLink link = nimbos[0]->links().front();
    auto png = trainablePicture(4, 64, 64)->pngRepresentation();
    ASSERT_TRUE(run(LMEditAugmentationAction::create(link, png, "image/png", o))) << errorText();
    content().clearRequestLog();
    // The nimbo is fetched anew because the edit above has changed it on the service since
    // nimbos[0] was loaded.
    ASSERT_TRUE(run(LMActionShareAnywhere::create(storeFromService(*nimbos[0]->uuid), png, "image/png", o)))
        << errorText();
    std::vector<std::string> paths;
    for (const auto& request : content().requestLog())
        paths.push_back(request.path);
    // The first path comes from storeFromService, which runs as an argument after the log was
    // cleared. The action itself sends the other two, the edit before the share.
    EXPECT_EQ(paths, (std::vector<std::string>{"/nimbo/get", "/augmentation/edit", "/nimbo/share"}));
    // Deleting sends the revision held in the nimbo, so the copies have to be brought up to date
    // after the edits.
    for (auto& nimbo : nimbos)
        nimbo = storeFromService(*nimbo->uuid);

    // A stale second nimbo stops the deletion there.
    auto stale = std::make_shared<LKNimbo>(*nimbos[1]);
    stale->revisionId = "1-stale";
    content().clearRequestLog();
    EXPECT_FALSE(run(LMActionDeleteOverlayAndAssociatedNimbos::create(overlay, {nimbos[0], stale, nimbos[2]}, o)));
    EXPECT_EQ(m_outcomes->error->code, 409);
    // The first nimbo is gone, the second was refused with 409 and the third was not tried. What
    // was already deleted is not restored.
    EXPECT_FALSE(serviceNimbo(*nimbos[0]->uuid));
    EXPECT_TRUE(serviceNimbo(*nimbos[2]->uuid));
    EXPECT_TRUE(storedNimbo(*nimbos[2]->uuid));
    // The overlay must outlive a broken-off deletion, since two of its nimbos still use it.
    EXPECT_EQ(requestsTo("/augmentation/remove"), 0u);

    content().clearRequestLog();
    // nimbos[0] is left out because the first attempt already removed it.
    ASSERT_TRUE(run(LMActionDeleteOverlayAndAssociatedNimbos::create(overlay, {nimbos[1], nimbos[2]}, o))) << errorText();
    paths.clear();
    for (const auto& request : content().requestLog())
        paths.push_back(request.path);
    // The overlay goes last, so at no point does a remaining nimbo refer to an overlay that has
    // been removed.
    EXPECT_EQ(paths, (std::vector<std::string>{"/nimbo/remove", "/nimbo/remove", "/augmentation/remove"}));
    for (const auto& nimbo : nimbos) {
        EXPECT_FALSE(serviceNimbo(*nimbo->uuid));
        EXPECT_FALSE(storedNimbo(*nimbo->uuid));
    }
    // The tracker has to be told as well, or it would go on holding an overlay that exists nowhere
    // else.
    auto calls = m_tracker->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "deleteOverlay " + *overlay->uuid), calls.end());
    // Deleting the overlay again is reported as an error and not taken as already done.
    EXPECT_FALSE(run(LMActionDeleteOverlay::create(overlay, o)));
    EXPECT_EQ(m_outcomes->error->code, 404);
}

} // namespace
