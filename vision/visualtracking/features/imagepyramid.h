#pragma once

// Per-frame caches of the trackers: an image pyramid whose levels are made on
// first request, and the FAST-9 key points of each level, split by polarity.
// Both are rebound to every new frame: ImagePyramid::setImage first, then
// PyramidKeyPoints::reset with that pyramid. SharedFramePyramid holds both for
// one frame so that every tracker of the frame reads the same ones.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

class ImagePyramid {
public:
    ImagePyramid() = default;
    ImagePyramid(const ImagePyramid&) = delete;
    ImagePyramid& operator=(const ImagePyramid&) = delete;

    // Level 0 becomes the image halved firstLevel times; higher levels are
    // forgotten. Views handed out before stay valid until the next call.
    void setImage(const imageprocessing::ViewF<8>& image, uint32_t firstLevel);

    // The view of a level (rows packed), made from the level below on first
    // request. Requires an earlier setImage. Threads may ask at once (a
    // frame's candidates are verified on several).
    imageprocessing::ViewF<8> getLevel(uint32_t level);

    size_t numLevelsMade() const { return m_levelViews.size(); }
    const uint8_t* levelBuffer() const { return m_levelBuffer.get(); }
    size_t levelBufferSize() const { return m_levelBufferSize; }
    size_t scratchBufferSize() const { return m_scratchBuffer.size(); }
    const uint8_t* scratchBuffer() const { return m_scratchBuffer.data(); }

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };

    std::vector<imageprocessing::ViewF<8>> m_levelViews;
    std::unique_ptr<uint8_t, FreeDeleter> m_levelBuffer; // 64-byte aligned; levels one after another
    size_t m_levelBufferSize = 0;
    std::vector<uint8_t> m_scratchBuffer; // intermediate halvings
    uint8_t* m_topLevelData = nullptr;    // first pixel of the highest level made
    std::mutex m_levelsMutex;             // guards the levels made since setImage
};

// The key points of one pyramid level. The four dark lists are parallel, and
// so are the four bright ones; together they hold every kept corner once.
struct LevelKeyPoints {
    std::vector<int32_t> m_darkScores;
    std::vector<imageprocessing::Point<int>> m_darkCorners;
    std::vector<numerics::Vector<2>> m_darkPoints; // normalised camera coordinates
    std::vector<imageprocessing::Point<int>> m_darkOrientations;
    std::vector<int32_t> m_brightScores;
    std::vector<imageprocessing::Point<int>> m_brightCorners;
    std::vector<numerics::Vector<2>> m_brightPoints;
    std::vector<imageprocessing::Point<int>> m_brightOrientations;
    std::vector<imageprocessing::Point<int>> m_corners;     // every FAST-9 corner, row order
    std::vector<imageprocessing::Point<int>> m_keptCorners; // after non-maximum suppression (and weak fill)
    std::vector<int32_t> m_scores;                          // score of each entry of m_corners
    // Kept corners that are not among m_corners (weak fill), row order, and
    // their scores at the weak threshold.
    std::vector<imageprocessing::Point<int>> m_weakCorners;
    std::vector<int32_t> m_weakScores;
};

class PyramidKeyPoints {
public:
    PyramidKeyPoints() = default;

    // Binds the cache to the pyramid of a new frame and forgets every level
    // (keeping the memory of its lists).
    // levelOffset: halvings between the calibrated camera image and level 0.
    // adaptToContrast: each level's corners are found at the threshold
    // adapted to that level's contrast and noise
    // (contrastAdaptedFastThreshold), and cells poor in corners at it take
    // theirs down to the weak threshold (kWeakShare of fastThreshold, adapted
    // alike; fillWeakCorners), as detection does: a picture dimmer than the
    // rest of the frame keeps its corners. Else every corner is found at
    // fastThreshold.
    void reset(ImagePyramid* pyramid, int32_t fastThreshold, const Camera& camera, uint32_t levelOffset,
               bool adaptToContrast = false);

    // The key points of a level, computed on the first request since reset.
    // The reference stays valid until the next reset. Throws
    // std::runtime_error before the first reset.
    LevelKeyPoints& getLevel(uint32_t level);

    // Detection's weak threshold against its nominal one (25 of 40).
    static constexpr double kWeakShare = 0.625;

private:
    std::deque<LevelKeyPoints> m_levelKeyPoints;
    std::vector<bool> m_valid;
    int32_t m_fastThreshold = 0;
    bool m_adaptToContrast = false;
    ImagePyramid* m_imagePyramid = nullptr;
    Camera m_camera;
    uint32_t m_levelOffset = 0;
};

// The pyramid and key points of one camera frame, made once however many
// trackers follow pictures in it. Frame thread only.
class SharedFramePyramid {
public:
    struct Levels {
        ImagePyramid pyramid;
        PyramidKeyPoints keyPoints;
    };

    SharedFramePyramid() = default;
    SharedFramePyramid(const SharedFramePyramid&) = delete;
    SharedFramePyramid& operator=(const SharedFramePyramid&) = delete;

    // Binds to a frame. Another frame (other pixels, size, stride or time)
    // forgets the levels made for the last one; the same frame keeps them.
    void bind(const imageprocessing::ViewF<8>& image, double time);
    // Forgets the frame: new pixels may arrive at the same address.
    void forget() { m_bound = false; }

    bool bound() const { return m_bound; }
    // The bound frame; requires one.
    const imageprocessing::ViewF<8>& image() const { return *m_image; }

    // The pyramid whose level 0 is the bound frame halved levelOffset times,
    // and its key points, made on the first request since the frame was
    // bound. References stay valid until the next frame is bound. Requires a
    // bound frame.
    Levels& levels(uint32_t levelOffset, int32_t fastThreshold, const Camera& camera, bool adaptToContrast = false);

private:
    struct Key {
        uint32_t levelOffset;
        int32_t fastThreshold;
        bool adaptToContrast;
        Camera camera;
        bool valid;
    };

    bool m_bound = false;
    std::optional<imageprocessing::ViewF<8>> m_image;
    double m_time = 0.0;
    // Kept from frame to frame so that their buffers are reused.
    std::vector<Key> m_keys;
    std::deque<Levels> m_levels;
};

} // namespace orvanta::vision::tracking
