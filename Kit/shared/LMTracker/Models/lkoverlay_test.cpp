#include "Kit/shared/LMTracker/Models/lkoverlay.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(*trigger->location, (LKLocation{1.5, 2.5}));
    EXPECT_EQ(trigger->heading, 0.0);
    struct Case {
        double left, right, heading;
    };
    for (const auto& c : {Case{90, 270, 180}, Case{270, 90, 0}, Case{-1e300, 5, 0}, Case{0, 719, 359.5}}) {
        double heading = LKTrigger::headingFromLeftRight(c.left, c.right);
        EXPECT_GE(heading, 0);
        EXPECT_LT(heading, 360);
        if (c.left > -1e299) {
            EXPECT_DOUBLE_EQ(heading, c.heading) << c.left << " " << c.right;
        }
    }
    auto noHeading = LKTrigger::triggerWithJSONDictionary(nlohmann::json::parse(R"({"heading":{"left":3},"latitude":1})"));
    EXPECT_FALSE(noHeading->headingAvailable());
    EXPECT_FALSE(noHeading->locationAvailable());
    EXPECT_EQ(LKTrigger::stringFromStatus(1), "pending");
    EXPECT_EQ(LKTrigger::stringFromStatus(7), "pending");
    EXPECT_EQ(LKTrigger::stringFromStatus(0), "unknown");
}

TEST(LKOverlayTest, JsonDefaultsAndPlaceholders) {
    auto overlay = LKOverlay::overlayWithJSONDictionary(nlohmann::json::parse(
        R"({"_id":"o","url":"https://a/b","augType":"model","fixToPlane":true,"rotation":90,
            "previewAnchors":[[1,2],[3],[4]],"placeholder":true})"));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->uuid, "o");
    EXPECT_EQ(overlay->augDataURL, LMAugmentationLink::placeholderVideoURL());
    EXPECT_TRUE(overlay->loops);
    EXPECT_TRUE(overlay->ignoreGravity); // copies fixToPlane when absent
    EXPECT_NEAR(overlay->initialRotation, 1.5707964f, 1e-6);
    ASSERT_TRUE(overlay->previewAnchors);
    EXPECT_EQ((*overlay->previewAnchors)[0], (LKPoint3D{1, 2, 0}));
    EXPECT_EQ(overlay->augType, kLMAugTypeModel);
    EXPECT_EQ(overlay->type(), 0);
    auto plain = LKOverlay::overlayWithJSONDictionary(
        nlohmann::json::parse(R"({"id":"p","type":"video","loop":false,"previewAnchors":[[1],[2]],"width":-5})"));
    EXPECT_EQ(plain->type(), kLMAugTypeVideo);
    EXPECT_FALSE(plain->loops);
    EXPECT_FALSE(plain->previewAnchors);
    EXPECT_EQ(plain->width, 0u);
}

} // namespace
