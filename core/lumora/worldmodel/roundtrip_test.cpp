// The content stores over one temporary disk path, end to end: a signed
// trained model, a nimbo with links and calls to action, and an overlay
// archive are stored, the stores are rebuilt from disk, and everything comes
// back, the model detectable in a rendered frame.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/testsupport/modeldetection.h"

namespace orvanta::lumora {
namespace {

namespace CTA = augmentations::CTA;
using namespace testsupport;
using vision::tracking::WorldModelHIP;

// Recognition over the engine's HIP loading and model database.
class HIPRecognition : public ModelRecognition {
public:
    vision::tracking::VisualTrackingModelDatabase database;

    // Turns the engine's load result into the exceptions the model store expects. The metadata is
    // attached to the model here, which is how detectedWorlds later gets from a detection back to
    // a world id.
    std::shared_ptr<const vision::tracking::VisualTrackingModel>
    createModel(const uint8_t* data, uint32_t size,
                const std::shared_ptr<vision::tracking::ModelMetaData>& metaData) override {
        // Data too short for a header is refused before load sees it.
        if (size < 8)
            throw ModelCreationError(ModelCreationFailure::InvalidHeader, "Model does not have the correct header");
        auto model = std::make_shared<WorldModelHIP>(metaData);
        switch (model->load(data, size)) {
        case vision::tracking::kHIPModelLoaded:
            return model;
        case vision::tracking::kHIPModelNewVersion:
            throw ModelCreationError(ModelCreationFailure::NewVersion, "newer");
        // Any result other than loaded or newer version is reported as an old version.
        default:
            throw ModelCreationError(ModelCreationFailure::OldVersion, "older");
        }
    }

    // Wraps the database's handle in the store's own lookup type, so the store can keep it without
    // knowing the engine and hand it back to removeModel.
    struct Lookup : RecognitionLookup {
        vision::tracking::ModelLookupPtr lookup;
    };

    std::shared_ptr<RecognitionLookup> add(const std::shared_ptr<const vision::tracking::VisualTrackingModel>& model,
                                           bool) override {
        auto lookup = std::make_shared<Lookup>();
        // The flag given by the store is ignored: the database gets false in each case.
        lookup->lookup = database.add(model, false);
        ++live;
        return lookup;
    }

    void removeModel(const std::shared_ptr<RecognitionLookup>& lookup) override {
        // The cast is unchecked, so the lookup must be one that add of this class returned.
        database.removeModel(static_cast<Lookup&>(*lookup).lookup);
        --live;
    }

    // Models added minus models removed. It is back at 0 once a store has released what it
    // registered, which the round trip test checks after the store is destroyed.
    int live = 0;
};

// Members are initialised in the order of declaration, and model is trained from picture, so
// picture has to stay above it.
struct Trained {
    ::lumora::tools::GreyPicture picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    ::lumora::tools::GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    std::vector<uint8_t> model = vision::tracking::testsupport::trainPictureModel(picture, true);
};

const Trained& trained() {
    // Built on the first call and kept, so the training runs once although several detections use
    // the result.
    static const Trained t;
    return t;
}

// The world ids detected in a frame that shows the trained picture.
std::vector<std::string> detectedWorlds(HIPRecognition& recognition) {
    const Trained& t = trained();
    const auto rendered = vision::tracking::testsupport::renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    // A new detector for each call carries nothing over from an earlier frame, so the result
    // depends on the database and this frame alone.
    vision::tracking::VisualTrackingModelDetector detector(nullptr);
    // The frame points into rendered's pixels, so rendered must live until detectAll is done. In
    // the camera below, 319.5 and 239.5 are the middle of a 640 by 480 grid counted from 0: (640 -
    // 1) / 2 and (480 - 1) / 2.
    const vision::tracking::Frame frame{
        rendered.image.width, rendered.image.height, rendered.image.width, rendered.image.pixels.data(), nullptr, 0};
    std::vector<std::string> worlds;
    for (const auto& result : vision::tracking::testsupport::detectAll(
             detector, recognition.database, frame, vision::tracking::Camera{600, 600, 319.5, 239.5})) {
        const auto metaData = std::dynamic_pointer_cast<LumoraVisualTrackingModelMetaData>(
            result.model->getTrackableModel()->getMetaData());
        // Metadata of another type gives "?", so such a detection still counts and makes the
        // comparison with the expected ids fail.
        worlds.push_back(metaData ? metaData->m_worldModelMetaData->getWorldId() : "?");
    }
    return worlds;
}

// Every field of a call to action, nested choices included.
std::string describe(const CallToActionPtr& action) {
    std::ostringstream out;
    if (auto* a = dynamic_cast<const CTA::ActionRandom*>(action.get())) {
        // Choices are described recursively, so order and nesting show in the text. The select
        // action of makeRoundTripNimbo reads
        // "random[start:link-button,random[stop:link-button,],]", and an empty random reads
        // "random[]".
        out << "random[";
        for (const auto& choice : a->m_choices)
            out << describe(choice) << ",";
        out << "]";
    } else if (auto* a = dynamic_cast<const CTA::ActionFullscreen*>(action.get())) {
        out << "fullscreen:" << a->m_linkId << ":" << a->m_keepCamera;
    } else if (auto* a = dynamic_cast<const CTA::ActionStartLink*>(action.get())) {
        out << "start:" << a->m_linkId;
    } else if (auto* a = dynamic_cast<const CTA::ActionStopLink*>(action.get())) {
        out << "stop:" << a->m_linkId;
    } else if (auto* a = dynamic_cast<const CTA::ActionLoadURL*>(action.get())) {
        out << "url:" << a->m_url;
    } else {
        // Covers the action types that the nimbo of this test does not use.
        out << "other";
    }
    return out.str();
}

std::string describe(const Nimbo& n) {
    std::ostringstream out;
    // 17 significant digits tell any two different doubles apart; the default of 6 would hide a
    // small loss in a coordinate.
    out.precision(17);
    out << n.id << "|" << n.revision << "|" << n.priority << "|" << n.worldId << "|" << n.partition << "|" << n.weight
        << "|" << n.viewport.value_or("<none>") << "\n";
    for (const auto& l : n.links) {
        out << " link " << l->id << "|" << l->overlayId << "|" << l->assetId << "|" << l->layer << "|" << l->hideOnStart
            << l->fadeOnStart << l->movable << "|" << l->placement.hasUnitSquareAnchorPoints;
        for (const auto& p : l->placement.anchorPoints)
            out << " (" << p[0] << "," << p[1] << "," << p[2] << ")";
        // A link without an attachment adds nothing here, so losing or inventing one changes the
        // text.
        if (const auto& a = l->placement.attachment)
            out << " attached " << a->target << " (" << a->origin[0] << "," << a->origin[1] << "," << a->origin[2]
                << ") " << a->fillMode;
        for (const auto& [trigger, actions] : l->callToActions)
            for (const auto& action : actions)
                out << " on" << trigger << "=" << describe(action);
        for (const auto& [time, actions] : l->timedCallToActions)
            for (const auto& action : actions)
                out << " at" << time << "=" << describe(action);
        out << "\n";
    }
    return out.str();
}

std::string describe(const Overlay& o) {
    std::ostringstream out;
    // loadFailed is not part of the stored record, so the texts agree when the loaded overlay
    // starts with the same value as the original.
    out << o.id << "|" << o.revision << "|" << o.type << "|" << o.augDataURL << "|" << o.augDataStreamingURL << "|"
        << o.loops << o.noPreload << o.loadFailed << o.hasLocalData;
    return out.str();
}

// Builds a nimbo whose values make mix-ups visible: the two links have opposite fade and hide
// flags, one layer is negative, and one link has an attachment while the other has none.
NimboPtr makeRoundTripNimbo() {
    LinkPlacement viewport;
    viewport.anchorPoints = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
    viewport.hasUnitSquareAnchorPoints = true;
    auto video =
        std::make_shared<NimboLink>("link-video", "overlay-video", "", 3, viewport, std::make_pair(true, false));
    // Nested random: four bindings (random, start, random, stop).
    auto inner = std::make_shared<CTA::ActionRandom>(
        std::vector<CallToActionPtr>{std::make_shared<CTA::ActionStopLink>("link-button")});
    video->addCallToAction(CTATriggerOnSelect, std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{
                                                   std::make_shared<CTA::ActionStartLink>("link-button"), inner}));
    // The time is stored as text and the camera flag as an extra argument, so this action covers
    // both of those paths.
    video->addTimedCallToAction(2.5, std::make_shared<CTA::ActionFullscreen>("link-video", true));

    LinkPlacement attached;
    // 0.1 and 0.2 have no exact binary form, so coordinates that went through shortened text would
    // come back different.
    attached.anchorPoints = {Vector3d(0.1, 0.2, 0.0), Vector3d(0.4, 0.2, 0.0), Vector3d(0.1, 0.5, 0.0)};
    attached.attachment = LinkAttachment{"link-video", Vector3d(0.25, -0.5, 0.125), AttachmentAspectFit};
    auto button =
        std::make_shared<NimboLink>("link-button", "overlay-video", "", -2, attached, std::make_pair(false, true));
    button->addCallToAction(CTATriggerOnEnd, std::make_shared<CTA::ActionLoadURL>("https://example.test/x"));
    // An empty random (content may hold one; it does nothing) must not make the nimbo unreadable.
    button->addCallToAction(CTATriggerOnStart, std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{}));
    // The partition differs from the world id, because a record without a partition falls back to
    // the world id and equal values would hide that. Priority 4 and weight 2 differ for the same
    // reason: a swap shows.
    return std::make_shared<Nimbo>("nimbo-1", "partition-a", "world-1", "7-abc",
                                   std::vector<NimboLinkPtr>{video, button}, 4u, 2u, std::string("viewport-1"));
}

TEST(ContentRoundTrip, StoresRebuiltFromDiskGiveBackEveryRecordAndTheModelIsDetectedAgain) {
    const SigningKey& key = installTestContentKey();
    const Trained& t = trained();
    TempDirectory disk;
    // Neither length is a multiple of the 512-byte tar block (3000 = 5 * 512 + 440, 1500 = 2 * 512
    // + 476), so both members need padding that must not end up in the extracted files.
    const std::string rgb(3000, 'r'), alpha(1500, 'a');
    const std::vector<uint8_t> archive = makeTar({{"rgb.mp4", rgb}, {"alpha.mp4", alpha}});
    // Each call makes a new store object over the same directory, so a rebuilt world model store
    // shares nothing with the earlier one but the files.
    const auto worldStore = [&] {
        return std::make_shared<FileResourceStore>(disk / "worldmodels", worldModelItemSuffixes());
    };
    const NimboPtr nimbo = makeRoundTripNimbo();
    const auto overlay =
        std::make_shared<Overlay>("overlay-video", "12", AugmentationTypeAnimation, "https://cdn.test/v.tar",
                                  "https://cdn.test/v.m3u8", true, false, true);
    WorldModelMetaData metaData("world-1", "3");
    metaData.setHeading(42.5);
    {
        // Declared before the store that uses it. The whole block ends before the rebuild, so the
        // second half starts with an empty recognition database and has to fill it from disk.
        auto recognition = std::make_shared<HIPRecognition>();
        WorldModelStore worlds(worldStore(), recognition, false);
        NimboStore nimbos(std::make_shared<FileResourceStore>(disk / "nimbos"), false);
        OverlayStore overlays(std::make_shared<FileResourceStore>(disk / "augdataoverlay"), disk / "augdata", false);
        worlds.add(t.model.data(), uint32_t(t.model.size()), key.signBase64(t.model), metaData);
        nimbos.add(nimbo);
        overlays.add(overlay);
        overlays.insertData("overlay-video", "12", archive.data(), archive.size(), false);
        EXPECT_EQ(detectedWorlds(*recognition), std::vector<std::string>{"world-1"});
    }

    // Lives outside the block so that its count can be read after the store is gone.
    auto recognition = std::make_shared<HIPRecognition>();
    {
        // Set up before the stores, because they load their records while being constructed and
        // would log problems then.
        LogCapture log;
        WorldModelStore worlds(worldStore(), recognition, false);
        NimboStore nimbos(std::make_shared<FileResourceStore>(disk / "nimbos"), false);
        OverlayStore overlays(std::make_shared<FileResourceStore>(disk / "augdataoverlay"), disk / "augdata", false);
        for (const auto& r : log.records())
            EXPECT_LT(r.level, vision::LOG_WARNING) << r.message;

        const NimboPtr back = nimbos.get("nimbo-1");
        ASSERT_TRUE(back);
        EXPECT_EQ(describe(*back), describe(*nimbo));
        const OverlayConstPtr overlayBack = overlays.get("overlay-video");
        ASSERT_TRUE(overlayBack);
        EXPECT_EQ(describe(*overlayBack), describe(*overlay));
        ASSERT_TRUE(overlays.hasData("overlay-video"));
        const std::string data = overlays.getDataPath("overlay-video", "12");
        // The first archive member is stored under the overlay id itself and the second with "-1"
        // added, whatever their names in the archive were.
        EXPECT_EQ(readFileText(data + "/overlay-video"), rgb);
        EXPECT_EQ(readFileText(data + "/overlay-video-1"), alpha);

        const auto model = worlds.get("world-1");
        ASSERT_TRUE(std::dynamic_pointer_cast<WorldModelVisualTracking>(model));
        // The comparison includes the heading of 42.5, which is neither an id nor a revision and
        // so has to come from the stored metadata.
        EXPECT_EQ(model->getMetaData(), metaData);
        EXPECT_EQ(detectedWorlds(*recognition), std::vector<std::string>{"world-1"});

        // A newer revision with a bad signature is refused; the model in use stays.
        std::vector<uint8_t> newer = t.model;
        // One flipped bit in the middle keeps the length, and the signature below is genuine but
        // made for the unchanged bytes. Revision 4 is higher than 3, so the refusal cannot be put
        // down to an older revision.
        newer[newer.size() / 2] ^= 0x10;
        const std::string signatureOfOld = key.signBase64(t.model);
        EXPECT_THROW(
            worlds.add(newer.data(), uint32_t(newer.size()), signatureOfOld, WorldModelMetaData("world-1", "4")),
            std::runtime_error);
        EXPECT_EQ(worlds.get("world-1")->getRevisionId(), "3");
        EXPECT_EQ(detectedWorlds(*recognition), std::vector<std::string>{"world-1"});
    }
    EXPECT_EQ(recognition->live, 0);

    // On disk the old revision stays too; one flipped byte of the stored
    // model makes it skipped with its error at the next start.
    {
        auto again = std::make_shared<HIPRecognition>();
        WorldModelStore worlds(worldStore(), again, false);
        EXPECT_EQ(worlds.get("world-1")->getRevisionId(), "3");
    }
    const std::string modelPath = disk / "worldmodels/world-1/world-1";
    std::string bytes = readFileText(modelPath);
    // XOR with 1 changes the byte whatever its value is, and the file keeps its length.
    bytes[bytes.size() / 3] ^= 0x01;
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // the next store reads them.
    std::ofstream(modelPath, std::ios::binary | std::ios::trunc) << bytes;
    LogCapture log;
    auto flipped = std::make_shared<HIPRecognition>();
    WorldModelStore worlds(worldStore(), flipped, false);
    // The damaged model does not make the constructor throw. It shows as a missing world, a logged
    // error and an empty detection.
    EXPECT_FALSE(worlds.get("world-1"));
    EXPECT_TRUE(log.hasCode(40004));
    EXPECT_TRUE(log.contains("world-1"));
    EXPECT_TRUE(detectedWorlds(*flipped).empty());
}

} // namespace
} // namespace orvanta::lumora
