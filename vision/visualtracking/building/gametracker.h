#pragma once

// The game tracker watches a tracked picture for skin-coloured objects that
// cover it (a hand over a game board). Once the picture has been tracked
// steadily it captures a reference: the picture region rectified from the
// camera frame at a quarter of the frame's resolution. Afterwards, every
// frame, it rectifies the region again, weights the differences to the
// reference by skin tone and brightness, smooths and thresholds them into a
// mask of covering objects, and keeps the mask under its mutex for readers on
// other threads.
//
// Threads: setupPlane, setCurrentFrame and update run on the frame thread.
// The mask, the countdown and the result flag live under the tracker's
// mutex; readers take it through countdown(), hasResult(), readMask() and
// copyMask(). Nothing else is locked while it is held.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/building/gpubackgroundsubtract.h"
#include "vision/visualtracking/building/planewarp.h"
#include "vision/visualtracking/common/thread.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class GameTracker {
public:
    static constexpr int kInitialCountdown = 40;
    // The owner captures the reference once the countdown is at most this.
    static constexpr int kReferenceCountdown = 4;

    // With a scheduler the region is rectified on the GPU (falling back to the
    // processor when that fails); without one, on the processor.
    GameTracker(Scheduler* scheduler, const Camera& camera);
    ~GameTracker();
    GameTracker(const GameTracker&) = delete;
    GameTracker& operator=(const GameTracker&) = delete;

    // `corners` are the picture's corners 0, 1 and 3 in its plane (a model's
    // geometry). Captures the reference from a frame (luma rows then interleaved Cb, Cr
    // rows at half resolution, both `frameStride` bytes apart). The pose is
    // first refined over the inliers when there are at least 6. Returns false,
    // capturing nothing, for a frame it cannot use.
    bool setupPlane(const numerics::SE3<double>& pose, const numerics::Vector<3, double>* corners,
                    const std::vector<WorldImageCorrespondence>& inliers, const uint8_t* luma, const uint8_t* chroma,
                    unsigned frameWidth, unsigned frameHeight, unsigned frameStride);

    // The frame the next update compares; the pixels must stay valid until
    // that update returns. Null planes clear it.
    void setCurrentFrame(const uint8_t* luma, const uint8_t* chroma, unsigned width, unsigned height, unsigned stride);

    // Once per frame: counts the countdown down while it runs, then computes
    // the mask from the current frame seen through the pose.
    void update(const numerics::SE3<double>& pose, const numerics::Vector<3, double>* corners);

    int countdown() const;
    bool hasReference() const;
    // Whether every reference pixel is seen (frame thread).
    bool referenceComplete() const { return m_reference && m_referenceComplete; }
    // True once a mask has been computed.
    bool hasResult() const;
    unsigned maskWidth() const;
    unsigned maskHeight() const;
    // Calls `reader` with the mask (0 or 255 a byte, rows packed), its width
    // and height, under the tracker's mutex; nothing when there is no mask.
    void readMask(const std::function<void(const uint8_t*, unsigned, unsigned)>& reader) const;
    // A copy of the mask; false when there is none.
    bool copyMask(std::vector<uint8_t>& mask, unsigned& width, unsigned& height) const;

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    using AlignedBytes = std::unique_ptr<uint8_t, FreeDeleter>;
    static AlignedBytes allocate(size_t bytes);

    bool rectify(const uint8_t* luma, const uint8_t* chroma, unsigned frameWidth, unsigned frameHeight,
                 unsigned frameStride, const numerics::SE3<double>& pose, const numerics::Vector<3, double>* corners,
                 const Camera& camera, uint8_t* target);
    void computeDifference(std::vector<uint8_t>& difference) const;
    void repairReference();

    std::unique_ptr<GPUBackgroundSubtract> m_task; // null without a scheduler
    bool m_gpuFailureLogged = false;
    unsigned m_width = 0;
    unsigned m_height = 0;
    AlignedBytes m_reference;
    bool m_referenceComplete = false;
    struct CurrentFrame {
        unsigned width = 0;
        unsigned height = 0;
        unsigned stride = 0;
        const uint8_t* luma = nullptr;
        const uint8_t* chroma = nullptr;
    } m_currentFrame;
    AlignedBytes m_mask; // under m_mutex
    mutable Mutex m_mutex;
    int m_countdown = kInitialCountdown; // under m_mutex
    bool m_hasResult = false;            // under m_mutex
    Camera m_camera;
    AlignedBytes m_current;
    int m_imageScale = 1;
};

} // namespace orvanta::vision::tracking
