/*
 * Runs FrameDispatch over a counted stream with scripted detectors and checks who gets which
 * frame, when frames are reported done and which numbers the results carry. Detectors write into
 * one shared log, and the recorder joins in when a test points it there, so that a single list
 * shows bindings, frames and done messages in their order. A frame's width serves as its stream
 * number, which makes each frame recognizable in the log.
 */
#include "vision/visualtracking/visualtrackingmodel/framedispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vision/visualtracking/visualtrackingmodel/framebatchingdetector.h"

namespace orvanta::vision::tracking {
namespace {

// Yields n frames whose width is their stream number.
class CountingSource : public FrameProvider {
public:
    explicit CountingSource(unsigned n) : m_n(n) {}
    std::shared_ptr<FrameInfo> next() override {
        // Further calls after the last frame return null again and leave m_read at m_n.
        if (m_read == m_n)
            return nullptr;
        auto frame = std::make_shared<FrameInfo>();
        frame->frame.width = m_read++;
        return frame;
    }
    unsigned read() const { return m_read; }

private:
    unsigned m_n;
    unsigned m_read = 0;
};

struct Recorder : DetectionResultsCallback {
    std::vector<int> found;
    std::vector<unsigned> done;
    std::vector<std::string>* log = nullptr;
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        found.push_back(result.frameIndex);
        return false;
    }
    void doneFrame(unsigned index) override {
        done.push_back(index);
        if (log)
            log->push_back("done " + std::to_string(index));
    }
};

// Takes up to `take` frames per turn (all when 0 is not given), logging the
// stream number of each; reports a detection at a given turn position.
class ScriptedDetector : public FrameBatchingDetector {
public:
    ScriptedDetector(std::string name, std::vector<std::string>& log, unsigned take)
        : m_name(std::move(name)), m_log(log), m_take(take) {}
    void setDatabase(const VisualTrackingModelDatabase&) override { m_log.push_back(m_name + " bound"); }
    void detect(FrameProvider& provider, DetectionResultsCallback& results, const DetectionPredicate&,
                const DetectionOptions&) override {
        // With m_take = 0 the provider is never asked, which is how a test plays a detector that
        // takes no frame.
        for (unsigned i = 0; i < m_take; ++i) {
            const auto frame = provider.next();
            if (!frame)
                break;
            m_log.push_back(m_name + " " + std::to_string(frame->frame.width));
            // The position counts from 0 in each turn, so reportAt = 0 reports once in every turn
            // that gets a frame.
            if (int(i) == reportAt) {
                DetectionResult result;
                result.frameIndex = int32_t(i);
                results.detectionFound(result, nullptr, nullptr);
            }
        }
        // A negative value sends nothing. The call comes after the loop, so it is made even if no
        // frame was taken.
        if (doneFrameAt >= 0)
            results.doneFrame(unsigned(doneFrameAt));
    }
    void releaseGPUResources() override {}
    int reportAt = -1;
    int doneFrameAt = -1;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
    unsigned m_take;
};

struct Nobody : DetectionPredicate {
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return false; }
};

class FrameDispatchTest : public ::testing::Test {
protected:
    std::vector<std::string> log;
    VisualTrackingModelDatabase database;
    // Holds bare pointers to detectors that live in the test bodies, so they must outlive the
    // calls to processAllFrames.
    FrameDispatch dispatch;
    Recorder recorder;
    const DetectionOptions options;
    const Nobody predicate;
};

TEST_F(FrameDispatchTest, OneFrameGoesToEveryDetectorInListOrderThenIsDone) {
    std::vector<std::unique_ptr<ScriptedDetector>> detectors;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        // Held by unique_ptr, so the addresses given to dispatch stay valid while the vector
        // grows.
        detectors.push_back(std::make_unique<ScriptedDetector>(name, log, 1));
        dispatch.addDetector(detectors.back().get());
    }
    recorder.log = &log;
    CountingSource source(1);
    dispatch.processAllFrames(source, recorder, database, predicate, options);
    EXPECT_EQ(log, (std::vector<std::string>{"a bound", "b bound", "c bound", "d bound", "e bound", "a 0", "b 0", "c 0",
                                             "d 0", "e 0", "done 0"}));
    EXPECT_EQ(recorder.done, std::vector<unsigned>{0});
}

TEST_F(FrameDispatchTest, TheDetectorFurthestBehindGoesNextAndFramesAreDoneInOrder) {
    ScriptedDetector fast("fast", log, 2), slow("slow", log, 1);
    dispatch.addDetector(&fast);
    dispatch.addDetector(&slow);
    recorder.log = &log;
    CountingSource source(3);
    dispatch.processAllFrames(source, recorder, database, predicate, options);
    // fast takes 0 and 1, then slow trails and gets 0 and 1 in two turns, each of which frees a
    // frame. At two frames each, the tie goes to fast, the first in the list; it gets 2, meets the
    // end of the stream, and slow finishes with 2.
    EXPECT_EQ(log, (std::vector<std::string>{"fast bound", "slow bound", "fast 0", "fast 1", "slow 0", "done 0",
                                             "slow 1", "done 1", "fast 2", "slow 2", "done 2"}));
}

TEST_F(FrameDispatchTest, ResultsCarryStreamNumbers) {
    // The slow detector sees stream frame 1 at position 0 of its second turn.
    ScriptedDetector fast("fast", log, 3), slow("slow", log, 1);
    slow.reportAt = 0;
    dispatch.addDetector(&fast);
    dispatch.addDetector(&slow);
    CountingSource source(3);
    dispatch.processAllFrames(source, recorder, database, predicate, options);
    // slow reports position 0 in each of its three turns; adding the window's front of 0, 1 and 2
    // gives these numbers.
    EXPECT_EQ(recorder.found, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(recorder.done, (std::vector<unsigned>{0, 1, 2}));
}

TEST_F(FrameDispatchTest, ADetectorTakingNoFrameIsDroppedAndTheRestIsDrained) {
    ScriptedDetector idle("idle", log, 0);
    dispatch.addDetector(&idle);
    CountingSource source(4);
    dispatch.processAllFrames(source, recorder, database, predicate, options);
    // Frame 0 was already in the window when idle was dropped; frames 1 to 3 are read only to be
    // reported done.
    EXPECT_EQ(source.read(), 4u);
    EXPECT_EQ(recorder.done, (std::vector<unsigned>{0, 1, 2, 3}));
}

TEST_F(FrameDispatchTest, NoDetectorsDrainTheSource) {
    CountingSource source(3);
    dispatch.processAllFrames(source, recorder, database, predicate, options);
    EXPECT_EQ(recorder.done, (std::vector<unsigned>{0, 1, 2}));
}

TEST_F(FrameDispatchTest, DoneFrameBeyondTheWindowIsALogicError) {
    ScriptedDetector detector("a", log, 1);
    detector.doneFrameAt = 1; // the window holds one frame
    dispatch.addDetector(&detector);
    CountingSource source(1);
    try {
        dispatch.processAllFrames(source, recorder, database, predicate, options);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "doneFrame() message sent for a frame index larger than the number of frames read");
    }
    // The next call starts afresh.
    detector.doneFrameAt = 0;
    CountingSource again(1);
    Recorder second;
    // The detector is still registered from the first call. The frame left in the window by the
    // exception must not show up, so exactly one done message with number 0 is expected.
    dispatch.processAllFrames(again, second, database, predicate, options);
    EXPECT_EQ(second.done, std::vector<unsigned>{0});
}

} // namespace
} // namespace orvanta::vision::tracking
