#include <gtest/gtest.h>

#include <functional>

#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "platform/ui/testsupport/imagebytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::ui::Image;

// One model kind seen through its thumbnail: the bytes, the image, and the setter.
struct Model {
    const char* kind;
    bool followsData; // nimbos and overlays: new bytes drop the image; channels and triggers hold the first image
    std::function<std::optional<Bytes>&()> data;
    std::function<std::shared_ptr<Image>()> thumbnail;
    std::function<void(std::shared_ptr<Image>)> setThumbnail;
};

std::vector<Model> models() {
    auto channel = std::make_shared<LKChannel>();
    auto trigger = std::make_shared<LKTrigger>();
    auto nimbo = std::make_shared<LKNimbo>();
    auto overlay = std::make_shared<LKOverlay>();
    channel->uuid = trigger->uuid = nimbo->uuid = overlay->uuid = "m1";
    return {
        {"channel", false, [=]() -> std::optional<Bytes>& { return channel->thumbnailData; },
         [=] { return channel->thumbnail(); }, [=](std::shared_ptr<Image> i) { channel->setThumbnail(i); }},
        {"trigger", false, [=]() -> std::optional<Bytes>& { return trigger->thumbnailData; },
         [=] { return trigger->thumbnail(); }, [=](std::shared_ptr<Image> i) { trigger->setThumbnail(i); }},
        {"nimbo", true, [=]() -> std::optional<Bytes>& { return nimbo->thumbnailData; },
         [=] { return nimbo->thumbnail(); }, [=](std::shared_ptr<Image> i) { nimbo->setThumbnail(i); }},
        {"overlay", true, [=]() -> std::optional<Bytes>& { return overlay->thumbnailData; },
         [=] { return overlay->thumbnail(); }, [=](std::shared_ptr<Image> i) { overlay->setThumbnail(i); }},
    };
}

bool isPNG(const std::optional<Bytes>& bytes) {
    return bytes && bytes->size() > 8 && (*bytes)[0] == 0x89 && (*bytes)[1] == 'P' && (*bytes)[2] == 'N';
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(LKThumbnailTest, DecodedOnceAndKeptOrDroppedWhenTheBytesChange) {
    const Bytes jpeg = platform::ui::testing::jpegBytes(*platform::ui::testing::quarters(32, 24));
    const Bytes otherPNG = platform::ui::testing::quarters(16, 16)->pngRepresentation();
    for (auto& model : models()) {
        SCOPED_TRACE(model.kind);
        EXPECT_FALSE(model.thumbnail()); // no bytes, no image
        model.data() = jpeg;
        auto first = model.thumbnail();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->pixelWidth(), 32);
        EXPECT_NEAR(first->pixelAt(4, 4).red, 1, 0.06); // the red quarter
        EXPECT_EQ(model.thumbnail(), first);             // the same image: not decoded again
        model.data() = otherPNG;
        auto after = model.thumbnail();
        ASSERT_TRUE(after);
        if (model.followsData) {
            EXPECT_NE(after, first);
            EXPECT_EQ(after->pixelWidth(), 16);
        } else {
            EXPECT_EQ(after, first);
        }
        EXPECT_EQ(model.data(), otherPNG); // reading never changes the bytes
    }
}

TEST(LKThumbnailTest, SettingAnImage) {
    auto fromJPEG = Image::imageWithData(platform::ui::testing::jpegBytes(*platform::ui::testing::quarters(20, 10)));
    ASSERT_TRUE(fromJPEG);
    const Bytes original = platform::ui::testing::quarters(8, 8)->pngRepresentation();
    for (auto& model : models()) {
        SCOPED_TRACE(model.kind);
        model.data() = original;
        model.setThumbnail(fromJPEG);
        EXPECT_EQ(model.thumbnail(), fromJPEG);
        if (!model.followsData) {
            EXPECT_EQ(model.data(), original); // the icon's bytes stay what the service sent
            continue;
        }
        // The bytes become the image's PNG encoding, whatever it was decoded from, and decode to its pixels.
        ASSERT_TRUE(isPNG(model.data()));
        const Bytes png = *model.data();
        auto decoded = Image::imageWithData(png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->pixelWidth(), 20);
        EXPECT_EQ(decoded->pixelAt(15, 7).blue, fromJPEG->pixelAt(15, 7).blue);
        model.setThumbnail(fromJPEG); // the same image again changes nothing
        EXPECT_EQ(model.data(), png);
        model.setThumbnail(nullptr);
        EXPECT_FALSE(model.data());
        EXPECT_FALSE(model.thumbnail());
    }
}

// Damaged or hostile bytes: no image, the bytes kept as they are, one log line naming the model and the reason
// however often the thumbnail is read, and good bytes afterwards still decode.
TEST(LKThumbnailTest, HostileBytesGiveNoImageAndLeaveTheModelAsItWas) {
    const Bytes jpeg = platform::ui::testing::jpegBytes(*platform::ui::testing::quarters(32, 24));
    // A small PNG whose header declares another size (its checksum then fails too).
    auto declaring = [](std::uint32_t width, std::uint32_t height) {
        Bytes bytes = platform::ui::testing::quarters(8, 8)->pngRepresentation();
        for (int i = 0; i < 4; ++i) {
            bytes[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
            bytes[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
        }
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"jpeg cut short", Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 3)),
         "invalid JPEG data"},
        {"png of 65535 x 65535", declaring(65535, 65535), "image too large (65535 x 65535 pixels"},
        {"png of 2049 x 2048", declaring(2049, 2048), "image too large (2049 x 2048 pixels; at most 4194304 pixels"},
        {"png of 2048 x 2048, damaged", declaring(2048, 2048), "invalid PNG data ("}, // within the limit
        {"html", Bytes{'<', 'h', 't', 'm', 'l', '>'}, "not a PNG or JPEG image"},
        {"empty", Bytes{}, "no image data"},
    };
    for (const auto& c : cases) {
        for (auto& model : models()) {
            SCOPED_TRACE(std::string(c.name) + " in a " + model.kind);
            model.data() = c.bytes;
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(model.thumbnail());
            EXPECT_FALSE(model.thumbnail());
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(lines(log), 1) << log;
            EXPECT_NE(log.find(" m1: thumbnail of " + std::to_string(c.bytes.size()) + " bytes not decoded: " + c.reason),
                      std::string::npos)
                << log;
            EXPECT_EQ(model.data(), c.bytes);
            model.data() = jpeg;
            auto image = model.thumbnail();
            ASSERT_TRUE(image);
            EXPECT_EQ(image->pixelWidth(), 32);
        }
    }
}

} // namespace
