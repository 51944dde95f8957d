/*
 * Checks SLAM map tracking at two levels. The fixture tests render pictures along a known camera
 * path, feed them to a tracker and compare the reported pose with the true one. The plain tests
 * build small maps by hand and pass ready-made features to trackFrame or findKeyFrameCandidates,
 * so no image processing takes part and the expected matches can be worked out on paper. The
 * rendered scene and its map are built once and shared, while the trackers are made inside the
 * tests, because a tracker carries its pose, validity and filter from frame to frame and so
 * depends on the order of calls.
 */
#include "vision/visualtracking/posetracker/slammodeltracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/posetracker/modeltrackerfactory.h"
#include "vision/visualtracking/testsupport/detectiontestsupport.h"
#include "vision/visualtracking/testsupport/slamtestscene.h"

namespace orvanta::vision::tracking::slammvr {
namespace {

using imageprocessing::Point;
using numerics::SE3;
using numerics::Vector;
using testsupport::SlamTestScene;

constexpr double kDegree = M_PI / 180.0;
constexpr double kDistance = 1.8;

// Spreads the key frames evenly over azimuths from 15 to 75 degrees, both ends included. With a
// count of 8 the step is 60 / 7, about 8.6 degrees, and the third argument alternates between -5
// and 5 degrees. The max() keeps a count of 1 from dividing by zero.
std::vector<SE3<float>> keyFramePoses(const SlamTestScene& scene, int count) {
    std::vector<SE3<float>> poses;
    for (int i = 0; i < count; ++i) {
        const double azimuth = (15.0 + 60.0 * i / std::max(1, count - 1)) * kDegree;
        poses.push_back(scene.orbitPose(azimuth, kDistance, (i % 2 ? 5.0 : -5.0) * kDegree));
    }
    return poses;
}

// Compares the translation vectors of the two poses, not the camera centres. Widening the first
// operand makes the subtraction run in double, so a small difference between two floats is not
// rounded again.
double translationError(const SE3<float>& a, const SE3<float>& b) {
    double s = 0;
    for (int i = 0; i < 3; ++i)
        s += (double(a.m_translation[i]) - b.m_translation[i]) * (double(a.m_translation[i]) - b.m_translation[i]);
    return std::sqrt(s);
}

// Compares bytes, with no tolerance. The tests use it to show that a lost frame left the stored
// pose untouched, which a recomputed pose that is merely close would not satisfy.
bool samePose(const SE3<float>& a, const SE3<float>& b) { return std::memcmp(&a, &b, sizeof(SE3<float>)) == 0; }

// The camera turned about its own centre by `yaw` about its vertical axis.
SE3<float> turned(const SE3<float>& pose, double yaw) {
    // The rotation has no translation and multiplies from the left, so it acts in camera
    // coordinates. A pose (R, t) becomes (YR, Yt), and the centre -(YR)^T Yt is still -R^T t.
    const float c = float(std::cos(yaw)), s = float(std::sin(yaw));
    const numerics::SO3<float> r(numerics::Matrix<3, 3, float>(c, 0, s, 0, 1, 0, -s, 0, c));
    return SE3<float>(r, Vector<3, float>(0.f, 0.f, 0.f)) * pose;
}

// Shares one rendered scene and one key frame map among the tests of the suite, as both are built
// only once. Tests must leave them unchanged, or the outcome would depend on the order in which
// they run.
class SlamScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_scene = new SlamTestScene();
        s_model = new std::shared_ptr<SlamTrackableModel>(s_scene->buildModel(keyFramePoses(*s_scene, 8)));
    }
    static void TearDownTestSuite() {
        delete s_model;
        delete s_scene;
    }
    // A 2 s orbit of 40 degrees, approaching by 0.2 units and bobbing up and down.
    static SE3<float> orbit(double t) {
        // At t = 0 this gives 25 degrees at distance 1.8 and at t = 2 it gives 65 degrees at 1.6.
        // The path thus stays within the 15 to 75 degrees covered by the key frames, but rarely
        // falls on one of them.
        return s_scene->orbitPose((25.0 + 20.0 * t) * kDegree, kDistance - 0.1 * t, 3.0 * std::sin(3 * t) * kDegree);
    }
    // The picture is held in a local because the tracker gets only a view of its pixels, which
    // must stay alive during update. Callers pass a new seed for every frame.
    void track(SlamModelTracker& tracker, const SE3<float>& truth, double t, uint32_t seed) {
        const auto picture = s_scene->render(truth, 2.0, seed);
        tracker.update(picture.view(), nullptr, nullptr, t);
    }

    static SlamTestScene* s_scene;
    static std::shared_ptr<SlamTrackableModel>* s_model;
};
SlamTestScene* SlamScene::s_scene = nullptr;
std::shared_ptr<SlamTrackableModel>* SlamScene::s_model = nullptr;

// Runs the whole chain through the factory and the pose variant at 30 frames per second. The
// tracker starts at the true pose of frame 0 and afterwards has only its own estimates to go on.
TEST_F(SlamScene, FollowsATwoSecondOrbit) {
    auto tracker = createModelTracker(*s_model, SlamTestScene::camera(), PoseVariant(orbit(0.0)), 1, 0);
    double worstTranslation = 0, worstRotation = 0;
    // The bound is inclusive: 61 frames cover t = 0 to t = 2.0.
    for (int frame = 0; frame <= 60; ++frame) {
        const double t = frame / 30.0;
        const SE3<float> truth = orbit(t);
        const auto picture = s_scene->render(truth, 2.0, uint32_t(frame + 1));
        tracker->update(picture.view(), nullptr, nullptr, t);
        ASSERT_TRUE(tracker->hasValidPose()) << "frame " << frame;
        const PoseVariant reported = tracker->getPoseVariant();
        ASSERT_EQ(reported.which(), kPoseSE3);
        const SE3<float>& pose = boost::get<SE3<float>>(reported);
        // The error is taken relative to the camera distance at this moment. At t = 2 the distance
        // is 1.6, so an offset of 0.016 counts as 1 percent.
        worstTranslation = std::max(worstTranslation, translationError(pose, truth) / (kDistance - 0.1 * t));
        worstRotation = std::max(worstRotation, testsupport::rotationErrorDegrees(pose, truth));
        EXPECT_GE(tracker->getInliers().size(), 100u) << "frame " << frame;
    }
    RecordProperty("worstTranslationPercentOfDepth", std::to_string(100 * worstTranslation));
    RecordProperty("worstRotationDegrees", std::to_string(worstRotation));
    EXPECT_LT(worstTranslation, 0.02);
    EXPECT_LT(worstRotation, 1.0);
}

// Follows validity through a loss and a restart. Losing the view must freeze the pose and clear
// the inliers, and setPose must make the pose valid at once but leave the filter stopped until a
// frame has been tracked.
TEST_F(SlamScene, LeavingViewKeepsTheLastPoseAndSetPoseStartsOver) {
    SlamModelTracker tracker(*s_model, PoseVariant(orbit(0.0)), SlamTestScene::camera());
    uint32_t seed = 100;
    double t = 0;
    // A camera clock near 1e6 s: the filter sees times from the first frame.
    const double clock = 1.0e6;
    for (int frame = 0; frame < 10; ++frame, t += 1 / 30.0)
        track(tracker, orbit(t), clock + t, ++seed);
    ASSERT_TRUE(tracker.hasValidPose());
    ASSERT_TRUE(tracker.filterStarted());
    // The tenth frame lies 9 / 30 s after the first, whatever the clock offset. Floats near 1e6
    // are 0.0625 apart, more than a frame interval, so absolute times in single precision could
    // not tell neighbouring frames apart.
    EXPECT_NEAR(tracker.filter().lastTime(), 9 / 30.0, 1e-6);

    // Pan away by 100 degrees within 0.2 s and stay away for 1 s.
    SE3<float> lastValid = tracker.pose();
    // The loop has already moved t one step past the last tracked frame, hence the step back.
    double lastValidTime = t - 1 / 30.0;
    int invalidFrames = 0;
    const double away = t;
    for (; t < away + 1.2; t += 1 / 30.0) {
        // The yaw grows linearly and then holds: 50 degrees after 0.1 s, 100 degrees from 0.2 s
        // on. The camera centre stays at orbit(away) throughout, so only the viewing direction
        // leaves the scene.
        const double yaw = std::min(1.0, (t - away) / 0.2) * 100.0 * kDegree;
        track(tracker, turned(orbit(away), yaw), clock + t, ++seed);
        if (tracker.hasValidPose()) {
            // Valid frames may only come before the first invalid one. A later one would mean that
            // a pose was found in a picture that does not show the scene.
            ASSERT_EQ(invalidFrames, 0) << "the pose came back while the scene was out of view";
            lastValid = tracker.pose();
            lastValidTime = t;
            continue;
        }
        ++invalidFrames;
        EXPECT_TRUE(samePose(tracker.pose(), lastValid));
        EXPECT_TRUE(tracker.getInliers().empty());
    }
    // Invalid from the pan until more than 0.5 s after the last valid pose:
    // a tracking instance drops the tracker then.
    EXPECT_LT(lastValidTime, away + 0.2);
    // As above, t has run one step past the last frame. The last valid pose is less than 0.2 s
    // into a pan of 1.2 s, so the gap is well above the 0.5 s tested.
    EXPECT_GT(t - 1 / 30.0 - lastValidTime, 0.5);
    EXPECT_GT(invalidFrames, 15);

    // Set a pose while still out of view: nothing to track, the filter waits.
    const SE3<float> back = orbit(away);
    // The new pose is 3 degrees off the true one, so the checks after the return to view can only
    // pass if tracking has corrected it.
    tracker.setPose(turned(back, 3.0 * kDegree));
    EXPECT_TRUE(tracker.hasValidPose());
    EXPECT_FALSE(tracker.filterStarted());
    track(tracker, turned(back, 100.0 * kDegree), clock + t, ++seed);
    t += 1 / 30.0;
    EXPECT_FALSE(tracker.hasValidPose());
    EXPECT_FALSE(tracker.filterStarted());
    // The failed frame clears the validity but keeps the pose that was set, which is the starting
    // point for the next frame.
    EXPECT_TRUE(samePose(tracker.pose(), turned(back, 3.0 * kDegree)));

    // Back in view: the first frame with enough inliers starts the filter again.
    track(tracker, back, clock + t, ++seed);
    EXPECT_TRUE(tracker.hasValidPose());
    EXPECT_TRUE(tracker.filterStarted());
    EXPECT_LT(translationError(tracker.pose(), back) / kDistance, 0.02);
    EXPECT_LT(testsupport::rotationErrorDegrees(tracker.pose(), back), 1.0);
}

// Checks what update leaves behind for the later steps: the halved image, corners at least 16
// pixels from its edges, and the dark corners ahead of the others with their number as the
// dividing index.
TEST_F(SlamScene, HalfSizeCornersAwayFromTheBorderDarkFirst) {
    SlamModelTracker tracker(*s_model, PoseVariant(orbit(0.0)), SlamTestScene::camera());
    const auto picture = s_scene->render(orbit(0.0), 2.0, 5);
    // 641 x 481: the odd last column and row are dropped.
    lumora::tools::GreyPicture odd;
    odd.width = 641;
    odd.height = 481;
    odd.pixels.assign(size_t(641) * 481, 0);
    // The two buffers have row lengths of 641 and 640, so the rows are copied one by one. The
    // extra column and the extra row stay black.
    for (unsigned y = 0; y < 480; ++y)
        std::memcpy(&odd.pixels[size_t(y) * 641], &picture.pixels[size_t(y) * 640], 640);
    tracker.update(odd.view(), nullptr, nullptr, 0.0);
    ASSERT_EQ(tracker.halfImage().width(), 320u);
    ASSERT_EQ(tracker.halfImage().height(), 240u);
    ASSERT_GT(tracker.keyPoints().size(), 100u);
    ASSERT_GT(tracker.darkCornerCount(), 0);
    const imageprocessing::ViewF<8> half(tracker.halfImage());
    for (size_t i = 0; i < tracker.keyPoints().size(); ++i) {
        const Point<int> p = tracker.keyPoints()[i];
        // The half image is 320 x 240, so a margin of 16 leaves x from 16 to 303 and y from 16 to
        // 223.
        ASSERT_TRUE(p.x >= 16 && p.x < 304 && p.y >= 16 && p.y < 224) << p.x << "," << p.y;
        // One equality checks both directions: corners below the count must be dark and those from
        // the count on must not be.
        ASSERT_EQ(isDarkCorner(half, p), int(i) < tracker.darkCornerCount()) << i;
    }
    EXPECT_TRUE(tracker.hasValidPose());

    // An image too small to halve has no corners and leaves the pose alone.
    const SE3<float> before = tracker.pose();
    const uint8_t pixel = 0;
    // Halving one pixel gives an image of size zero. The frame then counts as lost, and the
    // corners of the previous frame must be gone as well.
    tracker.update(imageprocessing::ViewF<8>(imageprocessing::ImageDimensions{1, 1}, 1, &pixel), nullptr, nullptr, 0.1);
    EXPECT_TRUE(tracker.keyPoints().empty());
    EXPECT_FALSE(tracker.hasValidPose());
    EXPECT_TRUE(samePose(tracker.pose(), before));
}

// A hand-made map of `count` points, each seen at its own place of the frame,
// all sharing one descriptor that scores 61952 against itself.
struct SmallMap {
    std::vector<Point<int>> keyPoints;
    std::vector<SlamDescriptor> descriptors;
    std::vector<float> orientations;
    std::shared_ptr<SlamTrackableModel> model;

    // The points lie where the identity pose sees them; the key frame's own
    // pose only decides whether it is searched.
    explicit SmallMap(int count, const SE3<float>& keyFramePose = SE3<float>()) {
        // Corners and matches live in the half-size image, so the points are projected with the
        // level 1 camera.
        const Camera half = cameraForLevel(SlamTestScene::camera(), 1);
        slam::SlamKeyFrameRecord record;
        record.pose = keyFramePose;
        // Pixel positions in the half image. There are eight, so count must not exceed 8.
        const int grid[8][2] = {{60, 50},   {250, 60}, {160, 120}, {70, 190},
                                {240, 180}, {120, 80}, {200, 130}, {100, 150}};
        for (int i = 0; i < count; ++i) {
            // Depths cycle through 2.0, 2.25 and 2.5, which keeps larger sets of points from lying
            // in one plane.
            const float depth = 2.0f + 0.25f * float(i % 3);
            slam::SlamFullKeyPointRecord k;
            k.x = grid[i][0];
            k.y = grid[i][1];
            k.descriptor.fill(0);
            // The 128 products of 22 by 22 add up to 61952, the score named above. As the
            // descriptors are all alike, only position decides which corner goes with which point.
            std::fill(k.descriptor.begin(), k.descriptor.begin() + 128, 22);
            // Inverts the projection for the identity pose: dividing by depth, scaling by the
            // focal length and adding the centre leads back to (k.x, k.y).
            k.point = {float((k.x - half.cx) / half.fx) * depth, float((k.y - half.cy) / half.fy) * depth, depth, 1.0f};
            record.fullKeyPoints.push_back(k);
            keyPoints.push_back({k.x, k.y});
            SlamDescriptor d;
            d.fill(22);
            descriptors.push_back(d);
            orientations.push_back(0.0f);
        }
        model = std::make_shared<SlamTrackableModel>(nullptr, std::vector<slam::SlamKeyFrameRecord>{record},
                                                     ModelGeometry{});
    }
    // The result holds pointers into this map and to the tracker's camera, so both must outlive
    // it.
    SlamFrameFeatures features(const SlamModelTracker& tracker) const {
        return SlamFrameFeatures{&keyPoints, &descriptors, &orientations, 0, &tracker.trackingCamera()};
    }
};

// Pins the lower limit for a usable pose: six inliers are enough, five are not.
TEST(SlamModelTracker, SixRansacInliersStartTheFilterAndFiveLeaveThePoseInvalid) {
    // Start a little off the true pose (the identity) so that a found pose
    // shows as a change.
    const SE3<float> start(numerics::SO3<float>(), Vector<3, float>(0.01f, 0.f, 0.f));
    for (int count : {5, 6}) {
        SCOPED_TRACE(count);
        const SmallMap map(count);
        SlamModelTracker tracker(map.model, PoseVariant(start), SlamTestScene::camera());
        tracker.trackFrame(map.features(tracker), tracker.keyFrameMap(), 0.0);
        // Both counts yield all their matches, so the failure with five comes from the number of
        // inliers and not from the search.
        EXPECT_EQ(tracker.getCombinedMatches().size(), size_t(count));
        if (count == 5) {
            EXPECT_FALSE(tracker.hasValidPose());
            EXPECT_FALSE(tracker.filterStarted());
            EXPECT_TRUE(tracker.getInliers().empty());
            EXPECT_TRUE(samePose(tracker.pose(), start));
        } else {
            EXPECT_TRUE(tracker.hasValidPose());
            EXPECT_TRUE(tracker.filterStarted());
            EXPECT_EQ(tracker.getInliers().size(), 6u);
            // The start was 0.01 off, ten times this tolerance, so returning the start pose
            // unchanged would fail here.
            EXPECT_LT(translationError(tracker.pose(), SE3<float>()), 1e-3);
        }
    }

    // After a good frame, a frame with five matches keeps the good pose.
    const SmallMap six(6), five(5);
    SlamModelTracker tracker(six.model, PoseVariant(start), SlamTestScene::camera());
    tracker.trackFrame(six.features(tracker), tracker.keyFrameMap(), 0.0);
    const SE3<float> good = tracker.pose();
    // The map still has six points, but this frame offers only five corners, so at most five
    // matches can be right.
    tracker.trackFrame(five.features(tracker), tracker.keyFrameMap(), 0.033);
    EXPECT_FALSE(tracker.hasValidPose());
    EXPECT_TRUE(samePose(tracker.pose(), good));
    EXPECT_TRUE(tracker.getInliers().empty());
}

TEST(SlamModelTracker, KeyFramesSeenFromTooFarAroundGiveNoMatches) {
    struct Case {
        double degrees;
        size_t matches;
    };
    // The limit of 0.5 is the cosine of 60 degrees. The cosine of 50 degrees is 0.64 and passes,
    // while that of 61 degrees is 0.48 and fails.
    for (const Case& c : {Case{0, 6}, Case{50, 6}, Case{61, 0}, Case{120, 0}}) {
        const SE3<float> keyFramePose = turned(SE3<float>(), c.degrees * kDegree);
        EXPECT_EQ(isViewpointSimilar(keyFramePose, SE3<float>(), 0.5f), c.matches > 0) << c.degrees;
        const SmallMap map(6, keyFramePose);
        SlamModelTracker tracker(map.model, PoseVariant(SE3<float>()), SlamTestScene::camera());
        std::vector<PointFeatureMatch> matches;
        tracker.findKeyFrameCandidates(map.features(tracker), tracker.keyFrameMap(), SE3<float>(), matches);
        ASSERT_EQ(matches.size(), c.matches) << c.degrees;
        if (!matches.empty()) {
            // For these matches the error field carries the descriptor score, where a higher value
            // means more alike.
            EXPECT_EQ(matches[0].error, 61952);
            EXPECT_EQ(matches[0].pyramidLevel, 1u);
        }
    }
}

TEST(SlamModelTracker, MapPointsAreSearchedWhenTheirRoundedProjectionIsInTheFrame) {
    // The half image spans u in [0, 2 cx] = [0, 319]; frame corners sit near
    // both edges, within the search radius of every projection below.
    const Camera half = cameraForLevel(SlamTestScene::camera(), 1);
    // Two corners far apart, one for each edge, so a projection inside the frame can match just
    // one of them.
    const std::vector<Point<int>> keyPoints = {{300, 120}, {12, 120}};
    std::vector<SlamDescriptor> descriptors(2);
    for (SlamDescriptor& d : descriptors)
        d.fill(22);
    const std::vector<float> orientations = {0.0f, 0.0f};
    struct Case {
        double u;
        size_t matches;
    };
    // Rounding comes before the bounds test: 319.4 becomes 319 and is inside, 319.6 becomes 320
    // and is outside, and -0.4 becomes 0 and is inside again.
    for (const Case& c : {Case{319.0, 1}, Case{319.4, 1}, Case{319.6, 0}, Case{-0.4, 1}, Case{-1.0, 0}}) {
        slam::SlamKeyFrameRecord record;
        slam::SlamFullKeyPointRecord k;
        k.descriptor.fill(0);
        std::fill(k.descriptor.begin(), k.descriptor.begin() + 128, 22);
        // Places the point at depth 2 so that the identity pose projects it to (u, 120), the row
        // of both corners.
        k.point = {float((c.u - half.cx) / half.fx * 2.0), float((120 - half.cy) / half.fy * 2.0), 2.0f, 1.0f};
        record.fullKeyPoints.push_back(k);
        auto model = std::make_shared<SlamTrackableModel>(nullptr, std::vector<slam::SlamKeyFrameRecord>{record},
                                                          ModelGeometry{});
        SlamModelTracker tracker(model, PoseVariant(SE3<float>()), SlamTestScene::camera());
        const SlamFrameFeatures features{&keyPoints, &descriptors, &orientations, 0, &tracker.trackingCamera()};
        std::vector<PointFeatureMatch> matches;
        tracker.findKeyFrameCandidates(features, tracker.keyFrameMap(), SE3<float>(), matches);
        EXPECT_EQ(matches.size(), c.matches) << "u = " << c.u;
    }
}

TEST(SlamModelTracker, DegenerateMapPointsAreSkipped) {
    const SmallMap map(6);
    std::vector<slam::SlamKeyFrameRecord> records = map.model->keyFrames();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // In turn: all zeros, NaN, infinity, and two finite points whose projections are far too large
    // for an int. Such values must be rejected before conversion, since converting an out-of-range
    // float to int is undefined.
    const std::array<float, 4> bad[] = {
        {0, 0, 0, 0}, {nan, 0, 2, 1}, {inf, 0, 2, 1}, {1e30f, 0, 1, 1}, {0, 1e30f, 1, 1}};
    for (size_t i = 0; i < std::size(bad); ++i)
        records[0].fullKeyPoints[i].point = bad[i];
    // One key frame without points at all.
    records.push_back(slam::SlamKeyFrameRecord{});
    auto model = std::make_shared<SlamTrackableModel>(nullptr, records, ModelGeometry{});
    SlamModelTracker tracker(model, PoseVariant(SE3<float>()), SlamTestScene::camera());
    std::vector<PointFeatureMatch> matches;
    tracker.findKeyFrameCandidates(map.features(tracker), tracker.keyFrameMap(), SE3<float>(), matches);
    // The survivor has index 5 and thus depth 2.0 + 0.25 * 2 = 2.5, which the next check compares.
    ASSERT_EQ(matches.size(), 1u); // only the one good point
    EXPECT_EQ(matches[0].modelPoint[2], records[0].fullKeyPoints[5].point[2]);
    tracker.trackFrame(map.features(tracker), tracker.keyFrameMap(), 0.0);
    EXPECT_FALSE(tracker.hasValidPose());
}

TEST(SlamModelTracker, HypothesisBudget) {
    // The budget does not simply grow with the matches. It is 10 at 30, jumps to 66 at 31, falls
    // back to 10 by 89 and jumps to 70 at 90, so the cases sit on both sides of each jump.
    const std::pair<size_t, unsigned> cases[] = {{0, 10}, {30, 10}, {31, 66}, {50, 33}, {89, 10}, {90, 70}, {5000, 70}};
    for (const auto& [matches, budget] : cases)
        EXPECT_EQ(slamHypothesisBudget(matches), budget) << matches;
}

TEST(SlamModelTracker, SplitByReprojectionErrorIsStrictAndSendsNaNToOutliers) {
    auto match = [](float x, float y, float X, float Y, float Z) {
        return testsupport::makeTestMatch(x, y, X, Y, Z, 0);
    };
    const std::vector<PointFeatureMatch> matches = {match(0.1f, 0.2f, 0.2f, 0.4f, 2.0f),   // exact
                                                    match(0.0f, 0.0f, 0.0f, 0.0f, 1.0f),   // exact, at the centre
                                                    match(0.0f, 0.0f, 0.5f, 0.0f, 1.0f),   // error 0.25 squared
                                                    match(0.0f, 0.0f, 0.0f, 0.0f, 0.0f),   // on the camera centre: NaN
                                                    match(0.0f, 0.0f, 0.01f, 0.0f, 1.0f)}; // error 1e-4 squared
    // Both vectors start with three stale entries, so the size checks below also show that the old
    // content is discarded.
    std::vector<WorldImageCorrespondence> inliers(3), outliers(3);
    splitMatchesByReprojectionError(matches, 0.25f * 0.25f, SE3<float>(), inliers, outliers);
    ASSERT_EQ(inliers.size(), 3u);
    ASSERT_EQ(outliers.size(), 2u);
    EXPECT_EQ(outliers[0].worldPoint[0], 0.5f); // e^2 equal to the threshold is out
    // The point at the camera centre divides zero by zero. Ordered comparisons with NaN are false,
    // so it becomes an outlier as long as inliers are chosen by a less-than test.
    EXPECT_EQ(outliers[1].worldPoint[2], 0.0f);
    EXPECT_EQ(inliers[2].worldPoint[0], 0.01f);
    EXPECT_EQ(inliers[0].imagePoint[1], 0.2f);
}

// Covers the choice made from the pose kind: a rigid pose and a pose with focal length both lead
// to this tracker, and the other three kinds are refused.
TEST(SlamModelTracker, FactoryChoosesByTheDetectedPose) {
    const SmallMap map(6);
    const Camera camera = SlamTestScene::camera();
    const SE3<float> pose(numerics::SO3<float>(), Vector<3, float>(0.f, 0.f, 0.f));

    auto rigid = createModelTracker(map.model, camera, PoseVariant(pose), 1, 0);
    auto* slam = dynamic_cast<SlamModelTracker*>(rigid.get());
    ASSERT_NE(slam, nullptr);
    EXPECT_EQ(slam->trackingCamera().fx, 300.0);
    EXPECT_EQ(slam->trackingCamera().cx, 159.5);
    EXPECT_EQ(rigid->getPoseVariant().which(), kPoseSE3);
    EXPECT_TRUE(rigid->hasValidPose());

    auto focal = createModelTracker(map.model, camera, PoseVariant(PoseAndFocalLength<float>(pose, -1.25f)), 1, 0);
    slam = dynamic_cast<SlamModelTracker*>(focal.get());
    ASSERT_NE(slam, nullptr);
    // The focal length scales the camera by its magnitude: 1.25 * 300 = 375. The sign is dropped,
    // the principal point does not move, and the reported value below is positive.
    EXPECT_EQ(slam->trackingCamera().fx, 375.0);
    EXPECT_EQ(slam->trackingCamera().cy, 119.5);
    const PoseVariant reported = focal->getPoseVariant();
    ASSERT_EQ(reported.which(), kPosePoseAndFocalLength);
    EXPECT_EQ(boost::get<PoseAndFocalLength<float>>(reported).m_focalLength, 1.25f);

    // Images already halved once: the tracker halves their camera again.
    auto scaled = createModelTracker(map.model, camera, PoseVariant(pose), 1, 1);
    EXPECT_EQ(dynamic_cast<SlamModelTracker*>(scaled.get())->trackingCamera().fx, 150.0);

    for (const PoseVariant& other : {PoseVariant(numerics::Homography<float>()), PoseVariant(numerics::Sim2<float>()),
                                     PoseVariant(FundamentalMatrix<float>())}) {
        // Catches only the configuration error. Any other exception leaves the test body and fails
        // it, and a call that returns reaches ADD_FAILURE.
        try {
            createModelTracker(map.model, camera, other, 1, 0);
            ADD_FAILURE() << "pose kind " << other.which() << " accepted";
        } catch (const ModelTrackerConfigurationError& e) {
            EXPECT_STREQ(e.what(), "Slam/MVR tracking not supported for detection geometry");
        }
    }
}

} // namespace
} // namespace orvanta::vision::tracking::slammvr
