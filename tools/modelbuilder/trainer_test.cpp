/*
 * Trains models from synthetic pictures, loads the bytes back through the tracker's own model
 * class and compares the result with the training summary and the picture. One 320 x 240 picture
 * and its model are built once and shared by the fixture's tests, which load the bytes into models
 * of their own; the other tests use pictures and options of their own. The matching test renders
 * the shared picture into a scene through a known homography, turns the frame's corners into
 * database queries and maps them back through the inverse to judge where matches land. Queries
 * must be sorted by lookup index before they reach the database.
 */
#include "tools/modelbuilder/trainer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "tools/modelbuilder/modelfile.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/hipdatabase.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/types/detectionoptions.h"
#include "vision/visualtracking/features/fast9.h"

namespace lumora::tools {
namespace {

namespace tracking = orvanta::vision::tracking;

// Keeps a database query together with its true place on the picture, so that a match can be
// judged by position and not by descriptor alone.
struct FrameFeature {
    tracking::HIPFeaturePointWithImageId point;
    double pictureX, pictureY; // where the corner lies on the trained picture
};

// Collects the detector's corners in the order they are reported. The fields are copied out, so
// nothing here depends on the detector's corner staying valid after the call.
class Corners : public tracking::PointFeatureDetectorCallback {
public:
    void operator()(const tracking::CornerPoint* p, float orientation, int polarity) override {
        points.push_back({p->x, p->y, orientation, polarity});
    }
    struct Corner {
        int x, y;
        float orientation;
        int polarity;
    };
    std::vector<Corner> points;
};

// Features of a frame as the runtime extracts them, with the picture position
// each corner shows (outside the picture: negative).
std::vector<FrameFeature> frameFeatures(const GreyPicture& frame, const PlaneHomography& toFrame,
                                        const GreyPicture& picture) {
    Corners corners;
    tracking::Fast9FeatureDetector(40, 400).detect(frame.view(), corners); // the runtime's threshold
    // toFrame leads from the picture to the frame; corners are found in the frame, so their way
    // back needs the inverse, computed once for the whole frame.
    const PlaneHomography toPicture = toFrame.inverse();
    std::vector<FrameFeature> out;
    for (const Corners::Corner& c : corners.points) {
        // The descriptor code below gets only a pointer to the corner and a row stride, not the
        // frame's size, so it cannot stop at an edge. Corners with fewer than 11 pixels to the
        // left or above, or fewer than 10 to the right or below, are dropped before it runs.
        if (c.x < 11 || c.y < 11 || c.x >= int(frame.width) - 11 || c.y >= int(frame.height) - 11)
            continue;
        FrameFeature f;
        // One call yields both halves of a query: the descriptor is written into the point and the
        // lookup index is returned. Rows are packed, so the frame's width serves as the stride.
        f.point.index = static_cast<uint32_t>(
            tracking::computeHIPFeature(f.point.descriptor, frame.pixels.data() + size_t(c.y) * frame.width + c.x,
                                        int(frame.width), c.orientation, 1));
        f.point.orientation = c.orientation;
        f.point.darkCorner = static_cast<uint8_t>(c.polarity);
        toPicture.apply(c.x, c.y, f.pictureX, f.pictureY);
        // The marker lies far outside the picture on purpose: in model coordinates it is about
        // -1160, while stored features stay within 160 of the origin. A match of such a corner
        // therefore can never count as correct.
        if (f.pictureX < 0 || f.pictureY < 0 || f.pictureX >= picture.width || f.pictureY >= picture.height)
            f.pictureX = f.pictureY = -1000;
        out.push_back(f);
    }
    // The matching test hands the database runs of queries with equal index, which exist as runs
    // only after this sort. Stability keeps corners of the same index in detection order.
    std::stable_sort(out.begin(), out.end(),
                     [](const FrameFeature& a, const FrameFeature& b) { return a.point.index < b.point.index; });
    return out;
}

TEST(ModelBuilder, TestPictureIsDeterministicAndTextured) {
    const GreyPicture a = makeTestPicture(160, 120, 3);
    const GreyPicture b = makeTestPicture(160, 120, 3);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_NE(a.pixels, makeTestPicture(160, 120, 4).pixels);
    const auto [low, high] = std::minmax_element(a.pixels.begin(), a.pixels.end());
    // The bytes are promoted to int before the subtraction, so the difference cannot wrap. A flat
    // or faint picture fails here.
    EXPECT_GT(*high - *low, 150);
}

TEST(ModelBuilder, PicturesAboveThePixelLimitAreHalvedUntilTheyFit) {
    // 1024 x 1024 is 1048576 pixels and stays, 1025 x 1024 is 1049600 and is halved, the odd
    // column being lost: 1025 / 2 = 512. 4000 x 3000 needs two halvings, as 2000 x 1500 is still 3
    // million. 9000 x 50 has only 450000 pixels, so a long side alone does not cause halving.
    struct Case {
        unsigned width, height, fittedWidth, fittedHeight;
    } cases[] = {{1024, 1024, 1024, 1024}, {1025, 1024, 512, 512}, {4000, 3000, 1000, 750}, {9000, 50, 9000, 50}};
    for (const Case& c : cases) {
        GreyPicture picture;
        picture.width = c.width;
        picture.height = c.height;
        picture.pixels.assign(size_t(c.width) * c.height, 200);
        // The dark pixel sits beside the block's top left one. Averaging gives (200 + 0 + 200 +
        // 200) / 4 = 150, and about 187 after a second halving, whereas taking the top left pixel
        // would still give 200. Pixel 5 of the result lies outside the dark block's reach.
        picture.pixels[1] = 0; // one dark pixel in the first 2 x 2 block
        const GreyPicture fitted = fitPictureForTraining(picture);
        EXPECT_EQ(fitted.width, c.fittedWidth) << c.width;
        EXPECT_EQ(fitted.height, c.fittedHeight) << c.width;
        ASSERT_EQ(fitted.pixels.size(), size_t(fitted.width) * fitted.height);
        EXPECT_EQ(fitted.pixels[5], 200);
        if (fitted.width != c.width) {
            EXPECT_LT(fitted.pixels[0], 200); // averaged, not sampled
        }
    }
}

TEST(ModelBuilder, HomographiesComposeAndInvert) {
    // Steps apply in the order written, the translation first. The tilt adds perspective, so the
    // round trip below covers more than an affine inverse would.
    const PlaneHomography h = PlaneHomography::translation(-5, 3)
                                  .then(PlaneHomography::tilt(0.4, -0.3, 2.0, 100))
                                  .then(PlaneHomography::rotation(0.7))
                                  .then(PlaneHomography::scaling(1.5));
    double x, y, bx, by;
    h.apply(12.0, -7.0, x, y);
    h.inverse().apply(x, y, bx, by);
    EXPECT_NEAR(bx, 12.0, 1e-9);
    EXPECT_NEAR(by, -7.0, 1e-9);
    // Fixes the direction of rotation: a quarter turn takes the x axis onto the y axis, which is
    // clockwise on screen because y runs down the rows.
    PlaneHomography::rotation(3.141592653589793 / 2).apply(1, 0, x, y);
    EXPECT_NEAR(x, 0, 1e-12);
    EXPECT_NEAR(y, 1, 1e-12);
}

// Holds one picture, its model file and the training summary for the whole suite, so the training
// runs once and not per test. The three belong together and are shared by the tests, which must
// only read them.
class TrainedPicture : public ::testing::Test {
protected:
    // GoogleTest runs this before the suite's first test and the matching teardown after its last,
    // so the raw pointers are valid in every test body. The summary is filled by the same training
    // that makes the file.
    static void SetUpTestSuite() {
        picture = new GreyPicture(makeTestPicture(320, 240, 7));
        TrainingOptions options;
        file = new std::vector<uint8_t>(trainHIPModel(*picture, options, &summary));
    }
    static void TearDownTestSuite() {
        delete picture;
        delete file;
    }
    static GreyPicture* picture;
    static std::vector<uint8_t>* file;
    static TrainingSummary summary;
};

GreyPicture* TrainedPicture::picture = nullptr;
std::vector<uint8_t>* TrainedPicture::file = nullptr;
TrainingSummary TrainedPicture::summary;

TEST_F(TrainedPicture, TheModelLoadsWithItsBinsAndFeatures) {
    tracking::WorldModelHIP model(nullptr);
    // Load returns 0 on success. The assertion ends the test otherwise, since the checks below
    // read the loaded data.
    ASSERT_EQ(model.load(file->data(), static_cast<uint32_t>(file->size())), 0);
    const tracking::HIPModelData::SharedData& data = model.modelData();
    EXPECT_TRUE(model.isDatabaseModel());
    EXPECT_EQ(data.bins.size(), summary.bins);
    EXPECT_GE(summary.bins, 4u);
    EXPECT_EQ(data.points.size(), summary.features);
    EXPECT_GT(summary.features, 300u);
    // The model's origin is the picture's centre.
    EXPECT_EQ(data.commonData.boundingBoxCorners[0][0], -160.0f);
    // Corners 0 and 2 are opposite ones: half of 320 x 240 on either side of the origin, at one
    // model unit per pixel.
    EXPECT_EQ(data.commonData.boundingBoxCorners[0][1], -120.0f);
    EXPECT_EQ(data.commonData.boundingBoxCorners[2][0], 160.0f);
    EXPECT_EQ(data.commonData.boundingBoxCorners[2][1], 120.0f);
    EXPECT_EQ(data.commonData.modelScale, 1.0);
    for (const tracking::ModelFeaturePoint& p : data.points) {
        // Pixel centres run from -159.5 to 159.5 across and -119.5 to 119.5 down, so a feature on
        // the picture stays strictly inside the box.
        EXPECT_GE(p.position[0], -160.0f);
        EXPECT_LT(p.position[0], 160.0f);
        EXPECT_GE(p.position[1], -120.0f);
        EXPECT_LT(p.position[1], 120.0f);
    }
    // stored descriptors mark the rare bands: several per position
    unsigned bitsSet = 0;
    for (const tracking::HIPFeature& f : model.hipModelData().descriptorWords)
        for (uint64_t band : f.bands)
            bitsSet += static_cast<unsigned>(__builtin_popcountll(band));
    // Averages the set bits over the 64 positions of a descriptor. A feature with the default
    // minimum of 150 rare bits has 150 / 64, about 2.3 per position; far fewer would reject
    // little, far more would reject the feature's own views.
    const double perPosition = double(bitsSet) / (64.0 * data.points.size());
    EXPECT_GT(perPosition, 1.5);
    EXPECT_LT(perPosition, 4.5);
}

// The threshold the detection core derives for scale index o of a model,
// with the default options and one pyramid level.
int coreThreshold(const tracking::CommonModelData& data, int o) {
    float a = 0, b = 0, d = 0;
    const int bins = static_cast<int>(data.viewpointBins.size());
    // Fills a, b and d by reference from the record that serves scale index o; the threshold is
    // then computed from them, not read from the file's stored integer. That makes the comparison
    // with threshold5 a real check.
    tracking::selectThresholdRecord(data.threshData, 1, o, bins, a, b, d);
    return tracking::inlierThresholdFromGaussians(a, b, 1.0f, d, tracking::DetectionOptions{}.poseCheckParameter,
                                                  2000.0f);
}

TEST_F(TrainedPicture, EveryLevelGetsTheThresholdFittedForIt) {
    tracking::WorldModelHIP model(nullptr);
    ASSERT_EQ(model.load(file->data(), static_cast<uint32_t>(file->size())), 0);
    const tracking::CommonModelData& data = model.modelData().commonData;
    // Steep views are trained, so the test that turns them away is left out.
    EXPECT_EQ(data.flags, 127u & ~tracking::kModelFlagPosePlausibility);
    // Asserted because the loop at the end indexes the records.
    ASSERT_EQ(data.threshData.size(), data.viewpointBins.size());
    const TrainingOptions options;
    // With 3 negative inliers the floor is max(8, 3 + 4) = 8, while a level of this checked model
    // may go down to max(6, 7) = 7 and up to 2 * 8 = 16.
    const int floor = std::max<int>(options.detectionThreshold, int(summary.negativeInliers + options.thresholdMargin));
    // The pixel tests check this picture's detections: a level asks a few
    // more inliers than the negatives gave and a sixth of its views' inliers,
    // at most twice the floor.
    EXPECT_GE(int(summary.minThreshold),
              std::max<int>(options.checkedThreshold, int(summary.negativeInliers + options.thresholdMargin)));
    EXPECT_EQ(summary.pixelTests, options.pixelTestOptions.maxTests);
    // Below 1, so a detection may fail some pixel tests and still pass.
    EXPECT_LT(summary.pixelTestAgreement, 1.0);
    EXPECT_LE(int(summary.maxThreshold), 2 * floor);
    EXPECT_EQ(model.modelData().commonData.objectEnvironmentTests.size(), 1u);
    // What the core computes from the records is what the trainer fitted, for
    // every scale index, also one larger than the largest trained.
    for (int o = -2; o < int(data.viewpointBins.size()); ++o) {
        // Three neighbouring scale indices share a record: 0 to 2 read record 0 and 7 reads record
        // 2. Negative indices, which stand below the first bin, fall back to record 0.
        const int threshold = coreThreshold(data, o);
        EXPECT_EQ(threshold, int(data.threshData[o < 0 ? 0 : o / 3].threshold5)) << o;
        EXPECT_GE(threshold, int(summary.minThreshold)) << o;
        EXPECT_LE(threshold, int(summary.maxThreshold)) << o;
    }
}

TEST(ModelBuilder, ThresholdsRiseAboveWhatTheNegativesGive) {
    // A "negative" that shows the picture gives as many inliers as a true
    // view: every level must then ask for more than that.
    const GreyPicture picture = makeTestPicture(200, 150, 21);
    const GreyPicture clutter = makeTestPicture(640, 480, 22);
    // Scaled by 1.6 the picture covers 320 x 240 pixels, and the shift by (160, 120) puts it in
    // the middle of the 640 x 480 clutter.
    const std::vector<GreyPicture> negatives = {
        renderView(picture, PlaneHomography::scaling(1.6).then(PlaneHomography::translation(160, 120)), 640, 480, 0,
                   &clutter),
        clutter};
    TrainingOptions options;
    options.verificationImage = false;
    // Only a pointer is stored, so the vector has to outlive the training calls that use these
    // options.
    options.negatives = &negatives;
    TrainingSummary summary;
    const std::vector<uint8_t> file = trainHIPModel(picture, options, &summary);
    // Shows that the picture really was found in the negative; otherwise the checks below would
    // hold for the ordinary floor alone. With 20 inliers the thresholds must reach at least 20 + 4
    // = 24.
    EXPECT_GE(summary.negativeInliers, 20u);
    EXPECT_GE(summary.minThreshold, summary.negativeInliers + options.thresholdMargin);
    tracking::WorldModelHIP model(nullptr);
    ASSERT_EQ(model.load(file.data(), static_cast<uint32_t>(file.size())), 0);
    const tracking::CommonModelData& data = model.modelData().commonData;
    for (int o = 0; o < int(data.viewpointBins.size()); ++o)
        EXPECT_GE(coreThreshold(data, o), int(summary.negativeInliers + options.thresholdMargin)) << o;

    // Without fitting, the model keeps the fixed threshold alone.
    options.fitThresholds = false;
    // A second model object is used, so no threshold records from the fitted model can linger in
    // the one checked.
    tracking::WorldModelHIP plain(nullptr);
    const std::vector<uint8_t> plainFile = trainHIPModel(picture, options);
    ASSERT_EQ(plain.load(plainFile.data(), static_cast<uint32_t>(plainFile.size())), 0);
    EXPECT_TRUE(plain.modelData().commonData.threshData.empty());
    EXPECT_EQ(plain.modelData().commonData.thresholdReference, options.detectionThreshold);
}

TEST(ModelBuilder, AModelItsPixelTestsCannotCheckAsksMoreOfItsViewsInliers) {
    // With too few pixel tests, nothing but the inlier count keeps other
    // pictures' detections out: a multiple of the floor and a larger share of
    // the views' inliers is asked.
    const GreyPicture picture = makeTestPicture(240, 180, 9);
    TrainingOptions options;
    options.verificationImage = false;
    TrainingSummary checked, unchecked;
    trainHIPModel(picture, options, &checked);
    // One more than the trainer may ever store, so the model counts as unchecked whatever tests it
    // finds. The tests themselves stay the same, and only the threshold rule differs between the
    // two trainings.
    options.minCheckingPixelTests = options.pixelTestOptions.maxTests + 1;
    trainHIPModel(picture, options, &unchecked);
    EXPECT_EQ(checked.pixelTests, unchecked.pixelTests);
    EXPECT_GT(unchecked.maxThreshold, checked.maxThreshold);
    // With 3 negative inliers the floor is max(8, 7) = 8: the checked model then asks at most 16,
    // the unchecked one between 3 * 8 = 24 and 4 * 8 = 32.
    const unsigned floor = std::max<unsigned>(options.detectionThreshold, unchecked.negativeInliers + 4);
    EXPECT_LE(checked.maxThreshold, 2 * floor);
    EXPECT_GE(unchecked.minThreshold, options.uncheckedFloorFactor * floor);
    EXPECT_LE(unchecked.maxThreshold, 4 * floor);
}

TEST(ModelBuilder, RepeatedStructureIsNotStored) {
    // A 24 x 24 patch tiled over the picture: every corner has look-alikes all
    // over it. A photograph-like picture keeps nearly all its features.
    const GreyPicture source = makeTestPicture(160, 120, 31);
    // The loop overwrites the copy while reading the patch from the untouched source. At 160 x 120
    // the patch fits six whole times across and five down, 30 copies against a limit of 4
    // look-alikes.
    GreyPicture tiled = source;
    for (unsigned y = 0; y < tiled.height; ++y)
        for (unsigned x = 0; x < tiled.width; ++x)
            tiled.pixels[size_t(y) * tiled.width + x] = source.at(40 + x % 24, 40 + y % 24);
    TrainingOptions options;
    options.verificationImage = false;
    options.fitThresholds = false;
    // Trains the same picture with the look-alike limit off and on and returns the share of
    // features that survives it. The limit is the only option that differs, so the ratio measures
    // it alone.
    const auto featuresKept = [&](const GreyPicture& picture) {
        TrainingSummary all, distinct;
        TrainingOptions keepAll = options;
        keepAll.maxLookAlikes = 0;
        trainHIPModel(picture, keepAll, &all);
        trainHIPModel(picture, options, &distinct);
        return double(distinct.features) / all.features;
    };
    const double tiledShare = featuresKept(tiled), photoShare = featuresKept(source);
    std::printf("features kept: tiled %.2f, photograph-like %.2f\n", tiledShare, photoShare);
    EXPECT_LT(tiledShare, 0.8);
    EXPECT_GT(photoShare, 0.95);
}

TEST_F(TrainedPicture, TheModelCarriesAHalfResolutionVerificationImage) {
    tracking::WorldModelHIP model(nullptr);
    ASSERT_EQ(model.load(file->data(), static_cast<uint32_t>(file->size())), 0);
    const tracking::VerificationImageData& data = model.modelData().commonData.verificationImageData;
    ASSERT_TRUE(data.smallVerificationImage);
    EXPECT_EQ(data.regionWidth, 160);
    EXPECT_EQ(data.regionHeight, 120);
    EXPECT_EQ(data.margin, 8);
    const auto& image = *data.smallVerificationImage;
    // Half of 320 x 240 is 160 x 120, and a margin of 8 on both sides leaves 160 - 16 = 144 by 120
    // - 16 = 104.
    ASSERT_EQ(image.width(), 144u);
    ASSERT_EQ(image.height(), 104u);
    // Each pixel is the mean of the picture's 2 x 2 block inside the margin.
    for (unsigned y : {0u, 51u, 103u})
        for (unsigned x : {0u, 70u, 143u}) {
            // Undoes margin and halving: x = 0 starts at picture column 16 and x = 143 at column
            // 302. The sampled rows and columns include the first and last, where an offset error
            // would show.
            const unsigned px = 2 * (x + 8), py = 2 * (y + 8);
            const int mean = (picture->at(px, py) + picture->at(px + 1, py) + picture->at(px, py + 1) +
                              picture->at(px + 1, py + 1)) /
                             4;
            EXPECT_EQ(image.row(y)[x], mean) << x << "," << y;
        }

    TrainingOptions without;
    without.verificationImage = false;
    // Small to keep training short, yet both sides are above the 40 pixel minimum for a trained
    // bin.
    const GreyPicture small = makeTestPicture(64, 48, 3);
    tracking::WorldModelHIP plain(nullptr);
    const std::vector<uint8_t> plainFile = trainHIPModel(small, without);
    ASSERT_EQ(plain.load(plainFile.data(), static_cast<uint32_t>(plainFile.size())), 0);
    EXPECT_FALSE(plain.modelData().commonData.verificationImageData.smallVerificationImage);
}

TEST_F(TrainedPicture, AWarpedViewFindsThePicturesFeatures) {
    tracking::WorldModelHIP model(nullptr);
    ASSERT_EQ(model.load(file->data(), static_cast<uint32_t>(file->size())), 0);
    tracking::HIPDatabase database(tracking::HIPDatabaseConstruction{16, 0, 2, nullptr});
    // A model of another picture shares the database, so that its matches can be counted against
    // the right ones.
    auto other = std::make_shared<tracking::WorldModelHIP>(nullptr);
    const std::vector<uint8_t> otherFile = trainHIPModel(makeTestPicture(320, 240, 8), TrainingOptions{});
    ASSERT_EQ(other->load(otherFile.data(), static_cast<uint32_t>(otherFile.size())), 0);
    const tracking::HIPDatabase::Id otherId = database.add(*other);
    const tracking::HIPDatabase::Id id = database.add(model);

    // the picture turned, tilted and a little smaller, over a different scene
    const PlaneHomography toFrame = PlaneHomography::translation(-159.5, -119.5)
                                        .then(PlaneHomography::tilt(0.35, 0.15, 2.0, 320))
                                        .then(PlaneHomography::rotation(0.45))
                                        .then(PlaneHomography::scaling(0.85))
                                        .then(PlaneHomography::translation(330, 230));
    const GreyPicture scene = makeTestPicture(640, 480, 99);
    const GreyPicture frame = renderView(*picture, toFrame, 640, 480, 0, &scene);
    const std::vector<FrameFeature> features = frameFeatures(frame, toFrame, *picture);

    // Filled in the order of features, so a query's position here is also its position there.
    std::vector<tracking::HIPFeaturePointWithImageId> queries;
    for (const FrameFeature& f : features)
        queries.push_back(f.point);
    std::vector<tracking::HIPMatchResult> results;
    tracking::HIPDatabaseAccessorWorkspace workspace;
    {
        // The ticket is held for the lookups alone; the block ends its life before the results are
        // examined.
        tracking::DatabaseReaderTicket<tracking::HIPDatabase> ticket(database);
        // Cuts the sorted queries into runs of equal index. Indices 3, 3, 7 give two calls, for
        // queries 0 to 1 and for query 2. Passing the run's start lets the results refer to
        // positions in the whole list, not in the run.
        for (size_t start = 0; start < queries.size();) {
            size_t end = start;
            while (end < queries.size() && queries[end].index == queries[start].index)
                ++end;
            database.lookupMany(queries[start].index, queries.data() + start, queries.data() + end,
                                static_cast<unsigned>(start), results, workspace, 1);
            start = end;
        }
    }
    unsigned correct = 0, wrongPlace = 0, otherModel = 0;
    std::map<unsigned, unsigned> errors;
    const tracking::HIPModelData::SharedData& data = model.modelData();
    for (const tracking::HIPMatchResult& r : results) {
        if (r.modelIndex == otherId) {
            ++otherModel;
            continue;
        }
        ASSERT_EQ(r.modelIndex, id);
        const FrameFeature& f = features[r.queryIndex];
        const tracking::ModelFeaturePoint& p = data.points[r.modelFeatureIndex];
        // Brings the corner's true position into model coordinates: column 200 becomes 200 - 159.5
        // = 40.5. One model unit is one pixel here, so the test below accepts a distance of up to
        // 4 pixels.
        const double dx = p.position[0] - (f.pictureX - pictureCentre(picture->width));
        const double dy = p.position[1] - (f.pictureY - pictureCentre(picture->height));
        if (dx * dx + dy * dy <= 4.0 * 4.0) {
            ++correct;
            ++errors[r.error];
        } else {
            ++wrongPlace;
        }
    }
    // The first stage reports every stored feature within error 6, and the
    // model keeps several lookup indices per feature so that views from far
    // off still find theirs; look-alike corners come along, but a random model
    // feature would lie at the right place in well under one result of a
    // hundred.
    EXPECT_GE(correct, 100u);
    // More than one result in twenty must be right: 100 correct ones allow fewer than 2000 in
    // total. Multiplying avoids the rounding of an integer division.
    EXPECT_GT(20 * correct, correct + wrongPlace + otherModel);
    unsigned lowError = 0;
    for (const auto& [error, count] : errors)
        if (error <= 3)
            lowError += count;
    // More than half of the correct matches must have an error of 3 or less, so they may not
    // merely crowd at the stage's limit of 6.
    EXPECT_GT(lowError, correct / 2);
    // The expectations above do not end the test, so the counts are printed on failure too, with
    // the errors in ascending order from the map.
    std::printf("matches: %u at the right place, %u elsewhere, %u of the other model; errors:", correct, wrongPlace,
                otherModel);
    for (const auto& [error, count] : errors)
        std::printf(" %u:%u", error, count);
    std::printf("\n");
}

} // namespace
} // namespace lumora::tools
