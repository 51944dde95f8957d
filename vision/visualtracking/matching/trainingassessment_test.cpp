// Training-image assessment: each advice code reached by a picture made for
// it, the limits of the size and shape checks, and the mask errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "vision/visualtracking/matching/trainingassessment.h"

namespace orvanta::vision::tracking {
namespace {

namespace ip = imageprocessing;

// Builds synthetic grey pictures and checks which advice codes the assessment returns for them. A
// Picture owns a row-major buffer with no padding, so the stride equals the width; the drawing
// methods write into that buffer, and view() is built on a pointer to it, so the Picture must stay
// alive while a view is used. Most tests draw patches on a flat background, run the assessment
// through codes(), and search the resulting list. The assessment appends to the list it is given,
// so a test that reuses one list has to clear it first or rely on it still being empty.
struct Picture {
    unsigned width, height;
    std::vector<uint8_t> pixels;
    Picture(unsigned w, unsigned h, uint8_t value) : width(w), height(h), pixels(size_t(w) * h, value) {}
    ip::ViewF<8> view() const {
        return ip::ViewF<8>(ip::ImageDimensions{width, height, 0, 0}, static_cast<int32_t>(width), pixels.data());
    }
    // Clips at the right and bottom edges, so a square that reaches past the picture is cut off
    // rather than written outside the buffer.
    void square(unsigned x0, unsigned y0, unsigned size, uint8_t value) {
        for (unsigned y = y0; y < y0 + size && y < height; ++y)
            for (unsigned x = x0; x < x0 + size && x < width; ++x)
                pixels[size_t(y) * width + x] = value;
    }
    // x1 and y1 are exclusive, while lo and hi are both possible values: 150 and 255 give 150 + (0
    // to 105). Unlike square() nothing is clipped, so the caller must keep x1 <= width and y1 <=
    // height.
    void noise(unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint8_t lo, uint8_t hi, uint32_t seed) {
        std::mt19937 random(seed);
        for (unsigned y = y0; y < y1; ++y)
            for (unsigned x = x0; x < x1; ++x)
                pixels[size_t(y) * width + x] = static_cast<uint8_t>(lo + random() % (hi - lo + 1));
    }
};

// A grid of distinct shapes: every corner differs from the others.
Picture varied(unsigned w, unsigned h, uint8_t background, int columns, int rows, uint32_t seed) {
    Picture p(w, h, background);
    std::mt19937 random(seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // Patches start on an even grid inside a 20-pixel margin: 400 pixels and 4 columns
            // give x = 20, 110, 200 and 290. Each side is 8 to 17 pixels long, so neighbours there
            // stay well apart.
            const unsigned x = 20 + unsigned(c) * (w - 40) / unsigned(columns);
            const unsigned y = 20 + unsigned(r) * (h - 40) / unsigned(rows);
            p.noise(x, y, std::min<unsigned>(w - 12, x + 8 + unsigned(random() % 10)),
                    std::min<unsigned>(h - 12, y + 8 + unsigned(random() % 10)), 150, 255, random());
        }
    return p;
}

std::vector<int32_t> codes(const Picture& picture, const ip::ViewF<8>* mask = nullptr) {
    std::vector<TrainingAdvice> advice;
    // The target of -1 turns scaling off, so the codes describe the picture at the size it was
    // drawn.
    assessImage8(advice, picture.view(), mask, 40, -1);
    std::vector<int32_t> out;
    for (const TrainingAdvice& a : advice)
        out.push_back(a.code);
    return out;
}

bool has(const std::vector<int32_t>& list, int32_t code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

std::string text(const std::vector<int32_t>& list) {
    std::string out;
    for (int32_t c : list)
        out += std::to_string(c) + " ";
    return out;
}

// The cases sit on both sides of each limit: 141x141 is 19,881 pixels and 150x150 is 22,500;
// 1000x500 is 500,000 and 1001x500 is 500,500; 403x100 and 404x100 have aspect ratios of 4.03 and
// 4.04.
TEST(TrainingAssessment, SizeAndShapeLimits) {
    struct Case {
        unsigned w, h;
        int32_t code;
        bool expected;
    } cases[] = {{141, 141, 10, true},  {150, 150, 10, false}, {1000, 500, 11, false},
                 {1001, 500, 11, true}, {403, 100, 12, false}, {404, 100, 12, true}};
    for (const Case& c : cases) {
        Picture p(c.w, c.h, 90);
        // Noise over the whole picture gives it texture, so the cases differ in size and shape
        // rather than in being blank.
        p.noise(0, 0, c.w, c.h, 0, 255, 7);
        EXPECT_EQ(has(codes(p), c.code), c.expected) << c.w << "x" << c.h << ": " << text(codes(p));
    }
    // The message of code 10 names 30,000 pixels although 20,000 decide.
    Picture small(141, 141, 90);
    small.noise(0, 0, 141, 141, 0, 255, 7);
    std::vector<TrainingAdvice> advice;
    assessImage8(advice, small.view(), nullptr, 40, -1);
    EXPECT_EQ(advice[0].message,
              "The image is too small; try training on an image containing at least 30,000 pixels.\n");
}

TEST(TrainingAssessment, SparseFeaturesInTheLowerRight) {
    Picture p(300, 300, 120);
    // Four 10-pixel patches in a two by two block with 5-pixel gaps, covering 220 to 244 on both
    // axes and so wholly beyond the centre at 150. A different seed for each keeps their patterns
    // from being copies.
    for (unsigned k = 0; k < 4; ++k)
        p.noise(220 + 15 * (k % 2), 220 + 15 * (k / 2), 230 + 15 * (k % 2), 230 + 15 * (k / 2), 0, 255, 3 + k);
    std::vector<TrainingAdvice> advice;
    assessImage8(advice, p.view(), nullptr, 40, -1);
    ASSERT_FALSE(advice.empty());
    bool found = false;
    for (const TrainingAdvice& a : advice)
        if (a.code == 303) {
            found = true;
            EXPECT_EQ(a.message, "There is not an even distribution of features in the image: the majority appear in "
                                 "the bottom right of the image.\n");
        }
    EXPECT_TRUE(found) << text(codes(p));
    // Either sparseness code will do: the test fixes where the corners lie, not exactly how many
    // are found.
    EXPECT_TRUE(has(codes(p), 50) || has(codes(p), 5)) << text(codes(p));
    EXPECT_FALSE(has(codes(p), 6)); // not dark
}

TEST(TrainingAssessment, EachCodeFromAPictureMadeForIt) {
    // Top left only, sparse: 312.
    Picture topLeft(300, 300, 120);
    topLeft.noise(20, 20, 60, 40, 0, 255, 5);
    EXPECT_TRUE(has(codes(topLeft), 312)) << text(codes(topLeft));
    // Dense everywhere: 4, no distribution record even when uneven.
    Picture dense(200, 200, 120);
    dense.noise(0, 0, 200, 200, 0, 255, 9);
    EXPECT_TRUE(has(codes(dense), 4)) << text(codes(dense));
    Picture denseCorner(300, 300, 120);
    denseCorner.noise(150, 150, 300, 300, 0, 255, 10);
    for (int32_t c : codes(denseCorner))
        EXPECT_NE(c / 10, 3) << text(codes(denseCorner));
    // Few distinct shapes spread evenly: 5 (quite sparse).
    const Picture someShapes = varied(400, 300, 110, 4, 2, 11);
    // Comparing the whole list also proves that no distribution, identity or darkness advice comes
    // along with the 5.
    EXPECT_EQ(codes(someShapes), std::vector<int32_t>{5});
    // More of them: no objection at all.
    EXPECT_TRUE(codes(varied(400, 300, 110, 7, 2, 11)).empty());
    // Many copies of one shape: identical features, 2.
    Picture repeated(400, 300, 100);
    // Draws 24 equal squares 55 pixels apart; the last ends at x = 329 and y = 219, so none is
    // clipped and all keep the same corners.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            repeated.square(40 + 55 * c, 40 + 55 * r, 14, 240);
    EXPECT_TRUE(has(codes(repeated), 2)) << text(codes(repeated));
    // Dark and sparse: 50 then 6; dark and dense: no 6.
    Picture darkSparse(300, 300, 30);
    // The bright square supplies corners but covers only 400 of 90,000 pixels, lifting the mean
    // grey value from 30 to just 31, so the picture stays dark.
    darkSparse.square(140, 140, 20, 255);
    const std::vector<int32_t> dark = codes(darkSparse);
    // Has to be an ASSERT: it stops the test before back() could be called on an empty list.
    ASSERT_TRUE(has(dark, 6)) << text(dark);
    EXPECT_EQ(dark.back(), 6);
    EXPECT_TRUE(has(dark, 50) || has(dark, 5));
    Picture darkDense(200, 200, 20);
    darkDense.noise(0, 0, 200, 200, 0, 120, 12);
    EXPECT_FALSE(has(codes(darkDense), 6)) << text(codes(darkDense));
    // No corner at all: 50 (and nothing about distribution or identity).
    const std::vector<int32_t> blank = codes(Picture(300, 300, 128));
    EXPECT_EQ(blank, std::vector<int32_t>{50});
}

TEST(TrainingAssessment, MaskSelectsTheRegion) {
    Picture p(300, 300, 120);
    p.noise(0, 0, 300, 300, 0, 255, 13);
    Picture mask(300, 300, 0);
    mask.square(200, 200, 60, 255); // only the lower right counts
    // The view is a temporary, but it lives until the end of this full expression, so the pointer
    // stays valid throughout the call to codes().
    const std::vector<int32_t> masked = codes(p, &static_cast<const ip::ViewF<8>&>(mask.view()));
    EXPECT_FALSE(has(masked, 50)) << text(masked);
    const Picture wrong(299, 300, 255);
    const ip::ViewF<8> wrongView = wrong.view();
    std::vector<TrainingAdvice> advice;
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too;
    // ADD_FAILURE is reached only when nothing was thrown.
    try {
        assessImage8(advice, p.view(), &wrongView, 40, -1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Mask not correct size.");
    }
    // The same list goes on to the second failing call, so both checks together show that neither
    // error leaves partial advice behind.
    EXPECT_TRUE(advice.empty());
    std::vector<uint8_t> rgb(300 * 300 * 3, 255);
    // The size matches the image, with 300 pixels of 3 bytes making the 900-byte stride, so only
    // the 24-bit format can be the reason for rejection.
    const ip::ViewF<0> colourMask(ip::ImageDimensions{300, 300, 0, 0}, 24, 900, rgb.data());
    try {
        assessImageAnyFormat(advice, ip::ViewF<0>(p.view()), &colourMask, 40, -1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mask must be greyscale format");
    }
    EXPECT_TRUE(advice.empty());
}

TEST(TrainingAssessment, AnyFormatAndResizing) {
    Picture p(300, 300, 120);
    p.noise(0, 0, 300, 300, 0, 255, 14);
    std::vector<uint8_t> rgb(300 * 300 * 3);
    // With all three channels equal, conversion to grey should give back the original value, which
    // is why the codes can be compared with those of the grey picture.
    for (size_t i = 0; i < p.pixels.size(); ++i)
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = p.pixels[i];
    std::vector<TrainingAdvice> advice;
    assessImageAnyFormat(advice, ip::ViewF<0>(ip::ImageDimensions{300, 300, 0, 0}, 24, 900, rgb.data()), nullptr, 40,
                         -1);
    std::vector<int32_t> fromColour;
    for (const TrainingAdvice& a : advice)
        fromColour.push_back(a.code);
    EXPECT_EQ(fromColour, codes(p));
    // Scaled to 15,000 pixels first: too small.
    advice.clear();
    // The unscaled picture has 90,000 pixels, well above the 20,000 that decide code 10, so the
    // code can only appear if scaling happens before the size check.
    assessImage8(advice, p.view(), nullptr, 40, 15000);
    ASSERT_FALSE(advice.empty());
    EXPECT_EQ(advice[0].code, 10);
    EXPECT_DOUBLE_EQ(scaleForPixelCount(300, 300, 90000), 1.0);
    EXPECT_DOUBLE_EQ(scaleForPixelCount(300, 300, -1), 1.0);
    // 22,500 / 90,000 is 0.25, whose root is 0.5: the factor applies to each side, giving 150x150.
    EXPECT_DOUBLE_EQ(scaleForPixelCount(300, 300, 22500), 0.5);
}

TEST(TrainingAssessment, VeryWideImagesAreAnalysed) {
    // 4000-pixel rows: beyond the HIP sampler's 16-bit offsets, so each
    // corner is described from a packed copy of its window.
    Picture wide(4000, 160, 120);
    // At 640,000 pixels and an aspect ratio of 25, the picture is past the limits of both 11 and
    // 12, while noise everywhere makes it dense enough for 4.
    wide.noise(0, 0, 4000, 160, 0, 255, 15);
    const std::vector<int32_t> list = codes(wide);
    EXPECT_TRUE(has(list, 11));
    EXPECT_TRUE(has(list, 12));
    EXPECT_TRUE(has(list, 4));
}

} // namespace
} // namespace orvanta::vision::tracking
