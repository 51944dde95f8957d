/*
 * Feeds small JSON documents to the tracker's models and checks the defaults, fallbacks and
 * precedence that parsing applies. The parsing tests turn a literal into a model and compare its
 * fields one by one. The expectSame helpers compare whole links and events, so that a nimbo
 * rebuilt from its separate fields can be set against the parsed one. The last test covers vector
 * and ray arithmetic, where a case with no answer is expected as a non-finite number. The tests
 * keep no state between them.
 */
#include "Kit/shared/LMTracker/Models/lmnimbo.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Malformed text makes parse throw, which fails the calling test, so the literals have to be valid
// JSON even where their content is odd.
nlohmann::json parseLMNimbo(const char* text) { return nlohmann::json::parse(text); }

TEST(LMNimboTest, NimboAndLinkDefaultsAndAnchors) {
    // With no trackGroup, trackWeight or superChannel, the partition falls back to triggerId and
    // the weight and priority take their defaults, 1 and 50. The first link names its overlay by
    // augId and the second by overlayId; both end up in overlayId.
    auto nimbo = LMNimbo::nimboWithJSONDictionary(parseLMNimbo(R"({"id":"n","rev":"r","triggerId":"t","links":[
        {"id":"l1","augId":"o1","anchorPoints":[[1,2],[3,4,5],[6]],"noFadeIn":true},
        {"id":"l2","overlayId":"o2","anchorPoints":[[1],[2],[3],[4]],"layer":3,"attachTo":{"target":"x","fillMode":"odd"}}]})"));
    EXPECT_EQ(nimbo.partitionId, "t");
    EXPECT_EQ(nimbo.weight, 1u);
    EXPECT_EQ(nimbo.priority, 50u);
    ASSERT_EQ(nimbo.links.size(), 2u);
    const auto& first = nimbo.links[0];
    ASSERT_TRUE(first.anchorPoints);
    // A short point is filled up with zeros: [1,2] becomes (1,2,0).
    EXPECT_EQ((*first.anchorPoints)[0], (LKPoint3D{1, 2, 0}));
    // The JSON flag is inverted on the way in: noFadeIn true gives fadeOnStart false, and a link
    // without the key fades.
    EXPECT_FALSE(first.fadeOnStart);
    EXPECT_TRUE(first.hasUnitSquareAnchorPoints);
    EXPECT_EQ(first.overlayId, "o1");
    const auto& second = nimbo.links[1];
    EXPECT_FALSE(second.anchorPoints); // four entries: left unset
    EXPECT_TRUE(second.fadeOnStart);
    EXPECT_EQ(second.layer, 3);
    ASSERT_TRUE(second.attachment);
    // An unknown fill mode falls back to stretch and does not discard the attachment.
    EXPECT_EQ(second.attachment->fillMode, kLMFillModeStretch);

    // trackGroup takes precedence over triggerId as the partition, and superChannel brings the
    // priority from 50 down to 0.
    auto super = LMNimbo::nimboWithJSONDictionary(parseLMNimbo(R"({"triggerId":"t","trackGroup":"g","trackWeight":4,"superChannel":true})"));
    EXPECT_EQ(super.partitionId, "g");
    EXPECT_EQ(super.weight, 4u);
    EXPECT_EQ(super.priority, 0u);

    auto augmentation = LMAugmentationLink::augmentationWithJSONDictionary(
        parseLMNimbo(R"({"uuid":"l","anchorPoints":[[1],[2],[3],[4]],"augType":"modellgf","placeholder":true,"augDataUrl":"https://x/y","loop":false})"));
    EXPECT_EQ(augmentation.linkId, "l");
    // Four points are the wrong number here too, but where LMLink leaves its points unset, an
    // augmentation link falls back to three corners of the square from -1 to 1.
    EXPECT_EQ(augmentation.anchorPoints, (std::vector<LKPoint3D>{{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}}));
    EXPECT_EQ(augmentation.type, kLMAugTypeModelLGF);
    // The placeholder flag wins over the URL given in the JSON.
    EXPECT_EQ(augmentation.augDataURL, LMAugmentationLink::placeholderVideoURL());
    EXPECT_FALSE(augmentation.loops);
    // The way back from a type to its JSON name goes by number; a number without a name, such as
    // 3, gives an empty optional.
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
    // A random event's value is a JSON array written as a string, so the escaped text in the
    // fourth case yields two subevents. An empty array or unparsable text leaves the event random
    // with no subevents. A missing or unknown trigger counts as a tap, an unknown type as no
    // event, and fullCam is fullscreen with keepCamera set.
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
        auto action = LMCallToAction::callToActionWithJSONDictionary(parseLMNimbo(c.json));
        EXPECT_EQ(action.trigger.type, c.trigger);
        EXPECT_EQ(action.event.type, c.event);
        EXPECT_EQ(action.event.keepCamera, c.keepCamera);
        EXPECT_EQ(action.event.subevents.size(), c.subevents);
    }
    // Random events nested without end stop at a fixed depth rather than exhausting the stack.
    std::string value = R"({"type":"stop"})";
    // Twelve rounds wrap the stop event in twelve random ones, so the depth counted below can
    // equal kMaximumNesting only while that constant is at most 12. Raising it further needs more
    // rounds.
    for (int i = 0; i < 12; ++i) // each level escapes the one inside: the text doubles per level
        value = nlohmann::json{{"type", "random"}, {"value", nlohmann::json::array({nlohmann::json::parse(value)}).dump()}}.dump();
    auto deep = LMCallToActionEvent::callToActionEventWithJSONDictionary(nlohmann::json::parse(value));
    int depth = 0;
    // Each level holds one subevent, so following the first one visits the whole chain; the count
    // is the number of events that still carry a subevent.
    for (const LMCallToActionEvent* event = &deep; !event->subevents.empty(); event = &event->subevents[0])
        ++depth;
    EXPECT_EQ(depth, LMCallToActionEvent::kMaximumNesting);
}

TEST(LMNimboTest, ANimboTakesWhatItLacksFromItsLinks) {
    // The document has no id, trigger or superChannel of its own: the uuid comes from the first
    // link's nimboId, the trigger from its worlduuid, and the flag from the second link. The
    // nimbo's own name wins over the link's.
    auto nimbo = LKNimbo::nimboWithJSONDictionary(parseLMNimbo(R"({"name":"own name","channelName":"C","links":[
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
    // A nimbo that holds only link ids still answers links(), with one link per id in the same
    // order.
    LKNimbo fromRow;
    fromRow.linkIds = {"a", "b"};
    ASSERT_EQ(fromRow.links().size(), 2u);
    EXPECT_EQ(fromRow.links()[1].linkId, "b");
}

// Recurses through the subevents, so nested random events are compared at every level. The size
// assertion has to precede the loop, which indexes both lists; when it fails it leaves only this
// call, and the caller carries on.
void expectSameEvent(const LMCallToActionEvent& a, const LMCallToActionEvent& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.keepCamera, b.keepCamera);
    ASSERT_EQ(a.subevents.size(), b.subevents.size());
    for (std::size_t i = 0; i < a.subevents.size(); ++i)
        expectSameEvent(a.subevents[i], b.subevents[i]);
}

void expectSameLink(const LMLink& a, const LMLink& b) {
    EXPECT_EQ(a.linkId, b.linkId);
    EXPECT_EQ(a.overlayId, b.overlayId);
    EXPECT_EQ(a.assetName, b.assetName);
    EXPECT_EQ(a.layer, b.layer);
    EXPECT_EQ(a.anchorPoints, b.anchorPoints);
    EXPECT_EQ(a.hasUnitSquareAnchorPoints, b.hasUnitSquareAnchorPoints);
    EXPECT_EQ(a.fadeOnStart, b.fadeOnStart);
    EXPECT_EQ(a.hideOnStart, b.hideOnStart);
    // Both sides must agree on having an attachment before either is dereferenced; the check below
    // then looks at one side only.
    ASSERT_EQ(a.attachment.has_value(), b.attachment.has_value());
    if (a.attachment) {
        EXPECT_EQ(a.attachment->target, b.attachment->target);
        EXPECT_EQ(a.attachment->origin, b.attachment->origin);
        EXPECT_EQ(a.attachment->fillMode, b.attachment->fillMode);
    }
    ASSERT_EQ(a.callToActions.size(), b.callToActions.size());
    for (std::size_t i = 0; i < a.callToActions.size(); ++i) {
        EXPECT_EQ(a.callToActions[i].trigger.type, b.callToActions[i].trigger.type);
        EXPECT_EQ(a.callToActions[i].trigger.value, b.callToActions[i].trigger.value);
        expectSameEvent(a.callToActions[i].event, b.callToActions[i].event);
    }
}

// The tracker's store keeps nimbos field by field and rebuilds them with the all-fields constructors: what it
// rebuilds is what the service's JSON gave.
TEST(LMNimboTest, AllFieldsConstructorsRebuildAParsedNimbo) {
    auto parsed = LMNimbo::nimboWithJSONDictionary(parseLMNimbo(R"({"id":"n","rev":"r","triggerId":"t","trackGroup":"g",
        "viewport":"v","trackWeight":3,"superChannel":true,"links":[
        {"id":"l1","augId":"o1","assetId":"card","layer":-2,"anchorPoints":[[1,2,3],[4,5],[6]],"hideOnStart":true,
         "attachTo":{"target":"camera","fillMode":"aspectFit","drawOrigin":[0.5,0.25]},
         "actions":[{"trigger":"time","triggerValue":"2","type":"random","value":"[{\"type\":\"url\",\"value\":\"https://x\"}]"},
                    {"type":"fullCam"}]},
        {"id":"l2","overlayId":"o2","noFadeIn":true}]})"));
    ASSERT_EQ(parsed.links.size(), 2u);
    std::vector<LMLink> links;
    for (const auto& link : parsed.links) {
        // The attachment goes through its own all-fields constructor, so that constructor is
        // tested too, while the calls to action are handed over as parsed.
        std::optional<LMAttachment> attachment;
        if (link.attachment)
            attachment = LMAttachment::attachmentWithTargetOriginFillMode(link.attachment->target, link.attachment->origin,
                                                                          link.attachment->fillMode);
        links.push_back(LMLink::linkWithIdOverlayAssetNameLayerAnchorPointsHasUnitSquareAnchorPointsFadeOnStartHideOnStartAttachmentActions(
            link.linkId, link.overlayId, link.assetName, link.layer, link.anchorPoints, link.hasUnitSquareAnchorPoints,
            link.fadeOnStart, link.hideOnStart, attachment, link.callToActions));
    }
    // The constructor takes no superChannel flag, so its effect survives only through the
    // priority, 0 here, that is passed along.
    auto rebuilt = LMNimbo::nimboWithIdWorldRevisionLinksPartitionViewportWeightPriority(
        parsed.nimboId, parsed.worldId, parsed.revisionId, links, parsed.partitionId, parsed.viewportId, parsed.weight,
        parsed.priority);
    EXPECT_EQ(rebuilt.nimboId, "n");
    EXPECT_EQ(rebuilt.worldId, "t");
    EXPECT_EQ(rebuilt.revisionId, "r");
    EXPECT_EQ(rebuilt.partitionId, "g");
    EXPECT_EQ(rebuilt.viewportId, "v");
    EXPECT_EQ(rebuilt.weight, 3u);
    EXPECT_EQ(rebuilt.priority, 0u);
    ASSERT_EQ(rebuilt.links.size(), 2u);
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameLink(rebuilt.links[i], parsed.links[i]);
    }
    // Comparing the two sides would not notice a value that parsing had already lost on both, so a
    // few are also checked against the literal.
    EXPECT_EQ(rebuilt.links[0].assetName, "card");
    EXPECT_EQ(rebuilt.links[0].attachment->origin, (LKPoint3D{0.5, 0.25, 0}));
    EXPECT_EQ(rebuilt.links[0].callToActions[0].event.subevents.size(), 1u);

    auto augmentation = LMAugmentationLink::augmentationWithIdWorldIdAugIdRevisionIdType("l", "t", "o", "r", kLMAugTypeAudio);
    EXPECT_EQ(augmentation.linkId, "l");
    EXPECT_EQ(augmentation.worldId, "t");
    EXPECT_EQ(augmentation.augId, "o");
    EXPECT_EQ(augmentation.revisionId, "r");
    EXPECT_EQ(augmentation.type, kLMAugTypeAudio);
    EXPECT_FALSE(augmentation.nimboId);
    // Equality goes by the link id: the other augmentation shares only "l", and its type and
    // remaining ids differ.
    EXPECT_TRUE(augmentation.isEqual(LMAugmentationLink::augmentationWithIdWorldIdAugIdRevisionIdType("l", {}, {}, {}, kLMAugTypeUnknown)));
}

TEST(LMNimboTest, VectorsAndRays) {
    EXPECT_EQ(LKVector3D::vectorWithArray(nlohmann::json::array({1, 2})), (LKPoint3D{1, 2, 0}));
    EXPECT_EQ(LKVector3D::vectorWithArray(nlohmann::json()), (LKPoint3D{0, 0, 0}));
    // From (0,0,1) along (1,0,-1) the ray reaches z = 0 after one step, at (1,0,0).
    auto ray = LKRay3D::rayWithOriginDirection({0, 0, 1}, {1, 0, -1});
    auto hit = ray.XYPlaneIntersection();
    EXPECT_NEAR(hit.x, 1, 1e-12);
    EXPECT_NEAR(hit.y, 0, 1e-12);
    // A direction with no z part runs parallel to the plane. There is no separate failure result,
    // so callers have to test the coordinates with isfinite.
    auto flat = LKRay3D::rayWithOriginDirection({0, 0, 1}, {1, 0, 0}).XYPlaneIntersection();
    EXPECT_FALSE(std::isfinite(flat.x));
    // A vector of zero length has no direction; normalize reports this through non-finite
    // components and does not leave the vector at zero.
    LKVector3D zero;
    zero.normalize();
    EXPECT_FALSE(std::isfinite(zero.x));
}

} // namespace
