#include "vision/visualtracking/tracker/visualtracker.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"
#include "vision/visualtracking/testsupport/testnoise.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace orvanta::vision::tracking {
namespace {

using graphics::render::testing::LogCapture;
using lumora::tools::GreyPicture;
using numerics::SE3;
using numerics::Vector;
using testsupport::RenderOptions;
using testsupport::SequenceFrame;
using testsupport::SequenceRenderer;

const Camera kCamera{600, 600, 319.5, 239.5};
constexpr double kFps = 30.0;
constexpr double kUnitsPerPixel = 0.2 / 320; // pictures trained as prints 0.2 units wide

VisualTrackerOptions waitForDetections() {
    VisualTrackerOptions options;
    options.detectionWait = std::chrono::nanoseconds(-1);
    return options;
}

// The product core's side: runs every detection, refuses models already
// tracked, and records starts and stops. The tracker never calls it from two
// threads at once, so it takes no lock (ThreadSanitizer would see it).
class Manager : public DetectionManagementCallback, public TrackingInstanceCallback {
public:
    void setTrackedModels(const std::vector<std::shared_ptr<ModelMetaData>>& models) override {
        ++setTrackedCalls;
        tracked = models;
        if (throwInSetTrackedModels)
            throw std::runtime_error("setTrackedModels failed");
    }
    bool shouldRunDetection() override {
        ++detections;
        if (throwInShouldRun)
            throw std::runtime_error("shouldRunDetection failed");
        return true;
    }
    bool shouldTrackModel(const std::shared_ptr<ModelMetaData>& metaData) override {
        return std::find(tracked.begin(), tracked.end(), metaData) == tracked.end();
    }
    void trackingStarted(const std::shared_ptr<ModelMetaData>& metaData) override {
        events.push_back({true, metaData, frame});
    }
    void trackingStopped(const std::shared_ptr<ModelMetaData>& metaData) override {
        events.push_back({false, metaData, frame});
    }

    struct Event {
        bool started;
        std::shared_ptr<ModelMetaData> metaData;
        int frame;
    };
    std::vector<std::shared_ptr<ModelMetaData>> tracked;
    std::vector<Event> events;
    std::atomic<int> detections{0};
    std::atomic<int> setTrackedCalls{0};
    int frame = 0; // set by the test before each processFrame
    bool throwInShouldRun = false;
    bool throwInSetTrackedModels = false;
};

// A detector whose every call runs the given function.
class ScriptedDetector : public VisualTrackingModelDetectorInterface {
public:
    explicit ScriptedDetector(std::function<DetectionResult()> script) : m_script(std::move(script)) {}
    DetectionResult detect(const Frame&, unsigned, const Camera&, const VisualTrackingModelDatabaseInterface&,
                           const DetectionPredicate&, const DetectionOptions&) override {
        ++*calls;
        return m_script();
    }
    // Each search reports the script's one result.
    void detectFrames(DetectionResultsCallback& results, FrameProvider& frames,
                      const VisualTrackingModelDatabaseInterface&, const DetectionPredicate&,
                      const DetectionOptions&) override {
        ++*calls;
        frames.next();
        const DetectionResult result = m_script();
        if (result.model)
            results.detectionFound(result, nullptr, nullptr);
        results.doneFrame(0);
    }
    void detectFramesWithModelList(DetectionResultsCallback&, FrameProvider&,
                                   const VisualTrackingModelDatabaseInterface&, const std::vector<ModelLookupPtr>&,
                                   const DetectionPredicate&, const DetectionOptions&) override {}
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

private:
    std::function<DetectionResult()> m_script;
};

const GreyPicture& texturedFrame() {
    static const GreyPicture picture = lumora::tools::makeTestPicture(640, 480, 99);
    return picture;
}

Frame frameOf(const GreyPicture& picture) {
    return Frame{picture.width, picture.height, picture.width, picture.pixels.data(), nullptr, 0};
}

TEST(VisualTracker, ImageScaleMustBeOneOrTwo) {
    VisualTrackingModelDatabase database;
    Manager manager;
    VisualTrackerOptions options;
    options.imageScale = 3;
    try {
        VisualTracker tracker(kCamera, &database, &manager, nullptr, options);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid image scale for Visual Tracker");
    }
    options.imageScale = 2;
    VisualTracker tracker(kCamera, &database, &manager, nullptr, options);
    EXPECT_EQ(tracker.imageScaleIndex(), 1u);
}

// Runs n textured frames, one per 1/30 s, through a tracker with a scripted
// detector; returns how often the detector ran.
int runFrames(Manager& manager, std::function<DetectionResult()> script, int n,
              const std::function<void(VisualTracker&, int)>& beforeFrame = {}) {
    VisualTrackingModelDatabase database;
    auto detector = std::make_unique<ScriptedDetector>(std::move(script));
    const auto calls = detector->calls;
    VisualTracker tracker(kCamera, &database, &manager, std::move(detector), waitForDetections());
    for (int i = 0; i < n; ++i) {
        const double time = 100.0 + i / kFps;
        manager.frame = i;
        if (beforeFrame)
            beforeFrame(tracker, i);
        tracker.setImage(frameOf(texturedFrame()), time);
        tracker.processFrame(time);
    }
    return calls->load();
}

TEST(VisualTracker, FailuresNeverStopTheFrames) {
    // A detection cycle takes five frames: 28 frames start five detections,
    // each taken over by the next frame, whatever fails along the way.
    const auto untrackable = [] {
        DetectionResult result;
        result.model = std::make_shared<VisualTrackingModel>(std::make_shared<ModelMetaData>());
        result.frameIndex = 0;
        return result;
    };
    struct Case {
        const char* name;
        std::function<DetectionResult()> script;
        bool throwInShouldRun;
        bool throwInSetTrackedModels;
    };
    const Case cases[] = {
        {"throwing detector", []() -> DetectionResult { throw std::runtime_error("detector failed"); }, false, false},
        {"throwing shouldRunDetection", [] { return DetectionResult(); }, true, false},
        {"throwing setTrackedModels", [] { return DetectionResult(); }, false, true},
        {"untrackable model", untrackable, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager manager;
        manager.throwInShouldRun = c.throwInShouldRun;
        manager.throwInSetTrackedModels = c.throwInSetTrackedModels;
        LogCapture log(visualTrackingLogger, LOG_ERROR);
        int detections = 0;
        EXPECT_NO_THROW(detections = runFrames(manager, c.script, 28));
        EXPECT_EQ(c.throwInSetTrackedModels ? manager.setTrackedCalls.load() : manager.detections.load(), 5);
        EXPECT_TRUE(manager.events.empty());
        EXPECT_GE(log.records().size(), 1u);
        (void)detections;
    }
}

TEST(VisualTracker, BadFramesAreIgnoredWithALogLine) {
    Manager manager;
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    const std::vector<uint8_t> pixels(640 * 480, 7);
    const int detections = runFrames(
        manager, [] { return DetectionResult(); }, 12,
        [&](VisualTracker& tracker, int i) {
            const double time = 100.0 + i / kFps - 0.001;
            tracker.setImage(Frame{640, 480, 640, nullptr, nullptr, 0}, time);
            tracker.setImage(Frame{0, 480, 640, pixels.data(), nullptr, 0}, time);
            tracker.setImage(Frame{640, 480, 320, pixels.data(), nullptr, 0}, time);
        });
    EXPECT_EQ(log.count("Ignoring a frame"), 36);
    EXPECT_EQ(detections, 2); // the good frames flowed
}

TEST(VisualTracker, EachFrameIsOfferedOnce) {
    Manager manager;
    VisualTrackingModelDatabase database;
    auto detector = std::make_unique<ScriptedDetector>([] { return DetectionResult(); });
    const auto calls = detector->calls;
    {
        VisualTracker tracker(kCamera, &database, &manager, std::move(detector), waitForDetections());
        tracker.setImage(frameOf(texturedFrame()), 1.0);
        for (int i = 0; i < 10; ++i)
            tracker.processFrame(1.0 + i);
        tracker.processFrame(11.0); // the same time again: nothing
    }
    EXPECT_EQ(calls->load(), 0);
}

// A detector over a fixed set of pictures: each search reports every strong
// picture the predicate allows and, only in a search that finds none of them,
// the weak ones (as the detector's second look does), while the caller wants
// more. It logs each search's cycle (the manager's detection count), the
// pictures allowed and those reported.
class SecondLookDetector : public VisualTrackingModelDetectorInterface {
public:
    struct Search {
        int cycle;
        std::vector<int> allowed;
        std::vector<int> reported;
        unsigned partJudgedInliers;
    };
    SecondLookDetector(const Manager& manager, int strong, int weak) : m_manager(manager), m_strong(strong) {
        for (int k = 0; k < strong + weak; ++k)
            m_models.push_back(std::make_shared<VisualTrackingModel>(std::make_shared<ModelMetaData>()));
    }
    DetectionResult detect(const Frame&, unsigned, const Camera&, const VisualTrackingModelDatabaseInterface&,
                           const DetectionPredicate&, const DetectionOptions&) override {
        return DetectionResult();
    }
    void detectFrames(DetectionResultsCallback& results, FrameProvider& frames,
                      const VisualTrackingModelDatabaseInterface&, const DetectionPredicate& predicate,
                      const DetectionOptions& options) override {
        frames.next();
        Search search{m_manager.detections.load(), {}, {}, options.partJudgedInliers};
        for (int k = 0; k < int(m_models.size()); ++k)
            if (predicate(m_models[k]->metaData()))
                search.allowed.push_back(k);
        bool more = true;
        for (const bool strongPass : {true, false}) {
            if (!strongPass && !search.reported.empty())
                break;
            for (const int k : search.allowed)
                if (more && (k < m_strong) == strongPass) {
                    search.reported.push_back(k);
                    more = results.detectionFound(DetectionResult(0, m_models[k], PoseVariant(SE3<float>()), 50, 1.0f),
                                                  nullptr, nullptr);
                }
        }
        results.doneFrame(0);
        searches->push_back(std::move(search));
    }
    void detectFramesWithModelList(DetectionResultsCallback&, FrameProvider&,
                                   const VisualTrackingModelDatabaseInterface&, const std::vector<ModelLookupPtr>&,
                                   const DetectionPredicate&, const DetectionOptions&) override {}
    std::shared_ptr<std::vector<Search>> searches = std::make_shared<std::vector<Search>>();

private:
    const Manager& m_manager;
    int m_strong;
    std::vector<std::shared_ptr<VisualTrackingModel>> m_models;
};

// A detection cycle takes all that a search reports at once, and searches its
// frame again, without what it found, only while a search finds more: a
// picture that the detector finds only in a search that finds nothing else
// is still found in the same cycle, and the cycle costs one search more than
// it needs to find its pictures, not one more for each of them.
TEST(VisualTracker, ACycleSearchesAgainOnlyWhileASearchFindsMore) {
    using Searches = std::vector<std::pair<std::vector<int>, std::vector<int>>>; // allowed, reported
    struct Case {
        const char* name;
        int strong, weak;
        Searches firstCycle;
    };
    const Case cases[] = {
        {"nothing in view", 0, 0, {{{}, {}}}},
        {"one picture", 1, 0, {{{0}, {0}}, {{}, {}}}},
        {"two strong and a weak one", 2, 1, {{{0, 1, 2}, {0, 1}}, {{2}, {2}}, {{}, {}}}},
        // Five is the cycle's limit: the search is told to stop at the fifth.
        {"more than the cycle takes", 6, 0, {{{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager manager;
        auto detector = std::make_unique<SecondLookDetector>(manager, c.strong, c.weak);
        const auto searches = detector->searches;
        {
            VisualTrackingModelDatabase database;
            VisualTracker tracker(kCamera, &database, &manager, std::move(detector), waitForDetections());
            for (int i = 0; i < 12; ++i) {
                tracker.setImage(frameOf(texturedFrame()), i / kFps);
                tracker.processFrame(i / kFps);
            }
        }
        ASSERT_FALSE(searches->empty());
        Searches firstCycle;
        for (const SecondLookDetector::Search& search : *searches)
            if (search.cycle == searches->front().cycle)
                firstCycle.emplace_back(search.allowed, search.reported);
        EXPECT_EQ(firstCycle, c.firstCycle);
        // The instances confirm what a cycle finds: a covered picture's dense
        // matches on one part of it may be judged there.
        for (const SecondLookDetector::Search& search : *searches)
            EXPECT_EQ(search.partJudgedInliers, VisualTracker::kPartJudgedInliers);
    }
}

// A trained picture for the tracking sequences, loaded through the model factory.
struct Picture {
    GreyPicture picture;
    std::shared_ptr<const VisualTrackingModel> model;
    std::shared_ptr<ModelMetaData> metaData = std::make_shared<ModelMetaData>();
    explicit Picture(uint32_t seed) : picture(lumora::tools::makeTestPicture(320, 240, seed)) {
        const std::vector<uint8_t> bytes = testsupport::trainPictureModel(picture, false, kUnitsPerPixel);
        model = createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()), metaData);
    }
};

const Picture& pictureA() {
    static const Picture p(7);
    return p;
}

const Picture& pictureB() {
    static const Picture p(31);
    return p;
}

TEST(VisualTracker, ResetReportsStopsLastFirst) {
    // The scripted detector hands out A, then B, at their rendered poses.
    const Picture &a = pictureA(), &b = pictureB();
    SequenceRenderer left(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    const double depth = left.depthForWidth(260);
    const SE3<float> poseA = left.centrePose(testsupport::spinTilt(0, 0), Vector<3, float>(-0.11f, 0, float(depth)));
    RenderOptions sharp;
    sharp.blur = false;
    sharp.noiseSigma = 0;
    SequenceRenderer right(b.picture, left.renderPose(poseA, sharp).image, kCamera, kUnitsPerPixel);
    const SE3<float> poseB = right.centrePose(testsupport::spinTilt(0, 0), Vector<3, float>(0.11f, 0, float(depth)));
    int next = 0;
    Manager manager;
    VisualTrackingModelDatabase database;
    auto detector = std::make_unique<ScriptedDetector>([&] {
        const bool first = next++ == 0;
        return DetectionResult(0, std::const_pointer_cast<VisualTrackingModel>(first ? a.model : b.model),
                               PoseVariant(first ? poseA : poseB), 50, 1.0f);
    });
    VisualTracker tracker(kCamera, &database, &manager, std::move(detector), waitForDetections());
    tracker.addTrackingInstanceCallback(&manager);
    const SequenceFrame frame = right.renderPose(poseB, RenderOptions());
    for (int i = 0; i < 12 && manager.events.size() < 2; ++i) {
        tracker.setImage(frameOf(frame.image), i / kFps);
        tracker.processFrame(i / kFps);
    }
    ASSERT_EQ(manager.events.size(), 2u);
    ASSERT_EQ(tracker.getTrackingResults().size(), 2u);
    manager.events.clear();
    tracker.reset();
    ASSERT_EQ(manager.events.size(), 2u);
    EXPECT_FALSE(manager.events[0].started);
    EXPECT_EQ(manager.events[0].metaData, b.metaData);
    EXPECT_EQ(manager.events[1].metaData, a.metaData);
    EXPECT_TRUE(tracker.getTrackingResults().empty());
    EXPECT_TRUE(tracker.getInliers(nullptr).empty());
    EXPECT_EQ(&tracker.getInliers(nullptr), &tracker.getInliers(nullptr));
}

// A camera clock far from zero (1e6 s) that jumps back to 3 s, as a
// restarted camera session does: a frame a little late is dropped with a log
// line and tracking goes on; the jump restarts the clock, reports the tracked
// picture stopped, and detection and tracking start again on the new clock.
TEST(VisualTracker, AFrameClockThatGoesBackStartsTheTrackerAgain) {
    const Picture& a = pictureA();
    SequenceRenderer renderer(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    const SE3<float> pose =
        renderer.centrePose(testsupport::spinTilt(0, 0), Vector<3, float>(0, 0, float(renderer.depthForWidth(300))));
    Manager manager;
    VisualTrackingModelDatabase database;
    auto detector = std::make_unique<ScriptedDetector>([&] {
        return DetectionResult(0, std::const_pointer_cast<VisualTrackingModel>(a.model), PoseVariant(pose), 50, 1.0f);
    });
    const auto calls = detector->calls;
    VisualTracker tracker(kCamera, &database, &manager, std::move(detector), waitForDetections());
    tracker.addTrackingInstanceCallback(&manager);
    const SequenceFrame frame = renderer.renderPose(pose, RenderOptions());
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    int frameIndex = 0;
    const auto run = [&](double start, int n) {
        for (int i = 0; i < n; ++i, ++frameIndex) {
            manager.frame = frameIndex;
            tracker.setImage(frameOf(frame.image), start + i / kFps);
            tracker.processFrame(start + i / kFps);
        }
    };
    const auto tracked = [&] {
        const auto results = tracker.getTrackingResults();
        return results.size() == 1 && results[0].poseValid;
    };
    run(1e6, 10);
    ASSERT_EQ(manager.events.size(), 1u);
    ASSERT_TRUE(tracked());
    const double last = 1e6 + 9 / kFps;

    tracker.setImage(frameOf(frame.image), last - 0.1);
    tracker.processFrame(last - 0.1);
    EXPECT_EQ(log.count("Ignoring a frame at"), 1);
    EXPECT_EQ(manager.events.size(), 1u);
    EXPECT_TRUE(tracked());

    const int detectionsBefore = calls->load();
    const int jump = frameIndex;
    run(3.0, 12);
    EXPECT_EQ(log.count("The frame time went back"), 1);
    ASSERT_EQ(manager.events.size(), 3u);
    EXPECT_FALSE(manager.events[1].started);
    EXPECT_EQ(manager.events[1].frame, jump);
    EXPECT_TRUE(manager.events[2].started);
    EXPECT_GT(calls->load(), detectionsBefore);
    EXPECT_TRUE(tracked());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? INFINITY : v[v.size() / 2];
}

// The picture comes into view, moves, tilts and leaves: a 3 s sequence at
// 30 fps through the real detector and trackers.
TEST(VisualTracker, TracksAPictureThroughARenderedSequence) {
    const Picture& a = pictureA();
    SequenceRenderer renderer(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    const double depth = renderer.depthForWidth(300);
    const auto motion = [&](double t) {
        double x = 0, y = 0, tilt = 0, spin = 0;
        // Smooth, as a hand-held camera moves: in view from about 0.5 s;
        // moves; tilts; gone from about 1.8 s.
        const auto ease = [t](double from, double to) {
            const double u = std::clamp((t - from) / (to - from), 0.0, 1.0);
            return u * u * (3 - 2 * u);
        };
        x = -0.3 + 0.3 * ease(0.2, 0.9) + 0.04 * ease(0.9, 1.2) + 0.5 * ease(1.6, 1.9);
        y = 0.04 * ease(0.9, 1.2);
        spin = 0.25 * ease(0.9, 1.2);
        tilt = 0.25 * std::sin(M_PI * ease(1.1, 1.6));
        return renderer.centrePose(testsupport::spinTilt(spin, tilt),
                                   Vector<3, float>(float(x), float(y), float(depth)));
    };
    VisualTrackingModelDatabase database;
    database.add(a.model, false);
    Manager manager;
    VisualTracker tracker(kCamera, &database, &manager, nullptr, waitForDetections());
    tracker.addTrackingInstanceCallback(&manager);
    int firstVisible = -1, lastValid = -1, firstGone = -1;
    double lastValidTime = 0;
    std::vector<double> errors;
    std::vector<double> times;
    for (int i = 0; i < 90; ++i) {
        RenderOptions options;
        options.seed = uint32_t(i + 1);
        const SequenceFrame frame = renderer.render(motion, unsigned(i), kFps, options);
        times.push_back(frame.time);
        if (frame.inView && firstVisible < 0)
            firstVisible = i;
        if (firstVisible >= 0 && firstGone < 0 && testsupport::goneFromView(frame.corners))
            firstGone = i;
        manager.frame = i;
        tracker.setImage(frameOf(frame.image), frame.time);
        tracker.setGyro(std::array<double, 3>{frame.gyro[0], frame.gyro[1], frame.gyro[2]}.data(), frame.time);
        tracker.processFrame(frame.time);
        for (const TrackingResult& result : tracker.getTrackingResults()) {
            if (!result.poseValid)
                continue;
            lastValid = i;
            lastValidTime = frame.time;
            double tracked[4][2];
            renderer.projectCorners(SE3<float>(result.pose), tracked);
            if (frame.inView)
                for (int c = 0; c < 4; ++c)
                    errors.push_back(
                        std::hypot(tracked[c][0] - frame.corners[c][0], tracked[c][1] - frame.corners[c][1]));
        }
    }
    ASSERT_GE(firstVisible, 0);
    ASSERT_FALSE(manager.events.empty());
    EXPECT_TRUE(manager.events[0].started);
    std::sort(errors.begin(), errors.end());
    const double p95 = errors.empty() ? INFINITY : errors[errors.size() * 95 / 100];
    std::printf("visible at %d, tracking at %d, gone at %d, last valid %d, corners: median %.2f, p95 %.2f, max %.2f "
                "px\n",
                firstVisible, manager.events[0].frame, firstGone, lastValid, median(errors), p95,
                errors.empty() ? 0.0 : errors.back());
    EXPECT_LE(manager.events[0].frame - firstVisible, 9);
    EXPECT_LE(median(errors), 1.5);
    EXPECT_LE(p95, 4.0);
    EXPECT_LE(errors.empty() ? INFINITY : errors.back(), 4.0);
    // No pose is reported over the background once the picture has gone.
    ASSERT_GE(firstGone, 0);
    EXPECT_LT(lastValid, firstGone + 2);
    ASSERT_EQ(manager.events.size(), 2u);
    const int stop = manager.events[1].frame;
    EXPECT_FALSE(manager.events[1].started);
    EXPECT_GT(times[size_t(stop)], lastValidTime + 0.5);
    EXPECT_LE(times[size_t(stop - 1)], lastValidTime + 0.5);
}

TEST(VisualTracker, TracksTwoPicturesInOneFrame) {
    const Picture &a = pictureA(), &b = pictureB();
    SequenceRenderer left(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    const double depth = left.depthForWidth(260);
    const SE3<float> poseA =
        left.centrePose(testsupport::spinTilt(0.1, 0.2), Vector<3, float>(-0.11f, 0, float(depth)));
    RenderOptions sharp;
    sharp.blur = false;
    sharp.noiseSigma = 0;
    const GreyPicture withA = left.renderPose(poseA, sharp).image;
    SequenceRenderer right(b.picture, withA, kCamera, kUnitsPerPixel);
    const SE3<float> poseB =
        right.centrePose(testsupport::spinTilt(-0.1, 0.1), Vector<3, float>(0.11f, 0, float(depth)));
    VisualTrackingModelDatabase database;
    database.add(a.model, false);
    database.add(b.model, false);
    Manager manager;
    VisualTracker tracker(kCamera, &database, &manager, nullptr, waitForDetections());
    tracker.addTrackingInstanceCallback(&manager);
    int bothValid = -1;
    for (int i = 0; i < 20 && bothValid < 0; ++i) {
        RenderOptions options;
        options.seed = uint32_t(i + 1);
        const SequenceFrame frame = right.renderPose(poseB, options);
        manager.frame = i;
        tracker.setImage(frameOf(frame.image), i / kFps);
        tracker.processFrame(i / kFps);
        const auto results = tracker.getTrackingResults();
        if (results.size() == 2 && results[0].poseValid && results[1].poseValid)
            bothValid = i;
    }
    std::printf("both pictures tracked at frame %d\n", bothValid);
    // One detection cycle finds both, as it finds one picture alone.
    EXPECT_GE(bothValid, 0);
    EXPECT_LE(bothValid, 7);
}

// The valid results of a run's frames: the first frame with one, how many
// there were, and the worst corner of any against its frame's truth.
struct ValidResults {
    int first = -1;
    int count = 0;
    double worstCorner = 0;

    void add(const VisualTracker& tracker, const SequenceRenderer& renderer, int frame, const double truth[4][2]) {
        for (const TrackingResult& result : tracker.getTrackingResults()) {
            if (!result.poseValid)
                continue;
            if (first < 0)
                first = frame;
            ++count;
            double corners[4][2];
            renderer.projectCorners(SE3<float>(result.pose), corners);
            for (int c = 0; c < 4; ++c)
                worstCorner =
                    std::max(worstCorner, std::hypot(corners[c][0] - truth[c][0], corners[c][1] - truth[c][1]));
        }
    }
};

// A picture held still in normal and in dim light (its grey levels scaled
// down, with the sensor noise of a dim frame): it is locked as soon as in
// normal light and tracked on every later frame, within 2 px.
TEST(VisualTracker, LocksAndTracksInDimLight) {
    const Picture& a = pictureA();
    SequenceRenderer renderer(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    const SE3<float> pose = renderer.centrePose(testsupport::spinTilt(0.2, 0.25),
                                                Vector<3, float>(0.01f, -0.01f, float(renderer.depthForWidth(260))));
    double truth[4][2];
    renderer.projectCorners(pose, truth);
    for (const double gain : {1.0, 0.55, 0.4}) {
        SCOPED_TRACE(::testing::Message() << "brightness " << gain);
        VisualTrackingModelDatabase database;
        database.add(a.model, false);
        Manager manager;
        VisualTracker tracker(kCamera, &database, &manager, nullptr, waitForDetections());
        ValidResults valid;
        for (int i = 0; i < 24; ++i) {
            RenderOptions options;
            options.seed = uint32_t(i + 1);
            options.noiseSigma = 0;
            SequenceFrame frame = renderer.renderPose(pose, options);
            testsupport::TestNoise noise(uint32_t(i + 1), 3.0);
            for (uint8_t& p : frame.image.pixels)
                p = uint8_t(std::clamp(std::lround(p * gain + noise()), 0L, 255L));
            tracker.setImage(frameOf(frame.image), i / kFps);
            tracker.processFrame(i / kFps);
            valid.add(tracker, renderer, i, truth);
        }
        std::printf("brightness %.2f: locked at frame %d, %d frames tracked, worst corner %.2f px\n", gain, valid.first,
                    valid.count, valid.worstCorner);
        ASSERT_GE(valid.first, 0);
        EXPECT_LE(valid.first, 7);
        EXPECT_EQ(valid.count, 24 - valid.first);
        EXPECT_LE(valid.worstCorner, 2.0);
    }
}

// Picture A 200 px wide, turned a little, in front of the real detector and
// a tracker that waits for each detection.
struct PictureBeside {
    PictureBeside() : a(pictureA()), renderer(a.picture, texturedFrame(), kCamera, kUnitsPerPixel) {
        database.add(a.model, false);
        tracker = std::make_unique<VisualTracker>(kCamera, &database, &manager, nullptr, waitForDetections());
        tracker->addTrackingInstanceCallback(&manager);
    }
    // Frame i with the picture's middle `x` frame pixels right of the view's;
    // its results go to `valid`.
    void show(int i, double x, bool blur, ValidResults& valid) {
        const double depth = renderer.depthForWidth(200);
        const SE3<float> pose = renderer.centrePose(testsupport::spinTilt(0.1, 0.2),
                                                    Vector<3, float>(float(x * depth / kCamera.fx), 0, float(depth)));
        RenderOptions options;
        options.seed = uint32_t(i + 1);
        options.blur = blur;
        const SequenceFrame frame = renderer.renderPose(pose, options);
        ASSERT_TRUE(frame.inView) << i;
        manager.frame = i;
        tracker->setImage(frameOf(frame.image), i / kFps);
        tracker->processFrame(i / kFps);
        valid.add(*tracker, renderer, i, frame.corners);
    }

    const Picture& a;
    SequenceRenderer renderer;
    VisualTrackingModelDatabase database;
    Manager manager;
    std::unique_ptr<VisualTracker> tracker;
};

// A picture moving across the view at 25 px a frame, first seen sharp and
// then through softer frames: the detection cycle finds it on the sharp
// first frame, and by the frame the detection is taken over it has moved
// 125 px from there, further than a tracker's first search may take it from
// the detected pose. The new tracker follows it through the frames in
// between and tracks it from that very frame on.
TEST(VisualTracker, ATrackerStartedFromAnEarlierFrameCatchesUpWithTheView) {
    PictureBeside scene;
    ValidResults valid;
    constexpr int kFrames = 9;
    for (int i = 0; i < kFrames; ++i)
        scene.show(i, -150 + 25.0 * i, i > 0, valid);
    std::printf("tracked from frame %d, %d frames, worst corner %.2f px\n", valid.first, valid.count,
                valid.worstCorner);
    ASSERT_EQ(scene.manager.events.size(), 1u);
    EXPECT_EQ(scene.manager.events[0].frame, 5);
    EXPECT_EQ(valid.first, 5);
    EXPECT_EQ(valid.count, kFrames - 5);
    EXPECT_LE(valid.worstCorner, 2.5);
}

// The picture, held still and tracked, jumps 150 px to the side between two
// frames (as a fast pan's turn can leave it): further than its tracker's
// search looks. Its instance bridges and then loses it, but detection looks
// for it again from the first frame without a measured pose, and the
// detection takes over the old instance, which is never reported stopped.
TEST(VisualTracker, APictureLostInViewIsDetectedAgainAtOnce) {
    PictureBeside scene;
    ValidResults before, after;
    constexpr int kJump = 12, kFrames = 40;
    for (int i = 0; i < kFrames; ++i)
        scene.show(i, i < kJump ? -75 : 75, true, i < kJump ? before : after);
    std::printf("tracked from frame %d before the jump at %d, again from frame %d, worst corner %.2f px\n",
                before.first, kJump, after.first, after.worstCorner);
    ASSERT_GE(before.first, 0);
    ASSERT_GE(after.first, kJump);
    EXPECT_LE(after.first - kJump, 8);
    EXPECT_EQ(after.count, kFrames - after.first);
    EXPECT_LE(after.worstCorner, 2.5);
    ASSERT_EQ(scene.manager.events.size(), 1u);
    EXPECT_TRUE(scene.manager.events[0].started);
}

TEST(VisualTracker, DestroyingDuringADetectionWaitsForIt) {
    Manager manager;
    VisualTrackingModelDatabase database;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    auto detector = std::make_unique<ScriptedDetector>([&] {
        started.set_value();
        // Work long enough for the destructor to arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
        return DetectionResult();
    });
    const auto calls = detector->calls;
    {
        VisualTracker tracker(kCamera, &database, &manager, std::move(detector), VisualTrackerOptions());
        for (int i = 0; i < 5; ++i) {
            tracker.setImage(frameOf(texturedFrame()), i / kFps);
            tracker.processFrame(i / kFps);
        }
        started.get_future().wait();
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(calls->load(), 1);
}

// Threads of this process, from the kernel's count.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Whether a thread of this process has the name `name`.
bool hasThreadNamed(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string shown;
        found = found || (std::getline(comm, shown) && shown == name);
    }
    closedir(tasks);
    return found;
}

// The kernel counts a thread until it has taken it down, a moment after the
// join returns: the count of threads once no detection thread is left (up to
// 5 s).
int threadCountWithoutDetectionThreads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hasThreadNamed("DetectionLoop") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threadCount();
}

// The real model detector searches a frame that shows the picture; the
// tracker is destroyed while it runs. The destructor waits for the detection,
// joins the detection thread and releases the detection's result: the thread
// count and the model's owners are back where they were. (Run under valgrind
// with this test's filter for the leak check.)
TEST(VisualTracker, DestroyingDuringARealDetectionJoinsAndReleasesEverything) {
    const Picture& a = pictureA();
    SequenceRenderer renderer(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    const SequenceFrame shown =
        renderer.renderPose(renderer.centrePose(testsupport::spinTilt(0.1, 0.2),
                                                Vector<3, float>(0, 0, float(renderer.depthForWidth(300)))),
                            RenderOptions());
    VisualTrackingModelDatabase database;
    database.add(a.model, true); // the plain list hands the model itself to the detector
    // One complete run first: pools that start on first use (the matrix
    // library's threads) exist before the count is taken.
    {
        Manager manager;
        VisualTracker tracker(kCamera, &database, &manager, nullptr, waitForDetections());
        for (int i = 0; i < 3; ++i) {
            tracker.setImage(frameOf(shown.image), i / kFps);
            tracker.processFrame(i / kFps);
        }
    }
    const long owners = a.model.use_count();
    const int threads = threadCountWithoutDetectionThreads();
    ASSERT_GT(threads, 0);

    struct SignallingManager : Manager {
        bool shouldRunDetection() override {
            if (!signalled.exchange(true))
                started.set_value();
            return Manager::shouldRunDetection();
        }
        std::atomic<bool> signalled{false};
        std::promise<void> started;
    } manager;
    {
        VisualTrackerOptions options;
        options.detectionWait = std::chrono::nanoseconds(0); // never wait for the detection
        VisualTracker tracker(kCamera, &database, &manager, nullptr, options);
        EXPECT_EQ(threadCount(), threads + 1);
        auto started = manager.started.get_future();
        for (int i = 0; i < 30 && started.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
            tracker.setImage(frameOf(shown.image), i / kFps);
            tracker.processFrame(i / kFps);
        }
        started.wait();
    }
    EXPECT_EQ(threadCountWithoutDetectionThreads(), threads);
    EXPECT_EQ(a.model.use_count(), owners);
    EXPECT_EQ(manager.detections.load(), 1);
}

// Frames flow through detection and tracking while a loader thread adds and
// removes models through the factory: run under ThreadSanitizer by hand.
TEST(VisualTracker, FramesFlowWhileModelsComeAndGo) {
    const Picture &a = pictureA(), &b = pictureB();
    const std::vector<uint8_t> bytes = testsupport::trainPictureModel(b.picture, false, kUnitsPerPixel);
    SequenceRenderer renderer(a.picture, texturedFrame(), kCamera, kUnitsPerPixel);
    std::vector<SequenceFrame> frames;
    for (int i = 0; i < 4; ++i) {
        RenderOptions options;
        options.seed = uint32_t(i + 1);
        frames.push_back(renderer.renderPose(
            renderer.centrePose(testsupport::spinTilt(0.05 * i, 0.1),
                                Vector<3, float>(0.01f * float(i), 0, float(renderer.depthForWidth(300)))),
            options));
    }
    VisualTrackingModelDatabase database;
    database.add(a.model, false);
    Manager manager;
    VisualTracker tracker(kCamera, &database, &manager, nullptr, VisualTrackerOptions());
    tracker.addTrackingInstanceCallback(&manager);
    std::atomic<bool> stop{false};
    std::atomic<int> loaded{0};
    std::thread loader([&] {
        std::vector<ModelLookupPtr> handles;
        while (!stop && loaded < 50) {
            const std::shared_ptr<const VisualTrackingModel> model =
                createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()), std::make_shared<ModelMetaData>());
            handles.push_back(database.add(model, loaded % 2));
            ++loaded;
            if (handles.size() > 3) {
                database.removeModel(handles.front());
                handles.erase(handles.begin());
            }
        }
        for (const auto& handle : handles)
            database.removeModel(handle);
    });
    int trackedFrames = 0;
    const int n = std::getenv("LUMORA_LONG_RUNS") ? 600 : 150;
    for (int i = 0; i < n; ++i) {
        const SequenceFrame& frame = frames[size_t(i) % frames.size()];
        tracker.setImage(frameOf(frame.image), i / kFps);
        EXPECT_NO_THROW(tracker.processFrame(i / kFps));
        for (const TrackingResult& result : tracker.getTrackingResults())
            trackedFrames += result.poseValid;
    }
    stop = true;
    loader.join();
    EXPECT_GT(trackedFrames, 0);
    EXPECT_EQ(database.numModels(), 1u);
}

} // namespace
} // namespace orvanta::vision::tracking
