// The active augmentation list: the running set reported once per change, errors logged and posted, the
// placeholder chosen per view, GL state put back after drawing, touches to the top-most hit, and automatic loading
// along start chains.

#include "core/lumora/drawing/activeaugmentationlist.h"

#include "core/augmentations/event/augmentationevent.h"
#include "core/augmentations/event/touchevents.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/logcapture.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

namespace orvanta::lumora {
namespace {

using namespace augmentations;
using testsupport::FakeAugmentation;
using testsupport::LogCapture;

// The overlay id is "o" plus the link id, so link "A" asks for overlay "oA". The three corners are
// the same points as P0, P1 and P2 below, and the placement has no attachment, which leaves the
// slot's attached value at 0.
NimboLinkPtr makeLayerLink(const std::string& id, int layer, bool hidden = false) {
    LinkPlacement placement{{Vector3d(-1, -1, 0), Vector3d(1, -1, 0), Vector3d(-1, 1, 0)}, false, std::nullopt};
    return std::make_shared<NimboLink>(id, "o" + id, "", layer, placement, std::make_pair(false, hidden));
}

// The overlay takes its id from the link because the slot's constructor drops an overlay whose id
// differs from link->overlayId.
AugmentationSlotPtr makeSlot(const NimboLinkPtr& link) {
    return std::make_shared<AugmentationSlot>(std::make_shared<Overlay>(link->overlayId, "1", 1, "", "", false, false,
                                                                        true),
                                              link);
}

// Stands in for a finished load. The fake carries the slot's link id, as setAugmentation refuses
// any other, and it is returned so a test can set its switches and read its counters.
std::shared_ptr<FakeAugmentation> give(const AugmentationSlotPtr& slot, bool ready = true) {
    auto augmentation = std::make_shared<FakeAugmentation>(slot->getLinkId(), ready);
    slot->setAugmentation(augmentation);
    return augmentation;
}

// Keeps the state-change events and ignores other tracker events. Each entry of changes is the
// whole running set carried by one event, so the size of changes is the number of reports.
struct EventRecorder : TrackerCallback {
    void onTrackerEvent(const TrackerEvent& event) override {
        if (auto* change = dynamic_cast<const NimboStateChangeEvent*>(&event))
            changes.push_back(change->states);
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> changes;
};

struct ErrorQueue : AugmentationEventQueue {
    void postEvent(AugmentationEvent* event) override {
        // The event belongs to the queue once posted and is deleted when this method returns, so
        // the id and the permanent flag are copied out instead of keeping the pointer.
        std::unique_ptr<AugmentationEvent> owned(event);
        if (auto* error = dynamic_cast<AugmentationErrorEvent*>(event))
            errors.push_back({error->m_id, error->m_permanent});
    }
    std::vector<std::pair<std::string, bool>> errors;
};

const Vector3d P0(-1, -1, 0), P1(1, -1, 0), P2(-1, 1, 0);

// No rotation and a shift of -2 along z: read as world to camera, the target plane at z = 0 lies
// two units in front of a camera looking down -z.
SE3d cameraPose() { return SE3d(numerics::SO3<double>(), Vector3d(0, 0, -2)); }
// With the pose above, w is -z = 2, so the target corner x = 1 lands at 2 * 1 / 2 = 1, the edge of
// the picture, and the target fills the view. Depth runs from -1 at n to 1 at f.
Matrix4d projection() {
    const double n = 0.1, f = 10.0;
    Matrix4d p = Matrix4d::identity();
    p(0, 0) = 2.0;
    p(1, 1) = 2.0;
    p(2, 2) = (f + n) / (n - f);
    p(2, 3) = 2 * f * n / (n - f);
    p(3, 2) = -1.0;
    p(3, 3) = 0.0;
    return p;
}

class ListGLTest : public platform::gl::testing::GLTest {};

TEST_F(ListGLTest, RunningSetIsReportedOncePerChange) {
    ActiveAugmentationList list("world");
    EventRecorder recorder;
    list.addTrackerCallback(&recorder);
    // Slot A (overlay o2, link l1) and slot B (overlay o1, link l2).
    auto linkA = std::make_shared<NimboLink>("l1", "o2", "", 1, LinkPlacement{}, std::make_pair(false, false));
    auto linkB = std::make_shared<NimboLink>("l2", "o1", "", 2, LinkPlacement{}, std::make_pair(false, false));
    auto a = std::make_shared<AugmentationSlot>(std::make_shared<Overlay>("o2", "1", 1, "", "", false, false, true),
                                                linkA);
    auto b = std::make_shared<AugmentationSlot>(std::make_shared<Overlay>("o1", "1", 1, "", "", false, false, true),
                                                linkB);
    list.setSlots({a, b}, P0, P1, P2);
    give(a);
    give(b);
    onGL([&] {
        // A slot needs one startWhenReady call to prepare GL and a later one to start, so it
        // cannot be running at once. Four frames leave room for that and for further frames in
        // which the unchanged set must not be reported again.
        for (int frame = 0; frame < 4; ++frame)
            list.update(frame / 30.0, -1, nullptr);
        ASSERT_EQ(recorder.changes.size(), 1u);
        // The pairs are overlay id then link id, with o1 expected before o2 although slot a, which
        // holds o2, was handed over first.
        EXPECT_EQ(recorder.changes[0],
                  (std::vector<std::pair<std::string, std::string>>{{"o1", "l2"}, {"o2", "l1"}}));
        a->pause();
        // isRunning accepts Paused as well as Playing, so the set is unchanged and no second event
        // may come.
        list.update(1, -1, nullptr);
        EXPECT_EQ(recorder.changes.size(), 1u) << "a paused slot still runs";
        a->deactivate();
        list.update(2, -1, nullptr);
        // The second update after the deactivation finds the same set as the first, so the two
        // together may add only one report.
        list.update(3, -1, nullptr);
        ASSERT_EQ(recorder.changes.size(), 2u);
        EXPECT_EQ(recorder.changes[1], (std::vector<std::pair<std::string, std::string>>{{"o1", "l2"}}));
        // The list is cleared inside onGL so that GL resources are released while the context is
        // current.
        list.clear();
    });
}

TEST_F(ListGLTest, ErrorsAreLoggedAndPostedUnlessRecoverable) {
    struct Case {
        int kind;
        bool posted;
        bool permanent;
    };
    // Kind 1 is the recoverable error, logged but not posted. Kinds 2 and 3 are both posted and
    // differ in the permanent flag.
    for (const Case& c : {Case{1, false, false}, Case{2, true, false}, Case{3, true, true}}) {
        SCOPED_TRACE(c.kind);
        LogCapture log;
        ErrorQueue queue;
        ActiveAugmentationList list("world");
        auto slot = makeSlot(makeLayerLink("l", 1));
        list.setSlots({slot}, P0, P1, P2);
        auto augmentation = give(slot);
        augmentation->m_eventQueue = &queue;
        onGL([&] {
            list.update(0, -1, nullptr);
            // Two error-free updates let the slot prepare and start first. A slot that is not
            // running is refused by shouldDraw, so the draw below would prove nothing.
            list.update(0.1, -1, nullptr);
            augmentation->throwOnUpdate = c.kind;
            list.update(0.2, -1, nullptr);
            // From here only drawing can throw. After kind 1 the slot is still usable, so draw
            // throws and is logged; after kinds 2 and 3 m_failed is set and the slot's draw
            // returns before reaching the augmentation.
            augmentation->throwOnUpdate = 0;
            augmentation->throwOnDraw = c.kind;
            list.draw(cameraPose(), projection(), 0, 0);
            list.clear();
        });
        EXPECT_TRUE(log.contains("Error whilst updating augmentation l "));
        EXPECT_EQ(log.contains("Error whilst drawing augmentation l "), c.kind == 1) << "a failed slot is not drawn";
        EXPECT_TRUE(log.hasCode(40003));
        // One post, not two, for kinds 2 and 3: the draw that follows the failed update adds
        // nothing.
        ASSERT_EQ(queue.errors.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_EQ(queue.errors[0], std::make_pair(std::string("l"), c.permanent));
        }
    }
}

TEST_F(ListGLTest, PlaceholderPerViewAndGLStateRestored) {
    ActiveAugmentationList list("world");
    auto loading = makeSlot(makeLayerLink("loading", 1));
    auto notReady = makeSlot(makeLayerLink("notready", 2));
    list.setSlots({loading, notReady}, P0, P1, P2);
    // Both slots now need a placeholder for different reasons: "loading" has no augmentation at
    // all, while this one has an augmentation whose isReady is false.
    auto slow = give(notReady, false);
    onGL([&] {
        graphics::render::testing::OffscreenTarget target(200, 200);
        list.update(0, -1, nullptr);
        list.update(0.5, -1, nullptr);
        // The not-ready augmentation is started only when ready; make it started so the half-size case applies.
        slow->start();
        glEnable(GL_DEPTH_TEST);
        // GL_GREATER is not the GL default, so a draw that merely reset the depth function to
        // GL_LESS would be caught as well as one that left its own setting behind.
        glDepthFunc(GL_GREATER);
        glDisable(GL_POLYGON_OFFSET_FILL);
        struct Case {
            int view;
            int attached;
            bool drawn;
        };
        // Both slots keep view 0 and attached 0. View 0 matches directly and -1 stands for any
        // view, so those two cases draw; asking for attached content or for view 1 matches neither
        // slot.
        for (const Case& c : {Case{0, 0, true}, Case{-1, 0, true}, Case{0, 1, false}, Case{1, 0, false}}) {
            EXPECT_EQ(list.draw(cameraPose(), projection(), c.view, c.attached), c.drawn)
                << c.view << " " << c.attached;
            GLint func = 0;
            glGetIntegerv(GL_DEPTH_FUNC, &func);
            EXPECT_EQ(func, GL_GREATER);
            EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
            EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
        }
        // The full-size placeholder covers the middle of the picture while something has no augmentation.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        list.draw(cameraPose(), projection(), 0, 0);
        // The clear set alpha to 0, so a high alpha at the centre of the 200 by 200 target can
        // only come from something drawn there.
        EXPECT_GT(target.pixel(100, 100)[3], 100);
        list.clear();
        // Depth test off and GL_LESS are GL's initial values, put back so that later work on the
        // same context does not inherit this test's settings.
        glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
    });
    EXPECT_EQ(slow->releaseGLCalls, 1) << "prepared by its slot, released by clear";
}

// Runs without the GL fixture: looking up the first augmentation and sending a touch must work on
// an empty list with no context.
TEST(ActiveAugmentationList, EmptyListDoesNothing) {
    ActiveAugmentationList list("world");
    EXPECT_FALSE(list.getFirstAugmentation());
    TouchEventTap tap(Vector3d(0, 0, 0), Vector3d(0, 0, 1));
    list.dispatchTouchEvent(tap, 0);
    EXPECT_TRUE(list.getSlots().empty());
}

// ---- automatic loading

struct Chain {
    std::vector<NimboLinkPtr> links;
    ActiveAugmentationList list{"world"};
    std::vector<AugmentationSlotPtr> slots;

    // The layer is the number of links added before this one, so the first link gets 0 and layers
    // rise in the order of the calls.
    void add(const std::string& id, bool hidden) { links.push_back(makeLayerLink(id, static_cast<int>(links.size()), hidden)); }
    // Adds an action to the link named from. The target is given by id alone, so it may name a
    // link that does not exist, but an unknown from adds nothing and gives no sign.
    void starts(const std::string& from, const std::string& to, bool timed = false) {
        for (auto& link : links)
            if (link->id == from) {
                if (timed)
                    link->addTimedCallToAction(2.5, std::make_shared<CTA::ActionStartLink>(to));
                else
                    link->addCallToAction(CTATriggerOnSelect, std::make_shared<CTA::ActionStartLink>(to));
            }
    }
    // Call this after the links are complete: it makes one slot per link, in the same order, and
    // hands the same links to the nimbo. Setting m_nimbo matters, as automatic loading without one
    // only logs a message.
    void build() {
        for (auto& link : links)
            slots.push_back(makeSlot(link));
        list.setSlots(slots, P0, P1, P2);
        list.m_nimbo = std::make_shared<Nimbo>("n", "p", "world", "1", links, 1, 1, std::nullopt);
    }
    AugmentationSlotPtr slot(const std::string& id) {
        for (auto& s : slots)
            if (s->getLinkId() == id)
                return s;
        return nullptr;
    }
    // Joins the ids of the flagged slots in the order they were added, so "AB" means A and B. The
    // flag outlives the arrival of the augmentation, since activateDrawing clears it and
    // setAugmentation does not.
    std::string requested() {
        std::string ids;
        for (auto& s : slots)
            if (s->isLoadRequested())
                ids += s->getLinkId();
        return ids;
    }
};

TEST(AutomaticLoading, LoadsOneLevelAtATimeAndReleasesUnreachedSlots) {
    LogCapture log;
    Chain chain;
    chain.add("A", false);
    chain.add("B", true);
    chain.add("C", true);
    chain.starts("A", "B");
    chain.build();
    // C is hidden and no chain leads to it, so an augmentation placed here is one that nothing
    // will need.
    auto stale = give(chain.slot("C"));
    chain.list.doAutomaticLoading();
    // A is visible but has no augmentation yet, so the walk asks for A, stops at level 0 and
    // leaves B for a later pass.
    EXPECT_EQ(chain.requested(), "A");
    EXPECT_TRUE(log.contains("Skipping out at level: 0"));
    EXPECT_FALSE(chain.slot("C")->getAugmentation()) << "inactive and unreached: released";
    give(chain.slot("A"));
    chain.list.doAutomaticLoading();
    EXPECT_EQ(chain.requested(), "AB");
    // B has been asked for but has received nothing, so another pass changes nothing.
    chain.list.doAutomaticLoading();
    EXPECT_EQ(chain.requested(), "AB");
}

TEST(AutomaticLoading, ChainsStopAtFiveLevelsAndFollowTheCurrentRandomChoice) {
    Chain chain;
    for (const char* id : {"1", "2", "3", "4", "5", "6"})
        chain.add(id, std::string(id) != "1");
    // Links 2 and 4 get timed actions and the others get select actions, so the chain is followed
    // only if both kinds are read.
    for (int i = 1; i < 6; ++i)
        chain.starts(std::to_string(i), std::to_string(i + 1), i % 2 == 0);
    chain.build();
    // Each round plays the loader by filling whatever was requested. At one level per round, eight
    // rounds are more than six links need, so link 6 stays out because of the level limit and not
    // for lack of passes.
    for (int round = 0; round < 8; ++round) {
        chain.list.doAutomaticLoading();
        for (auto& slot : chain.slots)
            if (slot->isLoadRequested() && !slot->getAugmentation())
                give(slot);
    }
    EXPECT_EQ(chain.requested(), "12345");
    EXPECT_FALSE(chain.slot("6")->getAugmentation());

    Chain random;
    random.add("A", false);
    random.add("B", true);
    random.add("C", true);
    random.add("D", true);
    auto choice = std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{
        std::make_shared<CTA::ActionStartLink>("B"), std::make_shared<CTA::ActionStartLink>("C")});
    // The current choice is the second entry, counted from zero, so C is expected and B is not.
    choice->m_place = 1;
    random.links[0]->addCallToAction(CTATriggerOnSelect, choice);
    // An empty random action, a link that does not exist and a link back to A itself give the walk
    // nothing new to load, and must not stop it or send it round in a loop.
    random.links[0]->addCallToAction(CTATriggerOnSelect, std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{}));
    random.links[0]->addCallToAction(CTATriggerOnSelect, std::make_shared<CTA::ActionStartLink>("nowhere"));
    random.links[0]->addCallToAction(CTATriggerOnSelect, std::make_shared<CTA::ActionStartLink>("A"));
    random.build();
    // A has its augmentation before the first pass, so it is never requested, and the walk reaches
    // C in a single call.
    give(random.slot("A"));
    random.list.doAutomaticLoading();
    EXPECT_EQ(random.requested(), "C");
}

TEST(AutomaticLoading, StartedLoadIsNotAskedAgainButHoldsTheLevel) {
    LogCapture log;
    Chain chain;
    chain.add("A", false);
    chain.add("B", true);
    chain.starts("A", "B");
    chain.build();
    // Marks A as already being loaded: shouldLoad is now false, so A is not asked for twice, yet
    // it has no augmentation, so level 0 is incomplete and B must wait.
    chain.slot("A")->activateDrawing();
    chain.list.doAutomaticLoading();
    EXPECT_EQ(chain.requested(), "");
    EXPECT_TRUE(log.contains("Skipping out at level: 0"));

    ActiveAugmentationList orphan("world");
    orphan.doAutomaticLoading();
    EXPECT_TRUE(log.contains("Trying to do automatic loading when we do not have an nimbo"));
}

} // namespace
} // namespace orvanta::lumora
