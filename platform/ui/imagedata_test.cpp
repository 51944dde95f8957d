/*
 * Checks the decoding of PNG and JPEG bytes and the PNG encoding by round trips, by refusals and
 * by random damage. Pictures of four coloured quarters are encoded in memory and handed to
 * Image::imageWithData, whose pixels, size or error text are then compared. The refusal cases are
 * mostly valid files with one thing altered, such as the size in the header, a cut or a changed
 * byte. The last test piles up random changes from a fixed seed, so the sequence of random numbers
 * repeats from run to run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/ui/graphics.h"
#include "platform/ui/testsupport/imagebytes.h"

namespace platform::ui {
namespace {

// The quarter colours at the centre of each quarter, within JPEG's loss.
void expectQuarters(const Image& image, float tolerance) {
    const int w = image.pixelWidth(), h = image.pixelHeight();
    const Color expected[] = {Color::rgba(1, 0, 0), Color::rgba(0, 1, 0), Color::rgba(0, 0, 1), Color::rgba(1, 1, 1)};
    for (int i = 0; i < 4; ++i) {
        // i % 2 picks the column and i / 2 the row. At 32 x 24 the samples are (8, 6), (24, 6),
        // (8, 18) and (24, 18), far from the edges where JPEG mixes neighbouring colours.
        const Color c = image.pixelAt((i % 2) * w / 2 + w / 4, (i / 2) * h / 2 + h / 4);
        SCOPED_TRACE(i);
        EXPECT_NEAR(c.red, expected[i].red, tolerance);
        EXPECT_NEAR(c.green, expected[i].green, tolerance);
        EXPECT_NEAR(c.blue, expected[i].blue, tolerance);
        EXPECT_NEAR(c.alpha, 1, 1e-6);
    }
}

// Finds the marker of a baseline (0xc0) or progressive (0xc2) frame by a plain scan after the
// two-byte start marker. The bound keeps the size fields, up to i + 8, inside the data. 0 means
// not found, as no match can lie there.
std::size_t jpegFrameHeader(const std::vector<std::uint8_t>& jpeg) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2))
            return i;
    return 0;
}

TEST(ImageDataTest, PNGAndJPEGDecodeToTheirPixels) {
    auto picture = testing::quarters(32, 24);
    // A translucent pixel survives the PNG round trip unpremultiplied.
    auto translucent = Image::create(2, 1, Image::Format::Premultiplied);
    {
        ImageContext drawing(Size{2, 1}, false, 1);
        drawing.context().setFillColor(Color::rgba(1, 0, 0, 0.5f));
        // Only the left pixel is filled; the right one stays fully transparent and is checked as
        // such after the round trip.
        drawing.context().fillRect(Rect{0, 0, 1, 1});
        translucent = drawing.image();
    }
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // PNG loses nothing, so it gets 0. JPEG's 0.06 allows about 15 of 255 levels.
        float tolerance;
    };
    const Case cases[] = {
        {"png", picture->pngRepresentation(), 0},
        {"jpeg", testing::jpegBytes(*picture), 0.06f},
        {"cmyk jpeg", testing::jpegBytes(*picture, 95, true), 0.06f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto image = Image::imageWithData(c.bytes, &error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(image->pixelWidth(), 32);
        EXPECT_EQ(image->pixelHeight(), 24);
        EXPECT_EQ(image->size(), (Size{32, 24}));
        expectQuarters(*image, c.tolerance);
    }
    auto back = Image::imageWithData(translucent->pngRepresentation());
    ASSERT_TRUE(back);
    const Color c = back->pixelAt(0, 0);
    // The stored colour is halved by the alpha, so a red near 1 shows that it was divided out
    // again. Half alpha in 8 bits is not exactly 0.5, hence the margin.
    EXPECT_NEAR(c.red, 1, 0.01);
    EXPECT_NEAR(c.alpha, 0.5, 0.01);
    EXPECT_EQ(back->pixelAt(1, 0).alpha, 0);
    EXPECT_TRUE(Image::create(0, 0, Image::Format::RGBX)->pngRepresentation().empty());
    // A caller's lower limit, checked the same way before decoding.
    std::string error;
    // The limit is inclusive: 32 x 24 is 768 pixels, which passes at 768 and is refused at 767.
    EXPECT_TRUE(Image::imageWithData(cases[0].bytes, &error, 32 * 24));
    EXPECT_FALSE(Image::imageWithData(cases[0].bytes, &error, 32 * 24 - 1));
    EXPECT_EQ(error, "image too large (32 x 24 pixels; at most 767 pixels and 32767 a side)");
    // The JPEG decoder takes its size from libjpeg and not from fixed offsets, yet must refuse in
    // the same words.
    EXPECT_FALSE(Image::imageWithData(cases[1].bytes, &error, 100));
    EXPECT_EQ(error, "image too large (32 x 24 pixels; at most 100 pixels and 32767 a side)");
}

TEST(ImageDataTest, HostileBytesGiveTheirReasonAndNoImage) {
    const auto png = testing::quarters(16, 16)->pngRepresentation();
    const auto jpeg = testing::jpegBytes(*testing::quarters(16, 16));
    // Overwrites the big-endian width at 16 and height at 20. The chunk's checksum is left stale,
    // so getting the size message shows that the size is judged before Cairo reads the chunk.
    auto withSize = [](std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
        for (int i = 0; i < 4; ++i) {
            bytes[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
            bytes[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
        }
        return bytes;
    };
    // After the marker come two bytes of length and one of precision, so the height is at 5 and
    // the width at 7, high byte first.
    auto jpegWithSize = [&](std::uint16_t width, std::uint16_t height) {
        auto bytes = jpeg;
        std::size_t frame = jpegFrameHeader(bytes);
        bytes[frame + 5] = height >> 8;
        bytes[frame + 6] = height & 0xff;
        bytes[frame + 7] = width >> 8;
        bytes[frame + 8] = width & 0xff;
        return bytes;
    };
    // keep must not exceed the size of the bytes.
    auto cut = [](const std::vector<std::uint8_t>& bytes, std::size_t keep) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    };
    // XOR with a nonzero value is sure to change the byte: 0xc0 turns into 0x95. For the PNG, size
    // - 20 lies just before the last 16 bytes, which are a 4-byte checksum and the 12-byte end
    // chunk.
    auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes[at] ^= 0x55;
        return bytes;
    };
    // Without a frame header jpegWithSize would patch bytes 5 to 8 of the file, and its cases
    // would test something else.
    ASSERT_NE(jpegFrameHeader(jpeg), 0u);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    // The sizes hit different limits: 40000 x 1 has few pixels but too long a side, while 9000 x
    // 8000 keeps its sides and has 72000000 pixels. A JPEG without width is refused by libjpeg
    // itself, hence the other wording than for the PNG.
    const Case cases[] = {
        {"empty", {}, "no image data"},
        {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "not a PNG or JPEG image"},
        {"text", {'<', 's', 'v', 'g', '>'}, "not a PNG or JPEG image"},
        {"png signature only", cut(png, 8), "invalid PNG data (no header)"},
        {"png of 100000 x 100000", withSize(png, 100000, 100000), "image too large (100000 x 100000 pixels"},
        {"png of 40000 x 1", withSize(png, 40000, 1), "image too large (40000 x 1 pixels"},
        {"png of 0 x 5", withSize(png, 0, 5), "an image without pixels"},
        {"png cut in half", cut(png, png.size() / 2), "invalid PNG data ("},
        {"png with damaged pixels", flipped(png, png.size() - 20), "invalid PNG data ("},
        {"jpeg of 65000 x 65000", jpegWithSize(65000, 65000), "image too large (65000 x 65000 pixels"},
        {"jpeg of 9000 x 8000", jpegWithSize(9000, 8000), "image too large (9000 x 8000 pixels; at most 67108864"},
        {"jpeg of 0 x 16", jpegWithSize(0, 16), "invalid JPEG data ("},
        {"jpeg cut in half", cut(jpeg, jpeg.size() / 2), "invalid JPEG data ("},
        {"jpeg start only", cut(jpeg, 3), "invalid JPEG data ("},
        {"jpeg with a damaged frame marker", flipped(jpeg, jpegFrameHeader(jpeg) + 1), "invalid JPEG data ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(Image::imageWithData(c.bytes, &error));
        // rfind from position 0 matches only at the start, so a reason may leave out the decoder's
        // own details.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    }
}

// Mutated PNG and JPEG bytes: each either decodes or is refused with a reason, never more pixels than the limit.
TEST(ImageDataTest, MutatedImagesDecodeOrGiveAReason) {
    const std::vector<std::vector<std::uint8_t>> seeds = {testing::quarters(24, 16)->pngRepresentation(),
                                                          testing::jpegBytes(*testing::quarters(24, 16)),
                                                          testing::jpegBytes(*testing::quarters(24, 16), 80, true)};
    std::mt19937 random(34);
    int decoded = 0, refused = 0;
    for (int round = 0; round < 1500; ++round) {
        // A fresh copy each round, so damage does not add up. The three seeds take turns, 500
        // rounds each.
        auto bytes = seeds[round % seeds.size()];
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            std::size_t at = random() % bytes.size();
            switch (random() % 3) {
            case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
            // At least one byte stays, as the next change takes a remainder by the size, which
            // must not be zero.
            case 1: bytes.resize(std::max<std::size_t>(1, at)); break;
            default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
            }
        }
        std::string error;
        auto image = Image::imageWithData(bytes, &error);
        if (image) {
            ++decoded;
            EXPECT_LE(std::uint64_t(image->pixelWidth()) * image->pixelHeight(), Image::kMaxDecodedPixels);
        } else {
            ++refused;
            EXPECT_FALSE(error.empty()) << "round " << round;
        }
    }
    RecordProperty("decoded", decoded);
    RecordProperty("refused", refused);
    // Only refusals are required. How many images still decode depends on the changes and is just
    // recorded.
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace platform::ui
