/*
 * Checks which tracker and pose refiner the factory builds for a detection, and which error it
 * reports when it can build none. The pose type selects both the tracker's template argument and
 * the refiner, whatever the model's feature kind. The refusals also fix the order of the checks:
 * pose type first, then whether the model has point features, then whether its feature type is
 * consistent.
 */
#include "vision/visualtracking/posetracker/modeltrackerfactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vision/visualtracking/posetracker/dlthomographyrefiner.h"
#include "vision/visualtracking/posetracker/modeltrackerimpl.h"
#include "vision/visualtracking/posetracker/posestore.h"
#include "vision/visualtracking/posetracker/posetrackerkalman.h"
#include "vision/visualtracking/posetracker/trackingtestmodel.h"

namespace orvanta::vision::tracking {
namespace {

const Camera kFactoryCamera{600, 600, 319.5, 239.5};

template <typename P, typename Refiner> bool isTrackerWith(const std::shared_ptr<ModelTracker>& tracker) {
    auto* impl = dynamic_cast<ModelTrackerImpl<P>*>(tracker.get());
    // A tracker built for another pose type fails the first cast, and the short circuit then keeps
    // its refiner from being read.
    return impl && dynamic_cast<Refiner*>(&impl->refiner());
}

TEST(CreateModelTracker, ChoosesTrackerAndFilterByThePoseType) {
    // Each entry is converted to the base pointer explicitly, since a braced list in a range-for
    // needs a single element type.
    for (const std::shared_ptr<const TrackableModel>& model :
         {std::shared_ptr<const TrackableModel>(trackingtest::makeHIPModel({{{0, 0}}})),
          std::shared_ptr<const TrackableModel>(trackingtest::makeHistModel({{{0, 0}}}, kFeatureTypeOSID)),
          std::shared_ptr<const TrackableModel>(trackingtest::makeHistModel({{{0, 0}}}, kFeatureTypeHOG))}) {
        // The extra parentheses keep the macro from splitting its argument at the comma between
        // the template arguments.
        EXPECT_TRUE((isTrackerWith<numerics::SE3<float>, PoseTrackerKalman>(
            createModelTracker(model, kFactoryCamera, PoseVariant(numerics::SE3<float>()), 1, 0))));
        EXPECT_TRUE((isTrackerWith<numerics::Homography<float>, DLTHomographyRefiner>(
            createModelTracker(model, kFactoryCamera, PoseVariant(numerics::Homography<float>()), 1, 0))));
        EXPECT_TRUE((isTrackerWith<FundamentalMatrix<float>, PoseStore<FundamentalMatrix<float>>>(
            createModelTracker(model, kFactoryCamera, PoseVariant(FundamentalMatrix<float>()), 1, 0))));
    }
}

TEST(CreateModelTracker, Refusals) {
    const std::shared_ptr<const TrackableModel> hip = trackingtest::makeHIPModel({{{0, 0}}});
    const std::shared_ptr<const TrackableModel> none;
    const std::shared_ptr<const TrackableModel> other = std::make_shared<trackingtest::OtherTrackableModel>();
    // A histogram model labelled with the HIP feature type: it passes as a point-feature model, so
    // its conflict shows only once the pose type is accepted.
    const std::shared_ptr<const TrackableModel> typeless = trackingtest::makeHistModel({{{0, 0}}}, kFeatureTypeHIP);
    // Spelled out instead of using the header's constants, so that a change of wording there fails
    // the test.
    const std::string geometry = "Tracking not supported for detection geometry";
    const std::string unsupported = "Attempting to track a model which does not support tracking";
    const std::string conflict = "type conflict in model";
    struct Case {
        std::shared_ptr<const TrackableModel> model;
        PoseVariant pose;
        std::string message;
    };
    // Where two things are wrong, the earlier check wins: a null model with an affine pose reports
    // the geometry, and only with a rigid pose the missing tracking support.
    const std::vector<Case> cases = {
        {hip, PoseVariant(numerics::Sim2<float>()), geometry},
        {other, PoseVariant(numerics::Sim2<float>()), geometry},
        {none, PoseVariant(numerics::AffineHomography<float>()), geometry},
        {hip, PoseVariant(PoseAndFocalLength<float>()), geometry},
        {none, PoseVariant(numerics::SE3<float>()), unsupported},
        {other, PoseVariant(numerics::Homography<float>()), unsupported},
        {typeless, PoseVariant(numerics::Sim2<float>()), geometry},
        {typeless, PoseVariant(numerics::SE3<float>()), conflict},
        {typeless, PoseVariant(FundamentalMatrix<float>()), conflict},
    };
    for (const Case& c : cases) {
        try {
            createModelTracker(c.model, kFactoryCamera, c.pose, 1, 0);
            // Reached only when nothing was thrown; the failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ModelTrackerConfigurationError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

} // namespace
} // namespace orvanta::vision::tracking
