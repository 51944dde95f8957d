/*
 * Scores each incoming frame by its corners on a half-size view, stores the best of the current
 * cycle and tells the caller when to run a detection. offerFrame does the counting, then either
 * stores the frame as the new best or appends it to the frames that follow the best. The caller
 * ends a cycle with clear, which remembers the score just searched and sets the next cycle's
 * length. The corner counters share scratch vectors, and stored frames point into buffers that
 * later frames reuse.
 */
#include "vision/visualtracking/tracker/detectionframeselector.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vision/imageprocess/filter.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

// Growing invalidates pointers handed out before. The new block is obtained before the old one is
// freed, so a failed allocation leaves the buffer as it was.
uint8_t* AlignedBuffer::reserve(size_t size) {
    if (size <= m_size && m_data)
        return m_data;
    void* block = nullptr;
    // Asking for at least one byte avoids a zero-size request, for which posix_memalign may give a
    // null pointer.
    if (posix_memalign(&block, 32, size ? size : 1) != 0)
        throw std::bad_alloc();
    std::free(m_data);
    m_data = static_cast<uint8_t*>(block);
    m_size = size;
    return m_data;
}

unsigned DetectionFrameSelector::countCorners(const imageprocessing::ViewF<8>& image) {
    m_candidates.clear();
    // A frame in dim light has as many corners as in normal light, at a
    // threshold that follows its contrast.
    const int threshold = contrastAdaptedFastThreshold(image, kFastThreshold);
    fast9Detect(image, m_candidates, threshold);
    fastCornerScores(image, m_candidates, threshold, m_scores);
    fastNonMaxSuppression(m_candidates, m_scores, m_corners);
    return static_cast<unsigned>(m_corners.size());
}

// Overwrites the candidates, scores and corners left by countCorners, so only that method's
// returned count survives this call.
unsigned DetectionFrameSelector::countDetectionCorners(const imageprocessing::ViewF<8>& image) {
    const FrameContrast contrast = measureContrast(image, ContrastAdaptedThreshold::kDetectionReferenceSpread);
    const DetectionOptions options;
    const int threshold = contrast.threshold(options.fastThreshold);
    const int weak = contrast.threshold(options.weakCornerThreshold);
    m_candidates.clear();
    fast9Detect(image, m_candidates, threshold);
    fastCornerScores(image, m_candidates, threshold, m_scores);
    fastNonMaxSuppression(m_candidates, m_scores, m_corners);
    // Weak corners are added only when their threshold is positive and really lower than the one
    // already used.
    if (weak > 0 && weak < threshold)
        fillWeakCorners(image, m_corners, weak);
    return static_cast<unsigned>(m_corners.size());
}

bool DetectionFrameSelector::offerFrame(const Frame& frame, double time) {
    const unsigned halfWidth = frame.width / 2, halfHeight = frame.height / 2;
    // The half view is packed with no row padding, so a quarter of the full plane is enough: 76801
    // bytes for a 640 x 480 frame whose view needs 76800. The extra byte keeps the size above
    // zero.
    uint8_t* half = m_halfImage.reserve(size_t(frame.stride) * frame.height / 4 + 1);
    imageprocessing::halveImage8(frame.monoBytes, int(frame.stride), frame.width, frame.height, half);
    const imageprocessing::ViewF<8> view(imageprocessing::ImageDimensions{halfWidth, halfHeight, 0, 0},
                                         int32_t(halfWidth), half);
    const unsigned count = halfWidth && halfHeight ? countCorners(view) : 0;
    // The comparison is strict, so the earlier of two equal frames stays. A cycle's first frame is
    // stored even with no corners, replacing the previous cycle's.
    const bool best = m_framesSeen == 0 || count > m_bestCornerCount;
    if (best) {
        m_bestCornerCount = count;
        // A frame short of strong corners can still hold a picture that
        // detection finds among its own: a smooth picture, or one of little
        // contrast against a busy background. It counts as textured when
        // detection's first level has enough corners.
        m_bestDetectionCorners =
            count >= kMinCorners || !halfWidth || !halfHeight ? count : countDetectionCorners(view);
        storeFrame(frame);
        m_bestFrameTime = time;
        m_laterFrames.clear();
        m_laterFramesComplete = true;
    } else {
        storeLaterFrame(frame, time);
    }
    ++m_framesSeen;
    const bool textured = m_bestCornerCount >= kMinCorners || m_bestDetectionCorners >= kMinCorners;
    if (!textured)
        return false;
    // An untextured best frame keeps the cycle open past its length. Once this holds, each further
    // frame also returns true until clear is called.
    if (m_framesSeen >= m_cycleFrames)
        return true;
    // Both tests must pass: after a best of 20 corners the surplus decides (35, not 30), after 40
    // the share does (60, not 55).
    const bool clearlySharper = m_searched &&
                                count * kSharperShareDenominator >= m_searchedCornerCount * kSharperShareNumerator &&
                                count >= m_searchedCornerCount + kSharperSurplus;
    // Requiring best ensures that the sharper frame is the one stored for the detection.
    return best && clearlySharper;
}

void DetectionFrameSelector::clear() {
    if (m_framesSeen > 0) {
        m_searchedCornerCount = m_bestCornerCount;
        m_searched = true;
        // A cycle cut short adds the frames it saved to the next one, up to
        // a cycle less one.
        const unsigned saved = m_framesSeen < m_cycleFrames ? m_cycleFrames - m_framesSeen : 0;
        // Cut short at the second of five frames, a cycle saves 3 and the next takes 8; cutting
        // that one at its first frame saves 7, capped at 4, so the next takes 9.
        m_cycleFrames = kMinFrames + std::min(saved, kMaxCycleFrames - kMinFrames);
    }
    // The best frame and its counts stay readable until the next frame is offered. With no frames
    // seen, a repeated clear leaves the searched count and cycle length alone.
    m_framesSeen = 0;
    m_laterFrames.clear();
    m_laterFramesComplete = true;
}

void DetectionFrameSelector::storeFrame(const Frame& frame) {
    const size_t luma = size_t(frame.stride) * frame.height;
    // Room for luma and a chroma plane half its size: 307200 + 153600 bytes at 640 x 480 with a
    // stride of 640.
    uint8_t* buffer = m_frameBuffer.reserve(luma * 3 / 2);
    m_bestFrame = frame;
    std::memcpy(buffer, frame.monoBytes, luma);
    m_bestFrame.monoBytes = buffer;
    if (frame.chromaBytes) {
        std::memcpy(buffer + luma, frame.chromaBytes, luma / 2);
        m_bestFrame.chromaBytes = buffer + luma;
    } else {
        m_bestFrame.chromaBytes = nullptr;
    }
}

void DetectionFrameSelector::storeLaterFrame(const Frame& frame, double time) {
    // Eight frames fit. A ninth marks the run incomplete, and nothing more is stored until a
    // better frame or clear starts it afresh.
    if (m_laterFrames.size() == kMaxLaterFrames)
        m_laterFramesComplete = false;
    if (!m_laterFramesComplete)
        return;
    const size_t luma = size_t(frame.stride) * frame.height;
    // The list's size picks the buffer, so each kept frame has its own. Clearing the list frees
    // the slots for reuse, and older copies of a LaterFrame then see new pixels.
    uint8_t* buffer = m_laterBuffers[m_laterFrames.size()].reserve(luma);
    std::memcpy(buffer, frame.monoBytes, luma);
    LaterFrame later{frame, time};
    later.frame.monoBytes = buffer;
    later.frame.chromaBytes = nullptr;
    m_laterFrames.push_back(later);
}

} // namespace orvanta::vision::tracking
