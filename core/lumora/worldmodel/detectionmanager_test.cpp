// The detection manager over a real nimbo store: partitions and weights, the location rule with its accuracy and
// meridian, the detached world compared by identity, and the active partition's life.

#include "core/lumora/worldmodel/detectionmanager.h"

#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/resourcestore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvanta::lumora {
namespace {

using testsupport::TempDirectory;
using vision::tracking::ModelMetaData;
using MetaPtr = std::shared_ptr<ModelMetaData>;

// The members depend on each other in this order: the store writes to the directory and the
// manager points at the store, so they must be declared, and are destroyed in reverse, this way.
struct DetectionFixture {
    TempDirectory disk;
    NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
    LumoraDetectionManager manager{&nimbos};

    void addNimbo(const std::string& id, const std::string& world, const std::string& partition,
                  uint32_t weight = 1) {
        nimbos.add(std::make_shared<Nimbo>(id, partition, world, "1", std::vector<NimboLinkPtr>{}, 1, weight,
                                           std::nullopt));
    }
    static MetaPtr model(const std::string& world, std::optional<std::pair<double, double>> at = std::nullopt) {
        auto meta = std::make_shared<WorldModelMetaData>(world, "1");
        if (at)
            meta->setLocation(at->first, at->second);
        return std::make_shared<LumoraVisualTrackingModelMetaData>(meta);
    }
    // The static cast holds only for pointers made by model(), which builds that type.
    static std::shared_ptr<const WorldModelMetaData> worldOf(const MetaPtr& m) {
        return static_cast<LumoraVisualTrackingModelMetaData&>(*m).m_worldModelMetaData;
    }
    void track(const std::vector<MetaPtr>& models) { manager.setTrackedModels(models); }
};

TEST(LumoraDetectionManager, PartitionsAndWeightsDecideWhoMayJoin) {
    DetectionFixture f;
    f.addNimbo("n1", "w1", "p");
    f.addNimbo("n2", "w2", "p");
    f.addNimbo("n3", "w3", "p");
    f.addNimbo("nx", "wx", "other");
    f.addNimbo("solo", "ws", "single");
    f.addNimbo("heavy", "wh", "heavy", 2);
    f.addNimbo("heavy2", "wh2", "heavy");
    f.addNimbo("nopart", "wn", "");
    const MetaPtr w1 = DetectionFixture::model("w1"), w2 = DetectionFixture::model("w2"), w3 = DetectionFixture::model("w3"),
                  wx = DetectionFixture::model("wx"), ws = DetectionFixture::model("ws"), wh = DetectionFixture::model("wh"),
                  wh2 = DetectionFixture::model("wh2"), wn = DetectionFixture::model("wn");

    // With nothing tracked the partition rules do not apply, so even a world whose nimbo has no
    // partition may start.
    f.track({});
    EXPECT_TRUE(f.manager.shouldRunDetection());
    for (const MetaPtr& m : {w1, wx, ws, wn})
        EXPECT_TRUE(f.manager.shouldTrackModel(m));
    EXPECT_FALSE(f.manager.shouldTrackModel(nullptr));
    // Plain ModelMetaData fails the type check and is refused like a null pointer.
    EXPECT_FALSE(f.manager.shouldTrackModel(std::make_shared<ModelMetaData>()));

    f.manager.trackingStarted(w1);
    EXPECT_EQ(f.manager.getActivePartition(), "p");
    // trackingStarted sets only the live partition; this call copies it to where the questions
    // read it.
    f.track({w1});
    EXPECT_TRUE(f.manager.shouldRunDetection());
    EXPECT_FALSE(f.manager.shouldTrackModel(w1)) << "already tracked";
    EXPECT_TRUE(f.manager.shouldTrackModel(w2));
    EXPECT_TRUE(f.manager.shouldTrackModel(w3));
    EXPECT_FALSE(f.manager.shouldTrackModel(wx)) << "another partition";
    f.manager.trackingStarted(wx); // a later world of another partition leaves the active one alone
    EXPECT_EQ(f.manager.getActivePartition(), "p");
    f.track({w1, w2});
    // Partition "p" has three worlds, so two tracked ones do not fill it; the summed weight of 2
    // is what stops detection.
    EXPECT_FALSE(f.manager.shouldRunDetection()) << "two of weight 1";
    // Both started models must stop before the partition clears: the count goes from 2 to 1 to 0.
    // w2 was only listed as tracked and never counted.
    f.manager.trackingStopped(wx);
    f.manager.trackingStopped(w1);
    EXPECT_EQ(f.manager.getActivePartition(), "");

    struct Case {
        MetaPtr first;
        bool runs;
    };
    // A single-world partition is full at once; weight 2 stops on its own; no partition stops everything.
    for (const Case& c : {Case{ws, false}, Case{wh, false}, Case{wn, false}, Case{wh2, true}}) {
        f.manager.trackingStarted(c.first);
        f.track({c.first});
        EXPECT_EQ(f.manager.shouldRunDetection(), c.runs) << DetectionFixture::worldOf(c.first)->getWorldId();
        // Brings the count back to 0, without which the next case would keep this one's partition.
        f.manager.trackingStopped(c.first);
    }
    f.manager.trackingStarted(wn);
    f.track({wn});
    EXPECT_FALSE(f.manager.shouldTrackModel(w2)) << "nothing joins a world without a partition";
}

TEST(LumoraDetectionManager, LocationRule) {
    DetectionFixture f;
    // At latitude 60 the cosine is one half, so the longitude limit is about 0.002 degrees while
    // the latitude limit stays at 0.001.
    const MetaPtr here = DetectionFixture::model("w", std::make_pair(60.0, 10.0));
    f.track({});
    EXPECT_FALSE(f.manager.shouldTrackModel(here)) << "no device location yet";
    struct Case {
        double latitude, longitude, accuracy;
        bool accepted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The pairs 10.0019 and 10.0021, and 60.0009 and 60.0011, lie on either side of those limits.
    // An accuracy of exactly 50 is already refused.
    for (const Case& c : {Case{60.0, 10.0, 10, true}, Case{60.0, 10.0019, 10, true}, Case{60.0, 10.0021, 10, false},
                          Case{60.0009, 10.0, 10, true}, Case{60.0011, 10.0, 10, false}, Case{60.0, 10.0, 50, false},
                          Case{60.0, 10.0, 0, false}, Case{60.0, 10.0, -5, false}, Case{60.0, 10.0, nan, false}}) {
        f.manager.setLocation({c.latitude, c.longitude, c.accuracy});
        EXPECT_FALSE(f.manager.shouldTrackModel(here)) << "the snapshot is taken by setTrackedModels";
        f.track({});
        EXPECT_EQ(f.manager.shouldTrackModel(here), c.accepted)
            << c.latitude << " " << c.longitude << " accuracy " << c.accuracy;
        // Moves the snapshot far away, so that the next case's first expectation cannot pass on a
        // position accepted in this one.
        f.manager.setLocation({0, 0, 1});
        f.track({});
    }
    // Across the 180 degree meridian.
    const MetaPtr east = DetectionFixture::model("e", std::make_pair(0.0, 179.9999));
    // The plain difference is -359.9998 degrees, which wraps to 0.0002 and so counts as near.
    f.manager.setLocation({0.0, -179.9999, 5});
    f.track({});
    EXPECT_TRUE(f.manager.shouldTrackModel(east));
    EXPECT_TRUE(f.manager.shouldTrackModel(DetectionFixture::model("plain"))) << "a world without a location";
}

TEST(LumoraDetectionManager, DetachedWorldIsComparedByIdentity) {
    DetectionFixture f;
    f.addNimbo("n1", "w1", "p");
    f.addNimbo("nx", "wx", "other");
    // wx has a location but the device never reports one, so accepting it proves that the location
    // rule was skipped.
    const MetaPtr w1 = DetectionFixture::model("w1"), wx = DetectionFixture::model("wx", std::make_pair(1.0, 1.0));
    // Has the same id but wraps a different WorldModelMetaData object.
    const MetaPtr sameIdOtherObject = DetectionFixture::model("wx");
    f.manager.trackingStarted(w1);
    f.manager.setDetachedWorld(DetectionFixture::worldOf(wx));
    f.track({w1});
    EXPECT_TRUE(f.manager.shouldTrackModel(wx)) << "outside the partition and without a location check";
    EXPECT_FALSE(f.manager.shouldTrackModel(sameIdOtherObject));
    EXPECT_FALSE(f.manager.shouldTrackModel(w1));
    f.manager.setDetachedWorld(nullptr);
    EXPECT_TRUE(f.manager.shouldTrackModel(wx)) << "until the next snapshot";
    f.track({w1});
    // Back under the normal rules, wx is refused because its nimbo is not in partition "p".
    EXPECT_FALSE(f.manager.shouldTrackModel(wx));
}

} // namespace
} // namespace orvanta::lumora
