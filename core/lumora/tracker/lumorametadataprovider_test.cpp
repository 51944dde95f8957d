// The provider's answers and the configuration it applies: fade, id, layer, placement and calls to action (by
// trigger, then by time) for configure; the same without actions for the movable wrapper.

#include "core/lumora/tracker/lumorametadataprovider.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::lumora {
namespace {

using augmentations::Augmentation;

// Records the bindings the provider makes.
class Recorder : public Augmentation {
public:
    // Plain pointers let the test compare identity, to show that the very action objects of the
    // link were bound and not copies.
    std::vector<std::pair<int, const augmentations::CallToAction*>> triggers;
    std::vector<std::pair<double, const augmentations::CallToAction*>> timed;
    // Flattens the inherited maps into lists. It appends without clearing, so it is called once
    // per recorder, after the provider has configured it.
    void collect() {
        for (const auto& [trigger, actions] : m_callToActions)
            for (const auto& a : actions)
                triggers.emplace_back(trigger, a.get());
        for (const auto& [time, actions] : m_timedCallToActions)
            for (const auto& a : actions)
                timed.emplace_back(time, a.get());
    }
};

// One link with a unit-square placement and no attachment, so its geometry takes the stretching
// path and needs no other link.
struct Fixture {
    Fixture(bool fade) {
        LinkPlacement placement{{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)}, true, std::nullopt};
        link = std::make_shared<NimboLink>("link-1", "ov-1", "", 7, placement, std::make_pair(fade, false));
        link->addCallToAction(augmentations::CTATriggerOnSelect, first);
        link->addCallToAction(augmentations::CTATriggerOnSelect, second);
        link->addTimedCallToAction(2.5, timed);
        overlay = std::make_shared<Overlay>("ov-1", "3", 1, "https://a.test/data", "https://a.test/stream", true,
                                            false, true);
        // The corners set below span 2 in x and 1 in y, unequal on purpose so that a mix-up of
        // width and height would show.
        nimbo = std::make_shared<Nimbo>("n", "p", "w", "1", std::vector<NimboLinkPtr>{link}, 0, 0, std::nullopt);
        nimbo->modelCorners[0] = Vector3d(-1, -0.5, 0);
        nimbo->modelCorners[1] = Vector3d(1, -0.5, 0);
        nimbo->modelCorners[2] = Vector3d(-1, 0.5, 0);
    }
    // These initializers run before the constructor's body, which is why the body can already hand
    // the actions to the link.
    augmentations::CallToActionPtr first = std::make_shared<augmentations::CTA::ActionStartLink>("a");
    augmentations::CallToActionPtr second = std::make_shared<augmentations::CTA::ActionStopLink>("b");
    augmentations::CallToActionPtr timed = std::make_shared<augmentations::CTA::ActionPauseLink>("c");
    NimboLinkPtr link;
    OverlayPtr overlay;
    std::shared_ptr<Nimbo> nimbo;
};

TEST(LumoraMetaDataProvider, ConfiguresFromTheLinkAndAnswersForTheOverlay) {
    // Both settings are needed: without fade the duration must become 0, with it the default must
    // survive.
    for (bool fade : {true, false}) {
        Fixture f(fade);
        const LumoraMetaDataProvider provider(f.link, f.overlay, f.nimbo, nullptr);
        EXPECT_EQ(provider.getOverlayType(), 1);
        EXPECT_EQ(provider.getLinkId(), "link-1");
        EXPECT_EQ(provider.getOverlayId(), "ov-1");
        EXPECT_EQ(provider.getDataUrl(), "https://a.test/data");
        EXPECT_EQ(provider.getStreamingUrl(), "https://a.test/stream");
        EXPECT_TRUE(provider.isLooping());
        EXPECT_FALSE(provider.isMovable());

        Recorder configured, movable;
        // Read before configure runs, since that call may overwrite it.
        const double defaultFade = configured.getTransitionDuration();
        provider.configure(configured);
        provider.configureMovable(movable);
        for (Recorder* r : {&configured, &movable}) {
            EXPECT_EQ(r->getId(), "link-1");
            EXPECT_EQ(r->getLayer(), 7);
            EXPECT_DOUBLE_EQ(r->getTransitionDuration(), fade ? defaultFade : 0.0);
            const auto corners = r->getAnchorPoints();
            ASSERT_EQ(corners.size(), 4u);
            // Anchor (0, 0, 0) gives x = 2 * 0 - 2 / 2 = -1, and an anchor with y = 1 gives 1 * 1
            // - 1 / 2 = 0.5.
            EXPECT_DOUBLE_EQ(corners[0][0], -1.0); // the unit square stretched over the 2 x 1 picture
            EXPECT_DOUBLE_EQ(corners[2][1], 0.5);
            r->collect();
        }
        ASSERT_EQ(configured.triggers.size(), 2u);
        EXPECT_EQ(configured.triggers[0].second, f.first.get()); // shared, in their order
        EXPECT_EQ(configured.triggers[1].second, f.second.get());
        ASSERT_EQ(configured.timed.size(), 1u);
        EXPECT_DOUBLE_EQ(configured.timed[0].first, 2.5);
        // The movable recorder got the same id, layer, fade and corners above, but must hold no
        // actions.
        EXPECT_TRUE(movable.triggers.empty());
        EXPECT_TRUE(movable.timed.empty());
    }
}

// Each row supplies one more valid record than the row before, so the expected message names the
// first record still missing. The all-null row shows that the nimbo is tested ahead of the other
// two.
TEST(LumoraMetaDataProvider, MissingRecordsAreRefusedInOrder) {
    Fixture f(true);
    const struct {
        NimboLinkPtr link;
        OverlayPtr overlay;
        std::shared_ptr<Nimbo> nimbo;
        const char* message;
    } cases[] = {
        {nullptr, nullptr, nullptr, "Invalid Nimbo"},
        {nullptr, nullptr, f.nimbo, "Invalid Link"},
        {f.link, nullptr, f.nimbo, "Invalid Overlay"},
    };
    for (const auto& c : cases) {
        try {
            LumoraMetaDataProvider provider(c.link, c.overlay, c.nimbo, nullptr);
            // Reached only when the constructor does not throw; without it, an accepted null would
            // pass unnoticed.
            ADD_FAILURE() << "accepted, expected " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

} // namespace
} // namespace orvanta::lumora
