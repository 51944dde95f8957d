/*
 * Drives assets through loading, playing, touching and drawing with a fake augmentation that
 * counts the calls it receives, and a handler that records event codes. Most tests start an asset
 * first and then hand it the augmentation, the order in which a script and the store would act.
 * They take the recorded codes after each step, so a check sees just the events of that step.
 * Drawing needs a GL context and has a fixture of its own.
 */
#include "core/lumora/worldmodel/assetmanager.h"

#include "core/lumora/testsupport/logcapture.h"
#include "platform/gl/testsupport/gltestsupport.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvanta::lumora {
namespace {

using augmentations::AssetEventHandler;
using augmentations::Augmentation;
using augmentations::TouchEventBase;

// Stands in for a real augmentation. The tests steer it through finished and ready, and read from
// the counters which calls the asset let through.
class FakeAugmentation : public Augmentation {
public:
    bool hasFinished() override { return finished; }
    bool isReady() override { return ready; }

    bool finished = false;
    bool ready = true;
    int glInits = 0, glReleases = 0, draws = 0, offscreenDraws = 0, updates = 0;
    float offsetWhenDrawn = 0;

protected:
    void initGL() override { ++glInits; }
    void releaseGL() override { ++glReleases; }
    void onUpdate(double) override { ++updates; }
    void onDraw(const augmentations::SE3d&, const augmentations::Matrix4d&, double) override {
        ++draws;
        // Reads the offset from GL at the moment of drawing, which shows that the asset set it
        // before the draw call. This hook therefore needs a current context.
        glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &offsetWhenDrawn);
    }
    void onDrawOffscreen(const augmentations::SE3d&, const augmentations::Matrix4d&, double) override {
        ++offscreenDraws;
    }
    bool intersect(const TouchEventBase&, double* distance) override {
        *distance = 2.5;
        // Hits at a fixed distance, so a miss can only come from the asset refusing the touch.
        return true;
    }
};

class Codes : public AssetEventHandler {
public:
    void onAssetEvent(int code) override { codes.push_back(code); }
    // Returns the codes and empties the list in one step, so the next take holds newer events
    // only.
    std::vector<int> take() { return std::exchange(codes, {}); }
    std::vector<int> codes;
};

NimboLinkPtr makeLink(const std::string& id, const std::string& assetId, int layer) {
    LinkPlacement placement;
    // These points differ from the ones the fake augmentation brings, so a test can tell whose
    // points the asset ended up with.
    placement.anchorPoints = {Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(0, 1, 0)};
    return std::make_shared<NimboLink>(id, "overlay-" + id, assetId, layer, placement, std::make_pair(true, false));
}

// The asset stores the address of codes, so a Loaded must stay where it is once the handler is
// added; that is why it is filled by reference.
struct Loaded {
    std::shared_ptr<Asset> asset;
    std::shared_ptr<FakeAugmentation> augmentation;
    Codes codes;
};

// An asset whose augmentation has arrived after a start.
void startAndLoad(Loaded& loaded, int layer = 0) {
    loaded.asset = std::make_shared<Asset>(makeLink("l", "clip", layer));
    loaded.asset->addEventHandler(&loaded.codes);
    // The start has to come before the arrival: it marks the load as wanted, and setAugmentation
    // keeps nothing otherwise.
    loaded.asset->start();
    loaded.augmentation = std::make_shared<FakeAugmentation>();
    loaded.augmentation->setAnchorPoints({Vector3d(1, 1, 0), Vector3d(3, 1, 0), Vector3d(1, 2, 0)});
    loaded.asset->setAugmentation(loaded.augmentation);
}

TEST(AssetManager, OneAssetPerNameTheLaterLinkWins) {
    testsupport::LogCapture log;
    AssetManager manager;
    // The two links named "clip" have different layers, 5 and 1, so the layer shows which link the
    // asset was built from.
    manager.addAssets({makeLink("first", "clip", 5), makeLink("second", "clip", 1), makeLink("other", "song", 0),
                       makeLink("plain", "", 0)});
    EXPECT_EQ(manager.getAsset("nowhere"), nullptr);
    // The link "plain" has an empty asset name and is skipped, so it must not turn up under the
    // empty name.
    EXPECT_EQ(manager.getAsset(""), nullptr);
    ASSERT_NE(manager.getAsset("clip"), nullptr);
    EXPECT_EQ(manager.getAsset("clip")->getLinkId(), "second");
    EXPECT_EQ(manager.getAsset("clip")->getLayer(), 1);
    EXPECT_TRUE(log.contains("Multiple Assets with this name: clip for NimboLink: second"));
    EXPECT_TRUE(log.hasCode(40012));
    // Two names remain from four links, "clip" and "song", and neither has an augmentation yet.
    EXPECT_EQ(manager.getUnloadedAssets().size(), 2u);
}

TEST(Asset, AStartWaitsForTheAugmentationAndStartsIt) {
    Loaded loaded;
    loaded.asset = std::make_shared<Asset>(makeLink("l", "clip", 0));
    loaded.asset->addEventHandler(&loaded.codes);
    loaded.asset->addEventHandler(&loaded.codes); // not twice
    loaded.asset->start();
    EXPECT_TRUE(loaded.asset->isLoadWanted());
    EXPECT_EQ(loaded.asset->getPlayState(), Asset::StartRequested);
    // A requested start alone does not make the asset active; the augmentation is still absent.
    EXPECT_FALSE(loaded.asset->isActive());
    loaded.asset->markLoading();
    loaded.augmentation = std::make_shared<FakeAugmentation>();
    loaded.augmentation->setAnchorPoints({Vector3d(1, 1, 0), Vector3d(3, 1, 0), Vector3d(1, 2, 0)});
    loaded.asset->setAugmentation(loaded.augmentation);
    // A single code proves two things: the arrival is reported once, and the handler added twice
    // is held once.
    EXPECT_EQ(loaded.codes.take(), std::vector<int>{augmentations::AssetEventLoad});
    EXPECT_EQ(loaded.asset->getPlayState(), Asset::Playing);
    EXPECT_TRUE(loaded.augmentation->isStarted());
    // The arrival clears the mark set by markLoading above.
    EXPECT_FALSE(loaded.asset->isLoading());
    EXPECT_TRUE(loaded.asset->isActive());
    // Corners 1, 2 and 4 of the augmentation's quad.
    EXPECT_EQ(loaded.asset->getAnchorPoints(),
              (std::vector<Vector3d>{Vector3d(1, 1, 0), Vector3d(3, 1, 0), Vector3d(1, 2, 0)}));
}

TEST(Asset, LoadTwiceAnswersAtOnceAndAnUnloadedAssetRefusesTheArrival) {
    Asset asset(makeLink("l", "clip", 0));
    Codes codes;
    asset.addEventHandler(&codes);
    asset.load();
    // The first load only records the wish, so no event is due.
    EXPECT_TRUE(codes.take().empty());
    asset.load();
    EXPECT_EQ(codes.take(), std::vector<int>{augmentations::AssetEventLoad});
    asset.markLoading();
    // The unload comes while a load is under way, so the augmentation arriving below is no longer
    // wanted.
    asset.unload();
    auto late = std::make_shared<FakeAugmentation>();
    asset.setAugmentation(late);
    // The refused arrival still clears the loading mark and sends no event, as the checks after
    // this show.
    EXPECT_EQ(asset.getAugmentation(), nullptr);
    EXPECT_EQ(late.use_count(), 1) << "the caller keeps, and destroys, what was not kept";
    EXPECT_FALSE(asset.isLoading());
    EXPECT_TRUE(codes.take().empty());
    asset.removeEventHandler(&codes);
    Codes never;
    // Removing a handler that was never added must do nothing.
    asset.removeEventHandler(&never);
    asset.load();
    // After the unload the first load again only records the wish; this second one notifies, and
    // would reach codes if the handler were still on the list.
    asset.load();
    EXPECT_TRUE(codes.take().empty());
}

TEST(Asset, TheEndIsReportedOnceAndAStopRewinds) {
    Loaded loaded;
    startAndLoad(loaded);
    // Discards the load event from the arrival, so that later checks see only what update causes.
    loaded.codes.take();
    loaded.asset->update(1);
    EXPECT_TRUE(loaded.codes.take().empty());
    loaded.augmentation->finished = true;
    loaded.asset->update(2);
    // The fake still says it has finished, but the asset is already in Finished and must not
    // report the end again.
    loaded.asset->update(3);
    EXPECT_EQ(loaded.codes.take(), std::vector<int>{augmentations::AssetEventEnd});
    EXPECT_EQ(loaded.asset->getPlayState(), Asset::Finished);
    loaded.asset->start(); // a finished asset does not start again by itself
    EXPECT_EQ(loaded.asset->getPlayState(), Asset::Finished);
    loaded.asset->stop();
    EXPECT_EQ(loaded.asset->getPlayState(), Asset::Stopped);
    EXPECT_FALSE(loaded.augmentation->isStarted());
    EXPECT_FALSE(loaded.asset->isActive());
    loaded.asset->update(4);
    // Updates 1, 2 and 3 reached the augmentation, the one at 3 although the asset had finished.
    // The update at 4 came after the stop and was held back.
    EXPECT_EQ(loaded.augmentation->updates, 3);
}

TEST(Asset, TouchesBecomeEventsOnlyWhileActive) {
    using namespace augmentations;
    Loaded loaded;
    startAndLoad(loaded);
    loaded.codes.take();
    const Vector3d o(0, 0, 0), d(0, 0, 1);
    struct Case {
        std::unique_ptr<TouchEventBase> touch;
        std::vector<int> codes;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<TouchEventTap>(o, d), {AssetEventTap}});
    cases.push_back({std::make_unique<TouchEventDoubleTap>(o, d), {AssetEventDoubleTap}});
    // A gesture still in progress has no code; the same pinch in the ended phase, next line, has
    // one.
    cases.push_back({std::make_unique<TouchEventPinch>(o, d, TouchPhaseChanged, 2.0, 0.0), {}});
    cases.push_back({std::make_unique<TouchEventPinch>(o, d, TouchPhaseEnded, 2.0, 0.0), {AssetEventPinch}});
    cases.push_back({std::make_unique<TouchEventRotate>(o, d, TouchPhaseEnded, 1.0), {AssetEventRotate}});
    cases.push_back({std::make_unique<TouchEventRotate>(o, d, TouchPhaseBegan, 1.0), {}});
    cases.push_back({std::make_unique<TouchEventSwipe>(o, d, TouchPhaseEnded), {AssetEventSwipe}});
    cases.push_back({std::make_unique<TouchEventTouch>(o, d, TouchPhaseEnded), {AssetEventTouch}});
    // Cancelled is not ended, so a broken-off touch stays silent.
    cases.push_back({std::make_unique<TouchEventTouch>(o, d, TouchPhaseCancelled), {}});
    for (const Case& c : cases) {
        loaded.asset->touch(*c.touch, 1.0);
        EXPECT_EQ(loaded.codes.take(), c.codes) << typeid(*c.touch).name() << " phase " << c.touch->m_phase;
    }
    double distance = 0;
    EXPECT_TRUE(loaded.asset->intersect(*cases[0].touch, &distance));
    // The distance is the one the augmentation wrote, passed through unchanged.
    EXPECT_EQ(distance, 2.5);
    loaded.asset->pause();
    EXPECT_EQ(loaded.asset->getPlayState(), Asset::Paused);
    EXPECT_TRUE(loaded.asset->isActive()) << "a paused asset is still shown";
    loaded.asset->stop();
    // The tap that gave an event while playing gives none after the stop, and the hit test fails
    // although the fake would always answer with a hit.
    loaded.asset->touch(*cases[0].touch, 1.0);
    EXPECT_TRUE(loaded.codes.take().empty());
    EXPECT_FALSE(loaded.asset->intersect(*cases[0].touch, &distance));
}

// Gives the drawing test a GL context through the shared fixture.
class AssetGL : public platform::gl::testing::GLTest {};

TEST_F(AssetGL, DrawsWithANegativeLayerOffsetOnlyWhenReadyAndReleasesOnUnload) {
    onGL([] {
        Loaded loaded;
        startAndLoad(loaded, 3);
        const augmentations::SE3d pose;
        const augmentations::Matrix4d projection;
        // Not ready at first, to show that the first draw sets up GL yet draws nothing.
        loaded.augmentation->ready = false;
        loaded.asset->draw(pose, projection, 0);
        EXPECT_EQ(loaded.augmentation->glInits, 1) << "GL is made ready before the readiness check";
        EXPECT_EQ(loaded.augmentation->draws, 0);
        loaded.augmentation->ready = true;
        loaded.asset->draw(pose, projection, 0);
        // The negative view number must go to the offscreen hook, leaving draws at 1.
        loaded.asset->draw(pose, projection, -1);
        EXPECT_EQ(loaded.augmentation->draws, 1);
        EXPECT_EQ(loaded.augmentation->offscreenDraws, 1);
        // Layer 3 gives the offset -3, as recorded during the onscreen draw.
        EXPECT_EQ(loaded.augmentation->offsetWhenDrawn, -3.0f);
        // Three draw calls so far, but GL was set up by the first alone.
        EXPECT_EQ(loaded.augmentation->glInits, 1);
        loaded.asset->releaseGL();
        // The second release finds GL already released and must not reach the augmentation.
        loaded.asset->releaseGL();
        EXPECT_EQ(loaded.augmentation->glReleases, 1);
        // Sets GL up again, so that the unload has something to release and the count goes from 1
        // to 2.
        loaded.asset->initGL();
        loaded.asset->unload();
        EXPECT_EQ(loaded.augmentation->glReleases, 2) << "unloading on the graphics thread releases GL first";
        EXPECT_EQ(loaded.asset->getAugmentation(), nullptr);
        EXPECT_FALSE(loaded.asset->isActive());
    });
}

} // namespace
} // namespace orvanta::lumora
