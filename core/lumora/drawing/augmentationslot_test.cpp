// A slot's flags through its life: construction from the link, wrong overlays and augmentations refused, GL
// preparation one frame before the start, activation and pausing, errors that stop it, what it draws, and the
// retries of a failed load.

#include "core/lumora/drawing/augmentationslot.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/logcapture.h"

#include <gtest/gtest.h>

namespace orvanta::lumora {
namespace {

using testsupport::FakeAugmentation;
using testsupport::LogCapture;

// The layer is fixed at 1 and `hidden` is the second of the two flags. The overlay id must equal
// the id given to makeOverlay, otherwise the slot drops the overlay and has nothing to load.
std::shared_ptr<NimboLink> makeLink(const std::string& id, const std::string& overlayId, bool hidden = false,
                                    bool attached = false) {
    LinkPlacement placement{{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)}, false, std::nullopt};
    // Links that are not attached keep the nullopt set above; of these tests,
    // DrawKindAndDrawingRules alone asks for an attachment.
    if (attached)
        placement.attachment = LinkAttachment{"camera"};
    return std::make_shared<NimboLink>(id, overlayId, "", 1, placement, std::make_pair(false, hidden));
}

std::shared_ptr<Overlay> makeOverlay(const std::string& id, int type) {
    return std::make_shared<Overlay>(id, "1", type, "", "", false, false, true);
}

// Covers both ways out of the hidden state: an explicit load request on the first slot, and
// activate() on the second.
TEST(AugmentationSlot, HiddenLinkWaitsUntilAskedOrActivated) {
    AugmentationSlot slot(makeOverlay("o", 1), makeLink("l", "o", true));
    EXPECT_FALSE(slot.isActive());
    EXPECT_EQ(slot.getPlayState(), StartPending);
    EXPECT_FALSE(slot.shouldLoad());
    slot.setLoadRequested(true);
    EXPECT_TRUE(slot.shouldLoad());
    // The store makes this call just before it issues a job. It has to turn shouldLoad off
    // although the request still stands, or the next frame would issue a second job for the slot.
    slot.activateDrawing();
    EXPECT_FALSE(slot.shouldLoad());

    AugmentationSlot other(makeOverlay("o", 1), makeLink("l", "o", true));
    other.activate();
    EXPECT_TRUE(other.shouldLoad());
}

TEST(AugmentationSlot, WrongOverlayOrAugmentationIsRefusedWithAWarning) {
    LogCapture log;
    // The link names overlay "o", so the constructor applies the same check as setOverlay and the
    // slot starts without an overlay.
    AugmentationSlot slot(makeOverlay("other", 1), makeLink("l", "o"));
    EXPECT_FALSE(slot.getOverlay());
    EXPECT_TRUE(log.contains("Trying to put the wrong Overlay in an AugmentationSlot for Link l resetting"));
    EXPECT_EQ(slot.drawKind(false), 1);

    slot.setOverlay(makeOverlay("nope", 1));
    EXPECT_FALSE(slot.getOverlay());
    slot.setOverlay(makeOverlay("o", 1));
    ASSERT_TRUE(slot.getOverlay());
    // The id matches this time, so the overlay is not refused; replacing one that is already set
    // is what gets logged.
    slot.setOverlay(makeOverlay("o", 2));
    EXPECT_TRUE(log.contains("Overwriting Overlay in an AugmentationSlot for Link l"));

    // An augmentation is matched against the link's id "l", not against the overlay's id "o".
    slot.setAugmentation(std::make_shared<FakeAugmentation>("not-l"));
    EXPECT_FALSE(slot.getAugmentation());
    EXPECT_TRUE(log.contains("Trying to put the wrong AugmentationHandle in an AugmentationSlot for Augmentation l"));
}

// Follows one slot through start, pause, restart and unload; the initGL count shows that the GL
// preparation happens once over that whole life.
TEST(AugmentationSlot, ReadyAugmentationIsPreparedOneFrameAndStartedTheNext) {
    AugmentationSlot slot(makeOverlay("o", 1), makeLink("l", "o"));
    auto augmentation = std::make_shared<FakeAugmentation>("l");
    slot.setAugmentation(augmentation);
    slot.startWhenReady();
    EXPECT_EQ(augmentation->initGLCalls, 1);
    EXPECT_FALSE(slot.isRunning());
    EXPECT_FALSE(slot.needsPlaceholder()); // ready at once: no placeholder needed
    slot.startWhenReady();
    EXPECT_TRUE(slot.isRunning());
    EXPECT_TRUE(augmentation->isStarted());
    EXPECT_EQ(augmentation->initGLCalls, 1);

    // Activating a playing slot keeps it playing; a paused one goes back through a start when ready.
    slot.activate();
    EXPECT_EQ(slot.getPlayState(), Playing);
    slot.pause();
    EXPECT_EQ(slot.getPlayState(), Paused);
    // A paused slot still counts as running, so isRunning alone does not tell whether it plays.
    EXPECT_TRUE(slot.isRunning());
    slot.activate();
    EXPECT_EQ(slot.getPlayState(), StartPending);
    // One call is enough on the way back from a pause, because the GL preparation was done before
    // the first start and is not repeated.
    slot.startWhenReady();
    EXPECT_EQ(slot.getPlayState(), Playing);
    EXPECT_EQ(augmentation->initGLCalls, 1);

    // The reset comes first because unloadIfInactive is expected to let go of the augmentation of
    // a slot that has stopped.
    slot.resetAndDeactivate();
    EXPECT_EQ(slot.getPlayState(), Reset);
    EXPECT_FALSE(slot.isRunning());
    slot.unloadIfInactive();
    EXPECT_FALSE(slot.getAugmentation());
    EXPECT_FALSE(slot.isDrawingActive());
}

TEST(AugmentationSlot, NotReadyAugmentationNeedsPlaceholderAndWaits) {
    AugmentationSlot slot(makeOverlay("o", 1), makeLink("l", "o"));
    EXPECT_TRUE(slot.needsPlaceholder()); // nothing loaded yet
    auto augmentation = std::make_shared<FakeAugmentation>("l", false);
    slot.setAugmentation(augmentation);
    slot.startWhenReady();
    // Two calls would have started a ready augmentation, so the slot still waiting after them is
    // due to m_ready alone.
    slot.startWhenReady();
    EXPECT_FALSE(slot.isRunning());
    EXPECT_TRUE(slot.needsPlaceholder());
    augmentation->m_ready = true;
    slot.startWhenReady();
    EXPECT_TRUE(slot.isRunning());
    EXPECT_FALSE(slot.needsPlaceholder());
}

// Kind 1 is the recoverable error; kinds 2 and 3 mark the slot as failed.
TEST(AugmentationSlot, ErrorsStopTheSlotUnlessRecoverable) {
    struct Case {
        int kind;
        bool stops;
    };
    for (const Case& c : {Case{1, false}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.kind);
        AugmentationSlot slot(makeOverlay("o", 1), makeLink("l", "o"));
        auto augmentation = std::make_shared<FakeAugmentation>("l");
        slot.setAugmentation(augmentation);
        slot.startWhenReady();
        slot.startWhenReady();
        augmentation->throwOnUpdate = c.kind;
        // The exception leaves update for each kind, the recoverable one included; the difference
        // lies in isFailed afterwards.
        EXPECT_THROW(slot.update(1.0, -1, nullptr), std::runtime_error);
        EXPECT_EQ(slot.isFailed(), c.stops);
        // With the fault removed, the counts below depend on the slot's own state: kind 1 gains
        // one update and one draw, while kinds 2 and 3 gain neither.
        augmentation->throwOnUpdate = 0;
        const int updates = augmentation->updates;
        slot.update(2.0, -1, nullptr);
        slot.draw(augmentations::SE3d(), augmentations::Matrix4d(), false);
        EXPECT_EQ(augmentation->updates, updates + (c.stops ? 0 : 1));
        EXPECT_EQ(augmentation->draws, c.stops ? 0 : 1);
    }
}

TEST(AugmentationSlot, DrawKindAndDrawingRules) {
    struct Case {
        int type;
        int numbered;
        int offscreen;
    };
    for (const Case& c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{6, 0, 0}, Case{8, 0, 0}, Case{10, 0, 0}, Case{11, 1, 1},
                          Case{12, 0, 0}, Case{13, 1, 1}}) {
        AugmentationSlot slot(makeOverlay("o", c.type), makeLink("l", "o"));
        EXPECT_EQ(slot.drawKind(false), c.numbered) << c.type;
        EXPECT_EQ(slot.drawKind(true), c.offscreen) << c.type;
    }
    // The slot sits in GL view 2. A first argument of 2 or -1 lets it draw and 0 does not; a
    // second argument of 0 keeps this attached slot out even in its own view.
    AugmentationSlot slot(makeOverlay("o", 1), makeLink("l", "o", false, true));
    slot.setGLViewNumber(2);
    slot.setAugmentation(std::make_shared<FakeAugmentation>("l"));
    slot.startWhenReady();
    slot.startWhenReady();
    EXPECT_TRUE(slot.shouldDraw(2, 1));
    EXPECT_TRUE(slot.shouldDraw(-1, 1));
    EXPECT_FALSE(slot.shouldDraw(0, 1));
    EXPECT_FALSE(slot.shouldDraw(2, 0));
}

TEST(AugmentationSlot, FailedLoadIsRetriedAfterADelayThenGivenUp) {
    AugmentationSlot slot(makeOverlay("o", 1), makeLink("l", "o"));
    // With a 5 s delay and three retries, the attempts fall at 100, 105, 110 and, after the loop,
    // 115.
    double now = 100;
    for (int attempt = 1; attempt <= AugmentationSlot::MaxLoadRetries; ++attempt) {
        ASSERT_TRUE(slot.shouldLoad());
        slot.activateDrawing();
        EXPECT_FALSE(slot.noteLoadFailure(now));
        EXPECT_FALSE(slot.shouldLoad());
        // Just short of the delay the slot stays blocked; the exact delay is enough to release it.
        EXPECT_FALSE(slot.releaseFailedLoad(now + AugmentationSlot::LoadRetryDelay - 0.01));
        now += AugmentationSlot::LoadRetryDelay;
        EXPECT_TRUE(slot.releaseFailedLoad(now));
    }
    // This is attempt MaxLoadRetries + 1, since the first load does not count as a retry. Its
    // failure returns true, which the store takes as the signal to post the final error.
    slot.activateDrawing();
    EXPECT_TRUE(slot.noteLoadFailure(now)); // the last retry failed too: permanent
    EXPECT_FALSE(slot.releaseFailedLoad(now + 100));
    EXPECT_FALSE(slot.shouldLoad());
    EXPECT_FALSE(slot.noteLoadFailure(now + 100)); // reported once only
}

} // namespace
} // namespace orvanta::lumora
