/*
 * Checks the image types from the bottom up: format codes, row sizes, allocation, ownership on
 * copy and move, views, and the colour table. Refused input is tested with EXPECT_DEATH against
 * assertion text, so those cases need a build where assert is active and break if an asserted
 * expression is reworded. Ownership is observed from outside through weak pointers and use counts.
 */
#include "vision/imageprocess/imagetypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vision/imageprocess/pixels.h"

namespace orvanta::imageprocessing {
namespace {

using Image = SharedImage<0, 0>;
using Grey = SharedImage<8, 0>;

TEST(ImageFormat, ValidCodesAreExactlyTheThirteen) {
    // Seven codes are listed singly in IMG_FORMATVALID; masking out 0x100 admits 24 and 280, and
    // masking out 0x500 admits 32, 288, 1056 and 1312.
    const int valid[] = {1, 8, 24, 280, 536, 2072, 4120, 32, 288, 1056, 1312, 544, 8200};
    int count = 0;
    // The upper bound lies above IMG_PLANAR (0x2000), so combinations with that flag are covered
    // too.
    for (int f = 0; f < 0x4000; ++f) {
        bool v = IMG_FORMATVALID(f);
        count += v;
        if (v) {
            EXPECT_NE(std::find(std::begin(valid), std::end(valid), f), std::end(valid)) << f;
        }
    }
    EXPECT_EQ(count, 13);
    for (int f : {0, 16, 40, 24 | IMG_ALPHAFIRST})
        EXPECT_FALSE(IMG_FORMATVALID(f)) << f;
    // The shift drops the remainder, so 1-bit pixels report 0 bytes and callers need a separate
    // path for them.
    EXPECT_EQ(bytesPerPixel(1), 0);
    EXPECT_EQ(bytesPerPixel(8200), 1);
    EXPECT_EQ(bytesPerPixel(1312), 4);
}

TEST(ImageFormat, HolderAcceptsAnyEightBitFormat) {
    // 0x108 fails IMG_FORMATVALID and passes only through the 8-bit alternative in the holder's
    // assertion.
    EXPECT_EQ(FormatHolder<0>(0x108).format(), 0x108);
    EXPECT_DEATH(FormatHolder<0>(0x218 | 0x1000), "IMG_FORMATVALID\\(f\\) \\|\\| IMG_GETBPP\\(f\\) == 8");
    EXPECT_DEATH(FormatHolder<0>(16), "IMG_FORMATVALID");
    EXPECT_DEATH(FormatHolder<8>(24), "Format == f");
}

TEST(ImageStrides, DefaultAndMinimumRowSizes) {
    struct Case {
        unsigned width;
        int format;
        int minimum;
        int defaultStride;
    } cases[] = {{1, 1, 1, 16},   {9, 1, 2, 16},   {129, 1, 17, 32}, {5, 24, 15, 16},
                 {6, 24, 18, 32}, {4, 32, 16, 16}, {0, 8, 0, 0},     {17, 8200, 17, 32}};
    // The widths sit on rounding edges: 129 one-bit pixels need 17 bytes and just spill into a
    // second 16-byte block, while 4 pixels of 32 bits fill one block exactly.
    for (const Case& c : cases) {
        EXPECT_EQ(minimumRowBytes(c.width, c.format), c.minimum) << c.width << " " << c.format;
        EXPECT_EQ(defaultStride(c.width, c.format), c.defaultStride) << c.width << " " << c.format;
    }
}

TEST(SharedImageTest, AllocationsUseTheirStrideRule) {
    SharedImage<0, 0> image(5, 3, 24);
    EXPECT_EQ(image.stride(), 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data()) % 16, 0u);
    EXPECT_EQ(image.dimensions().xDpi, 0);

    // Packed rows skip the 16-byte rounding: 5 * 24 / 8 = 15, where the default stride above is
    // 16.
    auto packed = SharedImage<0, 0>::createPacked(ImageDimensions{5, 2, 72, 96}, 24);
    EXPECT_EQ(packed.stride(), 15);
    EXPECT_EQ(packed.dimensions().xDpi, 72);
    EXPECT_EQ(packed.dimensions().yDpi, 96);
    EXPECT_EQ(Image::createPacked(ImageDimensions{9, 1}, 1).stride(), 2);

    // An explicit stride need not be a multiple of 16; it only has to cover the row, so 12 passes
    // for 10 grey pixels and 9 does not.
    auto withStride = SharedImage<8, 0>::createWithStride(ImageDimensions{10, 4}, 12);
    EXPECT_EQ(withStride.stride(), 12);
    EXPECT_EQ(withStride.format(), 8);
    EXPECT_DEATH(Grey::createWithStride(ImageDimensions{10, 4}, 9),
                 "stride_ >= minimumRowBytes\\(dimensions_.width, format_\\)");

    // A planar image holds its chroma rows after the luma rows: every byte of
    // height * 3 / 2 rows is writable.
    auto planar = SharedImage<0, 0>::createPacked(ImageDimensions{4, 5}, 8200);
    // Integer division makes 5 * 3 / 2 = 7 rows, so the block has 28 bytes and index 27 is the
    // last.
    std::memset(planar.data(), 7, size_t(planar.stride()) * 7);
    EXPECT_EQ(planar.data()[4 * 7 - 1], 7);
}

TEST(SharedImageTest, CopiesShareAndMovesEmptyTheSource) {
    SharedImage<0, 0> a(4, 4, 8);
    SharedImage<0, 0> b = a;
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.owner_.use_count(), 2);

    // A weak pointer watches the first block without keeping it alive.
    std::weak_ptr<void> oldPixels = b.owner_;
    SharedImage<0, 0> fresh = SharedImage<0, 0>::createPacked(ImageDimensions{3, 2, 10, 20}, 24);
    uint8_t* freshData = fresh.data();
    a = SharedImage<0, 0>(); // a lets go; b still holds the first pixels
    // Move assignment swaps owners and then resets the source's, so the old block dies here and
    // does not linger in fresh.
    b = std::move(fresh);
    EXPECT_TRUE(oldPixels.expired());
    EXPECT_EQ(b.data(), freshData);
    EXPECT_EQ(b.format(), 24);
    EXPECT_EQ(b.dimensions().yDpi, 20);
    EXPECT_EQ(fresh.width(), 0u);
    EXPECT_EQ(fresh.height(), 0u);
    EXPECT_EQ(fresh.data(), nullptr);
    EXPECT_EQ(fresh.owner_, nullptr);
    EXPECT_EQ(fresh.format(), 24); // format, stride and resolution stay
    EXPECT_EQ(fresh.stride(), 9);
    EXPECT_EQ(fresh.dimensions().xDpi, 10);

    SharedImage<0, 0> grey(2, 2, 8);
    uint8_t* greyData = grey.data();
    // The run-time format is checked against the fixed one during the move; the pixel address
    // stays the same.
    SharedImage<8, 0> fixed(std::move(grey));
    EXPECT_EQ(fixed.data(), greyData);
    EXPECT_EQ(grey.data(), nullptr);
    EXPECT_EQ(grey.owner_, nullptr);
    SharedImage<0, 0> back(std::move(fixed));
    EXPECT_EQ(back.format(), 8);
    EXPECT_EQ(fixed.owner_, nullptr);

    EXPECT_DEATH(
        {
            Image colour(2, 2, 24);
            Grey wrong(std::move(colour));
        },
        "Format == f");
}

TEST(SharedImageTest, WrapsForeignBuffers) {
    // Two rows of stride 16 fill the 32 bytes exactly.
    auto block = AlignedImageData::create(32);
    std::weak_ptr<AlignedImageData> watch = block;
    {
        SharedImage<0, 0> image(4, 2, 32, 16, block->data(), block, 72, 96);
        // From here the image's owner_ is the sole strong reference, so the block must go when the
        // image leaves scope.
        block.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(image.dimensions().xDpi, 72);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_DEATH(Image(4, 2, 32, 16, nullptr, nullptr, 0, 0), "data_");
}

TEST(ViewTest, SubViewsAndFixedFormatViews) {
    SharedImage<0, 0> image(ImageDimensions{10, 6, 72, 96}, 24);
    ViewF<0> whole(image);
    ViewF<0> sub(whole, ImageRect{2, 3, 4, 2});
    // Offset is 3 rows plus 2 * 24 / 8 = 6 bytes; the stride stays that of the parent, since
    // sub-view rows are still parent rows.
    EXPECT_EQ(sub.data(), image.data() + 3 * image.stride() + 6);
    EXPECT_EQ(sub.width(), 4u);
    EXPECT_EQ(sub.dimensions().yDpi, 96);
    EXPECT_EQ(sub.stride(), image.stride());

    ViewF<0> empty(whole, ImageRect{10, 0, 0, 6}); // zero width at the right edge
    EXPECT_EQ(empty.width(), 0u);
    // 7 + 4 = 11 passes the width of 10.
    EXPECT_DEATH(ViewF<0>(whole, ImageRect{7, 0, 4, 1}), "image.contains\\(rect\\)");

    SharedImage<0, 0> planar(8, 4, 8200);
    // A sub-view is described by one pointer and one stride, which cannot also locate the chroma
    // rows, so planar sources are refused.
    EXPECT_DEATH(ViewF<0>(ViewF<0>(planar), ImageRect{0, 0, 2, 2}), "IMG_INTERLEAVED");

    SharedImage<0, 0> mono(ImageDimensions{16, 2, 72, 96}, 1);
    ViewF<0> monoView(mono);
    // Sub-views begin on a whole byte: 3 * 1 / 8 is 0, so the data pointer is the start of row 1.
    EXPECT_EQ(ViewF<0>(monoView, ImageRect{3, 1, 5, 1}).data(), mono.data() + mono.stride());
    ViewF<1> fixedMono(monoView);
    EXPECT_EQ(fixedMono.dimensions().xDpi, 72);
    EXPECT_EQ(fixedMono.dimensions().yDpi, 96);

    SharedImage<0, 0> grey(4, 4, 8);
    EXPECT_DEATH(ViewF<1>(ViewF<0>(grey)), "Format == f");
    ViewF<8> greyView(grey);
    EXPECT_EQ(greyView.format(), 8);
    EXPECT_TRUE(greyView.size() == (ImageSize{4, 4}));
}

TEST(ViewTest, NullPixelsAreRefused) {
    EXPECT_DEATH(ViewF<8>(ImageDimensions{4, 4}, 4, nullptr), "data_");
    EXPECT_DEATH(MutableViewF<0>(ImageDimensions{4, 4}, 8, 4, nullptr), "data_");
    SharedImage<0, 0> empty;
    // The format holder is built before the data check and rejects format 0 first, hence the
    // looser pattern.
    EXPECT_DEATH(ViewF<0>{empty}, "Assertion"); // an empty image has neither pixels nor a format
}

TEST(ViewTest, ContainsChecksEveryEdge) {
    SharedImage<0, 0> image(8, 5, 8);
    ViewF<0> v(image);
    EXPECT_TRUE(v.contains({0, 0, 8, 5}));
    EXPECT_FALSE(v.contains({1, 0, 8, 5}));
    EXPECT_FALSE(v.contains({0, 1, 8, 5}));
    EXPECT_FALSE(v.contains({-1, 0, 1, 1}));
    EXPECT_FALSE(v.contains({0, 0, -1, 1}));
    // The edge sum is taken in 64 bits; in 32 bits INT32_MAX + 1 would overflow.
    EXPECT_FALSE(v.contains({INT32_MAX, 0, 1, 1}));
}

TEST(UniqueImageTest, AllocatesWithTheDefaultStride) {
    auto image = std::make_shared<UniqueImage<8>>(ImageDimensions{33, 2});
    // 33 * 8 = 264 bits need three 16-byte blocks.
    EXPECT_EQ(image->stride(), 48);
    // The view takes no share in ownership, so image has to outlive it.
    ViewF<8> view(*image);
    EXPECT_EQ(view.data(), image->data());
}

TEST(ColourNames, TableHoldsTheNamedColours) {
    EXPECT_EQ(colourNames.size(), 13u);
    EXPECT_EQ(colourNames.at("brown"), 0xFFA52A2Au);
    EXPECT_EQ(colourNames.at("teal"), 0xFF008080u);
    // Only the spelling "gray" is a key.
    EXPECT_EQ(colourNames.count("grey"), 0u);
}

} // namespace
} // namespace orvanta::imageprocessing
