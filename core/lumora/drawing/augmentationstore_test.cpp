// The augmentation store over real overlay stores and a download manager: slots by layer, assets, GL view
// numbering, loads waiting for their data, loader errors and their retries, background loads handed over on the
// graphics thread only, cancelled loads, and destruction deferred to the thread that drains the queue.

#include "core/lumora/drawing/augmentationstore.h"

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/lumora/drawing/activeaugmentationlist.h"
#include "core/lumora/drawing/augmentationslot.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvanta::lumora {
namespace {

using namespace augmentations;
using testsupport::FakeAugmentation;
using testsupport::FakeAugmentationFactory;
using testsupport::LogCapture;
using testsupport::TempDirectory;

class NullDownloads : public DownloadCallback {
public:
    void onDownloadEvent(DownloadEvent* event) override { delete event; }
};

// One thread per job, as the host's loader does; joined by the test.
class ThreadLoader : public AugmentationLoader {
public:
    explicit ThreadLoader(AugmentationStore& store) : m_store(store) {}
    ~ThreadLoader() override { join(); }
    void load(AugmentationLoaderJob* job) override {
        m_threads.emplace_back([this, job] { m_store.loadInBackground(job); });
    }
    void join() {
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    AugmentationStore& m_store;
    std::vector<std::thread> m_threads;
};

class RecordingQueue : public AugmentationEventQueue {
public:
    void postEvent(AugmentationEvent* event) override {
        std::unique_ptr<AugmentationEvent> owned(event);
        if (auto* error = dynamic_cast<AugmentationErrorEvent*>(event)) {
            std::lock_guard lock(mutex);
            errors.push_back({error->m_id, error->m_message, error->m_permanent});
        }
    }
    struct Error {
        std::string id;
        std::string message;
        bool permanent;
    };
    std::mutex mutex;
    std::vector<Error> errors;
};

struct StoreFixture : ::testing::Test {
    TempDirectory disk;
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    NullDownloads downloads;
    std::shared_ptr<FakeAugmentationFactory> factory = std::make_shared<FakeAugmentationFactory>();
    RecordingQueue queue;
    std::unique_ptr<AugmentationStore> store;
    ActiveAugmentationList list{"world"};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1000.0);

    StoreFixture() {
        platform::Clock::setCurrent(clock);
        store = std::make_unique<AugmentationStore>(&overlays, &downloads, factory);
        store->setEventQueue(&queue);
    }
    ~StoreFixture() override {
        list.clear();
        store.reset();
        platform::Clock::setCurrent(nullptr);
    }

    void addOverlay(const std::string& id, int type, bool withData = true, bool localData = true) {
        overlays.add(std::make_shared<Overlay>(id, "1", type, "u", "", false, false, localData));
        if (withData)
            arrive(id);
    }
    void arrive(const std::string& id) { overlays.insertData(id, "1", reinterpret_cast<const uint8_t*>("x"), 1, false); }

    static NimboLinkPtr link(const std::string& id, const std::string& overlayId, int layer, bool hidden = false,
                             const std::string& assetId = "") {
        LinkPlacement placement{{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)}, false, std::nullopt};
        return std::make_shared<NimboLink>(id, overlayId, assetId, layer, placement,
                                           std::make_pair(false, hidden));
    }
    std::shared_ptr<Nimbo> nimbo(std::vector<NimboLinkPtr> links) {
        return std::make_shared<Nimbo>("nimbo", "p", "world", "1", std::move(links), 1, 1, std::nullopt);
    }
    void load(const std::shared_ptr<Nimbo>& n) {
        list.m_nimbo = n;
        store->loadNimbo(list, n, Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0));
    }
    std::vector<std::string> slotLinks() {
        std::vector<std::string> ids;
        for (const auto& slot : list.getSlots())
            ids.push_back(slot->getLinkId());
        return ids;
    }
    std::shared_ptr<AugmentationSlot> slotOf(const std::string& linkId) {
        for (const auto& slot : list.getSlots())
            if (slot->getLinkId() == linkId)
                return slot;
        return nullptr;
    }
};

TEST_F(StoreFixture, SlotsFollowLayersAndAssetsGetNoSlot) {
    LogCapture log;
    for (const char* id : {"o5", "o1", "o3", "oa", "of"})
        addOverlay(id, AugmentationTypeImage);
    // A failed overlay's link gets no slot but still counts in the log line.
    std::const_pointer_cast<Overlay>(overlays.get("of"))->loadFailed = true;
    load(nimbo({link("l5", "o5", 5), link("l1", "o1", 1), link("l3", "o3", 3), link("la", "oa", 9, false, "asset"),
                link("lf", "of", 2)}));
    EXPECT_EQ(slotLinks(), (std::vector<std::string>{"l1", "l3", "l5"}));
    EXPECT_TRUE(list.getAssetManager().getAsset("asset"));
    EXPECT_TRUE(log.contains("Tracker Loaded 4 augmentations for this model"));
    // With the immediate loader, ready and wanted slots hold their augmentations at once.
    for (const auto& slot : list.getSlots())
        EXPECT_TRUE(slot->getAugmentation()) << slot->getLinkId();
    EXPECT_EQ(factory->callsFor("la"), 0);
}

TEST_F(StoreFixture, GLViewsAreNumberedAroundWebViews) {
    struct Case {
        std::vector<int> types;
        std::vector<int> views;
        int highest;
    };
    const std::vector<Case> cases = {
        {{1, 10, 2}, {0, 1, 1}, 1},      {{10, 1}, {1, 1}, 1},          {{1, 10, 10, 1}, {0, 1, 1, 1}, 1},
        {{1, 11, 10}, {0, 0, 1}, 1},     {{1, 2}, {0, 0}, 0},           {{1, 10, 1, 10}, {0, 1, 1, 2}, 2},
        {{13, 10, 11, 10}, {0, 1, 1, 1}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<NimboLinkPtr> links;
        for (size_t i = 0; i < c.types.size(); ++i) {
            const std::string id = "c" + std::to_string(n) + "_" + std::to_string(i);
            addOverlay(id, c.types[i]);
            links.push_back(link("l" + id, id, static_cast<int>(i)));
        }
        ++n;
        load(nimbo(links));
        std::vector<int> views;
        for (const auto& slot : list.getSlots())
            views.push_back(slot->getGLViewNumber());
        EXPECT_EQ(views, c.views) << "case " << n;
        EXPECT_EQ(list.m_highestGLView, c.highest) << "case " << n;
    }
}

TEST_F(StoreFixture, LoadsWaitForOverlaysAndData) {
    addOverlay("img", AugmentationTypeImage, false);
    addOverlay("web", AugmentationTypeWeb, false, false);
    addOverlay("localweb", AugmentationTypeWeb, false, true);
    load(nimbo({link("limg", "img", 1), link("lweb", "web", 2), link("llate", "late", 3),
                link("llocal", "localweb", 4)}));
    // The web page needs no local data; the image and a page with local data wait for theirs, the late link for
    // its overlay.
    EXPECT_TRUE(slotOf("lweb")->getAugmentation());
    EXPECT_FALSE(slotOf("llocal")->getAugmentation());
    EXPECT_FALSE(slotOf("limg")->getAugmentation());
    EXPECT_FALSE(slotOf("llate")->getOverlay());
    EXPECT_EQ(slotOf("llate")->getGLViewNumber(), 1); // no overlay yet: follows the web view
    for (int frame = 0; frame < 10; ++frame)
        store->update(list);
    EXPECT_EQ(factory->callsFor("limg"), 0);
    arrive("img");
    addOverlay("late", AugmentationTypeImage);
    store->update(list);
    EXPECT_TRUE(slotOf("limg")->getAugmentation());
    EXPECT_TRUE(slotOf("llate")->getOverlay());
    EXPECT_TRUE(slotOf("llate")->getAugmentation());
    EXPECT_EQ(slotOf("llate")->getGLViewNumber(), 1);
    for (int frame = 0; frame < 10; ++frame)
        store->update(list);
    for (const char* id : {"limg", "lweb", "llate"})
        EXPECT_EQ(factory->callsFor(id), 1) << id;
    EXPECT_EQ(factory->callsFor("llocal"), 0);
}

TEST_F(StoreFixture, LoaderErrorsAreReportedAndRetried) {
    struct Case {
        int failure;
        bool permanentAtOnce;
    };
    // 1 data error, 2 other augmentation error, 3 plain runtime error, 4 factory gives nothing.
    for (const Case& c : {Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}}) {
        SCOPED_TRACE(c.failure);
        const std::string id = "f" + std::to_string(c.failure);
        addOverlay(id, AugmentationTypeImage);
        factory->failures["l" + id] = c.failure;
        queue.errors.clear();
        load(nimbo({link("l" + id, id, 1)}));
        EXPECT_EQ(factory->callsFor("l" + id), 1);
        EXPECT_EQ(overlays.get(id)->loadFailed, c.permanentAtOnce);
        if (c.failure != 4) {
            ASSERT_EQ(queue.errors.size(), 1u);
            EXPECT_EQ(queue.errors[0].permanent, c.permanentAtOnce);
        }
        // Retries come every 5 s, three of them, for a failure that may pass; none for a permanent one.
        const int expectedCalls = c.permanentAtOnce ? 1 : 1 + AugmentationSlot::MaxLoadRetries;
        for (int step = 0; step < 10; ++step) {
            clock->advance(2.5);
            store->update(list);
        }
        EXPECT_EQ(factory->callsFor("l" + id), expectedCalls);
        ASSERT_FALSE(queue.errors.empty());
        EXPECT_TRUE(queue.errors.back().permanent);
        if (!c.permanentAtOnce) {
            EXPECT_EQ(queue.errors.back().message, "Loading failed repeatedly");
        }
        // A nimbo loaded again gives a permanently failed overlay's link no slot.
        if (c.permanentAtOnce) {
            load(nimbo({link("l" + id, id, 1)}));
            EXPECT_TRUE(list.getSlots().empty());
        }
    }
}

TEST_F(StoreFixture, BackgroundLoadsAreHandedOverOnTheDrawingThreadOnly) {
    for (const char* id : {"a", "b"})
        addOverlay(id, AugmentationTypeImage);
    ThreadLoader loader(*store);
    store->setBackgroundLoader(&loader);
    load(nimbo({link("la", "a", 1), link("lb", "b", 2)}));
    loader.join();
    // Made on loader threads, but no slot has its augmentation until the drawing thread drains the results.
    EXPECT_EQ(factory->callsFor("la"), 1);
    EXPECT_FALSE(slotOf("la")->getAugmentation());
    EXPECT_EQ(store->jobsInFlight(), 2u);
    for (int frame = 0; frame < 5; ++frame)
        store->update(list); // no second job while the first is in flight or done
    loader.join();
    EXPECT_TRUE(slotOf("la")->getAugmentation());
    EXPECT_TRUE(slotOf("lb")->getAugmentation());
    EXPECT_EQ(factory->callsFor("la"), 1);
    EXPECT_EQ(store->jobsInFlight(), 0u);
    for (std::thread::id thread : factory->loaderThreads)
        EXPECT_NE(thread, std::this_thread::get_id());
    store->setBackgroundLoader(nullptr);
}

TEST_F(StoreFixture, CancelledAndDuplicateJobsAndDeferredDestruction) {
    LogCapture log;
    addOverlay("a", AugmentationTypeImage);
    ThreadLoader loader(*store);
    store->setBackgroundLoader(&loader);
    factory->setGate(false);
    load(nimbo({link("la", "a", 1)}));
    std::shared_ptr<AugmentationSlot> slot = slotOf("la");
    factory->waitForCalls("la", 1); // the first job is registered and creating

    // A second job for the same link while the first is valid is refused.
    store->loadInBackground(new AugmentationLoaderJob(overlays.get("a"), slot->getLink(), list.m_nimbo,
                                                      &list.getAssetManager(), slot));
    EXPECT_TRUE(log.contains("Attempted to load duplicate augmentation job when another was already valid."));

    store->clearCache();
    const int liveBefore = FakeAugmentation::live();
    factory->setGate(true);
    loader.join();
    store->update(list);
    // Made, not handed over, queued for destruction; destroyed only when the queue is drained here.
    EXPECT_FALSE(slot->getAugmentation());
    EXPECT_EQ(FakeAugmentation::live(), liveBefore + 1);
    EXPECT_EQ(store->pendingDestructions(), 1u);
    store->destroyPendingAugmentations();
    EXPECT_EQ(FakeAugmentation::live(), liveBefore);
    store->setBackgroundLoader(nullptr);
}

TEST_F(StoreFixture, ReleasedAugmentationsAreDestroyedInOrderWhereTheQueueIsDrained) {
    for (const char* id : {"a", "b", "c"})
        addOverlay(id, AugmentationTypeImage);
    load(nimbo({link("la", "a", 1), link("lb", "b", 2), link("lc", "c", 3)}));
    std::vector<std::shared_ptr<Augmentation>> held;
    for (const char* id : {"lc", "la", "lb"})
        held.push_back(slotOf(id)->getAugmentation());
    std::vector<std::string> destroyed;
    for (auto& augmentation : held)
        static_cast<FakeAugmentation&>(*augmentation).onDestroy = [&](const std::string& id) {
            destroyed.push_back(id);
        };
    list.clear();
    // The last owners let go on another thread: nothing is destroyed there.
    std::thread([moved = std::move(held)]() mutable { moved.clear(); }).join();
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(store->pendingDestructions(), 3u);
    store->destroyPendingAugmentations();
    EXPECT_EQ(destroyed, (std::vector<std::string>{"lc", "la", "lb"}));
}

} // namespace
} // namespace orvanta::lumora
