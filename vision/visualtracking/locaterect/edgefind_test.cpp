/*
 * Checks edge finding on small synthetic pictures with one, three and four bytes per pixel. Image
 * builds a source, and Edges owns an output buffer filled with 0xAB, so that pixels left unwritten
 * show up as non-zero. edgesOf runs calcXYedges on such a pair, while the vector and scalar grey
 * functions are also called directly and compared. Expected values follow from central
 * differences: a step shows its full height on the two pixels beside it, and one of them is kept.
 */
#include "vision/visualtracking/locaterect/edgefind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::ViewF;

// The padding adds bytes at the end of each row, so that the stride differs from width * bytes.
struct Image {
    unsigned width, height;
    int bytes, stride;
    std::vector<uint8_t> data;
    Image(unsigned w, unsigned h, int n, int padding = 0)
        : width(w), height(h), bytes(n), stride(int(w) * n + padding), data(size_t(stride) * h, 0) {}
    void set(unsigned x, unsigned y, uint8_t v) {
        // Writes at most three channels; the fourth byte of a four-byte pixel keeps its value.
        for (int k = 0; k < std::min(bytes, 3); ++k)
            data[size_t(y) * stride + size_t(x) * bytes + k] = v;
    }
    ViewF<0> view() const { return ViewF<0>(ImageDimensions{width, height, 0, 0}, 8 * bytes, stride, data.data()); }
};

// The stride is rounded to a multiple of 4 that holds the row: 46 bytes become 48 for w = 23, and
// 48 stay 48 for w = 24. image.data points into the vector's storage, which a move carries along
// but a copy would not.
struct Edges {
    EdgeImage image;
    std::vector<uint8_t> data;
    Edges(int w, int h) : data(size_t((2 * w + 2) & ~3) * h + 16, 0xAB) {
        image.width = w;
        image.height = h;
        image.stride = (2 * w + 2) & ~3;
        image.data = data.data();
    }
    uint8_t x(int px, int py) const { return data[size_t(py) * image.stride + 2 * px]; }
    uint8_t y(int px, int py) const { return data[size_t(py) * image.stride + 2 * px + 1]; }
};

Edges edgesOf(const Image& image) {
    Edges e(int(image.width), int(image.height));
    EXPECT_TRUE(calcXYedges(image.view(), e.image));
    return e;
}

// A step between columns 29 and 30 (or rows, when horizontal) of the given height.
Image stepImage(int bytes, int height, bool horizontal) {
    Image image(60, 50, bytes);
    // A negative height steps down: -60 goes from 100 to 40, and the gradient is still 60.
    for (unsigned y = 0; y < image.height; ++y)
        for (unsigned x = 0; x < image.width; ++x)
            image.set(x, y, uint8_t(100 + ((horizontal ? y : x) >= 30 ? height : 0)));
    return image;
}

TEST(EdgeFinding, StepsAndPlateaus) {
    struct Case {
        int bytes;
        int height;
        bool horizontal;
        int expected; // value kept at the first pixel of the pair next to the step
    };
    // A step gives the same gradient on both pixels next to it; the first
    // (left or upper) one is kept, in the grey path as in the colour path.
    const Case cases[] = {
        {1, 40, false, 40}, {3, 40, false, 40}, {4, 40, false, 40}, {1, 40, true, 40}, {4, 40, true, 40},
        {1, 15, false, 0},  {4, 15, false, 0},  {1, 16, false, 16}, {3, 16, true, 16}, {1, -60, true, 60},
    };
    // Pixels 29 and 30 both span the step. 29 beats its zero neighbour and ties with 30, so it
    // stays; 30 fails the strict comparison with 29. Heights of 15 and 16 lie on either side of
    // the threshold.
    for (const Case& c : cases) {
        const Edges e = edgesOf(stepImage(c.bytes, c.height, c.horizontal));
        for (int i = 15; i < 35; ++i) {
            const uint8_t first = c.horizontal ? e.y(i, 29) : e.x(29, i);
            const uint8_t second = c.horizontal ? e.y(i, 30) : e.x(30, i);
            const uint8_t across = c.horizontal ? e.x(i, 29) : e.y(29, i);
            ASSERT_EQ(first, c.expected) << c.bytes << " bytes, step " << c.height;
            ASSERT_EQ(second, 0);
            ASSERT_EQ(across, 0);
        }
    }
    // A ramp of 10 a pixel from column 25 to 30: a plateau of 20 on columns 26
    // to 29 that keeps its first pixel.
    for (int bytes : {1, 4}) {
        Image ramp(60, 50, bytes);
        for (unsigned y = 0; y < ramp.height; ++y)
            for (unsigned x = 0; x < ramp.width; ++x)
                ramp.set(x, y, uint8_t(100 + 10 * std::clamp(int(x) - 25, 0, 5)));
        // Columns 25 and 30 have a difference of 10, below the threshold. Column 26 beats that 10
        // and ties with 27, while 27 to 29 each tie with their left neighbour and are dropped.
        const Edges e = edgesOf(ramp);
        for (int x = 20; x < 35; ++x)
            EXPECT_EQ(e.x(x, 25), x == 26 ? 20 : 0) << bytes << " bytes, column " << x;
    }
}

TEST(EdgeFinding, UniformImagesAndTheBorderFrameStayZero) {
    std::mt19937 random(3);
    for (int bytes : {1, 3, 4}) {
        Image uniform(40, 30, bytes);
        for (uint8_t& b : uniform.data)
            b = 77;
        const Edges flat = edgesOf(uniform);
        // The 0xAB fill must be gone from the whole picture, frame included.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(flat.x(x, y) | flat.y(x, y), 0);

        Image noise(50, 41, bytes, 5);
        for (uint8_t& b : noise.data)
            b = uint8_t(random());
        const Edges e = edgesOf(noise);
        int interior = 0;
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 50; ++x) {
                const bool frame = x < EDGE_DETECTION_BORDER || y < EDGE_DETECTION_BORDER ||
                                   x >= 50 - EDGE_DETECTION_BORDER || y >= 41 - EDGE_DETECTION_BORDER;
                if (frame) {
                    ASSERT_EQ(e.x(x, y) | e.y(x, y), 0) << bytes << " bytes at " << x << ", " << y;
                } else {
                    interior += e.x(x, y) != 0;
                }
            }
        // The interior is 28 x 19, or 532 pixels. The lower bound rules out passing the frame
        // check with an output that is zero throughout.
        EXPECT_GT(interior, 50);
    }
}

TEST(EdgeFinding, RefusesSourcesItCannotRead) {
    struct Case {
        unsigned width, height;
        int bytes;
    };
    // 22 is twice the frame width and leaves no interior. The last case is large enough and is
    // refused for its pixel format alone, passing 1 where the others pass 8 * bytes.
    const Case cases[] = {{22, 40, 1}, {40, 22, 1}, {22, 40, 4}, {40, 22, 3}, {23, 23, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels(size_t(c.width) * c.height * 4, 9);
        const int format = c.bytes == 0 ? 1 : 8 * c.bytes;
        const ViewF<0> view(ImageDimensions{c.width, c.height, 0, 0}, format, int(c.width) * std::max(c.bytes, 1),
                            pixels.data());
        Edges e(int(c.width), int(c.height));
        EXPECT_FALSE(edgeSourceSupported(view));
        EXPECT_FALSE(calcXYedges(view, e.image));
        EXPECT_EQ(e.data[0], 0xAB); // untouched
    }
    // The smallest accepted size, with a single interior pixel.
    const Image smallest(23, 23, 1);
    Edges e(23, 23);
    EXPECT_TRUE(calcXYedges(smallest.view(), e.image));
}

TEST(EdgeFinding, VectorAndScalarGreyPathsAreBitIdentical) {
    std::mt19937 random(11);
    // The interior is 22 narrower than the picture: 23 and 24 never fill a vector step, 38 fills
    // exactly one, 39 leaves one scalar pixel after it, and 640 takes 38 steps and leaves 10.
    for (unsigned width : {23u, 24u, 38u, 39u, 55u, 64u, 101u, 640u})
        for (int padding : {0, 3, 16}) {
            const unsigned height = 23 + width % 29;
            Image image(width, height, 1, padding);
            // Random pixels, with smooth blobs so that maxima are also ties and plateaus.
            for (unsigned y = 0; y < height; ++y)
                for (unsigned x = 0; x < width; ++x)
                    image.set(x, y, random() % 3 == 0 ? uint8_t(random()) : uint8_t((x / 4 + y / 3) * 17));
            Edges fast{int(width), int(height)}, scalar{int(width), int(height)};
            // The direct calls bypass the clearing in calcXYedges. Whole buffers are compared, so
            // a write outside the interior by just one of the paths fails too.
            std::fill(fast.data.begin(), fast.data.end(), 0);
            std::fill(scalar.data.begin(), scalar.data.end(), 0);
            calcXYEdgesFast(image.view(), fast.image);
            calcXYEdgesScalar(image.view(), scalar.image);
            ASSERT_EQ(fast.data, scalar.data) << width << " x " << height << " padding " << padding;
        }
}

TEST(EdgeFinding, GreyAndColourAgreeOnGreyPictures) {
    std::mt19937 random(5);
    Image grey(80, 60, 1), colour(80, 60, 4);
    for (unsigned y = 0; y < 60; ++y)
        for (unsigned x = 0; x < 80; ++x) {
            // At most 127 + 8 = 135, so the value fits a byte.
            const uint8_t v = uint8_t((x * x / 7 + y * 5) % 256 / 2 + random() % 9);
            grey.set(x, y, v);
            colour.set(x, y, v);
        }
    // With three equal channels the colour maximum equals the grey gradient, which leaves the
    // neighbours at the frame as the one source of difference.
    const Edges g = edgesOf(grey), c = edgesOf(colour);
    // Only the first and last interior rows and columns differ: the colour
    // path compares them with the zero frame.
    for (int y = 12; y < 60 - 12; ++y)
        for (int x = 12; x < 80 - 12; ++x) {
            ASSERT_EQ(g.x(x, y), c.x(x, y)) << x << ", " << y;
            ASSERT_EQ(g.y(x, y), c.y(x, y)) << x << ", " << y;
        }
}

} // namespace
} // namespace orvanta::vision::tracking
