#include "core/augmentations/media/animationvideoloader.h"

#include "platform/foundation/clock.h"
#include "platform/testsupport/boundedrun.h"
#include "tools/mediafixtures/mediafixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace orvanta::augmentations {
namespace {

namespace fx = lumora::mediafixtures;
using ffmpeg::AudioFrame;
using ffmpeg::VideoFrame;

std::string loaderFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

int frameStamp(const ffmpeg::Frame& frame) {
    const auto& v = dynamic_cast<const VideoFrame&>(frame);
    return fx::readStamp(static_cast<const uint8_t*>(v.m_data), v.m_width, v.m_width, v.m_height);
}

// Takes every frame it is offered (or none), as a streamed augmentation would.
class CollectingSink : public StreamingImpl {
public:
    CollectingSink(std::string url, std::string alphaUrl = "")
        : m_url(std::move(url)), m_alphaUrl(std::move(alphaUrl)) {}

    void onFramesDecoded(FrameList& video, FrameList& alpha, FrameList& audio) override {
        if (!taking)
            return;
        for (auto* from : {&video, &alpha, &audio}) {
            auto& to = from == &video ? this->video : from == &alpha ? this->alpha : this->audio;
            to.insert(to.end(), from->begin(), from->end());
            from->clear();
        }
    }
    std::string getStreamUrl() override { return m_url; }
    std::string getAlphaStreamUrl() override { return m_alphaUrl; }

    bool taking = true;
    std::vector<std::shared_ptr<ffmpeg::Frame>> video, alpha, audio;

private:
    std::string m_url, m_alphaUrl;
};

bool running(AnimationVideoLoader& loader) {
    vision::ScopedLock lock(loader.m_mutex);
    return loader.m_running && !loader.m_decodeError;
}

// Delivers frames until the decode thread has ended or `enough` says so; false when nothing changes for 20 s.
// Each wait is short: the thread may fill its lists between a delivery and the wait, and then waits itself.
template <class Enough> bool pump(AnimationVideoLoader& loader, Enough enough) {
    int idle = 0;
    for (;;) {
        loader.deliverFrames();
        if (enough() || !running(loader)) {
            loader.deliverFrames();
            return true;
        }
        if (loader.waitForChange(0.1))
            idle = 0;
        else if (++idle > 200)
            return false;
    }
}

// Stops a loader when the test leaves its scope, as the augmentation owning it would.
struct StopOnExit {
    std::shared_ptr<AnimationVideoLoader> loader;
    ~StopOnExit() {
        if (loader)
            loader->stop();
    }
};

TEST(AnimationVideoLoaderTest, ThirtyFramesASecondArriveAsFifteenEachWithItsAlphaAndTheSound) {
    CollectingSink sink(loaderFixture("rgb.mp4"), loaderFixture("alpha.mp4"));
    auto loader = AnimationVideoLoader::start(&sink);
    StopOnExit guard{loader};
    {
        vision::ScopedLock lock(loader->m_mutex);
        EXPECT_TRUE(loader->m_hasAudio);
        EXPECT_TRUE(loader->m_hasVideo);
        EXPECT_DOUBLE_EQ(loader->m_frameRate, 15.0);
        EXPECT_EQ(loader->m_frameCount, 90);
    }
    ASSERT_TRUE(pump(*loader, [] { return false; }));
    EXPECT_FALSE(loader->m_decodeError);
    ASSERT_EQ(sink.video.size(), 90u);
    ASSERT_EQ(sink.alpha.size(), 90u);
    for (size_t i = 0; i < sink.video.size(); ++i) {
        ASSERT_EQ(frameStamp(*sink.video[i]), static_cast<int>(2 * i));
        ASSERT_EQ(frameStamp(*sink.alpha[i]), static_cast<int>(2 * i));
        EXPECT_EQ(dynamic_cast<VideoFrame&>(*sink.alpha[i]).m_bytesPerPixel, 1);
    }
    double seconds = 0;
    for (const auto& frame : sink.audio) {
        const auto& a = dynamic_cast<const AudioFrame&>(*frame);
        ASSERT_NE(a.m_data, nullptr);
        seconds += a.m_size / (2.0 * a.m_channels * a.m_sampleRate);
    }
    EXPECT_NEAR(seconds, fx::kVideoSeconds, 0.1);
}

TEST(AnimationVideoLoaderTest, ListsStayBoundedWhileNobodyTakesFramesAndStopEndsTheThread) {
    CollectingSink sink(loaderFixture("rgb.mp4"), loaderFixture("alpha.mp4"));
    sink.taking = false;
    auto loader = AnimationVideoLoader::start(&sink);
    StopOnExit guard{loader};
    auto full = [&] {
        vision::ScopedLock lock(loader->m_mutex);
        return loader->m_videoFrames.size() >= AnimationVideoLoader::kMaxListFrames &&
               loader->m_audioFrames.size() >= AnimationVideoLoader::kMaxListFrames;
    };
    ASSERT_TRUE(pump(*loader, full));
    loader->waitForChange(0.2); // one more step may run; then the thread waits
    size_t video;
    double audioSeconds = 0;
    {
        vision::ScopedLock lock(loader->m_mutex);
        video = loader->m_videoFrames.size();
        for (const auto& frame : loader->m_audioFrames) {
            const auto& a = dynamic_cast<const AudioFrame&>(*frame);
            audioSeconds += a.m_size / (2.0 * a.m_channels * a.m_sampleRate);
        }
    }
    EXPECT_LE(video, AnimationVideoLoader::kMaxListFrames + 1);
    // Steps go on while the video list has room, so the sound runs as far as the pictures and no more than the
    // decoder's two seconds ahead of them.
    EXPECT_LE(audioSeconds, video / 15.0 + 2.1);

    loader->stop();
    ASSERT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
    vision::ScopedLock lock(loader->m_mutex);
    EXPECT_FALSE(loader->m_running);
    EXPECT_EQ(loader->m_videoFrames.size(), video);
}

TEST(AnimationVideoLoaderTest, ALoopingSourceRestartsWithoutSkippingAFrame) {
    CollectingSink sink(loaderFixture("combined.mp4"));
    auto loader = AnimationVideoLoader::start(&sink, true);
    StopOnExit guard{loader};
    ASSERT_TRUE(pump(*loader, [&] { return sink.video.size() >= 90; }));
    loader->stop();
    ASSERT_GE(sink.video.size(), 90u);
    // Three passes of 30 frames (every second frame of 60), each restarting at 0.
    for (size_t i = 0; i < 90; ++i) {
        ASSERT_EQ(frameStamp(*sink.video[i]), static_cast<int>(2 * (i % 30))) << "frame " << i;
        ASSERT_EQ(frameStamp(*sink.alpha[i]), frameStamp(*sink.video[i]));
    }
    ASSERT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
}

// Whether a looping source loops in the decoder or from the frames its player holds is settled before the decode
// thread starts: a short clip's first pass may end before a flag set afterwards would be seen, and would not loop.
TEST(AnimationVideoLoaderTest, TheLoopIsChosenBeforeTheDecodeThreadStarts) {
    struct Case {
        const char* what;
        const char* file;
        bool loop;
        size_t memoryLoopFrames;
        bool decoderLoops, fromMemory;
    };
    const Case cases[] = {
        {"silent, short enough to hold", "negative-pts.mp4", true, 100, false, true},
        {"silent, longer than the frames held", "negative-pts.mp4", true, 5, true, false},
        {"with sound", "combined.mp4", true, 1000, true, false},
        {"no memory loop offered", "negative-pts.mp4", true, 0, true, false},
        {"not looping", "negative-pts.mp4", false, 100, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectingSink sink(loaderFixture(c.file));
        auto loader = AnimationVideoLoader::start(&sink, c.loop, c.memoryLoopFrames);
        StopOnExit guard{loader};
        {
            vision::ScopedLock lock(loader->m_mutex);
            EXPECT_EQ(loader->m_loop, c.decoderLoops);
            EXPECT_EQ(loader->m_loopsFromMemory, c.fromMemory);
        }
        // A loop in the decoder goes on past the clip's end however soon the pass ends.
        const size_t onePass = static_cast<size_t>(loader->m_frameCount);
        ASSERT_TRUE(pump(*loader, [&] { return sink.video.size() > 2 * onePass; }));
        EXPECT_EQ(sink.video.size() > onePass, c.decoderLoops);
        loader->stop();
    }
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
}

// A looping source whose pass gives no frame would be reopened forever: the playback ends with an error instead,
// within 10 s and 256 MB (the process's peak), and its thread is joined. A source with frames goes on looping.
// The decode threads' reaper lives in this process, so the cases run here rather than in a child.
TEST(AnimationVideoLoaderTest, ALoopingSourceWithoutFramesEndsWithAnError) {
    const std::string path = ::testing::TempDir() + "/noframes-" + std::to_string(getpid()) + ".y4m";
    std::ofstream(path, std::ios::binary) << "YUV4MPEG2 W64 H48 F30:1 Ip A1:1 C420jpeg\n";
    const struct {
        const char* what;
        std::string url;
        std::string outcome;
    } cases[] = {
        {"a video of no frames", path, "decode error after 0 frames"},
        {"a video with frames", loaderFixture("combined.mp4"), "looping, 60 frames or more"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        {
            CollectingSink sink(c.url);
            auto loader = AnimationVideoLoader::start(&sink, true);
            StopOnExit guard{loader};
            ASSERT_TRUE(pump(*loader, [&] { return sink.video.size() >= 60; })) << c.what;
            vision::ScopedLock lock(loader->m_mutex);
            if (loader->m_decodeError)
                outcome = "decode error after " + std::to_string(sink.video.size()) + " frames";
            else if (sink.video.size() >= 60)
                outcome = "looping, 60 frames or more";
            else
                outcome = "ended after " + std::to_string(sink.video.size()) + " frames";
        }
        EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0)) << c.what;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        EXPECT_EQ(outcome, c.outcome) << c.what;
        EXPECT_LT(seconds, 10.0) << c.what;
        if (platform::testing::kResidentSizeIsMeaningful) {
            EXPECT_LT(usage.ru_maxrss, 256 * 1024) << c.what;
        }
        std::printf("%-30s %-30s %6.2f s %7ld KB\n", c.what, outcome.c_str(), seconds, usage.ru_maxrss);
    }
    std::filesystem::remove(path);
}

TEST(AnimationVideoLoaderTest, SourcesThatCannotPlayFailAtStartOrReportAnErrorWithoutAThreadLeft) {
    {
        CollectingSink sink(loaderFixture("missing.mp4"));
        try {
            AnimationVideoLoader::start(&sink);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            // The source and the reason.
            EXPECT_EQ(std::string(e.what()),
                      "FFMPEG: Could not open video " + loaderFixture("missing.mp4") + ": No such file or directory");
        }
        EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
    }
    {
        // No frame rate: the rate is the pacing limit and the count unknown, nothing divided by zero.
        CollectingSink sink(loaderFixture("no-rate.mkv"));
        auto loader = AnimationVideoLoader::start(&sink);
        StopOnExit guard{loader};
        ASSERT_TRUE(pump(*loader, [] { return false; }));
        vision::ScopedLock lock(loader->m_mutex);
        EXPECT_DOUBLE_EQ(loader->m_frameRate, 15.01);
        EXPECT_EQ(loader->m_frameCount, 0);
        EXPECT_FALSE(loader->m_decodeError);
    }
    {
        // A cut file ends early or reports its error; frames before the cut arrive.
        CollectingSink sink(loaderFixture("cut.mkv"));
        auto loader = AnimationVideoLoader::start(&sink);
        StopOnExit guard{loader};
        ASSERT_TRUE(pump(*loader, [] { return false; }));
        EXPECT_GT(sink.video.size(), 0u);
        EXPECT_LT(sink.video.size(), 15u);
    }
    {
        CollectingSink sink(loaderFixture("tone-mono.m4a"));
        auto loader = AnimationVideoLoader::start(&sink);
        StopOnExit guard{loader};
        ASSERT_TRUE(pump(*loader, [] { return false; }));
        EXPECT_TRUE(loader->m_hasAudio);
        EXPECT_FALSE(loader->m_hasVideo);
        EXPECT_TRUE(sink.video.empty());
        EXPECT_FALSE(sink.audio.empty());
    }
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
}

TEST(AnimationVideoLoaderTest, ManyLoadersStartedAndStoppedAtRandomAreAllJoined) {
    std::mt19937 random(22);
    std::vector<std::unique_ptr<CollectingSink>> sinks;
    std::vector<std::shared_ptr<AnimationVideoLoader>> live;
    for (int i = 0; i < 20; ++i) {
        sinks.push_back(std::make_unique<CollectingSink>(loaderFixture("rgb.mp4"), loaderFixture("alpha.mp4")));
        live.push_back(AnimationVideoLoader::start(sinks.back().get()));
        if (random() % 2 && !live.empty()) {
            const size_t victim = random() % live.size();
            live[victim]->deliverFrames();
            live[victim]->stop();
            live.erase(live.begin() + static_cast<long>(victim));
        }
    }
    for (auto& loader : live) {
        loader->deliverFrames();
        vision::ScopedLock lock(loader->m_mutex);
        EXPECT_LE(loader->heldBytesLocked(), AnimationVideoLoader::kMemoryBudget);
    }
    for (auto& loader : live)
        loader->stop();
    live.clear();
    EXPECT_TRUE(DecodeThreads::instance().waitAllJoined(10.0));
    EXPECT_EQ(DecodeThreads::instance().liveCount(), 0u);
}

// A clock that moves only when it is read, by a step the test sets. While it measures its speed, the decode thread
// reads it once per colour frame (a wait for room costs one step more, and is counted as stalled but for that step),
// so the speed it measures follows the step and not the machine.
class SteppingClock : public platform::Clock {
public:
    double now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_time += step.load();
        return m_time;
    }
    std::atomic<double> step{0.004};

private:
    mutable std::mutex m_mutex;
    mutable double m_time = 1.0e9;
};

struct ClockScope {
    explicit ClockScope(std::shared_ptr<platform::Clock> clock) { platform::Clock::setCurrent(std::move(clock)); }
    ~ClockScope() { platform::Clock::setCurrent(nullptr); }
};

TEST(AnimationVideoLoaderTest, BitrateStepsUpWhileDecodingOutpacesTheDearerVariantAndDownWhenItFallsBehind) {
    auto clock = std::make_shared<SteppingClock>();
    ClockScope clockScope(clock);
    CollectingSink sink(loaderFixture("hls/master.m3u8"));
    // Looping: the second pass goes on at the bitrate the first ended with.
    std::shared_ptr<AnimationVideoLoader> loader = AnimationVideoLoader::start(&sink, true);
    StopOnExit stop{loader};
    auto width = [](const std::shared_ptr<ffmpeg::Frame>& f) { return dynamic_cast<VideoFrame&>(*f).m_width; };
    auto firstOfWidth = [&](int w, size_t from) {
        for (size_t i = from; i < sink.video.size(); ++i)
            if (width(sink.video[i]) == w)
                return i;
        return sink.video.size();
    };

    // 4 s of media decoded in 60 steps of 4 ms: 16 times real time, more than the 4 times dearer variant costs.
    ASSERT_TRUE(pump(*loader, [&] { return firstOfWidth(640, 0) < sink.video.size(); }));
    const size_t up = firstOfWidth(640, 0);
    ASSERT_LT(up, sink.video.size());
    int previous = -1;
    for (size_t i = 0; i < up; ++i) {
        EXPECT_EQ(width(sink.video[i]), 320);
        const int stamp = frameStamp(*sink.video[i]);
        EXPECT_GT(stamp, previous);
        previous = stamp;
    }
    // The measurement ends at the frame of 4.0 s (stamp 120); the switch lands at the next key frame (one every 30
    // frames) and the pictures go on from there without a gap (every second source frame is delivered).
    const int upStamp = frameStamp(*sink.video[up]);
    EXPECT_GE(previous, 120);
    EXPECT_LE(previous, 150);
    EXPECT_EQ(upStamp, previous + 2);
    std::printf("stepped up at stamp %d after stamp %d\n", upStamp, previous);

    // Now each frame takes a second of wall time: far slower than real time, so the next measurement steps down.
    clock->step = 1.0;
    const size_t seen = sink.video.size();
    ASSERT_TRUE(pump(*loader, [&] { return firstOfWidth(320, seen) < sink.video.size(); }));
    const size_t down = firstOfWidth(320, seen);
    ASSERT_LT(down, sink.video.size());
    for (size_t i = up; i < down; ++i)
        EXPECT_EQ(width(sink.video[i]), 640);
    {
        vision::ScopedLock lock(loader->m_mutex);
        EXPECT_FALSE(loader->m_decodeError);
    }
    loader->stop();
    EXPECT_TRUE(DecodeThreads::instance().waitJoined(loader.get(), 10.0));
}

} // namespace
} // namespace orvanta::augmentations
