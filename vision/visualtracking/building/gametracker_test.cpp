/*
 * Drives the tracker with synthetic camera frames of a patterned plane and checks its countdown,
 * reference and mask. render paints the picture with an optional hand disc, frame caches the
 * results, and processFrame passes one on in the order the tracker needs: current frame,
 * reference, update. maskIoU and maskCount judge a copy of the mask, the first against the disc's
 * known place. The hand scene runs on the processor and again through a GL scheduler, and the last
 * test reads masks while frames are processed.
 */
#include "vision/visualtracking/building/gametracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cmath>
#include <numbers>
#include <thread>

#include "vision/visualtracking/building/testsupport/glschedulertest.h"
#include "vision/visualtracking/testsupport/planetestscene.h"

namespace orvanta::vision::tracking {
namespace {

using testsupport::PlaneFrame;
using testsupport::YCbCr;

constexpr double kGameTwoPi = 2 * std::numbers::pi;

// A bluish printed picture: its chroma lies outside the skin table.
YCbCr picture(double x, double y) {
    // Luma runs from 40 to 180, Cb from 138 to 162 and Cr from 94 to 106. Brightness steps of 25
    // either way therefore keep luma within 15 to 205, clear of clipping at 0 or 255.
    return {110 + 70 * std::sin(kGameTwoPi * 4 * x + 1) * std::cos(kGameTwoPi * 3 * y), 150 + 12 * std::sin(kGameTwoPi * 2 * y),
            100 + 6 * std::cos(kGameTwoPi * 3 * x)};
}

// A hand-coloured disc of radius 0.12 over the picture, centred at (cx, cy).
struct Blob {
    // The picture spans x from 0 to 1, so the default centre at -1 with radius 0.12 covers none of
    // it: Blob{} means no hand.
    double cx = -1, cy = 0.4, radius = 0.12;
    bool covers(double x, double y) const { return std::hypot(x - cx, y - cy) < radius; }
};

// The picture's corners 0, 1 and 3.
const numerics::Vector<3, double>* geometry() {
    static const auto corners = testsupport::planeCorners();
    return corners.data();
}

PlaneFrame render(const numerics::SE3<double>& pose, const Blob& blob, double brightness, uint32_t seed) {
    return testsupport::renderPlaneFrame(
        pose, testsupport::testCamera(), 1.0, 0.75,
        [&](double x, double y) {
            // The disc returns before brightness is added, so a brightness change lightens or
            // darkens the picture alone.
            if (blob.covers(x, y))
                return YCbCr{120, 113, 155};
            YCbCr c = picture(x, y);
            c.y += brightness;
            return c;
        },
        YCbCr{40, 128, 128}, 2, seed);
}

// Frames of one scene with three noise patterns in turn, rendered once each.
const PlaneFrame& frame(const numerics::SE3<double>& pose, const Blob& blob, double brightness, uint32_t seed) {
    struct Entry {
        numerics::SE3<double> pose;
        double cx, brightness;
        uint32_t seed;
        PlaneFrame frame;
    };
    // Entries sit behind unique_ptr so that references handed out earlier survive the vector's
    // growth.
    static std::vector<std::unique_ptr<Entry>> cache;
    seed %= 3;
    // Of the blob only cx is compared: blobs that differ in cy or radius alone would share one
    // frame, so the scenes vary cx only.
    for (const auto& e : cache)
        if (e->pose == pose && e->cx == blob.cx && e->brightness == brightness && e->seed == seed)
            return e->frame;
    cache.push_back(
        std::make_unique<Entry>(Entry{pose, blob.cx, brightness, seed, render(pose, blob, brightness, seed + 1)}));
    return cache.back()->frame;
}

// Drives the tracker as the core tracker does: the current frame, the
// reference once the countdown is at most 4, then update.
void processFrame(GameTracker& tracker, const PlaneFrame& f, const numerics::SE3<double>& pose) {
    tracker.setCurrentFrame(f.luma(), f.chroma(), f.width, f.height, f.stride);
    // The countdown starts at 40 and falls by one in each update while it runs, so it reads 4
    // before frame 37, where the capture happens; hasReference keeps frames 38 to 40 from
    // capturing again.
    if (tracker.countdown() > 0 && tracker.countdown() <= GameTracker::kReferenceCountdown && !tracker.hasReference()) {
        ASSERT_TRUE(tracker.setupPlane(pose, geometry(), {}, f.luma(), f.chroma(), f.width, f.height, f.stride));
    }
    tracker.update(pose, geometry());
}

// Intersection over union of the mask and the disc, or -1 without a mask, so that a missing one
// fails the tests' lower bound.
double maskIoU(const GameTracker& tracker, const Blob& blob) {
    std::vector<uint8_t> mask;
    unsigned w = 0, h = 0;
    if (!tracker.copyMask(mask, w, h))
        return -1;
    unsigned both = 0, either = 0;
    for (unsigned j = 0; j < h; ++j)
        for (unsigned i = 0; i < w; ++i) {
            // Pixel centres are mapped to plane units: in a 160 by 120 mask, pixel (80, 60) lies
            // at about (0.503, 0.378).
            const bool inBlob = blob.covers((i + 0.5) / w, 0.75 * (j + 0.5) / h);
            const bool inMask = mask[size_t(j) * w + i] != 0;
            both += inBlob && inMask;
            either += inBlob || inMask;
        }
    return either == 0 ? 1.0 : double(both) / either;
}

// The result of copyMask is ignored: 0 can mean an empty mask or no mask, so a test that needs the
// difference also asks hasResult.
unsigned maskCount(const GameTracker& tracker) {
    std::vector<uint8_t> mask;
    unsigned w = 0, h = 0, n = 0;
    tracker.copyMask(mask, w, h);
    for (uint8_t m : mask)
        n += m != 0;
    return n;
}

TEST(GameTracker, CapturesTheReferenceAtCountdownFourAndMasksFromZero) {
    GameTracker tracker(nullptr, testsupport::testCamera());
    const numerics::SE3<double> pose = testsupport::planePose(0.3);
    const PlaneFrame& still = frame(pose, Blob{}, 0, 1);
    for (int processed = 1; processed <= GameTracker::kInitialCountdown; ++processed) {
        const int before = tracker.countdown();
        EXPECT_EQ(before, GameTracker::kInitialCountdown + 1 - processed);
        processFrame(tracker, still, pose);
        EXPECT_EQ(tracker.hasReference(), before <= GameTracker::kReferenceCountdown);
        // Frame 40 brings the countdown to 0 but still makes no mask; the first comes with frame
        // 41.
        EXPECT_FALSE(tracker.hasResult());
    }
    EXPECT_EQ(tracker.countdown(), 0);
    processFrame(tracker, still, pose);
    EXPECT_TRUE(tracker.hasResult());
    EXPECT_EQ(tracker.maskWidth(), 160u);
    EXPECT_EQ(tracker.maskHeight(), 120u);
}

// The hand enters from the left at frame 60 and stops at 0.45 at frame 75;
// the mask's worst and mean IoU against it from frame 62 on.
std::pair<double, double> handScene(Scheduler* scheduler) {
    GameTracker tracker(scheduler, testsupport::testCamera());
    const numerics::SE3<double> pose = testsupport::planePose(0.35);
    Blob blob;
    double worstIoU = 1, sumIoU = 0;
    int measured = 0;
    for (int n = 1; n <= 100; ++n) {
        // The centre moves 0.57 / 15 = 0.038 a frame: -0.12 at frame 60, where the disc just
        // touches the picture's edge, -0.044 at 62 and 0.45 from 75 on.
        blob.cx = n < 60 ? -1.0 : std::min(0.45, -0.12 + (n - 60) * 0.57 / 15);
        processFrame(tracker, frame(pose, blob, 0, uint32_t(n)), pose);
        if (n > 41 && n < 60) {
            EXPECT_EQ(maskCount(tracker), 0u) << "frame " << n;
        }
        if (n >= 62) {
            const double iou = maskIoU(tracker, blob);
            worstIoU = std::min(worstIoU, iou);
            sumIoU += iou;
            ++measured;
        }
    }
    return {worstIoU, sumIoU / measured};
}

TEST(GameTracker, ASkinColouredHandEnteringThePictureIsMasked) {
    const auto [worst, mean] = handScene(nullptr);
    EXPECT_GE(worst, 0.6);
    std::printf("mask IoU against the hand: worst %.3f, mean %.3f\n", worst, mean);
}

class GameTrackerOnGPU : public testsupport::GLSchedulerTest {};

TEST_F(GameTrackerOnGPU, MasksTheHandAsOnTheProcessor) {
    const auto [worst, mean] = handScene(m_scheduler.get());
    EXPECT_GE(worst, 0.6);
    std::printf("GPU rectification: mask IoU worst %.3f, mean %.3f\n", worst, mean);
}

TEST(GameTracker, StillScenesAndBrightnessChangesGiveAnEmptyMask) {
    for (double brightness : {0.0, 25.0, -25.0}) {
        GameTracker tracker(nullptr, testsupport::testCamera());
        const numerics::SE3<double> pose = testsupport::planePose(-0.25);
        for (int n = 1; n <= 50; ++n) {
            // The change starts at frame 43, after the capture at 37 and two masks without it, so
            // reference and current frame differ in brightness.
            processFrame(tracker, frame(pose, Blob{}, n > 42 ? brightness : 0.0, uint32_t(n)), pose);
            if (n > 40) {
                EXPECT_EQ(maskCount(tracker), 0u) << "brightness " << brightness << " frame " << n;
            }
        }
        EXPECT_TRUE(tracker.hasResult());
    }
}

TEST(GameTracker, RepairsAReferenceCapturedPartlyOutsideTheFrame) {
    GameTracker tracker(nullptr, testsupport::testCamera());
    const numerics::SE3<double> off = testsupport::planePose(0.0, 0.45), on = testsupport::planePose(0.0, 0.0);
    for (int n = 1; n <= 40; ++n)
        processFrame(tracker, frame(off, Blob{}, 0, uint32_t(n)), off);
    ASSERT_TRUE(tracker.hasReference());
    EXPECT_FALSE(tracker.referenceComplete());
    // Seen whole, the reference grows back pixel by pixel from its seen side.
    int frames = 0;
    // The reference already exists, so processFrame no longer calls setupPlane and the repair
    // comes from update alone. The limit of 200 frames ends the loop if the reference never
    // completes.
    while (!tracker.referenceComplete() && frames < 200) {
        processFrame(tracker, frame(on, Blob{}, 0, uint32_t(100 + frames)), on);
        ++frames;
    }
    EXPECT_TRUE(tracker.referenceComplete());
    EXPECT_EQ(maskCount(tracker), 0u);
}

TEST(GameTracker, RefusesFramesItCannotUseAndWaitsForTheCurrentFrame) {
    GameTracker tracker(nullptr, testsupport::testCamera());
    const numerics::SE3<double> pose = testsupport::planePose(0.0);
    const PlaneFrame& f = frame(pose, Blob{}, 0, 1);
    EXPECT_FALSE(tracker.setupPlane(pose, geometry(), {}, f.luma(), nullptr, f.width, f.height, f.stride));
    EXPECT_FALSE(tracker.setupPlane(pose, geometry(), {}, f.luma(), f.chroma(), f.width, f.height, f.width - 1));
    EXPECT_FALSE(tracker.hasReference());
    for (int n = 0; n < 45; ++n)
        tracker.update(pose, geometry()); // no current frame, no reference: nothing happens
    EXPECT_EQ(tracker.countdown(), 0);
    EXPECT_FALSE(tracker.hasResult());
    ASSERT_TRUE(tracker.setupPlane(pose, geometry(), {}, f.luma(), f.chroma(), f.width, f.height, f.stride));
    // setupPlane does not keep its frame as the current one, so this update has nothing to
    // compare.
    tracker.update(pose, geometry());
    EXPECT_FALSE(tracker.hasResult());
    tracker.setCurrentFrame(f.luma(), f.chroma(), f.width, f.height, f.stride);
    tracker.update(pose, geometry());
    EXPECT_TRUE(tracker.hasResult());
}

TEST(GameTracker, RefinesTheReferencePoseOnlyOverEnoughInliers) {
    const numerics::SE3<double> pose = testsupport::planePose(0.3);
    const PlaneFrame& f = frame(pose, Blob{}, 0, 1);
    // Exact correspondences leave the pose where it is; too few are ignored.
    std::vector<WorldImageCorrespondence> exact;
    for (int k = 0; k < 12; ++k) {
        // x runs from 0.1 to 0.87 while y cycles through five rows from 0.05 to 0.27, so the
        // points spread over the plane instead of lying on one line.
        const numerics::Vector<3, double> p(0.1 + 0.07 * k, 0.05 + 0.055 * (k % 5), 0.0);
        const numerics::Vector<3, double> c = pose.transform(p);
        exact.push_back({numerics::Vector<3>(p), numerics::Vector<2>(float(c[0] / c[2]), float(c[1] / c[2]))});
    }
    std::vector<WorldImageCorrespondence> few(exact.begin(), exact.begin() + 3);
    for (auto& w : few)
        w.imagePoint[0] += 0.2f; // would drag a refinement far off
    std::vector<std::vector<uint8_t>> masks;
    for (const auto* inliers : {&exact, &few}) {
        GameTracker tracker(nullptr, testsupport::testCamera());
        for (int n = 1; n <= 41; ++n) {
            tracker.setCurrentFrame(f.luma(), f.chroma(), f.width, f.height, f.stride);
            // The frame at which processFrame would capture, leaving updates 37 to 40 to finish
            // the countdown and 41 to make the mask.
            if (n == 37) {
                ASSERT_TRUE(
                    tracker.setupPlane(pose, geometry(), *inliers, f.luma(), f.chroma(), f.width, f.height, f.stride));
            }
            tracker.update(pose, geometry());
        }
        EXPECT_EQ(maskCount(tracker), 0u);
    }
}

TEST(GameTracker, MaskReadsFromAnotherThreadSeeWholeMasks) {
    GameTracker tracker(nullptr, testsupport::testCamera());
    const numerics::SE3<double> pose = testsupport::planePose(0.2);
    std::vector<PlaneFrame> frames;
    for (int n = 0; n < 4; ++n) {
        Blob blob;
        blob.cx = n % 2 ? 0.5 : -1;
        frames.push_back(frame(pose, blob, 0, uint32_t(n + 1)));
    }
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, badValues{0};
    std::thread reader([&] {
        while (!done.load()) {
            tracker.readMask([&](const uint8_t* mask, unsigned w, unsigned h) {
                for (size_t i = 0; i < size_t(w) * h; ++i)
                    if (mask[i] != 0 && mask[i] != 255)
                        badValues.fetch_add(1);
            });
            (void)tracker.countdown();
            (void)tracker.hasResult();
            reads.fetch_add(1);
        }
    });
    // Blocks of eight: n 0 to 7 alternates the clear frames 0 and 2, n 8 to 15 shows the hand in
    // frame 1. The capture at n = 36 falls in a clear block, and from n = 40 the input switches
    // between hand and no hand while the reader runs.
    for (int n = 0; n < 70; ++n)
        processFrame(tracker, frames[size_t(n / 8 % 2 == 0 ? n % 2 * 2 : 1)], pose);
    // Must precede the join, or the reader would loop for ever.
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(badValues.load(), 0);
    EXPECT_TRUE(tracker.hasResult());
}

} // namespace
} // namespace orvanta::vision::tracking
