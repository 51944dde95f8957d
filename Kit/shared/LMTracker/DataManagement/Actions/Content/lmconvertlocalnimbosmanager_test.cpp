// The converter of local-only overlays against the local content service: it uploads one local overlay after
// another once the nimbo sync has completed, no created nimbo waits and the phone is on Wi-Fi; losing Wi-Fi cancels
// the running conversion and regaining it starts it again; a failure is retried 30 s later; kept data over 20 MiB is
// never uploaded; the uploaded overlay replaces the local one for the screens.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"

#include <filesystem>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "platform/foundation/notificationcenter.h"
#include "tools/contentservice/seed.h"

namespace {

using lmactionstest::DataActionsTest;
using platform::testing::pumpUntil;
using platform::ui::Image;

class LMConvertLocalNimbosManagerTest : public DataActionsTest {
protected:
    void SetUp() override {
        DataActionsTest::SetUp();
        m_manager = std::make_shared<LMConvertLocalNimbosManager>();
        m_manager->setDataManagerForTesting([this] { return m_dataManager; });
        setNetwork(2);
    }
    void TearDown() override {
        m_manager->stop();
        m_manager.reset();
        DataActionsTest::TearDown();
    }

    // A local-only picture overlay: registered with the service, its picture kept on the phone.
    std::string addLocalOverlay(const std::string& name) {
        auto grey = lumora::contentservice::triggerPicture(7, 120, 90);
        auto picture = Image::imageWithData(lumora::contentservice::encodePng(120, 90, 1, grey.pixels));
        EXPECT_TRUE(run(LKActionAddOverlay::createWithImage(picture, name, true, m_outcomes))) << errorText();
        const auto* overlay = resultAs<std::shared_ptr<LKOverlay>>();
        return overlay && *overlay ? (*overlay)->uuid.value_or("") : "";
    }
    // The network status as the network manager announces a change.
    void setNetwork(int status) {
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kLMNetworkManagerCombinedNetworkStatusChange, nullptr, {{"newNetworkStatus", status}});
    }
    bool waiting(const std::string& id) const {
        return m_manager->overlaysToUpload() && m_manager->overlaysToUpload()->count(id) == 1;
    }
    bool idle() const { return !m_manager->getLocalOverlaysAction() && !m_manager->convertNimbosAction(); }

    std::shared_ptr<LMConvertLocalNimbosManager> m_manager;
};

TEST_F(LMConvertLocalNimbosManagerTest, TwoLocalOverlaysAreUploadedOneAfterTheOtherOnceTheSyncHasCompleted) {
    const std::string first = addLocalOverlay("First poster"), second = addLocalOverlay("Second poster");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    auto neverLocal = std::make_shared<LKOverlay>();
    neverLocal->uuid = "overlay-00000";
    const std::size_t uploadsBefore = requestsTo("/augmentation/add");

    // Started before the nimbo sync has completed: both wait, nothing goes up.
    m_dataManager->setNimbosSyncState(2);
    m_manager->start();
    ASSERT_TRUE(pumpUntil([&] { return waiting(first) && waiting(second) && idle(); }));
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore);

    // The sync completes: the first conversion starts, and the second right after it.
    m_dataManager->setNimbosSyncState(3);
    ASSERT_TRUE(m_manager->convertNimbosAction());
    ASSERT_TRUE(pumpUntil([&] { return m_manager->replacedOverlays().size() == 2 && idle(); }));
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore + 2);
    EXPECT_TRUE(m_manager->overlaysToUpload()->empty());
    for (const auto& id : {first, second}) {
        auto local = std::make_shared<LKOverlay>();
        local->uuid = id;
        const auto replacement = m_manager->replacementForOverlay(local);
        ASSERT_TRUE(replacement && replacement->uuid) << id;
        EXPECT_NE(*replacement->uuid, id);
        EXPECT_EQ(replacement, m_manager->replacedOverlays().at(id));
        EXPECT_FALSE(m_dataManager->database()->selectOverlayWithId(id)) << "the placeholder row goes";
    }
    // An overlay that was never local is its own replacement.
    EXPECT_EQ(m_manager->replacementForOverlay(neverLocal), neverLocal);

    // Stopped, it forgets what waits but keeps the replacements.
    m_manager->stop();
    EXPECT_FALSE(m_manager->overlaysToUpload().has_value());
    EXPECT_EQ(m_manager->replacedOverlays().size(), 2u);
}

TEST_F(LMConvertLocalNimbosManagerTest, NothingStartsUnlessTheSyncHasCompletedNoCreatedNimboWaitsAndThePhoneIsOnWiFi) {
    const std::string id = addLocalOverlay("Waiting poster");
    ASSERT_FALSE(id.empty());
    m_dataManager->setNimbosSyncState(2);
    m_manager->start();
    ASSERT_TRUE(pumpUntil([&] { return waiting(id) && idle(); }));
    struct Case {
        const char* label;
        int syncState;
        int network;
        bool createdNimboWaits;
        bool starts;
    };
    const Case cases[] = {
        {"sync running", 2, 2, false, false},
        {"sync idle (0)", 0, 2, false, false},
        {"a created nimbo waits for its sync", 3, 2, true, false},
        {"on the mobile network", 3, 1, false, false},
        {"no network", 3, 0, false, false},
        {"synced, nothing waits, Wi-Fi", 3, 2, false, true},
    };
    for (const auto& c : cases) {
        setNetwork(c.network);
        if (c.createdNimboWaits)
            m_dataManager->nimboAdded(nlohmann::json{{"nimboId", "nimbo-created"}, {"name", "Created"}});
        m_dataManager->setNimbosSyncState(c.syncState);
        m_manager->uploadNextOverlay();
        EXPECT_EQ(m_manager->convertNimbosAction() != nullptr, c.starts) << c.label;
        if (c.createdNimboWaits)
            m_dataManager->signedOut(); // forgets the created nimbo
        EXPECT_TRUE(waiting(id)) << c.label;
    }
    ASSERT_TRUE(pumpUntil([&] { return !waiting(id) && idle(); }));
    EXPECT_EQ(m_manager->replacedOverlays().count(id), 1u);
}

TEST_F(LMConvertLocalNimbosManagerTest, LosingWiFiCancelsTheConversionAndWiFiOrTheNextSyncStartsItAgain) {
    const std::string id = addLocalOverlay("Travelling poster");
    ASSERT_FALSE(id.empty());
    m_dataManager->setNimbosSyncState(3);
    const std::size_t uploadsBefore = requestsTo("/augmentation/add");
    // The upload is held long enough to lose the network meanwhile.
    content().stall("/augmentation/add", 1500);
    m_manager->start();
    ASSERT_TRUE(pumpUntil([&] { return m_manager->convertNimbosAction() != nullptr; }));
    const auto cancelled = m_manager->convertNimbosAction();
    setNetwork(1);
    EXPECT_EQ(m_manager->convertNimbosAction(), nullptr);
    EXPECT_TRUE(cancelled->isCancelled());
    EXPECT_TRUE(waiting(id));
    // Nothing more happens on its own, not even 30 s later (a cancel is no failure).
    {
        platform::testing::ManualClockScope clock(platform::Clock::currentTime());
        clock.clock().advance(31);
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.005);
        EXPECT_EQ(m_manager->convertNimbosAction(), nullptr);
    }
    // The next completed sync on the mobile network does not start it; Wi-Fi does.
    m_dataManager->setNimbosSyncState(3);
    EXPECT_EQ(m_manager->convertNimbosAction(), nullptr);
    setNetwork(2);
    ASSERT_NE(m_manager->convertNimbosAction(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return m_manager->replacedOverlays().count(id) == 1 && idle(); }));
    EXPECT_FALSE(waiting(id));
    EXPECT_GE(requestsTo("/augmentation/add"), uploadsBefore + 1);
}

TEST_F(LMConvertLocalNimbosManagerTest, AFailedConversionIsTriedAgainThirtySecondsLater) {
    const std::string id = addLocalOverlay("Refused poster");
    ASSERT_FALSE(id.empty());
    m_dataManager->setNimbosSyncState(3);
    const std::size_t uploadsBefore = requestsTo("/augmentation/add");
    platform::testing::ManualClockScope clock(platform::Clock::currentTime());
    content().answer503("/augmentation/add", -1);
    m_manager->start();
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("/augmentation/add") == uploadsBefore + 1 && idle(); }));
    EXPECT_TRUE(waiting(id));
    EXPECT_TRUE(m_manager->replacedOverlays().empty());
    clock.clock().advance(29.9);
    for (int i = 0; i < 20; ++i)
        platform::RunLoop::current()->runOnce(0.005);
    EXPECT_EQ(m_manager->convertNimbosAction(), nullptr) << "not before 30 s";
    clock.clock().advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return m_manager->replacedOverlays().count(id) == 1 && idle(); }));
    EXPECT_EQ(requestsTo("/augmentation/add"), uploadsBefore + 2);
    EXPECT_FALSE(waiting(id));
}

TEST_F(LMConvertLocalNimbosManagerTest, KeptDataOfAtMostTwentyMebibytesWaitsForUploadAndLargerNever) {
    struct Case {
        const char* label;
        std::uintmax_t bytes;
        bool waits;
    };
    const Case cases[] = {
        {"20,971,520 bytes", 20971520, true},
        {"20,971,521 bytes", 20971521, false},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(addLocalOverlay(c.label));
        ASSERT_FALSE(ids.back().empty());
        const auto kept = m_dataManager->placeheldAugDataPathForAugId(ids.back());
        ASSERT_TRUE(kept && std::filesystem::exists(*kept));
        std::filesystem::resize_file(*kept, c.bytes); // sparse: no disk is used
    }
    // The sync has not completed, so nothing starts: only which ids wait is looked at.
    m_dataManager->setNimbosSyncState(1);
    m_manager->start();
    ASSERT_TRUE(pumpUntil([&] { return idle() && m_manager->overlaysToUpload(); }));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(waiting(ids[i]), cases[i].waits) << cases[i].label;
    // An overlay added while started is read at once.
    const std::string later = addLocalOverlay("Later poster");
    ASSERT_TRUE(pumpUntil([&] { return waiting(later) && idle(); }));
}

} // namespace
