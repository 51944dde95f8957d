/*
 * Rectifies a planar area of the camera frame to a quarter-size picture and marks where it differs
 * from a stored reference picture. setupPlane must succeed first, as it makes the buffers and the
 * reference; setCurrentFrame then names the frame that update rectifies, compares, smooths and
 * thresholds into a mask. Gaps in the reference are filled from later frames. Readers get the mask
 * under the mutex that update holds while writing it.
 */
#include "vision/visualtracking/building/gametracker.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vision/imageprocess/filter.h"
#include "vision/visualtracking/building/skintone.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/geometry/poserefinement.h"

namespace orvanta::vision::tracking {

using numerics::SE3;

namespace {

constexpr int kRefineIterations = 20;
// With fewer correspondences setupPlane uses the given pose as it is.
constexpr size_t kMinRefineInliers = 6;
constexpr int kMaskThreshold = 50;
// The limit is exclusive: differences of 8, 8, 8 sum to exactly 192 and fail, while 8, 8, 7 give
// 177 and pass.
constexpr int kSimilarColour = 192; // squared (Y, Cb, Cr) distance

inline bool seen(const uint8_t* p) { return p[3] != 0; }
// Stricter than !seen: a pixel with a zero fourth byte but a nonzero colour is neither seen nor
// empty.
inline bool empty(const uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) == 0; }

} // namespace

// The blocks come from posix_memalign and so must go back through free, not delete.
void GameTracker::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

// Returns a zeroed block aligned to 64 bytes. The zeros matter: an untouched picture pixel reads
// as empty. A request for 0 bytes still allocates 64.
GameTracker::AlignedBytes GameTracker::allocate(size_t bytes) {
    void* block = nullptr;
    if (posix_memalign(&block, 64, bytes == 0 ? 64 : bytes) != 0)
        throw std::bad_alloc();
    std::memset(block, 0, bytes);
    return AlignedBytes(static_cast<uint8_t*>(block));
}

// Without a scheduler m_task stays null and rectify goes straight to the processor.
GameTracker::GameTracker(Scheduler* scheduler, const Camera& camera)
    : m_task(scheduler ? std::make_unique<GPUBackgroundSubtract>(scheduler) : nullptr), m_camera(camera) {}

GameTracker::~GameTracker() = default;

// Writes m_width x m_height pixels of four bytes to target, so both sizes must be set and target
// allocated before the call. The GPU is tried first, and the processor takes over if it fails.
bool GameTracker::rectify(const uint8_t* luma, const uint8_t* chroma, unsigned frameWidth, unsigned frameHeight,
                          unsigned frameStride, const SE3<double>& pose, const numerics::Vector<3, double>* corners,
                          const Camera& camera, uint8_t* target) {
    if (!luma || !chroma || frameWidth < 4 || frameHeight < 4 || frameStride < frameWidth)
        return false;
    const imageprocessing::ViewF<0> lumaView(imageprocessing::ImageDimensions{frameWidth, frameHeight, 0, 0}, 8,
                                             int32_t(frameStride), luma);
    const imageprocessing::MutableViewF<0> out(imageprocessing::ImageDimensions{m_width, m_height, 0, 0}, 32,
                                               int32_t(4 * m_width), target);
    if (m_task && skewGridGPU(*m_task, lumaView, chroma, pose, out, corners, camera))
        return true;
    // The flag limits the warning to one per tracker; later calls still try the GPU again.
    if (m_task && !m_gpuFailureLogged) {
        m_gpuFailureLogged = true;
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "GameTracker: GPU rectification failed, rectifying on the processor" << std::endl;
    }
    return skewGridCPU(lumaView, chroma, int(frameStride), pose, out, corners, camera);
}

bool GameTracker::setupPlane(const SE3<double>& pose, const numerics::Vector<3, double>* corners,
                             const std::vector<WorldImageCorrespondence>& inliers, const uint8_t* luma,
                             const uint8_t* chroma, unsigned frameWidth, unsigned frameHeight, unsigned frameStride) {
    if (!luma || !chroma || frameWidth < 4 || frameHeight < 4 || frameStride < frameWidth)
        return false;
    SE3<double> refined = pose;
    if (inliers.size() >= kMinRefineInliers) {
        SE3<float> result;
        numerics::Matrix<6, 6> covariance;
        // Refinement runs in single precision, starting from the given pose, and its result
        // replaces that pose for the reference picture.
        refinePoseFromCorrespondences(SE3<float>(pose), inliers, result, covariance, kRefineIterations, false);
        refined = SE3<double>(result);
    }
    // Division drops the remainder, so 642 columns give 160. The check for at least 4 above keeps
    // both sizes from becoming zero.
    const unsigned width = frameWidth / 4, height = frameHeight / 4;
    if (!m_reference || width != m_width || height != m_height) {
        // All three blocks are allocated before any member changes, so a throw leaves the old
        // buffers and sizes consistent, and the lock covers only the exchange.
        AlignedBytes reference = allocate(size_t(width) * height * 4);
        AlignedBytes current = allocate(size_t(width) * height * 4);
        AlignedBytes mask = allocate(size_t(width) * height);
        ScopedLock lock(m_mutex);
        m_reference = std::move(reference);
        m_current = std::move(current);
        m_mask = std::move(mask);
        m_width = width;
        m_height = height;
        m_hasResult = false;
    }
    if (!rectify(luma, chroma, frameWidth, frameHeight, frameStride, refined, corners, m_camera, m_reference.get())) {
        ScopedLock lock(m_mutex);
        // Without a reference, update returns early and the next setupPlane allocates new buffers.
        m_reference.reset();
        return false;
    }
    m_referenceComplete = true;
    const size_t n = size_t(m_width) * m_height;
    // One empty pixel ends the scan and leaves the flag false, which makes update call
    // repairReference.
    for (size_t i = 0; i < n && m_referenceComplete; ++i)
        m_referenceComplete = !empty(m_reference.get() + 4 * i);
    return true;
}

void GameTracker::setCurrentFrame(const uint8_t* luma, const uint8_t* chroma, unsigned width, unsigned height,
                                  unsigned stride) {
    if (!luma || !chroma) {
        m_currentFrame = CurrentFrame{};
        return;
    }
    // Only the pointers are kept, so the planes must stay valid until update has used them.
    m_currentFrame = CurrentFrame{width, height, stride, luma, chroma};
}

void GameTracker::update(const SE3<double>& pose, const numerics::Vector<3, double>* corners) {
    {
        ScopedLock lock(m_mutex);
        // A countdown of 2 makes two calls return at once; the third does the work.
        if (m_countdown > 0) {
            --m_countdown;
            return;
        }
    }
    if (!m_currentFrame.luma || !m_reference || !m_current)
        return;
    // Intrinsics of the frame the current image comes from, kept apart from
    // the stored ones so that repeated updates never compound the scaling.
    const Camera camera{m_camera.fx / m_imageScale, m_camera.fy / m_imageScale, m_camera.cx / m_imageScale,
                        m_camera.cy / m_imageScale};
    // On failure the mask and m_hasResult stay as the last successful update left them.
    if (!rectify(m_currentFrame.luma, m_currentFrame.chroma, m_currentFrame.width, m_currentFrame.height,
                 m_currentFrame.stride, pose, corners, camera, m_current.get()))
        return;
    std::vector<uint8_t> difference;
    // Done before taking the lock, so that readers wait only for the filtering and thresholding.
    computeDifference(difference);
    const imageprocessing::ViewF<0> differenceView(imageprocessing::ImageDimensions{m_width, m_height, 0, 0}, 8,
                                                   int32_t(m_width), difference.data());
    ScopedLock lock(m_mutex);
    uint8_t* mask = m_mask.get();
    // The filter writes straight into the shared mask, so the lock must last until the threshold
    // loop is done; otherwise a reader could see smoothed values instead of 0 and 255.
    imageprocessing::copyFiltered5(mask, int(m_width), differenceView, imageprocessing::kGaussian5x5,
                                   imageprocessing::kGaussian5x5Factor);
    const size_t n = size_t(m_width) * m_height;
    for (size_t i = 0; i < n; ++i)
        mask[i] = mask[i] > kMaskThreshold ? 255 : 0;
    m_hasResult = true;
    // The difference is already computed, so pixels filled now count from the next update on.
    if (!m_referenceComplete)
        repairReference();
}

void GameTracker::computeDifference(std::vector<uint8_t>& difference) const {
    const size_t n = size_t(m_width) * m_height;
    difference.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* ref = m_reference.get() + 4 * i;
        const uint8_t* cur = m_current.get() + 4 * i;
        // A pixel missing from either picture keeps difference 0 and so counts as unchanged.
        if (!seen(ref) || !seen(cur))
            continue;
        const int y = cur[0], cb = cur[1], cr = cur[2];
        const int dy = y - ref[0], dcb = cb - ref[1], dcr = cr - ref[2];
        // Differences of 24 in all three channels give 1728 / 192 = 9.
        int d = (dy * dy + dcb * dcb + dcr * dcr) / 192;
        const int skin = skinToneWeight(cb, cr);
        int weight;
        // The weight follows brightness: luma alone at the dark and bright ends, skin tone alone
        // from 90 to 140, and their mean between. With y = 70 and skin = 100 it is 85. Outside the
        // middle band d is doubled.
        if (y < 50) {
            weight = y;
            d *= 2;
        } else if (y < 90) {
            weight = (y + skin) / 2;
            d *= 2;
        } else if (y < 141) {
            weight = skin;
        } else if (y < 201) {
            weight = (skin + 255 - y) / 2;
            d *= 2;
        } else {
            weight = 255 - y;
            d *= 2;
        }
        d = std::min(d, 255);
        // 4080 is 255 * 16, so the result saturates instead of wrapping in the byte: weight 100
        // gives 187 for d = 30 and 255 for d = 50.
        difference[i] = weight * d >= 4080 ? 255 : uint8_t(weight * d / 16);
    }
}

// Fills an empty reference pixel from the current picture when its non-empty neighbours still look
// the same there. It runs under update's lock and works in place, so a pixel filled early in the
// scan can support the next ones.
void GameTracker::repairReference() {
    m_referenceComplete = true;
    const int w = int(m_width), h = int(m_height);
    uint8_t* reference = m_reference.get();
    const uint8_t* current = m_current.get();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* ref = reference + 4 * (size_t(y) * w + x);
            if (!empty(ref))
                continue;
            bool anyNeighbour = false, agree = true;
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1) && agree; ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1) && agree; ++nx) {
                    const size_t k = 4 * (size_t(ny) * w + nx);
                    if ((nx == x && ny == y) || empty(reference + k))
                        continue;
                    anyNeighbour = true;
                    const uint8_t* c = current + k;
                    const int dy = c[0] - reference[k], dcb = c[1] - reference[k + 1], dcr = c[2] - reference[k + 2];
                    // One neighbour that is unseen or has changed colour ends both loops, since
                    // something may be covering the plane there.
                    agree = seen(c) && dy * dy + dcb * dcb + dcr * dcr < kSimilarColour;
                }
            // A gap with no filled neighbour has nothing to compare against and waits for a later
            // pass.
            if (anyNeighbour && agree)
                std::memcpy(ref, current + 4 * (size_t(y) * w + x), 4);
            else
                m_referenceComplete = false;
        }
}

int GameTracker::countdown() const {
    ScopedLock lock(m_mutex);
    return m_countdown;
}

bool GameTracker::hasReference() const {
    ScopedLock lock(m_mutex);
    return m_reference != nullptr;
}

bool GameTracker::hasResult() const {
    ScopedLock lock(m_mutex);
    return m_hasResult;
}

unsigned GameTracker::maskWidth() const {
    ScopedLock lock(m_mutex);
    return m_width;
}

unsigned GameTracker::maskHeight() const {
    ScopedLock lock(m_mutex);
    return m_height;
}

// The reader runs with the lock held, so update cannot change the mask meanwhile; the pointer is
// meant for use during the call only. Without a result the reader is not called.
void GameTracker::readMask(const std::function<void(const uint8_t*, unsigned, unsigned)>& reader) const {
    ScopedLock lock(m_mutex);
    if (m_mask && m_hasResult)
        reader(m_mask.get(), m_width, m_height);
}

// The copy can be used without the lock. When it returns false, the three outputs are untouched.
bool GameTracker::copyMask(std::vector<uint8_t>& mask, unsigned& width, unsigned& height) const {
    bool copied = false;
    readMask([&](const uint8_t* data, unsigned w, unsigned h) {
        mask.assign(data, data + size_t(w) * h);
        width = w;
        height = h;
        copied = true;
    });
    return copied;
}

} // namespace orvanta::vision::tracking
