// The bridge's loaders: augmentation jobs on threads of their own while the loader lives (and at once on the asking
// thread after it), and the host's application loaders asked in order, each release going back to the loader that
// handed the object out.

#include "Kit/shared/LMTracker/Tracker/applicationloaders.h"
#include "Kit/shared/LMTracker/Tracker/lmaugmentationloader.h"

#include "core/augmentations/augmentationapplication.h"
#include "core/lumora/drawing/activeaugmentationlist.h"
#include "core/lumora/drawing/augmentationslot.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

namespace lm = orvanta::lumora;
namespace aug = orvanta::augmentations;
using lm::testsupport::FakeAugmentationFactory;

class NullDownloads : public lm::DownloadCallback {
public:
    // The receiver owns the event, so it is deleted even though nothing is downloaded in these
    // tests.
    void onDownloadEvent(lm::DownloadEvent* event) override { delete event; }
};

struct LoaderFixture : ::testing::Test {
    // Declared before the stores that keep their files in it, so it is destroyed after them.
    lm::testsupport::TempDirectory disk;
    lm::OverlayStore overlays{std::make_shared<lm::FileResourceStore>(disk / "overlays"), disk / "data", false};
    NullDownloads downloads;
    std::shared_ptr<FakeAugmentationFactory> factory = std::make_shared<FakeAugmentationFactory>();
    std::shared_ptr<lm::AugmentationStore> store =
        std::make_shared<lm::AugmentationStore>(&overlays, &downloads, factory);
    lm::ActiveAugmentationList list{"world"};

    // Runs before the members are destroyed, so the slots are emptied while the store and the
    // factory still exist.
    ~LoaderFixture() override { list.clear(); }

    void addOverlay(const std::string& id) {
        // The last argument says that the data is local, and the next line stores one byte for the
        // same revision, so a load has something to build from without a download.
        overlays.add(std::make_shared<lm::Overlay>(id, "1", lm::AugmentationTypeImage, "u", "", false, false, true));
        overlays.insertData(id, "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
    }
    // Makes one nimbo of the given (link id, overlay id) pairs and loads it into the list. Layers
    // follow the order of the pairs: the first gets 1, the second 2. Calling it again replaces the
    // list's nimbo, so a test clears the list between loads.
    void load(const std::vector<std::pair<std::string, std::string>>& links) {
        std::vector<lm::NimboLinkPtr> records;
        int layer = 1;
        for (const auto& [linkId, overlayId] : links) {
            lm::LinkPlacement placement{{aug::Vector3d(0, 0, 0), aug::Vector3d(1, 0, 0), aug::Vector3d(0, 1, 0)},
                                        false, std::nullopt};
            records.push_back(std::make_shared<lm::NimboLink>(linkId, overlayId, "", layer++, placement,
                                                              std::make_pair(false, false)));
        }
        list.m_nimbo = std::make_shared<lm::Nimbo>("nimbo", "p", "world", "1", std::move(records), 1, 1, std::nullopt);
        store->loadNimbo(list, list.m_nimbo, aug::Vector3d(0, 0, 0), aug::Vector3d(1, 0, 0), aug::Vector3d(0, 1, 0));
    }
    // Looks at the first slot with this link id. False means either that no slot has the id or
    // that its augmentation has not been handed over yet.
    bool loaded(const std::string& linkId) {
        for (const auto& slot : list.getSlots())
            if (slot->getLinkId() == linkId)
                return slot->getAugmentation() != nullptr;
        return false;
    }
};

TEST_F(LoaderFixture, JobsRunOnTheirOwnThreadsWhileTheLoaderLivesAndAtOnceAfter) {
    for (const char* id : {"a", "b", "c"})
        addOverlay(id);
    auto loader = LMAugmentationLoader::loaderWithStore(store);
    load({{"la", "a"}, {"lb", "b"}});
    // Both builds must have begun before the loader goes; otherwise the reset below would not
    // prove that it waits for running jobs.
    factory->waitForCalls("la", 1);
    factory->waitForCalls("lb", 1);
    loader.reset(); // waits for the job threads
    // Copied once the job threads are joined, so nothing writes to the factory's list while it is
    // read.
    const std::vector<std::thread::id> threads = factory->loaderThreads;
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
    for (std::thread::id thread : threads)
        EXPECT_NE(thread, std::this_thread::get_id());
    store->update(list); // handed over on the drawing thread
    EXPECT_TRUE(loaded("la"));
    EXPECT_TRUE(loaded("lb"));

    // Without the loader the store builds at once, on the thread that asks.
    list.clear();
    // No wait and no update follow this load: the call count, the thread id and the filled slot
    // are checked directly, which holds only if the build ran inside the call.
    load({{"lc", "c"}});
    EXPECT_EQ(factory->callsFor("lc"), 1);
    EXPECT_EQ(factory->loaderThreads.back(), std::this_thread::get_id());
    EXPECT_TRUE(loaded("lc"));
}

TEST_F(LoaderFixture, FinishedJobThreadsAreJoinedAsNewJobsCome) {
    addOverlay("a");
    auto loader = LMAugmentationLoader::loaderWithStore(store);
    for (int round = 0; round < 20; ++round) {
        load({{"la", "a"}});
        // Each load sweeps out the thread of the round before, which the wait below has seen
        // finish. Without that sweep round 0 would hold 1 thread, round 1 would hold 2, and the
        // last round 20.
        EXPECT_EQ(loader->threadsHeld(), 1u) << "round " << round;
        // Waits on the flags rather than joining, since the test is about the loader doing the
        // joins itself.
        while (loader->runningJobs() > 0)
            std::this_thread::yield();
        store->update(list);
        EXPECT_TRUE(loaded("la")) << "round " << round;
        // Empties the slots so that the next round has to build again; the final count of 20 calls
        // depends on it.
        list.clear();
    }
    EXPECT_EQ(factory->callsFor("la"), 20);
}

// An Application that does nothing: the loaders only pass it around.
class StillApplication : public aug::Application {
public:
    void anchorPointsChanged(const std::vector<Vector3f>&) override {}
    bool isReady() override { return true; }
    bool hasFinished() override { return false; }
    void onPlay() override {}
    void onRewind() override {}
    void onPause() override {}
    void onStart() override {}
    void onReset() override {}
    void onUpdate(double) override {}
    void initGL() override {}
    void onDraw(const float*, const float*, double) override {}
    void onDrawOffscreen(const float*, const float*, double) override {}
    void releaseGL() override {}
    bool intersect(const TouchEvent*, double*) override { return false; }
    void onTouch(const TouchEvent*, double) override {}
};

// A host loader that answers from a fixed table by name and records what it was asked and what
// came back. The tests read those records to see which loader was reached and in what order.
class HostLoader : public LKApplicationLoader {
public:
    explicit HostLoader(std::map<std::string, aug::Application*> answers) : answers(std::move(answers)) {}
    aug::ApplicationObject* getApplicationForId(const std::string& name, const std::string& id) override {
        asked.push_back(name + "/" + id);
        auto found = answers.find(name);
        return found == answers.end() ? nullptr : found->second;
    }
    void releaseApplication(aug::Application* application) override { released.push_back(application); }
    std::map<std::string, aug::Application*> answers;
    std::vector<std::string> asked;
    std::vector<aug::Application*> released;
};

TEST(ApplicationLoaders, AskedInOrderCountedPerLoaderAndReleasedToTheirOwner) {
    StillApplication game, map;
    HostLoader first({{"map", &map}});
    // Its answer for "map" is deliberately the wrong object, so a wrong order of asking would show
    // up in the result.
    HostLoader second({{"game", &game}, {"map", &game}});
    AugmentationApplicationLoaderObjC firstAdapter(&first), secondAdapter(&second);
    VectorApplicationLoader loaders;
    loaders.add(&firstAdapter);
    loaders.add(nullptr); // ignored
    loaders.add(&secondAdapter);
    ASSERT_EQ(loaders.size(), 2u);

    // The first returns null for "game": the second's answer wins, and is counted for the second.
    EXPECT_EQ(loaders.getApplication("game", "link-1"), &game);
    // The first loader was asked too, before the second gave its answer.
    EXPECT_EQ(first.asked, std::vector<std::string>{"game/link-1"});
    EXPECT_EQ(loaders.handedOut(1, &game), 1);
    EXPECT_EQ(loaders.getApplication("game", "link-2"), &game);
    EXPECT_EQ(loaders.handedOut(1, &game), 2);
    // "map" is the first loader's, whatever the second would say.
    EXPECT_EQ(loaders.getApplication("map", "link-3"), &map);
    EXPECT_EQ(loaders.handedOut(0, &map), 1);
    // Still the two "game" requests: a loader that answers ends the search, so "map" never got
    // this far.
    EXPECT_TRUE(second.asked.size() == 2u);
    EXPECT_EQ(loaders.getApplication("nobody", "x"), nullptr);

    // Every release is forwarded; the entry goes with the last one.
    loaders.releaseApplication(&game);
    EXPECT_EQ(loaders.handedOut(1, &game), 1);
    loaders.releaseApplication(&game);
    EXPECT_EQ(loaders.handedOut(1, &game), 0);
    // The same pointer twice, one for each time it was handed out; the loader hears of every
    // release and not just the last.
    EXPECT_EQ(second.released, (std::vector<aug::Application*>{&game, &game}));
    loaders.releaseApplication(&map);
    EXPECT_EQ(first.released, std::vector<aug::Application*>{&map});

    // One release too many: refused, and nothing counted changes.
    EXPECT_EQ(loaders.getApplication("map", "link-4"), &map);
    try {
        loaders.releaseApplication(&game);
        ADD_FAILURE() << "released what no loader handed out";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Freeing a ptr that never got allocated");
    }
    EXPECT_EQ(loaders.handedOut(0, &map), 1);
    // The refused release did not reach the host loader either: its record still shows the two
    // earlier ones.
    EXPECT_EQ(second.released.size(), 2u);
}

TEST(ApplicationLoaders, WithNoLoaderNothingIsHandedOutAndAReleaseIsRefused) {
    VectorApplicationLoader loaders;
    StillApplication app;
    // An empty list of loaders answers null, just as a list in which nobody knows the name does.
    EXPECT_EQ(loaders.getApplication("game", "link"), nullptr);
    EXPECT_THROW(loaders.releaseApplication(&app), std::logic_error);
}

} // namespace
