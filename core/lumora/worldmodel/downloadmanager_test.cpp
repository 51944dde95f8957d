/*
 * Drives DownloadManager by playing the downloader's part by hand. DownloadFixture joins a manager
 * to a real overlay store in a temporary directory and to a Recorder, which keeps the events the
 * manager raises. A test requests data, looks at the recorded events, then stores a byte of data
 * or reports an event as failed or completed, and checks how the status moves. The last test goes
 * one level up and combines nimbo, world and overlay state into one nimbo status.
 */
#include "core/lumora/worldmodel/downloadmanager.h"

#include <gtest/gtest.h>

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/worldmodelstore.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;

// Takes ownership of the raw event pointers, so an event stays usable for as long as the recorder
// keeps it.
class Recorder : public DownloadCallback {
public:
    void onDownloadEvent(DownloadEvent* event) override { events.emplace_back(event); }
    // Priority 0 stands for any priority, so count("data") counts every data request and
    // count("data", 3) only those raised at 3. A kind other than "data" or "overlay" counts
    // nothing.
    int count(const std::string& kind, int priority = 0) const {
        int n = 0;
        for (const auto& e : events) {
            if (auto* d = dynamic_cast<DataRequired*>(e.get()))
                n += kind == "data" && (priority == 0 || d->m_priority == priority);
            if (auto* o = dynamic_cast<OverlayRequired*>(e.get()))
                n += kind == "overlay" && (priority == 0 || o->m_priority == priority);
        }
        return n;
    }
    // In order of arrival, so back() is the event of the latest request that raised one.
    std::vector<std::unique_ptr<DownloadEvent>> events;
};

// Member order matters: the stores need the directory's path, and the manager is given the
// addresses of overlays and recorder. Destruction runs in reverse, so the manager reference goes
// first and the directory last.
struct DownloadFixture {
    TempDirectory disk;
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    Recorder recorder;
    std::shared_ptr<DownloadManager> manager = DownloadManager::create(&overlays, &recorder);

    void addOverlay(const std::string& id, int type, bool localData) {
        overlays.add(std::make_shared<Overlay>(id, "1", type, "u", "", false, false, localData));
    }
    // A single byte stands in for the overlay's data. It is stored under the same "1" that
    // addOverlay uses.
    void arrive(const std::string& id) {
        overlays.insertData(id, "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
    }
};

TEST(DownloadManager, RepeatedRequestsForAMissingOverlayAskOnce) {
    DownloadFixture f;
    for (int frame = 0; frame < 300; ++frame)
        EXPECT_TRUE(f.manager->requestData("o", 3));
    EXPECT_EQ(f.recorder.count("overlay"), 1);
    // With the overlay record present, what is missing is its data, so the next 300 requests raise
    // one data event and no further overlay event.
    f.addOverlay("o", AugmentationTypeImage, true);
    for (int frame = 0; frame < 300; ++frame)
        EXPECT_TRUE(f.manager->requestData("o", 3));
    EXPECT_EQ(f.recorder.count("overlay"), 1);
    EXPECT_EQ(f.recorder.count("data"), 1);
    EXPECT_EQ(f.recorder.count("data", 3), 1);
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 3);
    // Data in the store moves the status from 3 to 4, and a request then returns false because
    // there is nothing left to fetch.
    f.arrive("o");
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 4);
    EXPECT_FALSE(f.manager->requestData("o", 3));

    // A failed record request is asked again.
    f.manager->requestData("gone", 1);
    // The failure clears the pending request, so the next one raises a new event: one for "o" and
    // two for "gone" make 3.
    f.recorder.events.back()->failed();
    f.manager->requestData("gone", 1);
    EXPECT_EQ(f.recorder.count("overlay"), 3);
}

// What each overlay kind needs at each priority: the first request's result
// and event, and the status after it.
TEST(DownloadManager, RequestRules) {
    // One row of the rules table. The result also fixes the number of data events: one when true,
    // none when false.
    struct Case {
        int type;
        bool localData;
        int priority;
        bool result;
        int status;
    };
    // For example, a video without local data raises nothing at priority 3 and stays at status 0,
    // but at priority 1 it raises one data event and goes to status 1. A click area is at 4
    // without any data having arrived.
    const Case cases[] = {
        {AugmentationTypeWeb, false, 3, false, 0},      {AugmentationTypeClickArea, false, 2, false, 4},
        {AugmentationTypeWeb, true, 2, true, 2},        {AugmentationTypeVideo, false, 3, false, 0},
        {AugmentationTypeVideo, false, 1, true, 1},     {AugmentationTypeAnimation, false, 3, false, 0},
        {AugmentationTypeAnimation, false, 2, true, 2}, {AugmentationTypeImage, false, 3, true, 3},
        {AugmentationTypeAudio, false, 3, true, 3},     {AugmentationTypeJavascript, false, 1, true, 1},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each row, because a request left over from the previous row would
        // change both the event count and the status.
        DownloadFixture f;
        f.addOverlay("o", c.type, c.localData);
        EXPECT_EQ(f.manager->requestData("o", c.priority), c.result) << c.type << " " << c.priority;
        EXPECT_EQ(f.recorder.count("data"), c.result ? 1 : 0) << c.type;
        EXPECT_EQ(f.manager->getDownloadStatus("o"), c.status) << c.type;
        // For these rows the static check is the exact opposite of what requestData returned.
        EXPECT_EQ(DownloadManager::canDisplayWithoutData(f.overlays.get("o"), c.priority), !c.result) << c.type;
    }
    // Application overlays have no stored form; they never need data.
    const auto application =
        std::make_shared<Overlay>("a", "1", AugmentationTypeApplication, "", "", false, false, false);
    EXPECT_TRUE(DownloadManager::canDisplayWithoutData(application, 1));
    EXPECT_FALSE(DownloadManager::canDisplayWithoutData(nullptr, 3));
}

TEST(DownloadManager, PrioritiesRaiseAndFailuresForget) {
    DownloadFixture f;
    f.addOverlay("o", AugmentationTypeImage, true);
    // The overlay status after each step.
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 0);
    f.manager->requestData("o", 2);
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 2);
    EXPECT_TRUE(f.manager->requestData("o", 1)); // lower: nothing new
    EXPECT_TRUE(f.manager->requestData("o", 2)); // same: nothing new
    EXPECT_EQ(f.recorder.count("data"), 1);
    // A higher priority raises a second event although the first is still pending. Filtering by 3
    // leaves out the earlier event at 2.
    f.manager->requestData("o", 3);
    EXPECT_EQ(f.recorder.count("data", 3), 1);
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 3);
    // Fails the priority 3 event. The status drops to 0 rather than back to the earlier request at
    // 2.
    f.recorder.events.back()->failed();
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 0);
    // Priority 1 is below the 3 asked for before, yet it counts as new because the failure cleared
    // that request.
    f.manager->requestData("o", 1);
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 1);
    LogCapture log;
    // Completion is checked against the overlay store, so a report without data is logged and the
    // status returns to 0.
    f.manager->downloadCompleted("o"); // reported done, but nothing arrived
    EXPECT_TRUE(log.contains("Invalid Download"));
    EXPECT_EQ(f.manager->getDownloadStatus("o"), 0);

    DownloadFixture none;
    // Without a callback nobody could be told to fetch the data, so a request that needs some
    // throws.
    auto silent = DownloadManager::create(&none.overlays, nullptr);
    none.addOverlay("o", AugmentationTypeImage, true);
    EXPECT_THROW(silent->requestData("o", 3), std::runtime_error);

    // Events outlive their manager harmlessly.
    f.manager->requestData("o", 2);
    // Moved out of the recorder so that the test itself owns the event while the manager goes
    // away.
    auto event = std::move(f.recorder.events.back());
    f.manager.reset();
    event->completed();
    event->failed();
}

TEST(NimboDownloadStatus, StatusTable) {
    // The world model added below is signed with this key.
    const SigningKey& key = installTestContentKey();
    DownloadFixture f;
    NimboStore nimbos(std::make_shared<FileResourceStore>(f.disk / "nimbos"), false);
    // A recogniser that never makes a model. The status reaches 1 below all the same, so it
    // depends on the world being stored and not on its being detectable.
    struct NoRecognition : ModelRecognition {
        std::shared_ptr<const vision::tracking::VisualTrackingModel>
        createModel(const uint8_t*, uint32_t, const std::shared_ptr<vision::tracking::ModelMetaData>&) override {
            throw ModelCreationError(ModelCreationFailure::InvalidHeader, "none");
        }
        std::shared_ptr<RecognitionLookup> add(const std::shared_ptr<const vision::tracking::VisualTrackingModel>&,
                                               bool) override {
            return nullptr;
        }
        void removeModel(const std::shared_ptr<RecognitionLookup>&) override {}
    };
    WorldModelStore worlds(std::make_shared<FileResourceStore>(f.disk / "worlds", worldModelItemSuffixes()),
                           std::make_shared<NoRecognition>(), false);
    // The index keeps link ids distinct even when an overlay repeats, as NimboStore refuses
    // duplicates: {"A", "B"} gives "lA0" and "lB1".
    const auto links = [](std::vector<std::string> overlays) {
        std::vector<NimboLinkPtr> made;
        for (size_t i = 0; i < overlays.size(); ++i)
            made.push_back(std::make_shared<NimboLink>("l" + overlays[i] + std::to_string(i), overlays[i], "", 0,
                                                       LinkPlacement(), std::make_pair(true, false)));
        return made;
    };
    const auto status = [&](const std::string& id) { return getNimboDownloadStatus(nimbos, worlds, *f.manager, id); };

    EXPECT_EQ(status("absent"), 0);
    nimbos.add(std::make_shared<Nimbo>("n", "p", "w", "1", links({"A", "B"}), 1u, 1u, std::nullopt));
    EXPECT_EQ(status("n"), 0); // world not stored
    const std::vector<uint8_t> model = {'m'};
    worlds.add(model.data(), 1, key.signBase64(model), WorldModelMetaData("w", "1"));
    f.addOverlay("A", AugmentationTypeImage, true);
    f.addOverlay("B", AugmentationTypeImage, true);
    // World and overlays are stored, but no overlay data has been requested yet.
    EXPECT_EQ(status("n"), 1);
    // One overlay requested at 3 lifts the nimbo to 2, although B has not been requested.
    f.manager->requestData("A", 3);
    EXPECT_EQ(status("n"), 2);
    f.arrive("A");
    EXPECT_EQ(status("n"), 1); // B decides now
    f.arrive("B");
    EXPECT_EQ(status("n"), 3);
    // Its world "w" is already stored and it has no links to wait for, so it is complete at once.
    nimbos.add(std::make_shared<Nimbo>("empty", "p", "w", "1", links({}), 1u, 1u, std::nullopt));
    EXPECT_EQ(status("empty"), 3);
}

} // namespace
} // namespace orvanta::lumora
