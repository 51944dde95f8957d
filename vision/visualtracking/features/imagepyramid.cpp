/*
 * Builds grey image pyramids by repeated halving and finds the FAST-9 corners of their levels,
 * doing the work for a level only when it is first asked for. A tracker's request runs from
 * SharedFramePyramid::levels, which picks the pyramid for its settings, to
 * PyramidKeyPoints::getLevel, which pulls pixels through ImagePyramid::getLevel. All three classes
 * keep their memory between frames and mark old results stale instead of freeing them. The frame's
 * pixels are read in setImage; higher levels are derived from the pyramid's own buffer.
 */
#include "vision/visualtracking/features/imagepyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "vision/imageprocess/filter.h"
#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {

using imageprocessing::ImageDimensions;
using imageprocessing::Point;
using imageprocessing::ViewF;

namespace {

// Integer division drops an odd last column or row, so 641x481 becomes 320x240. The result is
// packed (stride equals width), and destination must have room for that many bytes.
ViewF<8> halveLevel(const ViewF<8>& view, uint8_t* destination) {
    imageprocessing::halveImage8(view.data(), view.stride(), view.width(), view.height(), destination);
    const unsigned width = view.width() / 2;
    const unsigned height = view.height() / 2;
    return ViewF<8>(ImageDimensions{width, height, 0, 0}, int32_t(width), destination);
}

size_t bytesOf(const ViewF<8>& view) { return size_t(view.stride()) * view.height(); }

bool rowOrderBefore(const Point<int>& a, const Point<int>& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; }

} // namespace

// The buffer comes from posix_memalign, whose memory must be released with free, not delete.
void ImagePyramid::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

// Takes no lock, so no getLevel call may be running on another thread meanwhile.
void ImagePyramid::setImage(const ViewF<8>& image, uint32_t firstLevel) {
    const size_t width = image.width(), height = image.height();
    // The stride may be negative; it is widened before the sign change so that the smallest 32-bit
    // value cannot overflow.
    const size_t stride = size_t(image.stride() < 0 ? -int64_t(image.stride()) : image.stride());
    // Room for level 0 and every level above it (4/3 of level 0); sized in
    // 64 bits so that no frame size can wrap it. At least one byte, so that
    // even an empty level has a pixel pointer.
    const size_t shift = firstLevel < 32 ? 2 * size_t(firstLevel) : 64;
    // Each halving quarters the pixels, hence two bits of shift per level. A 640x480 frame with
    // stride 640 needs 409600 bytes at firstLevel 0 and 102400 at firstLevel 1. Shifts of 64 or
    // more are undefined in C++, so they are replaced by zero.
    size_t needed = shift < 64 ? (4 * height * stride / 3) >> shift : 0;
    if (needed == 0)
        needed = 1;
    // The buffer only grows. A failed allocation throws before any member changes, which leaves
    // the earlier levels intact.
    if (m_levelBufferSize < needed) {
        void* block = nullptr;
        if (posix_memalign(&block, 64, needed) != 0)
            throw std::bad_alloc();
        m_levelBuffer.reset(static_cast<uint8_t*>(block));
        m_levelBufferSize = needed;
    }
    m_levelViews.clear();
    m_topLevelData = nullptr;
    const ViewF<8> source = image;
    uint8_t* levelData = m_levelBuffer.get();

    ViewF<8> level0 = source;
    if (firstLevel == 0) {
        // Copying row by row leaves out the stride's padding; bytesOf relies on packed levels to
        // find where the next one starts.
        for (size_t y = 0; y < height; ++y)
            std::memcpy(levelData + y * width, source.row(int64_t(y)), width);
        level0 = ViewF<8>(ImageDimensions{unsigned(width), unsigned(height), 0, 0}, int32_t(width), levelData);
    } else if (firstLevel == 1) {
        level0 = halveLevel(source, levelData);
    } else {
        const size_t scratch = std::max<size_t>(4 * height * stride / 3, 1);
        if (m_scratchBuffer.size() < scratch)
            m_scratchBuffer.resize(scratch);
        uint8_t* position = m_scratchBuffer.data();
        ViewF<8> previous = halveLevel(source, position);
        // One halving is done before this loop and the last one after it, straight into the level
        // buffer. With firstLevel 3 and a 640x480 frame, scratch gets 320x240 at offset 0 and
        // 160x120 at 76800, and level 0 is 80x60.
        for (uint32_t k = 1; k + 1 < firstLevel; ++k) {
            position += bytesOf(previous);
            previous = halveLevel(previous, position);
        }
        level0 = halveLevel(previous, levelData);
    }
    m_topLevelData = levelData;
    m_levelViews.push_back(level0);
}

// The lock is held while missing levels are made, so two threads cannot build the same one. The
// view is returned by value because m_levelViews may reallocate when it grows.
ViewF<8> ImagePyramid::getLevel(uint32_t level) {
    const std::lock_guard<std::mutex> lock(m_levelsMutex);
    VISION_ASSERT(!m_levelViews.empty());
    while (m_levelViews.size() <= level) {
        const ViewF<8> highest = m_levelViews.back();
        // Moves from the highest level's first pixel to the free space behind it. For a 640x480
        // level 0, level 1 starts at 307200 and level 2 at 384000.
        m_topLevelData += bytesOf(highest);
        // Levels never move: setImage sized the buffer for all of them.
        VISION_ASSERT(size_t(m_topLevelData - m_levelBuffer.get()) + bytesOf(highest) / 4 <= m_levelBufferSize);
        m_levelViews.push_back(halveLevel(highest, m_topLevelData));
    }
    return m_levelViews[level];
}

void PyramidKeyPoints::reset(ImagePyramid* pyramid, int32_t fastThreshold, const Camera& camera, uint32_t levelOffset,
                             bool adaptToContrast) {
    // Only the pointer is kept, so the pyramid must outlive its use here.
    m_imagePyramid = pyramid;
    m_fastThreshold = fastThreshold;
    m_adaptToContrast = adaptToContrast;
    m_camera = camera;
    m_levelOffset = levelOffset;
    // The records stay, so that their lists keep their room from frame to
    // frame; a level is refilled on its first request.
    m_valid.assign(m_valid.size(), false);
}

LevelKeyPoints& PyramidKeyPoints::getLevel(uint32_t level) {
    if (!m_imagePyramid)
        throw std::runtime_error("Empty field m_imagePyramid");
    if (level >= m_levelKeyPoints.size()) {
        // Growing a deque at its end leaves references to existing records valid; a vector would
        // move them.
        m_levelKeyPoints.resize(size_t(level) + 1);
        m_valid.resize(size_t(level) + 1, false);
    }
    LevelKeyPoints& record = m_levelKeyPoints[level];
    if (m_valid[level])
        return record;

    const ViewF<8> view = m_imagePyramid->getLevel(level);
    record.m_corners.clear();
    record.m_keptCorners.clear();
    record.m_scores.clear();
    const FrameContrast contrast = m_adaptToContrast ? measureContrast(view) : FrameContrast{};
    const int32_t threshold = m_adaptToContrast ? contrast.threshold(m_fastThreshold) : m_fastThreshold;
    fast9Detect(view, record.m_corners, threshold);
    fastCornerScores(view, record.m_corners, threshold, record.m_scores);
    fastNonMaxSuppression(record.m_corners, record.m_scores, record.m_keptCorners);
    // Poor cells take weak corners; those not among m_corners are listed
    // apart with their scores at the weak threshold.
    record.m_weakCorners.clear();
    record.m_weakScores.clear();
    // A nominal threshold of 40 gives 25 before the contrast is applied. Zero turns the weak fill
    // off.
    const int weak = m_adaptToContrast ? contrast.threshold(int(std::lround(kWeakShare * m_fastThreshold))) : 0;
    if (weak > 0 && weak < threshold) {
        fillWeakCorners(view, record.m_keptCorners, weak);
        // A single forward pass suffices because both lists are in row order. With m_corners
        // (5,1), (9,3) and kept corners (5,1), (7,2), (9,3), the cursor stops at (9,3) for (7,2),
        // which is therefore listed as weak.
        size_t at = 0;
        for (const Point<int>& corner : record.m_keptCorners) {
            while (at < record.m_corners.size() && rowOrderBefore(record.m_corners[at], corner))
                ++at;
            if (at == record.m_corners.size() || !(record.m_corners[at] == corner))
                record.m_weakCorners.push_back(corner);
        }
        fastCornerScores(view, record.m_weakCorners, weak, record.m_weakScores);
    }

    record.m_darkScores.clear();
    record.m_darkCorners.clear();
    record.m_darkPoints.clear();
    record.m_darkOrientations.clear();
    record.m_brightScores.clear();
    record.m_brightCorners.clear();
    record.m_brightPoints.clear();
    record.m_brightOrientations.clear();

    // Level 0 at offset 1 gets the same intrinsics as level 1 at offset 0.
    const Camera levelCamera = cameraForLevel(m_camera, level + m_levelOffset);
    // The kept corners are a subsequence of m_corners merged with
    // m_weakCorners: a cursor in each finds every score.
    size_t cursor = 0, weakCursor = 0;
    for (const Point<int>& corner : record.m_keptCorners) {
        int32_t score;
        if (weakCursor < record.m_weakCorners.size() && record.m_weakCorners[weakCursor] == corner) {
            score = record.m_weakScores[weakCursor++];
        } else {
            // Skips corners that suppression removed. The loop has no end check: it relies on a
            // kept corner that is not weak being in m_corners.
            while (!(record.m_corners[cursor] == corner))
                ++cursor;
            score = record.m_scores[cursor];
        }
        const bool dark = isDarkCorner(view, corner);
        const numerics::Vector<2> point(float((corner.x - levelCamera.cx) / levelCamera.fx),
                                        float((corner.y - levelCamera.cy) / levelCamera.fy));
        const Point<int> orientation = computeOrientationVector(view, corner);
        if (dark) {
            record.m_darkPoints.push_back(point);
            record.m_darkOrientations.push_back(orientation);
            record.m_darkCorners.push_back(corner);
            record.m_darkScores.push_back(score);
        } else {
            record.m_brightPoints.push_back(point);
            record.m_brightOrientations.push_back(orientation);
            record.m_brightCorners.push_back(corner);
            record.m_brightScores.push_back(score);
        }
    }
    // Set last, so that an exception on the way leaves the level to be computed again.
    m_valid[level] = true;
    return record;
}

void SharedFramePyramid::bind(const ViewF<8>& image, double time) {
    // Compares the address and not the pixels, so a buffer refilled under the same time needs
    // forget() first.
    if (m_bound && image.data() == m_image->data() && image.width() == m_image->width() &&
        image.height() == m_image->height() && image.stride() == m_image->stride() && time == m_time)
        return;
    m_bound = true;
    // Pixels are read when levels() first meets a key for this frame, so they must still be there
    // then.
    m_image = image;
    m_time = time;
    for (Key& key : m_keys)
        key.valid = false;
}

SharedFramePyramid::Levels& SharedFramePyramid::levels(uint32_t levelOffset, int32_t fastThreshold,
                                                       const Camera& camera, bool adaptToContrast) {
    VISION_ASSERT(m_bound);
    auto sameCamera = [&](const Camera& c) {
        return c.fx == camera.fx && c.fy == camera.fy && c.cx == camera.cx && c.cy == camera.cy;
    };
    // m_keys[i] describes m_levels[i]. Camera values are compared exactly, so the slightest
    // difference gets an entry of its own.
    size_t i = 0;
    while (i < m_keys.size() && !(m_keys[i].levelOffset == levelOffset && m_keys[i].fastThreshold == fastThreshold &&
                                  m_keys[i].adaptToContrast == adaptToContrast && sameCamera(m_keys[i].camera)))
        ++i;
    if (i == m_keys.size()) {
        m_keys.push_back({levelOffset, fastThreshold, adaptToContrast, camera, false});
        // Built in place, since the pyramid's mutex rules out moving it. The address must also
        // stay fixed because keyPoints points to its neighbour pyramid.
        m_levels.emplace_back();
    }
    Levels& levels = m_levels[i];
    if (!m_keys[i].valid) {
        levels.pyramid.setImage(*m_image, levelOffset);
        levels.keyPoints.reset(&levels.pyramid, fastThreshold, camera, levelOffset, adaptToContrast);
        m_keys[i].valid = true;
    }
    return levels;
}

} // namespace orvanta::vision::tracking
