#pragma once

// Watches the incoming frames on the frame thread and keeps a private copy of
// the one with the most corners, and of the frames after it, with their
// times; after enough frames, when the best one is textured enough, it asks
// for a detection, and at once for a frame clearly sharper than the last one
// searched.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vision/visualtracking/features/fast9.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

// A byte buffer aligned to 32 bytes that grows when too small and never shrinks.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    ~AlignedBuffer() { std::free(m_data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    // Throws std::bad_alloc; the contents are not kept when it grows.
    uint8_t* reserve(size_t size);
    uint8_t* data() const { return m_data; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

class DetectionFrameSelector {
public:
    static constexpr unsigned kMinFrames = 5;
    static constexpr unsigned kMinCorners = 15;
    static constexpr int kFastThreshold = 40;
    // A frame this much sharper than the best of the last cycle, which
    // detection has searched, is searched at once: by both its share of that
    // frame's corners and its surplus over them. The frames a cycle saves so
    // are added to the next one (up to kMaxCycleFrames in all), so that
    // detections come about as often as before.
    static constexpr unsigned kSharperShareNumerator = 3, kSharperShareDenominator = 2;
    static constexpr unsigned kSharperSurplus = kMinCorners;
    static constexpr unsigned kMaxCycleFrames = 2 * kMinFrames - 1;
    // The frames after the best one that are kept for a detection to catch
    // up with: the longest cycle's worth.
    static constexpr unsigned kMaxLaterFrames = kMaxCycleFrames - 1;

    // A frame offered after the best one: its luma plane (in the selector's
    // buffer) and its time.
    struct LaterFrame {
        Frame frame;
        double time = 0.0;
    };

    // True when a detection should start: after the cycle's frames (kMinFrames
    // but after a cycle cut short) when the best is textured, or at once on a
    // textured frame clearly sharper than the last cycle's best (a cycle of
    // blurred frames that showed nothing, then a sharp one as a fast pan
    // turns).
    bool offerFrame(const Frame& frame, double time = 0.0);
    unsigned countCorners(const imageprocessing::ViewF<8>& image);
    // The corners detection finds on the same half-size view, its first
    // level: at its thresholds, which follow the view's contrast against
    // detection's reference, and with weak corners in cells poor in them.
    unsigned countDetectionCorners(const imageprocessing::ViewF<8>& image);
    void storeFrame(const Frame& frame);
    // Ends a cycle: its best frame has been searched.
    void clear();

    // The stored copy (planes in the selector's buffer).
    const Frame& bestFrame() const { return m_bestFrame; }
    double bestFrameTime() const { return m_bestFrameTime; }
    unsigned bestCornerCount() const { return m_bestCornerCount; }
    // Detection's corner count of the stored frame, where its own count is
    // short of kMinCorners; else that count.
    unsigned bestDetectionCornerCount() const { return m_bestDetectionCorners; }
    // Every frame offered after the best one, oldest first, with its time;
    // empty when more came than are kept (the frames no longer follow on
    // from the best one without a gap).
    const std::vector<LaterFrame>& laterFrames() const {
        static const std::vector<LaterFrame> none;
        return m_laterFramesComplete ? m_laterFrames : none;
    }

private:
    void storeLaterFrame(const Frame& frame, double time);

    unsigned m_framesSeen = 0;
    // The frames this cycle waits for.
    unsigned m_cycleFrames = kMinFrames;
    unsigned m_bestCornerCount = 0;
    unsigned m_bestDetectionCorners = 0;
    // The last cycle's best frame's corner count, once a cycle has ended.
    unsigned m_searchedCornerCount = 0;
    bool m_searched = false;
    Frame m_bestFrame;
    double m_bestFrameTime = 0.0;
    AlignedBuffer m_frameBuffer;
    std::vector<LaterFrame> m_laterFrames;
    bool m_laterFramesComplete = true;
    AlignedBuffer m_laterBuffers[kMaxLaterFrames];
    std::vector<CornerPoint> m_corners;
    std::vector<CornerPoint> m_candidates;
    std::vector<int> m_scores;
    AlignedBuffer m_halfImage;
};

} // namespace orvanta::vision::tracking
