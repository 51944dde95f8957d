/*
 * Checks that a base model hands out a new untrackable object on each call, sharing the meta-data
 * pointer and keeping its target alive, and that geometry takes the right corners at full float
 * precision. The last tests cover feature counting per bin, including an index past the end.
 */
#include "vision/visualtracking/matching/visualtrackingmodel.h"

#include <gtest/gtest.h>

#include "vision/visualtracking/matching/pointfeaturemodel.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Vector;

struct NamedMetaData : ModelMetaData {
    explicit NamedMetaData(int id) : id(id) {}
    int id;
};

TEST(VisualTrackingModel, BaseModelsAreNotTrackable) {
    const auto metaData = std::make_shared<NamedMetaData>(7);
    const VisualTrackingModel model(metaData);

    const std::shared_ptr<const TrackableModel> first = model.getTrackableModel();
    // Both results stay held while they are compared, so a reused address cannot make two separate
    // objects look equal.
    const std::shared_ptr<const TrackableModel> second = model.getTrackableModel();
    ASSERT_TRUE(first);
    EXPECT_NE(first, second); // a new object on every call
    EXPECT_NE(dynamic_cast<const ModelDoesNotSupportTracking*>(first.get()), nullptr);
    EXPECT_EQ(first->getMetaData(), metaData);
    EXPECT_EQ(second->getMetaData(), metaData);

    const ModelGeometry& geometry = first->getModelGeometry();
    EXPECT_EQ(geometry.points[0], (Vector<3, double>(-0.5, -0.5, 0.0)));
    EXPECT_EQ(geometry.points[1], (Vector<3, double>(0.5, -0.5, 0.0)));
    EXPECT_EQ(geometry.points[2], (Vector<3, double>(-0.5, 0.5, 0.0)));
}

TEST(VisualTrackingModel, EmptyMetaDataStaysEmpty) {
    const VisualTrackingModel model(nullptr);
    EXPECT_EQ(model.getTrackableModel()->getMetaData(), nullptr);
}

TEST(VisualTrackingModel, TrackableModelKeepsTheMetaDataAlive) {
    std::weak_ptr<ModelMetaData> watch;
    std::shared_ptr<const TrackableModel> trackable;
    {
        auto metaData = std::make_shared<NamedMetaData>(3);
        watch = metaData;
        // The move gives up the local ownership and the block's end destroys the model, so
        // afterwards only trackable can keep the object alive; watch is weak and does not count.
        const VisualTrackingModel model(std::move(metaData));
        trackable = model.getTrackableModel();
    }
    EXPECT_FALSE(watch.expired());
    trackable.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(ModelGeometry, TakesCornersZeroOneAndThreeWidened) {
    const Vector<3> corners[4] = {Vector<3>(0.1f, 0.2f, 0.0f), Vector<3>(1.1f, 0.2f, 0.0f), Vector<3>(1.1f, 0.7f, 0.0f),
                                  Vector<3>(0.1f, 0.7f, 0.0f)};
    const ModelGeometry geometry = ModelGeometry::fromBoundingBoxCorners(corners);
    EXPECT_EQ(geometry.points[0], (Vector<3, double>(corners[0])));
    EXPECT_EQ(geometry.points[1], (Vector<3, double>(corners[1])));
    EXPECT_EQ(geometry.points[2], (Vector<3, double>(corners[3])));
    // Widening keeps the float's value, about 0.69999999, so a comparison with the double literal
    // 0.7 would fail.
    EXPECT_EQ(geometry.points[2][1], double(0.7f));
}

// A type of the test's own: counting needs no more of its argument than a bins member.
struct ModelDataWithBins {
    std::vector<SignedBin> bins;
};

TEST(GetNumFeaturesInBin, ExcludesOneBackgroundType) {
    ModelDataWithBins data;
    data.bins.resize(2);
    // The expected totals fit the second entries less the third, (10 - 3) + (6 - 1) = 12, or less
    // the fourth, (10 - 2) + (6 - 0) = 14.
    data.bins[1].positive = {0, 10, 3, 2};
    data.bins[1].negative = {10, 6, 1, 0};
    EXPECT_EQ(getNumFeaturesInBin(data, 1, false), 12u);
    EXPECT_EQ(getNumFeaturesInBin(data, 1, true), 14u);
    EXPECT_EQ(getNumFeaturesInBin(data.bins, 0, false), 0u);
}

TEST(GetNumFeaturesInBinDeathTest, IndexPastTheBinsAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModelDataWithBins data;
    data.bins.resize(3);
    // With three bins, 3 is the first invalid index. The parentheses are escaped because the text
    // is a regular expression.
    EXPECT_DEATH(getNumFeaturesInBin(data, 3, false),
                 "getNumFeaturesInBin: Assertion `binIndex < bins.size\\(\\)' failed");
}

} // namespace
} // namespace orvanta::vision::tracking
