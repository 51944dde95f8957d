#include "Kit/shared/LMTracker/Models/lmnimbo.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

nlohmann::json parse(const char* text) { return nlohmann::json::parse(text); }

TEST(LMNimboTest, NimboAndLinkDefaultsAndAnchors) {
    auto nimbo = LMNimbo::nimboWithJSONDictionary(parse(R"({"id":"n","rev":"r","triggerId":"t","links":[
        {"id":"l1","augId":"o1","anchorPoints":[[1,2],[3,4,5],[6]],"noFadeIn":true},
        {"id":"l2","overlayId":"o2","anchorPoints":[[1],[2],[3],[4]],"layer":3,"attachTo":{"target":"x","fillMode":"odd"}}]})"));
    EXPECT_EQ(nimbo.partitionId, "t");
    EXPECT_EQ(nimbo.weight, 1u);
    EXPECT_EQ(nimbo.priority, 50u);
    ASSERT_EQ(nimbo.links.size(), 2u);
    const auto& first = nimbo.links[0];
    ASSERT_TRUE(first.anchorPoints);
    EXPECT_EQ((*first.anchorPoints)[0], (LKPoint3D{1, 2, 0}));
    EXPECT_FALSE(first.fadeOnStart);
    EXPECT_TRUE(first.hasUnitSquareAnchorPoints);
    EXPECT_EQ(first.overlayId, "o1");
    const auto& second = nimbo.links[1];
    EXPECT_FALSE(second.anchorPoints); // four entries: left unset
    EXPECT_TRUE(second.fadeOnStart);
    EXPECT_EQ(second.layer, 3);
    ASSERT_TRUE(second.attachment);
    EXPECT_EQ(second.attachment->fillMode, kLMFillModeStretch);

    auto super = LMNimbo::nimboWithJSONDictionary(parse(R"({"triggerId":"t","trackGroup":"g","trackWeight":4,"superChannel":true})"));
    EXPECT_EQ(super.partitionId, "g");
    EXPECT_EQ(super.weight, 4u);
    EXPECT_EQ(super.priority, 0u);

    auto augmentation = LMAugmentationLink::augmentationWithJSONDictionary(
        parse(R"({"uuid":"l","anchorPoints":[[1],[2],[3],[4]],"augType":"modellgf","placeholder":true,"augDataUrl":"https://x/y","loop":false})"));
    EXPECT_EQ(augmentation.linkId, "l");
    EXPECT_EQ(augmentation.anchorPoints, (std::vector<LKPoint3D>{{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}}));
    EXPECT_EQ(augmentation.type, kLMAugTypeModelLGF);
    EXPECT_EQ(augmentation.augDataURL, LMAugmentationLink::placeholderVideoURL());
    EXPECT_FALSE(augmentation.loops);
    EXPECT_EQ(LMAugmentationLink::stringFromType(8), "modellgf");
    EXPECT_FALSE(LMAugmentationLink::stringFromType(3));
}

TEST(LMNimboTest, CallsToActionFromTheirTables) {
    struct Case {
        const char* json;
        LMCallToActionTriggerType trigger;
        LMCallToActionEventType event;
        bool keepCamera;
        std::size_t subevents;
    };
    const Case cases[] = {
        {R"({"type":"url","value":"https://a"})", kLMCTATriggerTap, kLMCTAEventURL, false, 0},
        {R"({"trigger":"nonsense","type":"full"})", kLMCTATriggerTap, kLMCTAEventFullscreen, false, 0},
        {R"({"trigger":"dbltap","type":"fullCam"})", kLMCTATriggerDoubleTap, kLMCTAEventFullscreen, true, 0},
        {R"({"trigger":"time","triggerValue":"2.5","type":"random","value":"[{\"type\":\"stop\"},{\"type\":\"url\"}]"})",
         kLMCTATriggerTime, kLMCTAEventRandom, false, 2},
        {R"({"type":"random","value":"[]"})", kLMCTATriggerTap, kLMCTAEventRandom, false, 0},
        {R"({"type":"random","value":"not json"})", kLMCTATriggerTap, kLMCTAEventRandom, false, 0},
        {R"({"trigger":"end","type":"whatever"})", kLMCTATriggerEnd, kLMCTAEventNone, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto action = LMCallToAction::callToActionWithJSONDictionary(parse(c.json));
        EXPECT_EQ(action.trigger.type, c.trigger);
        EXPECT_EQ(action.event.type, c.event);
        EXPECT_EQ(action.event.keepCamera, c.keepCamera);
        EXPECT_EQ(action.event.subevents.size(), c.subevents);
    }
    // Random events nested without end stop at a fixed depth rather than exhausting the stack.
    std::string value = R"({"type":"stop"})";
    for (int i = 0; i < 12; ++i) // each level escapes the one inside: the text doubles per level
        value = nlohmann::json{{"type", "random"}, {"value", nlohmann::json::array({nlohmann::json::parse(value)}).dump()}}.dump();
    auto deep = LMCallToActionEvent::callToActionEventWithJSONDictionary(nlohmann::json::parse(value));
    int depth = 0;
    for (const LMCallToActionEvent* event = &deep; !event->subevents.empty(); event = &event->subevents[0])
        ++depth;
    EXPECT_EQ(depth, LMCallToActionEvent::kMaximumNesting);
}

TEST(LMNimboTest, ANimboTakesWhatItLacksFromItsLinks) {
    auto nimbo = LKNimbo::nimboWithJSONDictionary(parse(R"({"name":"own name","channelName":"C","links":[
        {"id":"l1","nimboId":"n1","name":"link name","worlduuid":"t1","superChannel":false},
        {"id":"l2","superChannel":true},
        {"id":"l3","superChannel":false}]})"));
    ASSERT_TRUE(nimbo);
    EXPECT_EQ(nimbo->uuid, "n1");
    EXPECT_EQ(nimbo->name, "own name");
    EXPECT_EQ(nimbo->triggerId, "t1");
    EXPECT_TRUE(nimbo->superChannel);
    EXPECT_EQ(nimbo->linkIds, (std::vector<std::string>{"l1", "l2", "l3"}));
    const auto& links = nimbo->links();
    EXPECT_FALSE(links[0].superChannel); // earlier links keep their flag
    EXPECT_TRUE(links[2].superChannel);  // later ones are marked
    ASSERT_TRUE(nimbo->channel);
    EXPECT_EQ(nimbo->channel->name, "C");
    ASSERT_TRUE(nimbo->nimboObject);
    LKNimbo fromRow;
    fromRow.linkIds = {"a", "b"};
    ASSERT_EQ(fromRow.links().size(), 2u);
    EXPECT_EQ(fromRow.links()[1].linkId, "b");
}

TEST(LMNimboTest, VectorsAndRays) {
    EXPECT_EQ(LKVector3D::vectorWithArray(nlohmann::json::array({1, 2})), (LKPoint3D{1, 2, 0}));
    EXPECT_EQ(LKVector3D::vectorWithArray(nlohmann::json()), (LKPoint3D{0, 0, 0}));
    auto ray = LKRay3D::rayWithOriginDirection({0, 0, 1}, {1, 0, -1});
    auto hit = ray.XYPlaneIntersection();
    EXPECT_NEAR(hit.x, 1, 1e-12);
    EXPECT_NEAR(hit.y, 0, 1e-12);
    auto flat = LKRay3D::rayWithOriginDirection({0, 0, 1}, {1, 0, 0}).XYPlaneIntersection();
    EXPECT_FALSE(std::isfinite(flat.x));
    LKVector3D zero;
    zero.normalize();
    EXPECT_FALSE(std::isfinite(zero.x));
}

} // namespace
