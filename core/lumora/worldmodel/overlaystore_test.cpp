#include "core/lumora/worldmodel/overlaystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "core/lumora/worldmodel/resourcestore.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

const uint8_t kData[] = {'d', 'a', 't', 'a'};

struct OverlayStoreFixture {
    TempDirectory disk;
    std::shared_ptr<FileResourceStore> resources = std::make_shared<FileResourceStore>(disk / "augdataoverlay");
    std::unique_ptr<OverlayStore> store = std::make_unique<OverlayStore>(resources, disk / "augdata", false);

    void add(const std::string& id, const std::string& revision, const std::string& url,
             int type = AugmentationTypeImage) {
        store->add(std::make_shared<Overlay>(id, revision, type, url, "", false, false, true));
    }
};

TEST(OverlayStore, DataFollowsTheCurrentRevision) {
    OverlayStoreFixture f;
    f.add("o", "1", "url-a");
    f.store->insertData("o", "0", kData, sizeof kData, false); // not current
    EXPECT_FALSE(f.store->hasData("o"));
    EXPECT_THROW(f.store->getDataPath("o", "0"), std::runtime_error);
    f.store->insertData("o", "1", kData, sizeof kData, false);
    EXPECT_TRUE(f.store->hasData("o"));

    f.add("o", "2", "url-a"); // same URL: the data stays
    EXPECT_TRUE(f.store->hasData("o"));
    EXPECT_EQ(readFileText(f.store->getDataPath("o", "2") + "/o"), "data");
    f.add("o", "3", "url-b"); // new URL: fetched again
    EXPECT_FALSE(f.store->hasData("o"));
    EXPECT_FALSE(fs::exists(f.disk / "augdata/o"));

    // The stored revision again changes nothing, not even the record file.
    const auto written = fs::last_write_time(f.disk / "augdataoverlay/o/o");
    LogCapture log;
    f.add("o", "3", "url-c");
    EXPECT_TRUE(log.contains("OverlayStore already contains overlay with id: o"));
    EXPECT_EQ(fs::last_write_time(f.disk / "augdataoverlay/o/o"), written);
    EXPECT_EQ(f.store->get("o")->augDataURL, "url-b");

    try {
        f.store->getDataPath("absent", "1");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Getting path for out of date overlay");
    }
}

TEST(OverlayStore, PresenceListingAndRemoval) {
    OverlayStoreFixture f;
    EXPECT_TRUE(f.store->getOverlayRevisions().empty());
    f.add("click", "1", "", AugmentationTypeClickArea);
    EXPECT_TRUE(f.store->hasData("click")); // needs no data
    fs::create_directories(f.disk / "augdata/stray");
    EXPECT_FALSE(f.store->hasData("stray")); // no overlay record
    f.add("b", "2", "u");
    f.add("a", "1", "u");
    EXPECT_EQ(f.store->getOverlayIds(), (std::vector<std::string>{"a", "b", "click"}));
    EXPECT_EQ(f.store->getOverlayRevisions().at("b"), "2");
    EXPECT_TRUE(f.store->isCurrentRevision("a", "1"));
    EXPECT_FALSE(f.store->isCurrentRevision("a", "01"));

    f.store->insertEmptyData("a", "1");
    EXPECT_EQ(readFileText(f.store->getDataPath("a", "1") + "/a"), "");
    LogCapture log;
    f.store->remove("b"); // no data: no data removal
    EXPECT_FALSE(log.hasCode(40006));
    f.store->remove("a");
    EXPECT_FALSE(fs::exists(f.disk / "augdata/a"));
    EXPECT_FALSE(fs::exists(f.disk / "augdataoverlay/a"));

    // Rebuilt from disk: the records and the data that is there.
    f.store.reset();
    f.store = std::make_unique<OverlayStore>(f.resources, f.disk / "augdata", false);
    EXPECT_EQ(f.store->getOverlayIds(), std::vector<std::string>{"click"});
}

// Data staged for a revision that was replaced while it unpacked is dropped
// when it would be moved into place. The overlay is replaced from the log
// record staging makes once the payload is copied: on the insert's own
// thread, past the revision gate, with no lock of the stores held. (Overlay
// data is copied from regular files only, so a FIFO cannot hold it open.)
TEST(OverlayStore, DataOfAReplacedRevisionIsDroppedAtTheFinalStep) {
    OverlayStoreFixture f;
    f.add("o", "1", "url-a");
    const std::string payload = f.disk / "payload";
    std::ofstream(payload, std::ios::binary) << std::string(300, 'd'); // long enough for the header sniff's record
    struct ReplaceWhileStaging : vision::LoggerEventCallback {
        std::function<void()> replace;
        bool replaced = false;
        void onLogEvent(int, int, const std::string&, const std::string& message) override {
            if (!replaced && message.rfind("bytesAt257", 0) == 0) {
                replaced = true;
                replace();
            }
        }
    } hook;
    hook.replace = [&] { f.add("o", "2", "url-b"); };
    vision::lumoraLogger.addEventCallback(&hook, vision::LOG_DEBUG);
    f.store->insertDataFromFile("o", "1", payload, false);
    vision::lumoraLogger.removeEventCallback(&hook);
    ASSERT_TRUE(hook.replaced);
    EXPECT_FALSE(f.store->hasData("o"));
    EXPECT_FALSE(fs::exists(f.disk / "augdata/o"));
    EXPECT_TRUE(fs::is_empty(f.disk / "augdata"));
    f.store->insertData("o", "2", kData, sizeof kData, false);
    EXPECT_EQ(readFileText(f.store->getDataPath("o", "2") + "/o"), "data");
}

// Inserts unpack without the stores' locks: presence queries, adds and
// removals go on meanwhile, and every overlay ends with complete data.
TEST(OverlayStore, InsertsRunAlongsideQueriesAndChanges) {
    OverlayStoreFixture f;
    const std::vector<uint8_t> archive =
        makeTar({TarMember("rgb.mp4", std::string(1 << 20, 'r')), TarMember("alpha.mp4", std::string(1 << 19, 'a'))});
    for (int i = 0; i < 8; ++i)
        f.add("o" + std::to_string(i), "1", "u");
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done) {
            for (int i = 0; i < 8; ++i)
                f.store->hasData("o" + std::to_string(i));
            f.add("churn", "1", "u");
            f.store->remove("churn");
        }
    });
    std::vector<std::thread> inserts;
    for (int t = 0; t < 4; ++t)
        inserts.emplace_back([&, t] {
            for (int i = t; i < 8; i += 4) {
                f.store->insertData("o" + std::to_string(i), "1", archive.data(), archive.size(), false);
                f.store->insertData("o" + std::to_string(i), "1", archive.data(), archive.size(), false);
            }
        });
    for (auto& t : inserts)
        t.join();
    done = true;
    poller.join();
    for (int i = 0; i < 8; ++i) {
        const std::string id = "o" + std::to_string(i);
        ASSERT_TRUE(f.store->hasData(id)) << id;
        EXPECT_EQ(fs::file_size(f.store->getDataPath(id, "1") + "/" + id), size_t(1) << 20);
        EXPECT_EQ(fs::file_size(f.store->getDataPath(id, "1") + "/" + id + "-1"), size_t(1) << 19);
    }
}

} // namespace
} // namespace orvanta::lumora
