// The user's own local overlays end to end against the local content service: the converter uploads them only when
// the phone's reachability says Wi-Fi (never on the mobile network, whatever starts the check); a placeholder id
// with a path in it is never used as a file name nor uploaded; after a conversion the screens reach the overlay's
// nimbos and delete it through its replacement, while the stale local id finds nothing.
#include <filesystem>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "platform/foundation/reachability.h"
#include "tools/contentservice/seed.h"

namespace {

namespace fs = std::filesystem;
using lmactionstest::DataActionsTest;
using platform::testing::pumpUntil;
using platform::ui::Image;

// The two values differ in the WWAN bit alone. The tests below wait for combinedNetworkStatus() to
// become 2 after kWiFi and 1 while kCellular stands.
constexpr std::uint32_t kWiFi = platform::kReachabilityFlagReachable;
constexpr std::uint32_t kCellular = platform::kReachabilityFlagReachable | platform::kReachabilityFlagIsWWAN;

// Reachability the test sets; every target gets the same answer.
class SettableReachability : public platform::ReachabilityProvider {
public:
    // Starts on the mobile network, so a test that needs Wi-Fi has to call set() and wait for the
    // new status. Atomic, so that a read on another thread while a test writes stays well defined.
    std::atomic<std::uint32_t> flags{kCellular};
    bool flagsForTarget(const platform::ReachabilityTarget&, std::uint32_t& out) override {
        out = flags.load();
        return true;
    }
    // Stores first and announces second, so that a listener that asks again from the notification
    // reads the new value.
    void set(std::uint32_t value) {
        flags = value;
        notifyChanged();
    }
};

// Fixture that puts a converter of its own on top of the data manager of the base class. Tests
// start the converter themselves, after they have arranged the network, overlays and rows it is to
// find.
class OwnOverlaysConversionTest : public DataActionsTest {
protected:
    void SetUp() override {
        // Installed before the data manager opens, so that its network manager watches this reachability.
        platform::ReachabilityProvider::setCurrent(m_reachability);
        DataActionsTest::SetUp();
        m_manager = std::make_shared<LMConvertLocalNimbosManager>();
        // The lambda reads m_dataManager at the time of the call, through the fixture, so the
        // converter must not outlive the fixture's data manager.
        m_manager->setDataManagerForTesting([this] { return m_dataManager; });
    }
    // Undoes SetUp in reverse order. The converter is stopped and dropped while the data manager
    // it asks for still exists, and the reachability is taken away after the base class has closed
    // down.
    void TearDown() override {
        m_manager->stop();
        m_manager.reset();
        DataActionsTest::TearDown();
        platform::ReachabilityProvider::setCurrent(nullptr);
    }

    // Encodes a 200 by 150 one-channel picture as PNG and runs the add action on it. Returns null
    // when the action left no overlay, so callers assert the result before reading its uuid.
    std::shared_ptr<LKOverlay> addLocalOverlay(const std::string& name) {
        auto grey = lumora::contentservice::triggerPicture(9, 200, 150);
        auto picture = Image::imageWithData(lumora::contentservice::encodePng(200, 150, 1, grey.pixels));
        EXPECT_TRUE(run(LKActionAddOverlay::createWithImage(picture, name, true, m_outcomes))) << errorText();
        const auto* overlay = resultAs<std::shared_ptr<LKOverlay>>();
        return overlay ? *overlay : nullptr;
    }
    // Publishes a nimbo on the overlay and then does by hand what a sync would do, so that the
    // tracker and the store know it before a conversion starts. Returns the service's id, or an
    // empty string when the reply holds none.
    std::string publishOn(const std::string& overlayId) {
        EXPECT_TRUE(run(LKActionAddNimbo::create(overlayId, "On my own overlay", "trigger-00002",
                                                 LKLocation{51.5, -0.12}, std::nullopt, kLKChannelPublic, {},
                                                 m_outcomes)))
            << errorText();
        const auto* reply = resultAs<nlohmann::json>();
        const std::string id = reply ? reply->value("nimboId", "") : "";
        // As the next sync brings it: stored, in the tracker, and the created nimbo no longer waits.
        auto stored = storeFromService(id);
        // The tracker's copy needs a link id, which comes from the stored nimbo. Without one the
        // failure is recorded and the helper returns early instead of calling back() on an empty
        // list.
        if (!stored || stored->linkIds.empty()) {
            ADD_FAILURE() << "nimbo " << id << " not stored";
            return id;
        }
        LMNimbo shown;
        shown.nimboId = id;
        LMLink link;
        link.overlayId = overlayId;
        link.linkId = stored->linkIds.back();
        shown.links.push_back(link);
        m_tracker->addNimbo(shown);
        m_dataManager->checkDownloadedNimbos({stored});
        return id;
    }
    // A lookup that cannot be created and one that finds nothing both give an empty list, so an
    // empty result does not tell the two apart.
    std::vector<std::shared_ptr<LKNimbo>> nimbosUsing(const std::string& overlayId) {
        auto lookup = LMActionGetAllNimbosByOverlayId::create(overlayId, m_outcomes);
        if (!lookup)
            return {};
        EXPECT_TRUE(run(lookup)) << errorText();
        const auto* found = resultAs<std::vector<std::shared_ptr<LKNimbo>>>();
        return found ? *found : std::vector<std::shared_ptr<LKNimbo>>{};
    }
    // True when the converter holds neither its search for local overlays nor a conversion. It is
    // also true before start(), so the tests wait for it together with some visible effect of the
    // check.
    bool idle() const { return !m_manager->getLocalOverlaysAction() && !m_manager->convertNimbosAction(); }
    // The upload list may still be null before a check has filled it; that counts as not waiting.
    bool waiting(const std::string& id) const {
        return m_manager->overlaysToUpload() && m_manager->overlaysToUpload()->count(id) == 1;
    }

    std::shared_ptr<SettableReachability> m_reachability = std::make_shared<SettableReachability>();
    std::shared_ptr<LMConvertLocalNimbosManager> m_manager;
};

TEST_F(OwnOverlaysConversionTest, OnTheMobileNetworkNothingGoesUpAndOnWiFiTheOverlayIsConverted) {
    auto local = addLocalOverlay("Travel poster");
    ASSERT_TRUE(local && local->uuid);
    m_dataManager->setNimbosSyncState(3);
    // The tests compare against this count, because other requests may have reached the service
    // before the converter starts.
    const std::size_t uploadsBefore = requestsTo("/augmentation/add");
    // Without this wait the first check could run before the data manager has noticed any network,
    // and the test would not be about the mobile network.
    ASSERT_TRUE(pumpUntil([&] { return m_dataManager->combinedNetworkStatus() == 1; }));

    m_manager->start();
    // Being listed and idle together show that the check ran to its end and left the overlay
    // waiting, rather than that it has not started yet.
    ASSERT_TRUE(pumpUntil([&] { return waiting(*local->uuid) && idle(); }));
    // Every other trigger of a check finds the mobile network too.
    m_dataManager->setNimbosSyncState(3);
    m_manager->overlayAdded();
    ASSERT_TRUE(pumpUntil([&] { return idle(); }));
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore);
    EXPECT_TRUE(waiting(*local->uuid));

    m_reachability->set(kWiFi);
    ASSERT_TRUE(pumpUntil([&] { return m_dataManager->combinedNetworkStatus() == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return m_manager->replacedOverlays().count(*local->uuid) == 1 && idle(); }));
    // One upload more, although start(), the sync state and overlayAdded() each came before: the
    // repeated checks did not queue the overlay twice.
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore + 1);
    // Compares pointers: after a conversion the lookup must hand back another object than the
    // local overlay it was given.
    EXPECT_NE(m_manager->replacementForOverlay(local), local);
}

TEST_F(OwnOverlaysConversionTest, APlaceholderIdWithAPathInItIsNeverAFileNameNorUploaded) {
    m_reachability->set(kWiFi);
    ASSERT_TRUE(pumpUntil([&] { return m_dataManager->combinedNetworkStatus() == 2; }));
    const fs::path storage = m_dataManager->storagePath();
    // Relative ids climb out of a folder or name a subfolder of it. The absolute one is a case of
    // its own: joining it to a std::filesystem path with the / operator drops the folder in front.
    const char* const ids[] = {"../x", "..", "a/b", "/etc/passwd"};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(m_dataManager->placeheldAugDataDirForAugId(std::string(id)));
        EXPECT_FALSE(m_dataManager->placeheldAugDataPathForAugIdAndAugType(id, kLMAugTypeVideo));
        EXPECT_FALSE(LMActionConvertLocalNimbosForOverlay::create(id, m_outcomes));
        LKOverlay row;
        row.uuid = id;
        row.name = "Stored by an older version";
        row.localOnly = true;
        // Written straight to the database, so that the converter meets the id as stored data and
        // not through the calls that refused it above.
        m_dataManager->database()->replaceOverlay(row);
    }
    // A stored placeholder row with such an id is read, measured nowhere and never uploaded.
    std::ofstream(storage / "x") << "outside the placeholder folder";
    const std::size_t uploadsBefore = requestsTo("/augmentation/add");
    m_dataManager->setNimbosSyncState(3);
    m_manager->start();
    // Waits for the list to exist as well as for idle, since idle alone is already true before the
    // first check. An existing but empty list means the rows were looked at and left out.
    ASSERT_TRUE(pumpUntil([&] { return idle() && m_manager->overlaysToUpload(); }));
    EXPECT_TRUE(m_manager->overlaysToUpload()->empty());
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore);
    EXPECT_TRUE(fs::is_regular_file(storage / "x")) << "nothing was made or removed outside the placeholder folder";
    // The size shows that the file was not overwritten with content of another length; the check
    // above shows only that it is still there.
    EXPECT_EQ(fs::file_size(storage / "x"), std::string("outside the placeholder folder").size());
}

TEST_F(OwnOverlaysConversionTest, AfterAConversionTheNimbosAreFoundAndDeletedThroughTheReplacement) {
    m_reachability->set(kWiFi);
    ASSERT_TRUE(pumpUntil([&] { return m_dataManager->combinedNetworkStatus() == 2; }));
    auto local = addLocalOverlay("Shop window");
    ASSERT_TRUE(local && local->uuid);
    // Published before start(), so that the conversion has a nimbo to move from the local id to
    // the replacement's.
    const std::string nimboId = publishOn(*local->uuid);
    ASSERT_FALSE(nimboId.empty());
    m_dataManager->setNimbosSyncState(3);
    m_manager->start();
    // An entry under the local id marks the conversion as done; idle is needed too, so that no
    // action still runs when the lookups below begin.
    ASSERT_TRUE(pumpUntil([&] { return m_manager->replacedOverlays().count(*local->uuid) == 1 && idle(); }));

    const auto replacement = m_manager->replacementForOverlay(local);
    ASSERT_TRUE(replacement && replacement->uuid);
    ASSERT_NE(*replacement->uuid, *local->uuid);
    // The stale local id finds nothing any more; the replacement finds the moved nimbo.
    EXPECT_TRUE(nimbosUsing(*local->uuid).empty());
    const auto nimbos = nimbosUsing(*replacement->uuid);
    ASSERT_EQ(nimbos.size(), 1u);
    EXPECT_EQ(nimbos[0]->uuid.value_or(""), nimboId);

    // Takes the replacement and the nimbos found through it, as a screen would after asking for
    // both. The checks that follow look at the service, the local lookup and a fresh download of
    // the user's overlays.
    ASSERT_TRUE(run(LMActionDeleteOverlayAndAssociatedNimbos::create(replacement, nimbos, m_outcomes))) << errorText();
    EXPECT_FALSE(serviceNimbo(nimboId));
    EXPECT_TRUE(nimbosUsing(*replacement->uuid).empty());
    auto download = LMActionDownloadMyOverlays::create(m_outcomes);
    ASSERT_TRUE(run(download));
    for (const auto& overlay : *resultAs<std::vector<std::shared_ptr<LKOverlay>>>())
        EXPECT_NE(overlay->uuid.value_or(""), *replacement->uuid);
}

} // namespace
