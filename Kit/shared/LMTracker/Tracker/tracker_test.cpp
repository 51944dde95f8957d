// The tracker bridge over a temporary disk path: one tracker at a time, the data layer's models stored and read
// back through the engine's stores, a signed trained model detectable and kept through a badly signed update,
// everything reloaded by a new tracker, the legacy link store converted, and the engine's data requests reaching
// the data source on the main thread.
#include "Kit/shared/LMTracker/Tracker/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "core/augmentations/event/calltoaction.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/scriptedvisualtracker.h"
#include "vision/visualtracking/common/logger.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/records/contentrecords_types.h"
#include "core/lumora/worldmodel/records/recordio.h"
#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "Kit/shared/LMTracker/Tracker/applicationloaders.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "core/augmentations/augmentationweb.h"
#include "core/lumora/testsupport/logcapture.h"
#include "platform/audio/audiodevice.h"
#include "platform/gl/glthread.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/modeldetection.h"

namespace {

// Audio augmentations' context is recreated whenever tracking starts: tests use OpenAL's silent device. Set before
// the library's first call, which reads it.
const bool kTrackerSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

namespace fs = std::filesystem;
namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;
namespace ls = lumora_serialization;
using lm::testsupport::TempDirectory;

// Sets only the two ids; every other field keeps LMLink's default. The tests that need an anchor,
// an attachment or a call to action set it on the returned copy.
LMLink link(const std::string& id, const std::string& overlayId) {
    LMLink l;
    l.linkId = id;
    l.overlayId = overlayId;
    return l;
}

// The world id is derived from the nimbo id: nimbo "n1" waits for world "w-n1". Tests that store a
// trigger or script a model for a nimbo must use that same "w-" name, or the two never meet.
// Partition "p", weight 3 and priority 7 are fixed here and checked again in the round-trip test.
LMNimbo testNimbo(const std::string& id, std::vector<LMLink> links, const std::string& revision = "1") {
    LMNimbo n;
    n.nimboId = id;
    n.worldId = "w-" + id;
    n.revisionId = revision;
    n.partitionId = "p";
    n.weight = 3;
    n.priority = 7;
    n.links = std::move(links);
    return n;
}

// noPreload defaults to true, so adding such an overlay posts no data request. The test that wants
// a request on adding passes false.
LKOverlay testOverlay(const std::string& id, const std::string& revision = "1", bool noPreload = true) {
    LKOverlay o;
    o.uuid = id;
    o.revisionId = revision;
    o.augType = 1;
    o.loops = true;
    o.noPreload = noPreload;
    return o;
}

// The trained picture, the background it is later rendered on, and the model made from it. Members
// are initialised in the order of declaration, so picture has to stay above model, whose
// initialiser reads it.
struct Trained {
    ::lumora::tools::GreyPicture picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    ::lumora::tools::GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    std::vector<uint8_t> model = vt::testsupport::trainPictureModel(picture, true);
};
// The static is built on first use and then shared by every test that asks, so the training runs
// once in the process. It is handed out as const because a change by one test would reach the
// others.
const Trained& trained() {
    static const Trained t;
    return t;
}

// Builds a trigger whose serialization is the same good model every time; only the signature can
// be wrong. With goodSignature false the signature is made with the right key but over other
// bytes, so a refusal comes from the check of content against signature and not from a malformed
// string.
LKTrigger trigger(const std::string& id, const std::string& revision, bool goodSignature = true) {
    const auto& key = lm::testsupport::installTestContentKey();
    LKTrigger t;
    t.uuid = id;
    t.revisionId = revision;
    t.serialization = trained().model;
    // A copy, so that the extra byte goes into what is signed and not into the serialization that
    // is sent. The model itself stays loadable in both cases.
    std::vector<uint8_t> signedBytes = trained().model;
    if (!goodSignature)
        signedBytes.push_back(0);
    t.serializationSignature = key.signBase64(signedBytes);
    t.location = LKLocation{51.5, -0.12};
    t.heading = 90;
    return t;
}

// The world ids the tracker's database finds in a rendered view of the trained picture.
std::vector<std::string> detectedWorlds(Tracker& tracker) {
    const Trained& t = trained();
    const auto rendered = vt::testsupport::renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    vt::VisualTrackingModelDetector detector(nullptr);
    // The frame is given the address of the rendered pixels, so rendered has to stay alive until
    // detectAll has returned.
    const vt::Frame frame{rendered.image.width, rendered.image.height, rendered.image.width,
                          rendered.image.pixels.data(), nullptr, 0};
    std::vector<std::string> worlds;
    for (const auto& result :
         vt::testsupport::detectAll(detector, tracker.modelDatabase(), frame, vt::Camera{600, 600, 319.5, 239.5})) {
        // The cast gives null for metadata of another type or for none. Such a result is listed as
        // "?", so a comparison with the expected world ids fails with a readable value instead of
        // the test crashing on a null pointer.
        auto meta = std::dynamic_pointer_cast<lm::LumoraVisualTrackingModelMetaData>(
            result.model->getTrackableModel()->getMetaData());
        worlds.push_back(meta ? meta->m_worldModelMetaData->getWorldId() : "?");
    }
    return worlds;
}

// Writes each request down as one line of text, "overlay <id> <revision> <priority>" or "id <id>
// <priority>", so that a test can compare the whole sequence at once. The list has no lock:
// requests are expected on the main thread, which is also where the tests read it, and both
// methods check that.
class RecordingDataSource : public TrackerDataSource {
public:
    void getDataForOverlayPriority(const std::shared_ptr<LKOverlay>& overlay, int priority) override {
        EXPECT_TRUE(platform::RunLoop::isMainThread());
        calls.push_back("overlay " + overlay->uuid.value_or("?") + " " + overlay->revisionId.value_or("?") + " " +
                        std::to_string(priority));
    }
    void getDataForIdPriority(const std::string& overlayId, int priority) override {
        EXPECT_TRUE(platform::RunLoop::isMainThread());
        calls.push_back("id " + overlayId + " " + std::to_string(priority));
    }
    // Only the overlay with the id "local" counts as held locally. An overlay without an id
    // compares unequal and gives false.
    bool hasLocalDataForOverlay(const LKOverlay& overlay) override { return overlay.uuid == "local"; }
    std::vector<std::string> calls;
};

// The tests run on the main thread, so work posted to it waits until the test itself runs the loop
// here. Several passes also give work that was posted during an earlier pass its turn. Checks made
// before this call see the state before delivery.
void pumpMain() {
    for (int i = 0; i < 20; ++i)
        platform::RunLoop::main()->runOnce(0.01);
}

// Covers the life of the single tracker slot: taken by the first constructor, refused to a second
// one, and free again after the destructor.
TEST(TrackerTest, OnlyOneTrackerAtATime) {
    TempDirectory disk;
    int ends = 0;
    // The address of ends serves as the observer's key, and the block changes ends by reference.
    // The observer is removed under the same key before the last tracker is built, so that
    // tracker's own end is not counted.
    platform::NotificationCenter::defaultCenter().addObserver(&ends, "LKTrackerEndNotification", nullptr,
                                                              [&](const platform::Notification&) { ++ends; });
    {
        Tracker first(disk.path(), false);
        // The second constructor has to throw while first is still in scope. The refusal must also
        // leave first working, with its store folders in place.
        try {
            Tracker second(disk.path(), false);
            FAIL() << "a second tracker was built";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "TrackerCreationFailure");
            EXPECT_EQ(e.reason(), "Initialisation before previous Tracker was destroyed");
        }
        for (const char* folder : {"worldmodels", "nimbos", "augdataoverlay"})
            EXPECT_TRUE(fs::is_directory(disk / folder)) << folder;
    }
    // The count is read after first has left its scope. A value of 1 also shows that the refused
    // second tracker announced no end of its own.
    EXPECT_EQ(ends, 1) << "the end of a tracker is announced once";
    platform::NotificationCenter::defaultCenter().removeObserver(&ends);
    // Succeeds only because the destructor of first gave the slot back. The disk is the same one
    // and nothing was ever stored on it, so the list of nimbos is empty.
    Tracker again(disk.path(), false);
    EXPECT_TRUE(again.getNimbos().empty());
}

// Sends models in, reads them back through the engine's records and compares field by field. It
// pins down both what survives the conversion and the few values that are changed or dropped on
// the way.
TEST(TrackerTest, NimbosAndOverlaysComeBackAsTheDataLayerSentThem) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);

    LMLink plain = link("l1", "o1");
    plain.layer = 2;
    plain.anchorPoints = std::vector<LKPoint3D>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0.5}};
    plain.hasUnitSquareAnchorPoints = true;
    plain.fadeOnStart = true;
    plain.attachment = LMAttachment::attachmentWithTargetOriginFillMode("camera", {0.25, 0.5, 0}, kLMFillModeAspectFit);
    LMLink asset = link("l2", "o1");
    asset.assetName = "card";
    // Both flags are set to the opposite of what is expected back, so the checks below can only
    // pass if the conversion overrides them for a link with an asset name.
    asset.fadeOnStart = true;
    asset.hideOnStart = false;
    LMLink other = link("l3", "o2");
    tracker.addNimbo(testNimbo("n1", {plain, asset, other}));
    tracker.addNimbo(testNimbo("n2", {}));

    auto back = tracker.getNimboWithId("n1");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->worldId, "w-n1");
    EXPECT_EQ(back->revisionId, "1");
    EXPECT_EQ(back->partitionId, "p");
    EXPECT_FALSE(back->viewportId.has_value());
    EXPECT_EQ(back->weight, 3u);
    EXPECT_EQ(back->priority, 7u);
    ASSERT_EQ(back->links.size(), 3u);
    const LMLink& l1 = back->links[0];
    EXPECT_EQ(l1.linkId, "l1");
    // No asset name was set on this link. It comes back as an empty string, and the start flags of
    // such a link are left as they were sent.
    EXPECT_EQ(l1.assetName, "");
    EXPECT_EQ(l1.layer, 2);
    ASSERT_TRUE(l1.anchorPoints.has_value());
    ASSERT_EQ(l1.anchorPoints->size(), 3u);
    // An exact comparison is fine here and for the attachment's origin: 0.5 has an exact binary
    // value, so passing through single or double precision does not change it.
    EXPECT_EQ((*l1.anchorPoints)[2].z, 0.5);
    EXPECT_TRUE(l1.hasUnitSquareAnchorPoints);
    ASSERT_TRUE(l1.attachment.has_value());
    EXPECT_EQ(l1.attachment->target, "camera");
    EXPECT_EQ(l1.attachment->origin.y, 0.5);
    EXPECT_EQ(l1.attachment->fillMode, kLMFillModeAspectFit);
    // A named asset always starts hidden and without fading.
    EXPECT_EQ(back->links[1].assetName, "card");
    EXPECT_FALSE(back->links[1].fadeOnStart);
    EXPECT_TRUE(back->links[1].hideOnStart);
    EXPECT_FALSE(back->links[1].attachment.has_value());

    auto empty = tracker.getNimboWithId("n2");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->links.empty());
    EXPECT_EQ(tracker.getNimboWithId("nope"), nullptr);

    // One nimbo per overlay however many of its links use it; an unknown nimbo has no overlays.
    auto users = tracker.getNimbosWithOverlayId("o1");
    // Nimbo n1 uses o1 in two links, l1 and l2, yet is returned once.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]->nimboId, "n1");
    EXPECT_EQ(tracker.getOverlayIdsForNimboId("n1"), (std::set<std::string>{"o1", "o2"}));
    EXPECT_TRUE(tracker.getOverlayIdsForNimboId("nope").empty());
    EXPECT_EQ(tracker.getNimbos().size(), 2u);

    LKOverlay withURL = testOverlay("o1", "4");
    withURL.augDataURL = "http://127.0.0.1/o1.tar";
    // Sent in but not expected back: after the round trip only augDataURL is present on the
    // overlay, and the streaming address reads as none.
    withURL.augDataStreamingURL = "http://127.0.0.1/o1.m3u8";
    tracker.addOverlay(withURL);
    tracker.addOverlay(testOverlay("o2"));
    auto o1 = tracker.getOverlayWithId("o1");
    ASSERT_NE(o1, nullptr);
    EXPECT_EQ(o1->revisionId, "4");
    EXPECT_EQ(o1->augType, 1);
    EXPECT_TRUE(o1->loops);
    EXPECT_TRUE(o1->noPreload);
    EXPECT_EQ(o1->augDataURL, "http://127.0.0.1/o1.tar");
    EXPECT_FALSE(o1->augDataStreamingURL.has_value());
    EXPECT_FALSE(tracker.getOverlayWithId("o2")->augDataURL.has_value());
    EXPECT_EQ(tracker.getOverlaysWithRevision(), (std::map<std::string, std::string>{{"o1", "4"}, {"o2", "1"}}));

    // n2 has no links, so its removal leaves both overlays without any change; the count at the
    // end of the test is still 2.
    tracker.deleteNimbo("n2");
    EXPECT_EQ(tracker.getNimboWithId("n2"), nullptr);
    // Deleting what is not stored changes nothing.
    tracker.deleteOverlay("never");
    tracker.deleteWorld("never");
    EXPECT_EQ(tracker.getOverlaysWithRevision().size(), 2u);
}

// keepCamera is not a parameter because it matters for one kind of event only; the test that needs
// it sets it on the result.
LMCallToActionEvent event(LMCallToActionEventType type, std::optional<std::string> value,
                          std::vector<LMCallToActionEvent> subevents = {}) {
    LMCallToActionEvent e;
    e.type = type;
    e.value = std::move(value);
    e.subevents = std::move(subevents);
    return e;
}

// An action as text: its kind and what it was built from.
std::string describe(const orvanta::augmentations::CallToActionPtr& action) {
    namespace CTA = orvanta::augmentations::CTA;
    // An empty pointer is a normal result: the conversion returns it for an event that gives no
    // action. The text "none" lets such cases stand in the same table as the others.
    if (!action)
        return "none";
    if (auto* a = dynamic_cast<const CTA::ActionLoadURL*>(action.get()))
        return "url:" + a->m_url;
    if (auto* a = dynamic_cast<const CTA::ActionStartLink*>(action.get()))
        return "start:" + a->m_linkId;
    if (auto* a = dynamic_cast<const CTA::ActionStopLink*>(action.get()))
        return "stop:" + a->m_linkId;
    // The suffix appears only when the camera is kept, so "full:l2" and "full:l2:cam" tell the two
    // forms of the action apart.
    if (auto* a = dynamic_cast<const CTA::ActionFullscreen*>(action.get()))
        return "full:" + a->m_linkId + (a->m_keepCamera ? ":cam" : "");
    if (auto* a = dynamic_cast<const CTA::ActionFullscreenCancel*>(action.get()))
        return "endFull:" + a->m_linkId;
    if (auto* a = dynamic_cast<const CTA::ActionPauseLink*>(action.get()))
        return "pause:" + a->m_linkId;
    if (auto* a = dynamic_cast<const CTA::ActionInfoPane*>(action.get()))
        return "info:" + a->m_url;
    // Calls itself for each choice, which makes nested random actions readable. A comma follows
    // every choice, the last one too: choices url:u and stop:s give "random[url:u,stop:s,]", and
    // no choices give "random[]".
    if (auto* a = dynamic_cast<const CTA::ActionRandom*>(action.get())) {
        std::string text = "random[";
        for (const auto& choice : a->m_choices)
            text += describe(choice) + ",";
        return text + "]";
    }
    // Reached by an action of a kind not listed above. A new kind has to be added here before a
    // table can expect it by name.
    return "?";
}

TEST(TrackerTest, CallToActionEventsBecomeTheCoresActions) {
    LMCallToActionEvent fullCam = event(kLMCTAEventFullscreen, "l2");
    fullCam.keepCamera = true;
    // The cases past the plain ones: the types 2 and 12 and the none type give no action even with
    // a value, and a start event without a value gives none either. A random event drops the
    // sub-events that give no action, keeps the order of the rest, may hold another random event,
    // and without sub-events is still an action with no choices.
    const std::pair<LMCallToActionEvent, const char*> cases[] = {
        {event(kLMCTAEventURL, "http://x"), "url:http://x"},
        {event(kLMCTAEventStart, "l1"), "start:l1"},
        {event(kLMCTAEventStop, "l1"), "stop:l1"},
        {event(kLMCTAEventFullscreen, "l2"), "full:l2"},
        {fullCam, "full:l2:cam"},
        {event(kLMCTAEventEndFullscreen, "l2"), "endFull:l2"},
        {event(kLMCTAEventPause, "l3"), "pause:l3"},
        {event(kLMCTAEventInfoPane, "http://i"), "info:http://i"},
        {event(kLMCTAEventNone, "x"), "none"},
        {event(static_cast<LMCallToActionEventType>(2), "x"), "none"},
        {event(static_cast<LMCallToActionEventType>(12), "x"), "none"},
        {event(kLMCTAEventStart, std::nullopt), "none"},
        {event(kLMCTAEventRandom, std::nullopt,
               {event(kLMCTAEventURL, "u"), event(kLMCTAEventNone, "x"), event(kLMCTAEventStop, "s")}),
         "random[url:u,stop:s,]"},
        {event(kLMCTAEventRandom, std::nullopt, {event(kLMCTAEventRandom, std::nullopt, {event(kLMCTAEventStart, "a")})}),
         "random[random[start:a,],]"},
        {event(kLMCTAEventRandom, std::nullopt), "random[]"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(describe(Tracker::getCTAFromLMCallToActionEvent(input)), expected) << expected;
}

// Follows calls to action from the data layer's link into the runtime link, where they are grouped
// by trigger type or, for time triggers, by their time, and then through a reload from disk.
TEST(TrackerTest, ALinksCallsToActionAreBoundByTriggerAndTimeInOrder) {
    TempDirectory disk;
    auto tracker = std::make_unique<Tracker>(disk.path(), false);
    auto call = [](LMCallToActionTriggerType trigger, std::optional<std::string> triggerValue, LMCallToActionEvent e) {
        LMCallToAction c;
        c.trigger.type = trigger;
        c.trigger.value = std::move(triggerValue);
        c.event = std::move(e);
        return c;
    };
    LMLink l = link("l1", "o1");
    // Six calls go in and five bindings come out: the none event among the three taps gives no
    // action and leaves no gap, so the tap list holds the URL first and the start of l2 second.
    l.callToActions = {call(kLMCTATriggerTap, std::nullopt, event(kLMCTAEventURL, "http://a")),
                       call(kLMCTATriggerTap, std::nullopt, event(kLMCTAEventNone, "dropped")),
                       call(kLMCTATriggerTap, std::nullopt, event(kLMCTAEventStart, "l2")),
                       call(kLMCTATriggerTime, "2.5", event(kLMCTAEventStop, "l2")),
                       call(kLMCTATriggerTime, "soon", event(kLMCTAEventPause, "l2")),
                       call(kLMCTATriggerEnd, std::nullopt, event(kLMCTAEventInfoPane, "http://i"))};
    tracker->addNimbo(testNimbo("n1", {l}));

    auto stored = tracker->nimboStore().get("n1");
    ASSERT_NE(stored, nullptr);
    const auto& runtime = *stored->links.at(0);
    ASSERT_EQ(runtime.callToActions.count(kLMCTATriggerTap), 1u);
    const auto& taps = runtime.callToActions.at(kLMCTATriggerTap);
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(describe(taps[0]), "url:http://a");
    EXPECT_EQ(describe(taps[1]), "start:l2");
    EXPECT_EQ(describe(runtime.callToActions.at(kLMCTATriggerEnd).at(0)), "info:http://i");
    // Time triggers are kept apart from the others, keyed by the number in their value. "2.5"
    // becomes the key 2.5, and "soon", which is not a number, ends up at 0.0. The lookup by 2.5 is
    // exact because that number has an exact binary value.
    ASSERT_EQ(runtime.timedCallToActions.size(), 2u);
    EXPECT_EQ(describe(runtime.timedCallToActions.at(2.5).at(0)), "stop:l2");
    EXPECT_EQ(describe(runtime.timedCallToActions.at(0.0).at(0)), "pause:l2");

    // The bindings are stored with the nimbo: a new tracker has them too.
    stored.reset();
    // The old tracker has to be gone before the new one is built, since a second one at the same
    // time throws. This is why the tracker is held by pointer in this test.
    tracker.reset();
    Tracker reloaded(disk.path(), false);
    auto again = reloaded.nimboStore().get("n1");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(describe(again->links.at(0)->callToActions.at(kLMCTATriggerTap).at(1)), "start:l2");
    EXPECT_EQ(describe(again->links.at(0)->timedCallToActions.at(2.5).at(0)), "stop:l2");
}

// Each case lacks exactly one required value and is complete otherwise, so the exception can be
// put down to that value. The stores are checked once after all the calls, which shows that none
// of them left something behind.
TEST(TrackerTest, MissingIdsAreRefusedAndChangeNothing) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    LMNimbo noPartition = testNimbo("n1", {});
    noPartition.partitionId.reset();
    LMNimbo noLinkId = testNimbo("n2", {link("l1", "o1")});
    noLinkId.links[0].linkId.reset();
    LMNimbo noTarget = testNimbo("n3", {link("l1", "o1")});
    // A default attachment is present but names no target. That differs from a link without any
    // attachment, which is accepted.
    noTarget.links[0].attachment = LMAttachment{};
    LKOverlay noRevision = testOverlay("o1");
    noRevision.revisionId.reset();
    // Correctly signed, so that the refusal is about the missing id and not about the signature.
    // The two kinds of refusal also differ in type: std::invalid_argument here, std::runtime_error
    // for a bad signature.
    LKTrigger noId = trigger("w1", "1");
    noId.uuid.reset();
    // The calls are stored and run in the loop below, so the models they capture by reference must
    // stay declared above the table.
    const Case cases[] = {
        {"nimbo without partition", [&] { tracker.addNimbo(noPartition); }},
        {"link without id", [&] { tracker.addNimbo(noLinkId); }},
        {"attachment without target", [&] { tracker.addNimbo(noTarget); }},
        {"overlay without revision", [&] { tracker.addOverlay(noRevision); }},
        {"trigger without id", [&] { tracker.addModel(noId); }},
    };
    for (const Case& c : cases)
        EXPECT_THROW(c.call(), std::invalid_argument) << c.name;
    // A nimbo with one bad link is refused as a whole and is not stored without that link.
    EXPECT_TRUE(tracker.getNimbos().empty());
    EXPECT_TRUE(tracker.getOverlaysWithRevision().empty());
    EXPECT_TRUE(tracker.getModels().empty());
}

// Detection is run for real on a rendered view, so the test sees the content of the detection
// database as well as the records in the store. The two must agree after a good model, a refused
// update, a reload and a deletion.
TEST(TrackerTest, ASignedModelIsDetectableAndABadlySignedUpdateLeavesItInUse) {
    TempDirectory disk;
    {
        Tracker tracker(disk.path(), false);
        tracker.addModel(trigger("w1", "1"));
        EXPECT_EQ(detectedWorlds(tracker), (std::vector<std::string>{"w1"}));
        auto back = tracker.getModelWithId("w1");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->revisionId, "1");
        ASSERT_TRUE(back->location.has_value());
        EXPECT_EQ(back->location->latitude, 51.5);
        EXPECT_EQ(back->heading, 90);

        // Revision 2 carries the same model with a signature over other bytes. The exception must
        // come before anything is replaced: the store still gives revision 1 and the detector
        // still finds w1.
        EXPECT_THROW(tracker.addModel(trigger("w1", "2", false)), std::runtime_error);
        EXPECT_EQ(tracker.getModelWithId("w1")->revisionId, "1");
        EXPECT_EQ(detectedWorlds(tracker), (std::vector<std::string>{"w1"}));

        // A model that never verified is not stored at all.
        EXPECT_THROW(tracker.addModel(trigger("w2", "1", false)), std::runtime_error);
        EXPECT_EQ(tracker.getModelWithId("w2"), nullptr);
        EXPECT_EQ(tracker.getWorldWithIdString("w2"), nullptr);
    }
    // The first tracker ended with the scope above, so this one knows only what is on disk.
    // Finding w1 again shows that the refused update did not overwrite the stored file either.
    Tracker reloaded(disk.path(), false);
    EXPECT_EQ(reloaded.getModelWithId("w1")->revisionId, "1");
    EXPECT_EQ(detectedWorlds(reloaded), (std::vector<std::string>{"w1"}));
    reloaded.deleteWorld("w1");
    EXPECT_TRUE(detectedWorlds(reloaded).empty());
}

// A nimbo's download status, as the grid cells read it: nothing known of the nimbo or of its trigger gives 0; then
// 2 while any link's overlay data is missing, 3 once all of it is stored (and at once for a nimbo without links).
TEST(TrackerTest, ANimbosDownloadStatusFollowsItsTriggerAndItsLinksData) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    // Nothing is stored yet, so the nimbo itself is unknown.
    EXPECT_EQ(tracker.getDownloadStatus("n1"), 0);
    tracker.addOverlay(testOverlay("o1"));
    tracker.addOverlay(testOverlay("o2"));
    tracker.addNimbo(testNimbo("n1", {link("l1", "o1"), link("l2", "o2")}));
    tracker.addNimbo(testNimbo("n2", {}));
    EXPECT_EQ(tracker.getDownloadStatus("n1"), 0) << "its trigger is not stored";
    // The id has to be "w-n1", the world that testNimbo gives to n1. With the trigger stored, the
    // status moves from 0 to a value that depends on the links.
    tracker.addModel(trigger("w-n1", "1"));
    tracker.addModel(trigger("w-n2", "1"));
    EXPECT_EQ(tracker.getDownloadStatus("n1"), 2);
    EXPECT_EQ(tracker.getDownloadStatus("n2"), 3);
    // The data arrives for the second link first. The status stays at 2 because o1, the overlay of
    // the first link, still has none; it turns to 3 only when both are stored.
    tracker.insertDataForOverlayWithRevisionTarred({1, 2, 3}, "o2", "1", false);
    EXPECT_EQ(tracker.getDownloadStatus("n1"), 2) << "the first link's data is still missing";
    tracker.insertDataForOverlayWithRevisionTarred({1, 2, 3}, "o1", "1", false);
    EXPECT_EQ(tracker.getDownloadStatus("n1"), 3);
}

// The first tracker leaves one overlay that a nimbo uses and one that none uses, both with data.
// The second tracker on the same disk must keep the first and remove the other, record and data
// alike.
TEST(TrackerTest, ANewTrackerReloadsEverythingAndDropsUnusedOverlays) {
    TempDirectory disk;
    {
        Tracker tracker(disk.path(), false);
        tracker.addNimbo(testNimbo("n1", {link("l1", "o1")}));
        tracker.addOverlay(testOverlay("o1"));
        tracker.addOverlay(testOverlay("unused"));
        const std::string text = "hello";
        // The braces build a byte vector from the two iterators, so the five characters of the
        // text are stored as they are; tarred is false, so they are not an archive to unpack.
        tracker.insertDataForOverlayWithRevisionTarred({text.begin(), text.end()}, "o1", "1", false);
        tracker.insertDataForOverlayWithRevisionTarred({1, 2}, "unused", "1", false);
        EXPECT_TRUE(tracker.overlayStore().hasData("o1"));
    }
    Tracker reloaded(disk.path(), false);
    ASSERT_NE(reloaded.getNimboWithId("n1"), nullptr);
    EXPECT_EQ(reloaded.getNimboWithId("n1")->links.at(0).overlayId, "o1");
    // The clean-up belongs to the constructor: nothing is called on the new tracker before this
    // check, and "unused" is already missing from the list.
    EXPECT_EQ(reloaded.getOverlaysWithRevision(), (std::map<std::string, std::string>{{"o1", "1"}}));
    EXPECT_TRUE(reloaded.overlayStore().hasData("o1"));
    EXPECT_FALSE(fs::exists(disk / "augdata/unused"));
}

// Lays a record out the way the conversion looks for it: a folder named after the link with a file
// of the same name in it, for example links/a1/a1. The stream is a temporary, so the file is
// written and closed at the end of the statement, before a tracker reads it.
void writeLegacyLink(const TempDirectory& disk, const ls::AugmentationLink& link) {
    fs::create_directories(disk / ("links/" + link.id));
    std::ofstream(disk / ("links/" + link.id + "/" + link.id), std::ios::binary) << ls::encodeRecord(link);
}

// In the legacy form each link repeats the data of its nimbo and of its overlay. Links given the
// same nimboId therefore carry the same world, revision, priority and weight, and the conversion
// can gather them into one nimbo.
ls::AugmentationLink legacyLink(const std::string& id, const std::string& nimboId, const std::string& overlayId) {
    ls::AugmentationLink l;
    l.id = id;
    l.nimboId = nimboId;
    l.overlayId = overlayId;
    l.worldId = "w-" + nimboId;
    l.nimboRevision = "9";
    l.recordVersion = 2; // older records carried no usable revision
    l.partition = "part";
    l.type = 1;
    l.augDataURL = "http://127.0.0.1/" + overlayId;
    l.priority = 5;
    l.weight = 2;
    return l;
}

// Three links become two nimbos: a1 and a2 are joined in n1, and b1 makes n2. Overlay o1 appears
// in both nimbos but is a single record afterwards.
TEST(TrackerTest, TheLegacyLinkStoreIsConvertedAndRemoved) {
    TempDirectory disk;
    writeLegacyLink(disk, legacyLink("a1", "n1", "o1"));
    writeLegacyLink(disk, legacyLink("a2", "n1", "o2"));
    writeLegacyLink(disk, legacyLink("b1", "n2", "o1"));
    // A data folder that no link refers to, so that the clean-up has something to drop after the
    // conversion.
    fs::create_directories(disk / "augdata/orphan");
    {
        Tracker tracker(disk.path(), false);
        EXPECT_FALSE(fs::exists(disk / "links"));
        auto n1 = tracker.getNimboWithId("n1");
        ASSERT_NE(n1, nullptr);
        EXPECT_EQ(n1->revisionId, "9");
        EXPECT_EQ(n1->worldId, "w-n1");
        EXPECT_EQ(n1->partitionId, "part");
        EXPECT_EQ(n1->priority, 5u);
        EXPECT_EQ(n1->weight, 2u);
        ASSERT_EQ(n1->links.size(), 2u);
        EXPECT_EQ(n1->links[0].linkId, "a1");
        EXPECT_EQ(n1->links[1].overlayId, "o2");
        ASSERT_NE(tracker.getNimboWithId("n2"), nullptr);
        auto o1 = tracker.getOverlayWithId("o1");
        ASSERT_NE(o1, nullptr);
        // The legacy records have a version too old to carry a usable overlay revision, so the
        // overlay gets "0". The nimbo's revision "9" does come through from the record.
        EXPECT_EQ(o1->revisionId, "0");
        EXPECT_EQ(o1->augDataURL, "http://127.0.0.1/o1");
        // The data folder without an overlay became a placeholder, which no nimbo uses: dropped at start.
        EXPECT_EQ(tracker.getOverlayWithId("orphan"), nullptr);
        EXPECT_FALSE(fs::exists(disk / "augdata/orphan"));
    }
    // Converted once: a later start finds the same content.
    Tracker again(disk.path(), false);
    EXPECT_EQ(again.getNimbos().size(), 2u);
}

// The same kind of legacy record as in the conversion test, but with clear set. An empty list of
// nimbos shows that the folder was deleted before the conversion could read it.
TEST(TrackerTest, ClearingDeletesTheLegacyStoreUnconverted) {
    TempDirectory disk;
    writeLegacyLink(disk, legacyLink("a1", "n1", "o1"));
    Tracker tracker(disk.path(), true);
    EXPECT_FALSE(fs::exists(disk / "links"));
    EXPECT_TRUE(tracker.getNimbos().empty());
}

// Every step empties the list, makes one call, runs the main loop and compares the whole list, so
// an unexpected extra request would fail the test as well as a missing one.
TEST(TrackerTest, DataRequestsReachTheDataSourceOnTheMainThread) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    RecordingDataSource source;
    tracker.setDataSource(&source);
    tracker.addNimbo(testNimbo("n1", {link("l1", "o1")}));

    // Unknown overlay: requested by id at the forced-preload priority, later, on main.
    EXPECT_TRUE(tracker.preloadAugmentation("o9"));
    // Still empty although the call has returned true: the request is only posted, and it is
    // delivered when the main loop runs.
    EXPECT_TRUE(source.calls.empty());
    pumpMain();
    EXPECT_EQ(source.calls, (std::vector<std::string>{"id o9 2"}));

    // An overlay added without no-preload asks for its data at priority 1.
    source.calls.clear();
    tracker.addOverlay(testOverlay("o1", "3", false));
    pumpMain();
    // The overlay is known to the store, so the request carries the overlay with its revision. The
    // one for o9 above could carry only the id.
    EXPECT_EQ(source.calls, (std::vector<std::string>{"overlay o1 3 1"}));

    // Once the data is present nothing needs fetching.
    tracker.insertEmptyDataForOverlayWithRevision("o1", "3");
    EXPECT_FALSE(tracker.preloadAugmentation("o1"));

    // A failed download may be asked for again.
    source.calls.clear();
    tracker.failedToGetDataForAugmentation("o9");
    EXPECT_TRUE(tracker.preloadAugmentation("o9"));
    pumpMain();
    // This list is the real proof that a second request went out. The return value alone is not
    // enough, since it is also true while a download is pending.
    EXPECT_EQ(source.calls, (std::vector<std::string>{"id o9 2"}));

    // Whether the data layer has the data locally is stored with the overlay.
    tracker.addOverlay(testOverlay("local"));
    // The tracker asks the data source while it adds the overlay. o1 has had data inserted and
    // still reads false, because the flag holds the source's answer and not the state of the
    // store.
    EXPECT_TRUE(tracker.overlayStore().get("local")->hasLocalData);
    EXPECT_FALSE(tracker.overlayStore().get("o1")->hasLocalData);
    // The source is declared after the tracker and is therefore destroyed before it. The tracker
    // does not own it, so the pointer has to be cleared first.
    tracker.setDataSource(nullptr);
}

// Uses the recording tracker in both its forms: in front of a real engine, whose answers it must
// return, and alone.
TEST(TrackerTest, TheRecordingTrackerPassesAPreloadOnAndRecordsIt) {
    TempDirectory disk;
    auto real = std::make_shared<Tracker>(disk.path(), false);
    RecordingDataSource source;
    lmtest::RecordingTracker recording(real);
    recording.setDataSource(&source);
    recording.addNimbo(testNimbo("n1", {link("l1", "o1")}));
    // noPreload is true, so adding the overlay asks for nothing. The one request found below, with
    // priority 2, therefore comes from the preload call.
    recording.addOverlay(testOverlay("o1", "3", true));
    EXPECT_TRUE(recording.preloadAugmentation("o1")) << "the real engine has no data for it";
    pumpMain();
    EXPECT_EQ(source.calls, (std::vector<std::string>{"overlay o1 3 2"}));
    recording.insertEmptyDataForOverlayWithRevision("o1", "3");
    EXPECT_FALSE(recording.preloadAugmentation("o1")) << "present now";
    const auto calls = recording.calls();
    // Both calls are recorded, the one that returned true and the one that returned false.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "preloadAugmentation o1"), 2);
    recording.setDataSource(nullptr);

    // Alone it asks nobody and records the call all the same.
    lmtest::RecordingTracker alone;
    EXPECT_FALSE(alone.preloadAugmentation("o1"));
    EXPECT_EQ(alone.calls(), (std::vector<std::string>{"preloadAugmentation o1"}));
}

// The maker of a scripted detection source for a tracker; `made`, when given, points at the source once made.
auto scriptedSource(lm::testsupport::ScriptedSource** made = nullptr) {
    // made is copied into the maker, which runs later, inside the tracker's constructor. The
    // pointer it fills in does not own the source and is good only while the tracker lives.
    return [made](lm::LumoraDetectionManager& manager) {
        auto source = std::make_unique<lm::testsupport::ScriptedSource>();
        source->manager = &manager;
        if (made)
            *made = source.get();
        return source;
    };
}

// Turns each event into one line of text with its info as compact JSON. Object keys come out in
// alphabetical order whatever order they were set in, strings keep their quotes, and an event
// without info ends in "null". The list has no lock; the tests read it after updateState or
// pumpMain has returned, when the calls it made are over.
class RecordingDelegate : public TrackerDelegate {
public:
    void didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& id, int type,
                                                                const nlohmann::json& info) override {
        events.push_back("aug " + std::to_string(code) + " " + id + " " + std::to_string(type) + " " + info.dump());
    }
    void didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) override {
        events.push_back("tracker " + std::to_string(code) + " " + info.dump());
    }
    void didReceiveErrorEventWithInfo(int code, const nlohmann::json& info) override {
        EXPECT_TRUE(platform::RunLoop::isMainThread());
        events.push_back("error " + std::to_string(code) + " " + info.dump());
    }
    // Looks for the complete text of an event, wherever it stands in the list; it says nothing
    // about order.
    bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
    std::vector<std::string> events;
};

std::string joined(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& e : events)
        text += e + "\n";
    return text;
}

// Three routes lead to the delegate and each is tried in turn: tracker events caused by frames,
// augmentation events taken from the core's queue, and log messages posted to the main thread.
TEST(TrackerTest, EngineEventsReachTheDelegate) {
    TempDirectory disk;
    lm::testsupport::ScriptedSource* source = nullptr;
    Tracker tracker(disk.path(), false, scriptedSource(&source));
    RecordingDelegate delegate;
    tracker.setDelegate(&delegate);
    EXPECT_FALSE(tracker.isRunning()) << "stopped until the camera screen starts it";
    tracker.startTracking();
    tracker.addNimbo(testNimbo("n1", {link("l1", "o1")}));
    auto model = std::make_shared<lm::testsupport::ScriptedModel>("w-n1");
    // One entry for each frame fed below: the world is seen in the first three and missing in the
    // last two, so events for both finding and losing it are due.
    source->script = {{model}, {model}, {model}, {}, {}};

    // Sizes for a 640 x 480 frame: one luma byte a pixel, and 240 rows of 320 interleaved CbCr
    // pairs, which is again 640 bytes a row. A luma plane of another size would be refused with an
    // exception.
    std::vector<uint8_t> luma(640 * 480, 100), chroma(640 * 240, 128);
    for (int i = 0; i < 5; ++i) {
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, luma.data(), 640, chroma.data(), 640,
                                  i / 30.0},
                                 nullptr);
        tracker.updateState();
    }
    EXPECT_TRUE(delegate.has("tracker 4 \"w-n1\"")) << joined(delegate.events);
    EXPECT_TRUE(delegate.has("tracker 11 {\"nimboId\":\"n1\",\"worldId\":\"w-n1\"}")) << joined(delegate.events);
    EXPECT_TRUE(delegate.has("tracker 8 null")) << joined(delegate.events);
    EXPECT_TRUE(delegate.has("tracker 5 \"w-n1\"")) << joined(delegate.events);
    EXPECT_TRUE(delegate.has("tracker 9 null")) << joined(delegate.events);

    // Augmentation events posted by a link's augmentation, dispatched by the per-frame update.
    delegate.events.clear();
    namespace aug = orvanta::augmentations;
    // The overlay type is set on each event after it is made, and it is the 10 that stands after
    // the link id in each expected line.
    auto post = [&](aug::AugmentationEvent* event) {
        event->m_overlayType = 10;
        tracker.coreTracker().eventQueue().postEvent(event);
    };
    post(new aug::AugmentationEvents::AugmentationAction("l1", std::make_shared<aug::CTA::ActionLoadURL>("http://a")));
    post(new aug::AugmentationEvents::AugmentationAction("zz", std::make_shared<aug::CTA::ActionInfoPane>("http://i")));
    post(new aug::AugmentationEvents::AugmentationSelected("l1"));
    post(new aug::AugmentationEvents::AugmentationStarted("l1"));
    post(new aug::AugmentationEvents::AugmentationSeekEvent("l1", 2.5));
    post(new aug::AugmentationErrorEvent("l1", "cannot play", true));
    // Posting only fills the queue; the events are dispatched inside this call, in the order in
    // which they were posted.
    tracker.updateState();
    // Six events were posted and five are reported: the selected and started events together give
    // one line. l1 is a link of the stored nimbo n1, so its URL event names world "w-n1"; "zz"
    // belongs to no nimbo and its event has no worldID.
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"aug 8 l1 10 {\"urlStr\":\"http://a\",\"worldID\":\"w-n1\"}",
                                        "aug 22 zz 10 {\"urlStr\":\"http://i\"}", "aug 2 l1 10 \"w-n1\"",
                                        "aug 19 l1 10 2.5",
                                        "aug 20 l1 10 {\"errorString\":\"cannot play\",\"permanent\":true}"}));

    // The engine's warnings and errors arrive on main; information does not.
    delegate.events.clear();
    orvanta::vision::lumoraLogger.getStream(orvanta::vision::LOG_INFO, 40001) << "just saying" << std::endl;
    orvanta::vision::lumoraLogger.getStream(orvanta::vision::LOG_ERROR, 40008) << "Could not open audio device"
                                                                               << std::endl;
    // The error was logged on this thread, which is the main one, and is still not delivered
    // directly. It waits in the main loop like a message from any other thread would.
    EXPECT_TRUE(delegate.events.empty());
    pumpMain();
    ASSERT_EQ(delegate.events.size(), 1u) << joined(delegate.events);
    EXPECT_EQ(delegate.events[0],
              "error 40008 {\"log\":\"Could not open audio device\",\"logLevel\":4,\"tag\":\"Lumora\"}");
    tracker.setDelegate(nullptr);
}

// The camera screen clears the delegate and goes while the graphics thread may be inside a call to it: clearing
// waits for that call, so no call reaches a delegate after it was cleared.
TEST(TrackerTest, ClearingTheDelegateWaitsForACallUnderWayOnAnotherThread) {
    // Holds a call open for as long as the test wants. entered tells the test that the call has
    // begun, released lets it finish, and inCall is above zero from the first to the last
    // statement of the call.
    struct BlockingDelegate : TrackerDelegate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, released = false;
        std::atomic<int> inCall{0};
        void didReceiveTrackerEventWithInfo(int, const nlohmann::json&) override {
            ++inCall;
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            // Waiting gives the mutex up, which is what lets the test take it below to set
            // released.
            changed.wait(lock, [&] { return released; });
            --inCall;
        }
    };
    TempDirectory disk;
    lm::testsupport::ScriptedSource* source = nullptr;
    Tracker tracker(disk.path(), false, scriptedSource(&source));
    BlockingDelegate delegate;
    tracker.setDelegate(&delegate);

    std::thread graphics([&] { tracker.didReceiveTrackerEventWithInfo(5, "w-n1"); });
    {
        std::unique_lock<std::mutex> lock(delegate.mutex);
        // The condition is tested before waiting, so it does not matter whether the graphics
        // thread has sent its signal already.
        delegate.changed.wait(lock, [&] { return delegate.entered; });
    }
    std::atomic<bool> cleared{false};
    std::atomic<int> inCallWhenCleared{-1};
    // Clearing blocks until the call is over, and only the test thread can end that call. Done on
    // the test thread itself, it would wait for ever.
    std::thread owner([&] {
        tracker.setDelegate(nullptr);
        inCallWhenCleared = delegate.inCall.load();
        cleared = true;
    });
    // However long the owner had to reach the link, it must not have come back from clearing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause cannot make a correct tracker fail: if the owner thread has not even started by
    // then, cleared is false as well. A longer pause only makes a wrong early return more likely
    // to be seen.
    EXPECT_FALSE(cleared.load());
    {
        // released is changed under the mutex. Otherwise the change could fall between the
        // delegate's test of the condition and its going to sleep, and the signal would be lost.
        std::lock_guard<std::mutex> lock(delegate.mutex);
        delegate.released = true;
    }
    delegate.changed.notify_all();
    owner.join();
    graphics.join();
    // The value was read directly after setDelegate returned. Zero means that the call had left
    // the delegate by then; the initial -1 would show that the owner never got that far.
    EXPECT_EQ(inCallWhenCleared.load(), 0);
    // And nothing more reaches it.
    tracker.didReceiveTrackerEventWithInfo(5, "w-n1");
    EXPECT_EQ(delegate.inCall.load(), 0);
}

// Only the exact value "1" makes a GL context compulsory. Unset or set to anything else, a machine
// without one passes, and the checks that need a context are left out.
bool glRequired() {
    const char* required = std::getenv("LUMORA_REQUIRE_GL");
    return required && std::string(required) == "1";
}

// Has no application for anyone. Its null answer makes the tracker's loader go on to the next
// host, and asked shows as "name/id" that this one was reached.
struct Host : LKApplicationLoader {
    orvanta::augmentations::ApplicationObject* getApplicationForId(const std::string& name, const std::string& id) override {
        asked.push_back(name + "/" + id);
        return nullptr;
    }
    void releaseApplication(orvanta::augmentations::Application*) override {}
    std::vector<std::string> asked;
};

TEST(TrackerTest, ANewTrackerIsStoppedWithItsContextDefaultsAndLoaders) {
    TempDirectory disk;
    Host first, second;
    // The hosts are declared before the tracker and so are destroyed after it, as loaders the
    // tracker does not own must be.
    Tracker tracker(disk.path(), false, &first);
    EXPECT_EQ(tracker.trackerMode(), 0);
    EXPECT_EQ(tracker.trainingCropRect(), (TrackerRect{0, 0, 640, 480}));
    EXPECT_FALSE(tracker.isRunning());
    tracker.startTracking();
    EXPECT_TRUE(tracker.isRunning());
    tracker.stopTracking();
    EXPECT_FALSE(tracker.isRunning());
    if (glRequired()) {
        ASSERT_NE(tracker.graphicsContext(), nullptr) << "no GL context for the engine's drawing";
    }
    if (tracker.graphicsContext()) {
        EXPECT_TRUE(tracker.graphicsContext()->isRunning());
    }

    // The loader given at construction first, then those registered later, in order.
    tracker.registerApplicationLoader(&second);
    ASSERT_EQ(tracker.appLoader().size(), 2u);
    // Neither host supplies the application, so the search runs through the whole list and ends
    // with null. Each host must have been asked exactly once.
    EXPECT_EQ(tracker.appLoader().getApplication("game", "link"), nullptr);
    EXPECT_EQ(first.asked, std::vector<std::string>{"game/link"});
    EXPECT_EQ(second.asked, std::vector<std::string>{"game/link"});

    // One device and context however often it is created; destroyed, it is opened anew.
    EXPECT_EQ(tracker.audioDevice(), nullptr) << "no audio before tracking starts";
    tracker.createAudioContext();
    const platform::audio::AudioDevice* device = tracker.audioDevice();
    ASSERT_NE(device, nullptr);
    tracker.createAudioContext();
    // The same address, so the second call kept the open device and did not replace it.
    EXPECT_EQ(tracker.audioDevice(), device);
    tracker.destroyAudioContext();
    EXPECT_EQ(tracker.audioDevice(), nullptr);
    tracker.createAudioContext();
    // Only checks that there is a device. Its address is not compared with the old one, since a
    // new object may be placed where the freed one was.
    EXPECT_NE(tracker.audioDevice(), nullptr);

    tracker.setTrainingCropRect({10, 20, 300, 200});
    EXPECT_EQ(tracker.trainingCropRect(), (TrackerRect{10, 20, 300, 200}));
}

TEST(TrackerTest, DetectableModelsAreTheStoredWorlds) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    EXPECT_TRUE(tracker.getDetectableModels().empty());
    tracker.addModel(trigger("w1", "1"));
    tracker.addModel(trigger("w2", "1"));
    EXPECT_EQ(tracker.getDetectableModels(), (std::set<std::string>{"w1", "w2"}));
    tracker.deleteWorld("w1");
    EXPECT_EQ(tracker.getDetectableModels(), (std::set<std::string>{"w2"}));
}

TEST(TrackerTest, AWebPageActionReachesTheDelegateWithTheRectangleItsCornersSpan) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    RecordingDelegate delegate;
    tracker.setDelegate(&delegate);
    namespace aug = orvanta::augmentations;
    using V = aug::Vector3d;
    struct Case {
        const char* what;
        std::vector<V> corners; // p0, p1, p2 as set on the augmentation; none leaves it without corners
        const char* expected;
    };
    // The frame starts at p0, its width is the length from p0 to p1 and its height that from p0 to
    // p2. Corners (1,2), (4,2), (1,4) give x 1, y 2, width 3, height 2. After the quarter turn x
    // and y are still p0, not the smallest corner. Clockwise corners, a first edge of no length
    // and missing corners give the address without a frame.
    const Case cases[] = {
        {"unit square", {V(-0.5, -0.5, 0), V(0.5, -0.5, 0), V(-0.5, 0.5, 0)},
         R"({"URL":"https://page","frame":{"height":1.0,"width":1.0,"x":-0.5,"y":-0.5}})"},
        {"moved and stretched", {V(1, 2, 2), V(4, 2, 2), V(1, 4, 2)},
         R"({"URL":"https://page","frame":{"height":2.0,"width":3.0,"x":1.0,"y":2.0}})"},
        {"turned a quarter in its plane", {V(0, 0, 0), V(0, 2, 0), V(-1, 0, 0)},
         R"({"URL":"https://page","frame":{"height":1.0,"width":2.0,"x":0.0,"y":0.0}})"},
        {"clockwise corners", {V(-0.5, 0.5, 0), V(0.5, 0.5, 0), V(-0.5, -0.5, 0)}, R"({"URL":"https://page"})"},
        {"first edge of no length", {V(1, 1, 0), V(1, 1, 0), V(1, 2, 0)}, R"({"URL":"https://page"})"},
        {"no corners", {}, R"({"URL":"https://page"})"},
    };
    for (const Case& c : cases) {
        // The page has to live until updateState below has handled the action, because the action
        // does not keep it alive, as the last case of this test shows.
        auto web = std::make_shared<aug::AugmentationWeb>("https://page");
        if (!c.corners.empty())
            web->setAnchorPoints(c.corners);
        delegate.events.clear();
        auto* event = new aug::AugmentationEvents::AugmentationAction(
            "l1", std::make_shared<aug::CTA::ActionShowAugmentationWeb>(web));
        event->m_overlayType = 10;
        tracker.coreTracker().eventQueue().postEvent(event);
        tracker.updateState();
        // Other kinds of event are filtered out, so the comparison demands exactly one
        // augmentation event for each case.
        std::vector<std::string> augmentationEvents;
        for (const auto& e : delegate.events)
            if (e.rfind("aug ", 0) == 0)
                augmentationEvents.push_back(e);
        EXPECT_EQ(augmentationEvents, std::vector<std::string>{std::string("aug 21 l1 10 ") + c.expected}) << c.what;
    }
    // A page that is gone by the time the action is handled is not shown.
    delegate.events.clear();
    // The page made in the inner braces has no other owner and is destroyed at the closing brace,
    // so this pointer has expired before the action is even posted.
    std::weak_ptr<aug::Augmentation> gone;
    { gone = std::make_shared<aug::AugmentationWeb>("https://page"); }
    tracker.coreTracker().eventQueue().postEvent(
        new aug::AugmentationEvents::AugmentationAction("l1", std::make_shared<aug::CTA::ActionShowAugmentationWeb>(gone)));
    tracker.updateState();
    EXPECT_TRUE(delegate.events.empty()) << joined(delegate.events);
    tracker.setDelegate(nullptr);
}

TEST(TrackerTest, TouchesAndGesturesReachTheCoreInCameraPixels) {
    // Recogniser states and touch phases as the core counts them.
    const std::pair<int, int> states[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}};
    for (const auto& [given, core] : states)
        EXPECT_EQ(Tracker::coreGestureState(given), core) << "state " << given;
    // Moved and stationary, 1 and 2, both become 2, so the mapping cannot be turned back. Numbers
    // outside 0 to 4 become 0.
    const std::pair<int, int> phases[] = {{-1, 0}, {0, 1}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 0}};
    for (const auto& [given, core] : phases)
        EXPECT_EQ(Tracker::coreTouchPhase(given), core) << "phase " << given;

    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    tracker.startTracking();
    lm::testsupport::LogCapture log;
    // One positive and one negative coordinate, because they tell truncation from rounding: 10.9
    // gives 10, not 11, and -3.7 gives -3, where rounding down would give -4.
    tracker.findAugmentation({10.9f, -3.7f});
    EXPECT_TRUE(log.contains("Tap event << 10, -3")) << "truncated toward zero";
    tracker.didPanWithTranslationVelocityLatestTouchRecognizerState({1, 1}, {2, 2}, {10.9f, -3.7f}, 2);
    tracker.didPinchWithScaleAtLocationAngleRecognizerState(1.5f, {5, 5}, 0.1f, 1);
    tracker.didRotateWithAngleAtLocationRecognizerState(0.3f, {5, 5}, 3);
    tracker.didTouchAtLocationWithPhase({5, 5}, 2);
    tracker.attachAugmentationAtPoint({5, 5});
    // The words are compared with the core's log messages letter for letter, so the spelling here
    // has to stay as the core writes it.
    for (const char* kind : {"Swipe", "Pinch", "Rotate", "Touch", "Double Tap"})
        EXPECT_TRUE(log.contains(std::string("Recieved a ") + kind + " event")) << kind;
    // The attachment rectangle reaches the core, which refuses an empty one.
    EXPECT_THROW(tracker.setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(0, 90, {0, 0, 0, 0}),
                 std::invalid_argument);
    EXPECT_NO_THROW(
        tracker.setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(0, 90, {10, 10, 200, 100}));
}

// Keeps one entry for each assessed frame. The test below uses only their number, not the ratings.
struct AssessmentDelegate : TrackerDelegate {
    void didAssessTrainingWithStatus(int status) override { statuses.push_back(status); }
    std::vector<int> statuses;
};

TEST(TrackerTest, WhileAnAugmentationCoversTheCameraFramesOnlyRefreshTheBackground) {
    TempDirectory disk;
    lm::testsupport::ScriptedSource* source = nullptr;
    Tracker tracker(disk.path(), false, scriptedSource(&source));
    AssessmentDelegate delegate;
    tracker.setDelegate(&delegate);
    tracker.startTracking();
    tracker.addNimbo(testNimbo("n1", {link("l1", "o1")}));
    auto model = std::make_shared<lm::testsupport::ScriptedModel>("w-n1");
    // Nine frames are fed in this test, so twenty entries never run out and a halt in tracking
    // cannot be put down to the end of the script.
    source->script.assign(20, {model});
    std::vector<uint8_t> luma(640 * 480, 100), chroma(640 * 240, 128);
    const auto feed = [&](int i) {
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, luma.data(), 640, chroma.data(), 640,
                                  i / 30.0},
                                 nullptr);
    };
    for (int i = 0; i < 3; ++i) {
        feed(i);
        tracker.updateState();
    }
    // The nimbo has to be tracked before the page covers the camera; otherwise the unchanged frame
    // count further down would prove nothing.
    ASSERT_EQ(tracker.getTrackedNimboIds(), std::vector<std::string>{"n1"});

    // A page flown onto the camera: from now on frames are neither tracked nor assessed.
    auto page = std::make_shared<orvanta::augmentations::AugmentationWeb>("https://page");
    using V = orvanta::augmentations::Vector3d;
    page->setAnchorPoints({V(-0.5, -0.5, 0), V(0.5, -0.5, 0), V(-0.5, 0.5, 0)});
    ASSERT_TRUE(tracker.coreTracker().attachAugmentationToCamera(page, lm::ScreenRect{0, 0, 640, 480}, false, "w-n1"));
    // The source's count of frames so far. It is compared again after the covered frames and after
    // the last one.
    const size_t tracked = source->frame;
    for (int i = 3; i < 6; ++i)
        feed(i);
    // Mode 2 would have the frame assessed. With the page still attached, frame 6 must give
    // neither a rating nor a step in tracking.
    tracker.setTrackerMode(2);
    feed(6);
    EXPECT_EQ(source->frame, tracked) << "no frame reached tracking";
    EXPECT_TRUE(delegate.statuses.empty()) << "no frame was assessed";

    tracker.coreTracker().detachAugmentationFromCamera();
    feed(7);
    // The mode is still 2 at this point, so the first frame after the page is detached is
    // assessed, and it gives the only rating of the test.
    EXPECT_EQ(delegate.statuses.size(), 1u) << "assessed again once nothing covers the camera";
    tracker.setTrackerMode(0);
    feed(8);
    // Exactly one more than before: frame 7 went to training and only frame 8, fed after the
    // return to mode 0, reached tracking.
    EXPECT_EQ(source->frame, tracked + 1) << "tracked again";
    tracker.setDelegate(nullptr);
}

TEST(TrackerTest, FrameRatesAreLoggedOnceEveryHundredCounts) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false, scriptedSource());
    tracker.startTracking();
    std::vector<uint8_t> luma(640 * 480, 100), chroma(640 * 240, 128);
    const auto feed = [&](int i) {
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, luma.data(), 640, chroma.data(), 640,
                                  i / 30.0},
                                 nullptr);
    };
    // The counters are the process's: once started, any hundred counts in a row log exactly one line.
    feed(0);
    tracker.drawWithViewNumber(0);
    // The capture starts after the first counts, so that a line caused by earlier tests or by
    // starting the counters is not among its records.
    lm::testsupport::LogCapture log(orvanta::vision::lumoraLogger, orvanta::vision::LOG_INFO);
    for (int i = 1; i <= 100; ++i) {
        feed(i);
        tracker.drawWithViewNumber(0);
        tracker.drawWithViewNumber(1); // only view 0 counts
    }
    // A hundred further frames would bring a second line if they were counted, so the single line
    // found below also proves that mode 4 leaves the counter alone.
    tracker.setTrackerMode(4);
    for (int i = 0; i < 100; ++i)
        feed(i); // ignored frames are not counted
    std::vector<std::string> processed, drawn;
    for (const auto& record : log.records()) {
        // A search that may match only at position 0, which makes it a test for the beginning of
        // the message. The time and rate that follow differ from run to run and are not compared.
        if (record.message.rfind("Processed frames: 100 times in ", 0) == 0)
            processed.push_back(record.message);
        if (record.message.rfind("Drawing frames: 100 times in ", 0) == 0)
            drawn.push_back(record.message);
    }
    // Stops the test here when the count is wrong, because the checks below read the first
    // element.
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(drawn.size(), 1u);
    EXPECT_NE(processed[0].find(" seconds. Rate: "), std::string::npos) << processed[0];
    EXPECT_NE(processed[0].find("/s"), std::string::npos) << processed[0];
    for (const auto& record : log.records()) {
        if (record.message.find("frames: 100 times") != std::string::npos) {
            EXPECT_EQ(record.level, orvanta::vision::LOG_INFO);
        }
    }
}

} // namespace
