/*
 * Checks how triggers and overlays come out of JSON, stored values and links, with most inputs
 * chosen to hit a fallback or a default. Small JSON texts are parsed and passed to the factories,
 * and the resulting members are compared. Table rows and thumbnails are not exercised here.
 */
#include "Kit/shared/LMTracker/Models/lkoverlay.h"

#include <gtest/gtest.h>

namespace {

// Covers the alternative key names, the coordinate fallback and the heading arithmetic, then the
// incomplete inputs that must leave location and heading unset.
TEST(LKTriggerTest, LocationHeadingAndModelKeys) {
    auto trigger = LKTrigger::triggerWithJSONDictionary(nlohmann::json::parse(
        R"({"uuid":"t","type":"visual","status":"complete","data":"AAEC","lat":1.5,"long":"2.5","latitude":9,
            "heading":{"left":350,"right":10}})"));
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->uuid, "t");
    EXPECT_EQ(trigger->type, kLKTriggerTypeVisual);
    EXPECT_EQ(trigger->status, kLKTriggerStatusComplete);
    EXPECT_EQ(trigger->serialization, (std::vector<std::uint8_t>{0, 1, 2}));
    ASSERT_TRUE(trigger->location);
    // The lone latitude of 9 is ignored because it has no longitude beside it; lat and long supply
    // the pair, one as a number and the other as text.
    EXPECT_EQ(*trigger->location, (LKLocation{1.5, 2.5}));
    // 350 to 10 crosses north: (350 + 370) / 2 is 360, which wraps to 0.
    EXPECT_EQ(trigger->heading, 0.0);
    struct Case {
        double left, right, heading;
    };
    // The rows cover a plain arc, one crossing north, a huge negative edge and a value near the
    // top of the range: (0 + 719) / 2 is 359.5 and needs no wrapping.
    for (const auto& c : {Case{90, 270, 180}, Case{270, 90, 0}, Case{-1e300, 5, 0}, Case{0, 719, 359.5}}) {
        double heading = LKTrigger::headingFromLeftRight(c.left, c.right);
        EXPECT_GE(heading, 0);
        EXPECT_LT(heading, 360);
        // At -1e300 adding 5 is lost to rounding, so the exact remainder means little. That row is
        // checked for range only and its listed heading is not compared.
        if (c.left > -1e299) {
            EXPECT_DOUBLE_EQ(heading, c.heading) << c.left << " " << c.right;
        }
    }
    // Half a pair is not enough: one edge gives no heading, and a latitude alone gives no
    // location.
    auto noHeading = LKTrigger::triggerWithJSONDictionary(nlohmann::json::parse(R"({"heading":{"left":3},"latitude":1})"));
    EXPECT_FALSE(noHeading->headingAvailable());
    EXPECT_FALSE(noHeading->locationAvailable());
    EXPECT_EQ(LKTrigger::stringFromStatus(1), "pending");
    // 7 is no status value and shows the fallthrough to "pending".
    EXPECT_EQ(LKTrigger::stringFromStatus(7), "pending");
    EXPECT_EQ(LKTrigger::stringFromStatus(0), "unknown");
}

// The first overlay relies on defaults and the placeholder rule; the second overrides looping and
// carries values that must be dropped.
TEST(LKOverlayTest, JsonDefaultsAndPlaceholders) {
    auto overlay = LKOverlay::overlayWithJSONDictionary(nlohmann::json::parse(
        R"({"_id":"o","url":"https://a/b","augType":"model","fixToPlane":true,"rotation":90,
            "previewAnchors":[[1,2],[3],[4]],"placeholder":true})"));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->uuid, "o");
    // The url in the input loses to the placeholder address.
    EXPECT_EQ(overlay->augDataURL, LMAugmentationLink::placeholderVideoURL());
    EXPECT_TRUE(overlay->loops);
    EXPECT_TRUE(overlay->ignoreGravity); // copies fixToPlane when absent
    EXPECT_NEAR(overlay->initialRotation, 1.5707964f, 1e-6);
    ASSERT_TRUE(overlay->previewAnchors);
    // An anchor with two numbers gets 0 for its third coordinate.
    EXPECT_EQ((*overlay->previewAnchors)[0], (LKPoint3D{1, 2, 0}));
    EXPECT_EQ(overlay->augType, kLMAugTypeModel);
    // The model kind is kept in augType yet is not among those type() passes on.
    EXPECT_EQ(overlay->type(), 0);
    auto plain = LKOverlay::overlayWithJSONDictionary(
        nlohmann::json::parse(R"({"id":"p","type":"video","loop":false,"previewAnchors":[[1],[2]],"width":-5})"));
    EXPECT_EQ(plain->type(), kLMAugTypeVideo);
    EXPECT_FALSE(plain->loops);
    // Two anchors are not the required three, so none are kept.
    EXPECT_FALSE(plain->previewAnchors);
    // A negative width becomes 0 and does not wrap to a large unsigned number.
    EXPECT_EQ(plain->width, 0u);
}

// The store's factory is checked directly; links go from JSON to a link and then to an overlay, so
// the table also pins the link's own parsing.
TEST(LKOverlayTest, FromTheTrackersStoreAndFromALink) {
    auto stored = LKOverlay::overlayWithIdRevisionTypeLoopsNopreload("o1", "r1", kLMAugTypeVideo, false, true);
    EXPECT_EQ(stored->uuid, "o1");
    EXPECT_EQ(stored->revisionId, "r1");
    EXPECT_EQ(stored->augType, kLMAugTypeVideo);
    EXPECT_FALSE(stored->loops);
    EXPECT_TRUE(stored->noPreload);
    EXPECT_EQ(stored->typeString(), "video");

    struct Case {
        const char* json;
        std::optional<std::string> uuid, revision, url, streamURL;
        std::int32_t augType, type;
        bool loops, noPreload;
    };
    // In the first row the overlay takes augId, not the link's id. In the second, overlayId wins
    // over augId. In the third, placeholder replaces the given address. Rows without loop expect
    // looping on, and those without noPreload expect it off.
    const Case cases[] = {
        {R"({"id":"l","augId":"o","augRev":"ar","augType":"image","augDataUrl":"https://a/o.png","augDataStreamUrl":"https://a/s","noPreload":true})",
         "o", "ar", "https://a/o.png", "https://a/s", kLMAugTypeImage, kLMAugTypeImage, true, true},
        {R"({"overlayId":"o2","augId":"ignored","augType":"web","loop":false})", "o2", {}, {}, {}, kLMAugTypeWeb, 0, false,
         false},
        {R"({"augId":"o3","augType":"video","placeholder":true,"augDataUrl":"https://a/v.mp4"})", "o3", {},
         LMAugmentationLink::placeholderVideoURL(), {}, kLMAugTypeVideo, kLMAugTypeVideo, true, false},
    };
    for (const auto& c : cases) {
        // Adds the row's JSON to a failure message, since the rows share the same checks.
        SCOPED_TRACE(c.json);
        auto overlay = LKOverlay::overlayWithAugmentationLink(
            LMAugmentationLink::augmentationWithJSONDictionary(nlohmann::json::parse(c.json)));
        EXPECT_EQ(overlay->uuid, c.uuid);
        EXPECT_EQ(overlay->revisionId, c.revision);
        EXPECT_EQ(overlay->augDataURL, c.url);
        EXPECT_EQ(overlay->augDataStreamingURL, c.streamURL);
        EXPECT_EQ(overlay->augType, c.augType);
        EXPECT_EQ(overlay->type(), c.type);
        EXPECT_EQ(overlay->loops, c.loops);
        EXPECT_EQ(overlay->noPreload, c.noPreload);
        EXPECT_FALSE(overlay->name); // only the fields a link carries for its overlay
    }
    EXPECT_EQ(LKOverlay::typeFromString("animation"), kLMAugTypeAnimation);
    // Kind names are case-sensitive.
    EXPECT_EQ(LKOverlay::typeFromString("Animation"), kLMAugTypeUnknown);
    EXPECT_FALSE(LKOverlay::stringFromType(9));
    // The script kind is one type() reports as 0, so it has no text here.
    EXPECT_FALSE(LKOverlay::overlayWithIdRevisionTypeLoopsNopreload("o", {}, kLMAugTypeScript, true, false)->typeString());
}

} // namespace
