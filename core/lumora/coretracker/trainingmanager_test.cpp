// The training manager on its own: default training and its turns, the refusals, server units, and the rating of
// a picture from its assessment.

#include "core/lumora/coretracker/trainingmanager.h"

#include "vision/imageprocess/imageconvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orvanta::lumora {
namespace {

using Vector3 = numerics::Vector<3, double>;

// A picture whose pixel at (x, y) holds x and y, so that every turn can be followed.
Image coordinates(unsigned width, unsigned height) {
    // Four bytes a pixel leave two for each coordinate, low byte first, because a single byte
    // would repeat after 255. The pixel at (639, 479) holds 127, 2, 223, 1.
    Image image(width, height, 32);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t* p = image.row(y) + 4 * x;
            p[0] = uint8_t(x & 0xFF);
            p[1] = uint8_t(x >> 8);
            p[2] = uint8_t(y & 0xFF);
            p[3] = uint8_t(y >> 8);
        }
    return image;
}

// Undoes coordinates: the shift binds tighter than the or, and the bytes widen to int first, so
// 127 | 2 << 8 gives 639.
std::pair<int, int> sourceOf(const Image& image, int x, int y) {
    const uint8_t* p = image.row(y) + 4 * x;
    return {p[0] | p[1] << 8, p[2] | p[3] << 8};
}

// With base 3 the turn is 90 (orientation - 3) degrees, plus 360 when negative, so orientations 3,
// 0, 1 and 2 turn by 0, 90, 180 and 270. The pose is expected to rotate about z by the negative of
// that.
TEST(TrainingManager, DefaultTrainingTurnsThePictureAndTheBoxAlike) {
    struct Case {
        int orientation; // base 3
        TrainingBox box;
        TrainingBox modelRect;
        double rotationDegrees;
        Vector3 translation;
    };
    // For orientation 0 the box (100, 50, 200, 100) of the 640 x 480 picture moves to x = 480 - 50
    // - 100 = 330 and y = 100, with its sides swapped. The translation is the same for the three
    // turned cases because it follows the unturned box: its centre (200, 100) lies (-120, -140)
    // from the picture's centre, which at 2000 pixels per unit is (-0.06, -0.07). The depth is 600
    // / 2000 = 0.3.
    const Case cases[] = {
        {3, {220, 140, 200, 200}, {220, 140, 200, 200}, 0, Vector3(0, 0, 0.3)},
        {0, {100, 50, 200, 100}, {330, 100, 100, 200}, -90, Vector3(-0.06, -0.07, 0.3)},
        {1, {100, 50, 200, 100}, {340, 330, 200, 100}, -180, Vector3(-0.06, -0.07, 0.3)},
        {2, {100, 50, 200, 100}, {50, 340, 100, 200}, -270, Vector3(-0.06, -0.07, 0.3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        TrainingManager manager(3);
        manager.setCamera({600, 600, 319.5, 239.5});
        // Each case needs its own picture, since an unturned training empties the one it is given.
        Image colour = coordinates(640, 480);
        const Image grey(640, 480, 8);
        manager.setupDefaultTraining(colour, grey, c.box, c.orientation);
        EXPECT_EQ(colour.data() == nullptr, c.orientation == 3) << "taken over only when not turned";
        const TrainingBox r = manager.getModelRect();
        EXPECT_EQ(r.x, c.modelRect.x);
        EXPECT_EQ(r.y, c.modelRect.y);
        EXPECT_EQ(r.width, c.modelRect.width);
        EXPECT_EQ(r.height, c.modelRect.height);
        EXPECT_EQ(manager.getScale(), 2000.0);
        const auto pose = manager.getPose();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(pose.translation()[k], c.translation[k], 1e-12);
        // Matrices are compared rather than angles, because -270 and 90 degrees are the same
        // rotation.
        const auto expected = numerics::SO3<double>::exp(Vector3(0, 0, c.rotationDegrees * M_PI / 180));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(pose.rotation().matrix()(i, j), expected.matrix()(i, j), 1e-12);
        // The turned box holds the turned picture's pixels of the box: its corners come from the box's corners.
        const Image training = manager.getTrainingImage();
        // Two opposite corners are enough. A turn changes which of them holds the smaller source
        // coordinate, so the minimum and maximum put them in order before they are held against
        // the caller's box.
        const auto a = sourceOf(training, r.x, r.y);
        const auto b = sourceOf(training, r.x + r.width - 1, r.y + r.height - 1);
        const int minX = std::min(a.first, b.first), maxX = std::max(a.first, b.first);
        const int minY = std::min(a.second, b.second), maxY = std::max(a.second, b.second);
        EXPECT_EQ(minX, c.box.x);
        EXPECT_EQ(maxX, c.box.x + c.box.width - 1);
        EXPECT_EQ(minY, c.box.y);
        EXPECT_EQ(maxY, c.box.y + c.box.height - 1);
    }
}

TEST(TrainingManager, RefusesBadTurnsAndBoxesAndUntrainedReads) {
    // One manager serves all the cases, so a refusal that left it trained would show up in the
    // isTrained check.
    TrainingManager manager(3);
    manager.setCamera({600, 600, 319.5, 239.5});
    const Image grey(64, 48, 8);
    EXPECT_THROW(manager.getPose(), std::logic_error);
    EXPECT_THROW(manager.getModelRect(), std::logic_error);
    EXPECT_THROW(manager.toServerUnits(Vector3(0, 0, 0)), std::logic_error);
    struct Case {
        const char* what;
        int orientation;
        TrainingBox box;
    };
    // Orientation 7 would come to 90 (7 - 3) = 360 degrees, a full turn, and is still refused
    // because it lies outside 0..3. The box at x = 60 ends at 70 in a picture 64 wide.
    const Case cases[] = {
        {"orientation 7 (360 degrees)", 7, {1, 1, 10, 10}}, {"orientation -2", -2, {1, 1, 10, 10}},
        {"empty box", 3, {10, 10, 0, 10}},                   {"negative height", 3, {10, 10, 10, -5}},
        {"box past the right edge", 3, {60, 0, 10, 10}},     {"box left of the picture", 3, {-1, 0, 10, 10}},
    };
    for (const Case& c : cases) {
        Image colour(64, 48, 32);
        EXPECT_THROW(manager.setupDefaultTraining(colour, grey, c.box, c.orientation), std::invalid_argument) << c.what;
        EXPECT_FALSE(manager.isTrained()) << c.what;
        EXPECT_NE(colour.data(), nullptr) << c.what << ": the caller's picture is kept";
        // Snap-to gets a picture of its own and must refuse the same input with the same exception
        // type, here with no deskewer set.
        Image again(64, 48, 32);
        EXPECT_THROW(manager.setupTrainingWithSnapTo(again, grey, c.box, c.orientation), std::invalid_argument)
            << c.what;
    }
}

TEST(TrainingManager, ServerUnitsSpanThePictureFromCornerToCorner) {
    TrainingManager manager(3);
    manager.setCamera({600, 600, 319.5, 239.5});
    Image colour(640, 480, 32);
    manager.setupDefaultTraining(colour, Image(640, 480, 8), TrainingBox{120, 90, 400, 300}, 3);
    struct Case {
        Vector3 world, server;
    };
    // The model rectangle is 400 x 300 at scale 2000, so x = -0.1 * 2000 / 400 + 0.5 = 0 and y =
    // -0.075 * 2000 / 300 + 0.5 = 0. Depth is divided by the shorter side and changes sign: -0.15
    // * 2000 / 300 = -1.
    const Case cases[] = {
        {Vector3(-0.1, -0.075, 0), Vector3(0, 0, 0)},
        {Vector3(0.1, -0.075, 0), Vector3(1, 0, 0)},
        {Vector3(0, 0, 0), Vector3(0.5, 0.5, 0)},
        {Vector3(0, 0, 0.15), Vector3(0.5, 0.5, -1)},
    };
    for (const Case& c : cases) {
        const Vector3 got = manager.toServerUnits(c.world);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[k], c.server[k], 1e-12);
    }
}

TEST(TrainingAssessmentRating, FollowsTheAdviceCodesInOrder) {
    struct Case {
        std::vector<int> codes;
        int rating;
    };
    // No codes at all rate 2, and so do leading digits 7 to 9. A 6 after a 2 still brings the
    // rating down to 0, and 5 rates 1 on its own but 0 when 50 follows.
    const Case cases[] = {
        {{}, 2},     {{5}, 1},   {{5, 50}, 0},   {{2, 6}, 0},   {{12}, 0}, {{3, 4}, 1},
        {{50}, 0},   {{10}, 0},  {{11, 2}, 0},   {{312}, 1},    {{7, 8, 9}, 2}, {{4, 5}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ratingFromAdviceCodes(c.codes), c.rating) << testing::PrintToString(c.codes);
}

TEST(TrainingAssessmentRating, CropsAreClippedAndEmptyOnesRefused) {
    // A picture with corners everywhere: no objection whatever part is cut out, as long as something is.
    Image picture(200, 150, 8);
    uint32_t state = 7;
    for (unsigned y = 0; y < 150; ++y)
        for (unsigned x = 0; x < 200; ++x) {
            // Unsigned arithmetic wraps, and the fixed start value gives the same picture on every
            // run. The top four bits add 0 to 15 to squares of 0 or 160, so a pixel reaches at
            // most 175 and fits its byte.
            state = state * 1103515245u + 12345u;
            picture.row(y)[x] = uint8_t(((x / 8 + y / 8) % 2) * 160 + (state >> 28));
        }
    const imageprocessing::ViewF<0> view(picture);
    const int whole = assessTrainingImage(view, TrainingBox{0, 0, 200, 150});
    // This box spans -50 to 250 across and -50 to 200 down, so clipping leaves exactly the 200 x
    // 150 picture.
    EXPECT_EQ(assessTrainingImage(view, TrainingBox{-50, -50, 300, 250}), whole) << "clipped to the picture";
    EXPECT_EQ(assessTrainingImage(view, TrainingBox{100, 0, 500, 150}),
              assessTrainingImage(view, TrainingBox{100, 0, 100, 150}));
    // Besides the boxes without a positive size, these miss the picture altogether: row 150 is one
    // past the last, and the box at -20 ends at -10, so clipping leaves nothing.
    for (const TrainingBox& bad : {TrainingBox{0, 0, 0, 10}, TrainingBox{300, 0, 10, 10}, TrainingBox{0, 150, 10, 10},
                                   TrainingBox{-20, -20, 10, 10}, TrainingBox{5, 5, -3, 10}})
        EXPECT_THROW(assessTrainingImage(view, bad), std::invalid_argument)
            << bad.x << "," << bad.y << " " << bad.width << "x" << bad.height;
}

} // namespace
} // namespace orvanta::lumora
