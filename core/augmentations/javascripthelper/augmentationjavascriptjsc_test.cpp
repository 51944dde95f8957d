/*
 * Runs small scripts through the JavaScriptCore overlay and checks what comes out the other side.
 * A test registers fake assets by name, writes script text to a temporary file, makes the overlay
 * and steps it with update(time). The first successful update runs the script's top level and its
 * "start" handlers, and later ones run "tick". Results are read back from the fakes' counters, the
 * events caught in the queue and the captured log. Assets must be registered before the script
 * names them. A table of badly behaved scripts goes through one shared test, with limits and URL
 * schemes checked separately.
 */
#include "core/augmentations/javascripthelper/augmentationjavascriptjsc.h"

#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::augmentations {
namespace {

using lumora::testsupport::LogCapture;
using lumora::testsupport::TempDirectory;
using Script = AugmentationJavascriptJavaScriptCore;

// An asset that records what the script host asks of it, and plays "finished" on demand.
class FakeAsset : public Asset {
public:
    // Starts with exactly three anchor points, the number the script host accepts on a write. The
    // anchors test reads these defaults back as "0,0,0 1,0,0 0,1,0".
    explicit FakeAsset(std::string linkId, int layer = 0) : m_linkId(std::move(linkId)), m_layer(layer) {
        m_anchors = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
    }

    const std::string& getLinkId() const override { return m_linkId; }
    // Counts the call, then reports the end at most once: the asset must be playing, the test must
    // have set finished, and m_endReported must still be false. Neither reset() nor start() clears
    // that flag, so a fake that has ended stays silent when played again.
    void update(double) override {
        ++updates;
        if (m_playing && finished && !m_endReported) {
            m_endReported = true;
            raise(AssetEventEnd);
        }
    }
    // Follows m_playing, which start() sets and stop() and reset() clear. pause() leaves it alone,
    // so a paused fake still counts as active.
    bool isActive() const override { return m_playing; }
    // Keeps the view number of each draw, so a test can tell the normal view (0) from the
    // off-screen one (-1) as well as count draws.
    void draw(const SE3d&, const Matrix4d&, int viewNumber) override { drawnViews.push_back(viewNumber); }
    void initGL() override { ++glInits; }
    bool isReady() override { return true; }
    void releaseGL() override { ++glReleases; }
    void reset() override {
        ++resets;
        m_playing = false;
    }
    void start() override {
        ++starts;
        m_playing = true;
    }
    void stop() override { m_playing = false; }
    void pause() override { ++pauses; }
    // Raises the load event at once, inside the caller's own call. When a script calls load(), the
    // host is therefore told of the event while script code is still running.
    void load() override { raise(AssetEventLoad); }
    void unload() override {}
    int getLayer() const override { return m_layer; }
    void setLayer(int layer) override { m_layer = layer; }
    const std::vector<Vector3d>& getAnchorPoints() const override { return m_anchors; }
    void setAnchorPoints(const std::vector<Vector3d>& points) override {
        ++anchorWrites;
        m_anchors = points;
    }
    // Handlers are stored as bare pointers and are not owned, so a handler must be removed before
    // it is destroyed or raise() would call through a dangling pointer. Nothing here locks the
    // list, so it must not change while another thread is raising.
    void addEventHandler(AssetEventHandler* handler) override { m_handlers.push_back(handler); }
    void removeEventHandler(AssetEventHandler* handler) override { std::erase(m_handlers, handler); }
    // A negative hitDistance means a miss, and then *distance is left as the caller had it. The
    // layer test relies on this when it expects -1 to survive a miss.
    bool intersect(const TouchEventBase&, double* distance) override {
        if (hitDistance < 0)
            return false;
        *distance = hitDistance;
        return true;
    }
    // Turns a touch into a tap event, which lets a test follow a touch through the host into the
    // script's "tap" handler.
    void touch(const TouchEventBase&, double) override {
        ++touches;
        raise(AssetEventTap);
    }

    // Calls the handlers in registration order on the calling thread. It walks the live vector, so
    // a handler must not add or remove handlers while it is being called.
    void raise(int code) {
        for (AssetEventHandler* handler : m_handlers)
            handler->onAssetEvent(code);
    }
    size_t handlerCount() const { return m_handlers.size(); }

    // Set by a test to make the next update() of a playing fake raise the end event.
    bool finished = false;
    double hitDistance = -1;
    int updates = 0, starts = 0, resets = 0, pauses = 0, glInits = 0, glReleases = 0, anchorWrites = 0, touches = 0;
    std::vector<int> drawnViews;

private:
    std::string m_linkId;
    int m_layer;
    bool m_playing = false;
    // Guards against raising the end again on every update after finished is set.
    bool m_endReported = false;
    std::vector<Vector3d> m_anchors;
    std::vector<AssetEventHandler*> m_handlers;
};

class FakeFactory : public AssetFactory {
public:
    // An unknown name gives null, which the host reports to the script as "No asset named ...".
    AssetPtr getAsset(const std::string& name) override {
        const auto found = assets.find(name);
        return found == assets.end() ? nullptr : found->second;
    }
    // Returns the concrete fake so the test can read its counters, while the map shares ownership.
    // The link id is derived from the name, so "clip" gets "link-clip". Adding a name again
    // replaces the map entry but not pointers already handed out.
    std::shared_ptr<FakeAsset> add(const std::string& name, int layer = 0) {
        auto asset = std::make_shared<FakeAsset>("link-" + name, layer);
        assets[name] = asset;
        return asset;
    }
    std::map<std::string, AssetPtr> assets;
};

// Keeps every posted event for the test to look at.
class CapturingQueue : public AugmentationEventQueue {
public:
    // Takes ownership of the raw pointer, so posted events live as long as the queue does.
    void postEvent(AugmentationEvent* event) override { events.emplace_back(event); }
    // Finds actions in posting order with two casts: first the event must be an
    // AugmentationAction, then the action it carries must be of the requested type. The returned
    // pointers are borrowed from events and stay valid while those events are kept, even if the
    // vector grows.
    template <class Action> std::vector<const Action*> actions() const {
        std::vector<const Action*> found;
        for (const auto& event : events)
            if (auto* action = dynamic_cast<const AugmentationEvents::AugmentationAction*>(event.get()))
                if (auto* typed = dynamic_cast<const Action*>(action->m_action.get()))
                    found.push_back(typed);
        return found;
    }
    // Counts actions of any type. Comparing this with the per-type results shows that nothing
    // unexpected was posted as well.
    size_t actionCount() const {
        size_t count = 0;
        for (const auto& event : events)
            count += dynamic_cast<const AugmentationEvents::AugmentationAction*>(event.get()) != nullptr;
        return count;
    }
    std::vector<std::unique_ptr<AugmentationEvent>> events;
};

// Messages the scripts log (through "log", at debug level with code 0).
std::vector<std::string> scriptLogs(const LogCapture& capture) {
    // The level and code filter leaves out the host's own records, such as "JSC Exception: ...",
    // so tests can compare the complete list of script messages.
    std::vector<std::string> logs;
    for (const auto& record : capture.records())
        if (record.level == vision::LOG_DEBUG && record.code == 0)
            logs.push_back(record.message);
    return logs;
}

// The overlay under test keeps bare pointers to this fixture's factory and queue. Tests hold the
// overlay in a local variable, which is destroyed before the fixture's members.
class ScriptFixture : public ::testing::Test {
protected:
    // Binary mode keeps newlines and NUL bytes exactly as given. The temporary stream closes at
    // the end of the statement, so the file is complete on return. Reusing a name overwrites the
    // earlier file, and an overlay reads its file on first use rather than when made, so update
    // the first overlay before writing a second script under the same name.
    std::string writeScript(const std::string& text, const std::string& name = "script") {
        const std::string path = m_disk / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Gives the overlay the id and type that tests later expect on its events, and points its
    // queue at the fixture's. The script has not run yet when this returns.
    std::unique_ptr<Script> make(const std::string& path) {
        auto script = std::make_unique<Script>(path, &m_factory);
        script->setId("scripted-link");
        script->setOverlayType(AugmentationTypeScript);
        script->m_eventQueue = &m_queue;
        return script;
    }
    std::unique_ptr<Script> makeFromText(const std::string& text) { return make(writeScript(text)); }

    TempDirectory m_disk;
    FakeFactory m_factory;
    CapturingQueue m_queue;
    LogCapture m_log{vision::augmentationsLogger};
    const SE3d m_pose;
    const Matrix4d m_projection;
};

// ---- the script drives the kit

TEST_F(ScriptFixture, ScriptStartsItsAssetOpensOneUrlLeavesFullScreenAndHearsTheEnd) {
    auto clip = m_factory.add("clip", 2);
    auto script = makeFromText(R"(
        var clip;
        var ticks = 0;
        on("start", function () {
            log("start at " + hrtime());
            clip = new Asset("clip");
            clip.start();
            clip.on("end", function () { log("end at " + hrtime()); });
        });
        on("tick", function () {
            ticks++;
            log("tick at " + hrtime());
            if (ticks == 1) loadUrl("https://a.test/x");
            if (ticks == 2) endFullscreen();
            if (ticks == 3) clip.fullscreen(1);
        });
    )");

    // The first update runs "start" alone, so ticks 1, 2 and 3 fall at 1.3125, 1.375 and 1.4375.
    // They post the URL, the full-screen cancel and the full-screen request in turn, which makes
    // three actions; the tick at 1.5 posts none.
    const double times[] = {1.25, 1.3125, 1.375, 1.4375, 1.5};
    script->update(times[0]);
    EXPECT_EQ(clip->starts, 1);
    EXPECT_EQ(clip->updates, 0) << "an asset made during the update is updated from the next one";
    script->update(times[1]);
    script->update(times[2]);
    clip->finished = true; // plays to its end between two updates
    script->update(times[3]);
    script->update(times[4]);

    // The end shares its time with the third tick and comes before it: assets are updated and
    // their events delivered before the tick handlers of the same update run.
    const std::vector<std::string> expected = {
        "start at 1.25",  "tick at 1.3125", "tick at 1.375",
        "end at 1.4375",  "tick at 1.4375", "tick at 1.5",
    };
    EXPECT_EQ(scriptLogs(m_log), expected);

    const auto urls = m_queue.actions<CTA::ActionLoadURL>();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]->m_url, "https://a.test/x");
    const auto cancels = m_queue.actions<CTA::ActionFullscreenCancel>();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]->m_linkId, "scripted-link");
    const auto fullscreen = m_queue.actions<CTA::ActionFullscreenAsset>();
    ASSERT_EQ(fullscreen.size(), 1u);
    EXPECT_EQ(fullscreen[0]->m_assetName, "clip");
    EXPECT_EQ(fullscreen[0]->m_linkId, "link-clip");
    EXPECT_TRUE(fullscreen[0]->m_keepCamera);
    EXPECT_EQ(m_queue.actionCount(), 3u);
    for (const auto& event : m_queue.events) {
        EXPECT_EQ(event->m_id, "scripted-link");
        EXPECT_EQ(event->m_overlayType, AugmentationTypeScript);
    }

    // The started asset is drawn for the view and for the off-screen view.
    script->draw(m_pose, m_projection, false);
    script->draw(m_pose, m_projection, true);
    EXPECT_EQ(clip->drawnViews, (std::vector<int>{0, -1}));
}

TEST_F(ScriptFixture, HrtimeIsZeroAtTopLevelAndTheUpdateTimeInHandlers) {
    auto script = makeFromText(R"(
        log("top " + hrtime());
        on("start", function () { log("start " + hrtime()); });
        on("tick", function () { log("tick " + hrtime()); });
    )");
    // The times need different number formats: 1e-7 prints with an exponent and 12345.678901234567
    // needs 17 significant digits, so a time rounded or narrowed on its way to the script would
    // change the text.
    script->update(0.1);
    script->update(1e-7);
    script->update(12345.678901234567);
    EXPECT_EQ(scriptLogs(m_log),
              (std::vector<std::string>{"top 0", "start 0.1", "tick 1e-7", "tick 12345.678901234567"}));
}

TEST_F(ScriptFixture, StartRunsOnceThenTicksAndARewindStartsAgain) {
    // The first update logs A and B, then B throws because failures is 1. The second runs both
    // again with failures at 0 and succeeds. Had the top level run again too, failures would be
    // back at 1 and the second update would throw as well. The third logs "tick" twice, since one
    // function registered twice is called twice. "Tick" and "pause" match no event.
    auto script = makeFromText(R"(
        var failures = 1;
        on("start", function () { log("start A"); });
        on("start", function () { log("start B"); if (failures-- > 0) throw new Error("not yet"); });
        var tick = function () { log("tick"); };
        on("tick", tick);
        on("tick", tick);
        on("Tick", function () { log("wrong case"); });
        on("reset", function () { log("reset"); });
        on("pause", function () { log("pause"); });
    )");
    EXPECT_THROW(script->update(1), std::runtime_error);
    EXPECT_TRUE(m_log.contains("JSC Exception: Error: not yet"));
    script->update(2); // every start handler again
    script->update(3);
    script->reset();
    script->update(4);
    script->pause();
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"start A", "start B", "start A", "start B", "tick", "tick",
                                                           "reset", "start A", "start B"}));
}

TEST_F(ScriptFixture, ReadinessFollowsTheSpinnerOnceStarted) {
    // The first update only starts the script, so the spinner is still on and the overlay is not
    // ready. The first tick comes with the second update and turns it off.
    auto script = makeFromText(R"(
        on("tick", function () { nimbo.showSpinner = false; });
    )");
    EXPECT_TRUE(script->isReady()) << "not started yet";
    script->update(1);
    EXPECT_FALSE(script->isReady()) << "the spinner is still on";
    script->update(2);
    EXPECT_TRUE(script->isReady());

    // Here the top level turns the spinner off, so the overlay is ready both before and after it
    // starts. The attempted delete raises a TypeError and leaves the setting in place. This script
    // reuses the first one's file name, which is harmless because the first has already run.
    auto undeletable = makeFromText(R"(
        showSpinner = false;
        try { delete nimbo.showSpinner; } catch (e) { log(e.name); }
        log(nimbo.hrtime === hrtime);
    )");
    EXPECT_TRUE(undeletable->isReady());
    undeletable->update(1);
    EXPECT_TRUE(undeletable->isReady());
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"TypeError", "true"}));
}

TEST_F(ScriptFixture, OnlyTheKitsNamesAreAddedToTheScriptsGlobals) {
    // getOwnPropertyNames also lists non-enumerable names, so nothing can hide from the filter.
    // The script's own three variables are globals too and are excluded by name. An engine that
    // brings a new built-in global makes this test fail until the name is added to the standard
    // list. The last loop checks the opposite direction: each kit name must exist.
    auto script = makeFromText(R"(
        var standard = ["Object", "Function", "Array", "Number", "parseFloat", "parseInt", "Infinity", "NaN",
            "undefined", "Boolean", "String", "Symbol", "Date", "Promise", "RegExp", "Error", "AggregateError",
            "EvalError", "RangeError", "ReferenceError", "SyntaxError", "TypeError", "URIError", "globalThis", "JSON",
            "Math", "Intl", "ArrayBuffer", "Uint8Array", "Int8Array", "Uint16Array", "Int16Array", "Uint32Array",
            "Int32Array", "Float32Array", "Float64Array", "Uint8ClampedArray", "BigUint64Array", "BigInt64Array",
            "DataView", "Map", "BigInt", "Set", "WeakMap", "WeakSet", "Proxy", "Reflect", "FinalizationRegistry",
            "WeakRef", "decodeURI", "decodeURIComponent", "encodeURI", "encodeURIComponent", "escape", "unescape",
            "eval", "isFinite", "isNaN", "SharedArrayBuffer", "Atomics", "WebAssembly", "console", "Temporal",
            "ShadowRealm", "Iterator", "Float16Array"];
        var kit = ["Asset", "showSpinner", "nimbo", "log", "loadUrl", "hrtime", "on", "endFullscreen"];
        var extra = Object.getOwnPropertyNames(globalThis).filter(function (name) {
            return standard.indexOf(name) < 0 && kit.indexOf(name) < 0 && name != "standard" && name != "kit"
                && name != "extra";
        });
        log("extra:" + extra.join(","));
        kit.forEach(function (name) { if (!(name in globalThis)) log("missing " + name); });
    )");
    script->update(1);
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"extra:"}));
}

TEST_F(ScriptFixture, LogTextIsCutAtOneKibibyteOnACharacterBoundary) {
    // The limit counts UTF-8 bytes, not characters. The accented letter takes two bytes, so 600 of
    // them make 1200 and the cut keeps 512 letters, exactly 1024 bytes. Extra arguments are
    // ignored, and a call with none logs nothing, which leaves three records.
    auto script = makeFromText(R"(
        log("x".repeat(5000));
        log("\u00e9".repeat(600));
        log(1, 2);
        log();
    )");
    script->update(1);
    const auto logs = scriptLogs(m_log);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0], std::string(1024, 'x'));
    EXPECT_EQ(logs[1].size(), 1024u);
    EXPECT_EQ(logs[1].substr(1022), "\u00e9");
    EXPECT_EQ(logs[2], "1");
}

TEST_F(ScriptFixture, NamesAreTextOfAnyUnitsIncludingNul) {
    // The explicit length is needed because building the string from the pointer alone would stop
    // at the NUL and register "a".
    m_factory.add(std::string("a\0b", 3));
    m_factory.add("\u00e9\U0001F600");
    // The second name is written in the script as a surrogate pair, while the factory holds the
    // same character in UTF-8, so the lookup works only if the conversion joins the pair.
    auto script = makeFromText(R"(
        var first = new Asset("a\u0000b");
        var second = new Asset("\u00e9\ud83d\ude00");
        log(first.name.length + " " + second.name);
    )");
    script->update(1);
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"3 \u00e9\U0001F600"}));
}

// ---- the "Asset" class

TEST_F(ScriptFixture, AssetObjectsOfOneNameShareTheirAssetAndHandlers) {
    auto a = m_factory.add("a");
    auto five = m_factory.add("5");
    // The number 5 finds the asset registered as "5", yet its name property stays a number.
    // Registering "end" with no function, or with 5 in its place, is ignored without an exception,
    // since a throw here would fail the first update.
    auto script = makeFromText(R"(
        var one = new Asset("a");
        var two = new Asset("a");
        one.on("tap", function () { log("tap one"); });
        two.on("tap", function () { log("tap two"); });
        two.on("Tap", function () { log("wrong case"); });
        two.on("load", function () { log("load"); });
        two.on("end");
        two.on("end", 5);
        var number = new Asset(5);
        log(typeof number.name + " " + one.name + " " + (one.name === two.name));
        two.load();
    )");
    script->update(1);
    EXPECT_EQ(a->handlerCount(), 1u) << "one holder for the name";
    EXPECT_EQ(five->handlerCount(), 1u);
    // Both script objects hear this one tap, in the order they registered. The unknown code 42 and
    // the double tap, which has no handler, must add nothing to the log.
    a->raise(AssetEventTap);
    a->raise(42); // no such event
    a->raise(AssetEventDoubleTap);
    script->update(2);
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"number a true", "load", "tap one", "tap two"}));
    // This resets the unique_ptr and so destroys the overlay. It is not the overlay's own reset(),
    // which rewinds the script.
    script.reset();
    EXPECT_EQ(a->handlerCount(), 0u) << "the holder unregisters with the script host";
}

// Asset events arrive on other threads (loads, touches) and reach the script only in updates, each exactly once.
TEST_F(ScriptFixture, EventsFromAnotherThreadReachTheScriptOnceEach) {
    auto clip = m_factory.add("clip");
    auto script = makeFromText(R"(
        var taps = 0;
        new Asset("clip").on("tap", function () { taps++; });
        on("reset", function () { log("taps " + taps); });
    )");
    // The tap handler has to be registered before the other thread starts, because the fake's
    // handler list has no lock and may only be read from then on.
    script->update(0);
    // Joined on every way out, so a failing update fails the test instead of ending the process.
    std::jthread raiser([&] {
        for (int i = 0; i < 2000; ++i)
            clip->raise(AssetEventTap);
    });
    double time = 0;
    for (int i = 0; i < 200; ++i)
        script->update(time += 0.01);
    raiser.join();
    // Taps raised after the loop's last update are still waiting, so one more update is needed
    // after the join. The "reset" handler then logs the total: a lost event would give less than
    // 2000 and a repeated one more.
    script->update(time += 0.01);
    script->reset();
    EXPECT_EQ(scriptLogs(m_log), std::vector<std::string>{"taps 2000"});
}

TEST_F(ScriptFixture, AnchorsAndLayerTakeOnlySuitableValues) {
    auto clip = m_factory.add("clip");
    // Four points are ignored, as is an array holding a non-object. The array-like object is
    // taken, with the text "4" converted to a number. For the layer, the text "2" is ignored,
    // fractions are cut towards zero (2.9 gives 2, -2.9 gives -2), and 1e12 is held at the largest
    // int.
    auto script = makeFromText(R"(
        var clip = new Asset("clip");
        function show() {
            var a = clip.anchors;
            log(a.length + ":" + a.map(function (p) { return p.x + "," + p.y + "," + p.z; }).join(" ") +
                " layer " + clip.layer);
        }
        show();
        clip.anchors = [{x: 1, y: 2, z: 3}, {x: 4, y: 5, z: 6}, {x: 7, y: 8, z: 9}, {x: 0, y: 0, z: 0}];
        try { clip.anchors = [{x: 1, y: 2, z: 3}, 5, {x: 7, y: 8, z: 9}]; } catch (e) { log("refused"); }
        show();
        clip.anchors = {length: 3, 0: {x: 1, y: 1, z: 1}, 1: {x: 2, y: 2, z: 2}, 2: {x: 3, y: 3, z: "4"}};
        show();
        try { clip.layer = "2"; } catch (e) { log("refused layer"); }
        show();
        clip.layer = 2.9; show();
        clip.layer = -2.9; show();
        clip.layer = 1e12; show();
    )");
    script->update(1);
    const auto logs = scriptLogs(m_log);
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0], "3:0,0,0 1,0,0 0,1,0 layer 0");
    EXPECT_EQ(clip->getLayer(), 2147483647);
    EXPECT_EQ(clip->anchorWrites, 1) << "only the array-like object of three points is taken";
    EXPECT_EQ(clip->getAnchorPoints()[2], Vector3d(3, 3, 4));
    const std::vector<std::string> expectedTail = {
        "3:1,1,1 2,2,2 3,3,4 layer 0", "3:1,1,1 2,2,2 3,3,4 layer 0", "3:1,1,1 2,2,2 3,3,4 layer 2",
        "3:1,1,1 2,2,2 3,3,4 layer -2", "3:1,1,1 2,2,2 3,3,4 layer 2147483647"};
    // The last five records must all come from show(), so this also proves that assigning the text
    // layer raised no exception: "refused layer" would otherwise appear among them.
    EXPECT_EQ(std::vector<std::string>(logs.end() - 5, logs.end()), expectedTail);
}

TEST_F(ScriptFixture, FullscreenSendsTheFlagsTruthiness) {
    m_factory.add("clip");
    // A missing argument is undefined and so false, 1 is true and the empty string is false. Each
    // call still posts a request.
    auto script = makeFromText(R"(
        var clip = new Asset("clip");
        clip.fullscreen();
        clip.fullscreen(1);
        clip.fullscreen("");
    )");
    script->update(1);
    const auto requests = m_queue.actions<CTA::ActionFullscreenAsset>();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0]->m_keepCamera);
    EXPECT_TRUE(requests[1]->m_keepCamera);
    EXPECT_FALSE(requests[2]->m_keepCamera);
}

TEST_F(ScriptFixture, TheLowestLayerHitWinsAndDrawingGoesFromTheHighestLayer) {
    auto low = m_factory.add("low", 0);
    auto high = m_factory.add("high", 2);
    auto other = m_factory.add("other", 0);
    auto hidden = m_factory.add("hidden", 1);
    auto script = makeFromText(R"(
        ["low", "high", "other"].forEach(function (name) { new Asset(name).start(); });
        new Asset("hidden");
        new Asset("low").on("tap", function () { log("low tapped"); });
    )");
    const TouchEventTap tap(Vector3d(0, 0, 0), Vector3d(0, 0, 1));
    double distance = -1;
    EXPECT_THROW(script->draw(m_pose, m_projection, false), std::runtime_error) << "no script host yet";

    // Makes the host and starts three assets. "hidden" is created but not started, so it is known
    // to the host yet inactive.
    script->update(1);
    script->start();
    script->draw(m_pose, m_projection, false);
    EXPECT_EQ(high->drawnViews.size(), 1u);
    EXPECT_EQ(low->drawnViews.size(), 1u);
    EXPECT_TRUE(hidden->drawnViews.empty()) << "not started";

    // The layer is compared before the distance: "low" on layer 0 at distance 5 beats "high" on
    // layer 2 at distance 1. Distance decides only within a layer, as "other" at 4 then shows
    // against "low" at 5.
    low->hitDistance = 5;
    high->hitDistance = 1;
    EXPECT_TRUE(script->hitTest(tap, &distance));
    EXPECT_EQ(distance, 5) << "the lower layer wins";
    other->hitDistance = 4;
    EXPECT_TRUE(script->hitTest(tap, &distance));
    EXPECT_EQ(distance, 4) << "the nearer of one layer wins";
    other->hitDistance = -1;
    script->handleTouch(tap, 7);
    EXPECT_EQ(low->touches, 1);
    EXPECT_EQ(high->touches, 0);
    // The tap was raised inside handleTouch, but the script hears it only when the next update
    // delivers waiting events.
    script->update(2);
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"low tapped"}));

    low->hitDistance = high->hitDistance = -1;
    distance = -1;
    EXPECT_FALSE(script->hitTest(tap, &distance));
    EXPECT_EQ(distance, -1);
}

TEST_F(ScriptFixture, GLAndRewindReachEveryAsset) {
    auto a = m_factory.add("a");
    auto b = m_factory.add("b");
    auto script = makeFromText(R"(new Asset("a"); new Asset("b").start();)");
    // No update has run yet, so this call makes the host and runs the top level, which creates
    // both assets. Setup, release and rewind must reach "a" as well, although it was never
    // started.
    script->ensureGLInitialised();
    script->releaseGLIfInitialised();
    script->reset();
    EXPECT_EQ(a->glInits + b->glInits, 2);
    EXPECT_EQ(a->glReleases + b->glReleases, 2);
    EXPECT_EQ(a->resets + b->resets, 2);
}

TEST(ScriptedAugmentation, NeedsAnAssetFactory) {
    try {
        // The path does not exist, yet the error is about the factory: that check comes in the
        // constructor, before the file is touched.
        Script script("/nonexistent", nullptr);
        FAIL() << "made without a factory";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Scripted nimbos need an asset manager");
    }
}

// ---- hostile scripts

struct HostileCase {
    const char* name;
    // A std::string rather than a C string, so that a case can hold text beyond a NUL byte.
    std::string script;           // the file's bytes; see file below
    enum { Text, Missing, Big } file;
    // Updates before this one must raise nothing. Later ones are not checked, because some
    // failures repeat and others stop the script quietly.
    int errorAtUpdate;            // 1-based update that raises; 0 for none
    // Compared as a whole with the raised error, unlike logText, which may be any part of a
    // record.
    const char* errorText;        // what the raised error says
    const char* logText;          // a record the host logs ("" for none)
};

// Lets the test framework print a case by name instead of dumping its raw bytes.
std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class HostileScripts : public ScriptFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileScripts, GiveTheirErrorOrNoEventAndTheFramesGoOn) {
    const HostileCase& c = GetParam();
    auto clip = m_factory.add("clip");
    // Together with "clip" this registers 65 names, so the case with 65 assets fails on the limit
    // and not on an unknown name.
    for (int i = 1; i <= 64; ++i)
        m_factory.add("clip" + std::to_string(i));
    std::string path;
    // The big file is a valid log call followed by a comment of 2 << 20 = 2097152 filler bytes,
    // against a limit of 1048576, so its size is the only thing wrong with it.
    if (c.file == HostileCase::Missing)
        path = m_disk / "absent";
    else if (c.file == HostileCase::Big)
        path = writeScript("log('big');\n//" + std::string(2 << 20, 'x'));
    else
        path = writeScript(c.script);
    auto script = make(path);

    double slowest = 0;
    // Four updates cover the top level and start in the first and three ticks after it. This is
    // why the looping tick handler is expected to fail at update 2.
    for (int update = 1; update <= 4; ++update) {
        const auto began = std::chrono::steady_clock::now();
        std::string error;
        try {
            script->update(update);
        } catch (const std::runtime_error& raised) {
            error = raised.what();
        }
        // The slowest time is printed for information and not compared with a limit.
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (update == c.errorAtUpdate) {
            EXPECT_EQ(error, c.errorText) << "update " << update;
        } else if (c.errorAtUpdate == 0 || update < c.errorAtUpdate) {
            EXPECT_EQ(error, "") << "update " << update;
        }
    }
    std::printf("[ %s ] slowest update %.1f ms\n", c.name, slowest * 1e3);
    if (*c.logText) {
        EXPECT_TRUE(m_log.contains(c.logText)) << "log lacks: " << c.logText;
    }
    EXPECT_EQ(m_queue.actionCount(), 0u) << "no action leaves a hostile script";
    EXPECT_EQ(clip->anchorWrites, 0);

    // The frame goes on: a well-behaved script beside it still plays and draws its asset.
    auto drawn = m_factory.add("drawn");
    // This overlay has its own script host but shares the factory and queue with the failed one.
    // It overwrites the script file, which the earlier overlay no longer needs for the checks that
    // follow.
    auto bystander = makeFromText(R"(on("start", function () { new Asset("drawn").start(); });)");
    bystander->update(5);
    bystander->draw(m_pose, m_projection, false);
    EXPECT_EQ(drawn->drawnViews.size(), 1u);
}

// The general error for a top level that fails for reasons other than time. The particular cause
// goes to the log, which is why most table rows pair this text with a logText.
const char* const kCompileError = "error compiling script for JavaScriptCore";
const char* const kTimeLimit = "JavaScriptCore stopped a script that ran longer than its time limit";

// Refused URLs log a message but raise nothing, so those rows expect no error. The
// self-registering tick also expects none: handlers added during a tick must wait for a later one,
// giving 2, 4 and 8 registered after updates 2, 3 and 4. Running them in the same tick would keep
// adding until the 1024 limit. The row with 1025 handlers is one past that limit.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileScripts,
    ::testing::Values(
        HostileCase{"TopLevelLoop", "while (true) {}", HostileCase::Text, 1, kTimeLimit, "JSC Exception: "},
        HostileCase{"TickLoop", R"(on("tick", function () { for (;;) {} });)", HostileCase::Text, 2, kTimeLimit,
                    "JSC Exception: "},
        HostileCase{"UnknownAsset", R"(new Asset("nowhere");)", HostileCase::Text, 1, kCompileError,
                    "No asset named \"nowhere\""},
        HostileCase{"ForeignThis", R"(var clip = new Asset("clip"); clip.start.call({});)", HostileCase::Text, 1,
                    kCompileError, "Asset operation on an object that is not an Asset"},
        HostileCase{"DetachedGetter",
                    R"(var clip = new Asset("clip"); var o = Object.create(clip); log(o.layer);)",
                    HostileCase::Text, 0, "", ""},
        HostileCase{"NaNAnchors",
                    R"(new Asset("clip").anchors = [{x: NaN, y: 0, z: 0}, {x: 1, y: 0, z: 0}, {x: 0, y: 1, z: 0}];)",
                    HostileCase::Text, 1, kCompileError, "Anchor points need finite x, y and z"},
        HostileCase{"MissingZ",
                    R"(new Asset("clip").anchors = [{x: 0, y: 0}, {x: 1, y: 0, z: 0}, {x: 0, y: 1, z: 0}];)",
                    HostileCase::Text, 1, kCompileError, "Anchor points need finite x, y and z"},
        HostileCase{"NulByte", std::string("log('before');\0loadUrl('https://a.test/x');", 42), HostileCase::Text, 1,
                    kCompileError, "SyntaxError"},
        HostileCase{"TwoMiB", "", HostileCase::Big, 1, "Script data file is larger than 1 MiB", ""},
        HostileCase{"MissingFile", "", HostileCase::Missing, 1, "Missing Data File for Overlay", ""},
        HostileCase{"FileUrl", R"(loadUrl("file:///etc/passwd");)", HostileCase::Text, 0, "", "not allowed"},
        HostileCase{"JavascriptUrl", R"JS(loadUrl("javascript:alert(1)");)JS", HostileCase::Text, 0, "", "not allowed"},
        HostileCase{"SixtyFiveAssets", R"(for (var i = 0; i < 65; i++) new Asset("clip" + (i ? i : ""));)",
                    HostileCase::Text, 1, kCompileError, "at most 64 assets"},
        HostileCase{"SelfRegisteringTick", R"(on("tick", function f() { on("tick", f); });)", HostileCase::Text, 0,
                    "", ""},
        HostileCase{"TooManyHandlers", R"(for (var i = 0; i < 1025; i++) on("tick", function () {});)",
                    HostileCase::Text, 1, kCompileError, "Too many handlers for one event"},
        HostileCase{"NoNameForAsset", "new Asset();", HostileCase::Text, 1, kCompileError, "needs an asset name"},
        HostileCase{"ThrowsHugeText", R"(throw "y".repeat(1 << 20);)", HostileCase::Text, 1, kCompileError, ""}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// 64 assets are taken; the sixty-fifth name fails only for itself.
TEST_F(ScriptFixture, SixtyFourAssetsAreTaken) {
    for (int i = 0; i < 65; ++i)
        m_factory.add("clip" + std::to_string(i));
    // Naming "clip0" again succeeds with all 64 places taken, because a known name uses no new
    // place. "clip64" exists in the factory but is refused with an exception the script can catch,
    // so the update itself succeeds.
    auto script = makeFromText(R"(
        for (var i = 0; i < 64; i++) new Asset("clip" + i);
        new Asset("clip0");
        try { new Asset("clip64"); } catch (e) { log(e.message); }
    )");
    script->update(1);
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"A script may use at most 64 assets"}));
}

TEST_F(ScriptFixture, ATopLevelThatOverranIsNotRunAgain) {
    // All three updates raise, but "run" is logged once: a time-limit failure is remembered,
    // whereas other setup failures are tried again on the next call. With no host ever made, draw
    // raises too.
    int runs = 0;
    auto script = makeFromText("log('run'); while (true) {}");
    for (int update = 1; update <= 3; ++update)
        EXPECT_THROW(script->update(update), std::runtime_error);
    for (const auto& log : scriptLogs(m_log))
        runs += log == "run";
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(script->draw(m_pose, m_projection, false), std::runtime_error);
}

TEST_F(ScriptFixture, ATickThatOverranStopsTheScriptButNotItsAssets) {
    auto clip = m_factory.add("clip");
    auto script = makeFromText(R"(
        on("start", function () { new Asset("clip").start(); });
        on("tick", function () { log("tick"); while (true) {} });
    )");
    // The clip is made here and updated from the next update on. Update 2 reaches it before the
    // tick handler overruns, and updates 3 and 4 reach it without calling the script, which gives
    // three asset updates but one logged "tick".
    script->update(1);
    EXPECT_THROW(script->update(2), std::runtime_error);
    script->update(3);
    clip->raise(AssetEventTap); // heard by nobody now
    script->update(4);
    script->draw(m_pose, m_projection, false);
    EXPECT_FALSE(script->isReady()) << "the engine still answers after stopping the script: its spinner stays on";
    EXPECT_EQ(scriptLogs(m_log), (std::vector<std::string>{"tick"}));
    EXPECT_EQ(clip->updates, 3);
    EXPECT_EQ(clip->drawnViews.size(), 1u);
}

// What loadUrl lets through, chosen before running: the kit's schemes in any case, nothing else.
TEST_F(ScriptFixture, LoadUrlPassesOnlyTheAllowedSchemes) {
    struct UrlCase {
        const char* url;
        bool passes;
    };
    // These texts are pasted between double quotes in script source, so "\\t" and "\\n" become a
    // tab and a newline only when the script is parsed. An address containing a double quote would
    // break the generated script.
    const UrlCase cases[] = {
        {"https://a.test/x", true},     {"http://a.test/", true},        {"HTTPS://A.TEST/", true},
        {"mailto:someone@a.test", true}, {"sms:+15551234", true},         {"lumora://?channelid=1", true},
        {"file:///etc/passwd", false},  {"javascript:alert(1)", false},  {"JavaScript:alert(1)", false},
        {" javascript:alert(1)", false}, {"java\\tscript:alert(1)", false}, {"data:text/html,x", false},
        {"//a.test/x", false},          {"a.test/x", false},             {"", false},
        {"https://a.test/\\nx", false}, {"ftp://a.test/", false},        {"lumora-resource:x", false},
    };
    std::string text = "[";
    for (const UrlCase& c : cases)
        text += std::string("\"") + c.url + "\",";
    // The comma left after the last element adds no entry to a JavaScript array. loadUrl must
    // refuse without throwing, since an exception here would fail the top level and with it the
    // update.
    text += "].forEach(function (url) { loadUrl(url); });";
    auto script = makeFromText(text);
    script->update(1);
    // Both lists keep table order, so the comparison catches a missing, extra or altered address.
    // The upper-case one must arrive with its letters unchanged.
    std::vector<std::string> expected, passed;
    for (const UrlCase& c : cases)
        if (c.passes)
            expected.push_back(c.url);
    for (const auto* action : m_queue.actions<CTA::ActionLoadURL>())
        passed.push_back(action->m_url);
    EXPECT_EQ(passed, expected);
}

} // namespace
} // namespace orvanta::augmentations
