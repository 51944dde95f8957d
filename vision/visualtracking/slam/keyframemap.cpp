/*
 * Copies the records of a SLAM model into key frames owned by the map and links them by counting
 * which key frames observe each point. buildKeyFrameMap empties the map, converts and adds the
 * records in order, and counts last, because an observation may name a key frame that comes later.
 * Positions in the map serve as key frame indices for both the observations and the octree, so
 * record order must be kept.
 */
#include "vision/visualtracking/slam/keyframemap.h"

#include <algorithm>

namespace orvanta::vision::tracking::slam {

KeyFrameMap::~KeyFrameMap() {
    m_octree.reset();
    while (!m_keyFrames.empty())
        m_keyFrames.pop_back();
}

// The pointer must not be null once an octree is attached, since the frame is dereferenced here.
// The parameter has been moved from by then, hence back(); the index passed on is the frame's
// position, 0 for the first.
void KeyFrameMap::addKeyFrame(std::shared_ptr<KeyFrame> keyFrame) {
    m_keyFrames.push_back(std::move(keyFrame));
    if (m_octree)
        m_octree->addKeyFrame(*m_keyFrames.back(), static_cast<int>(m_keyFrames.size()) - 1);
}

// The octree is emptied but stays attached, so frames added later are indexed again. The change
// count rises even if the map was already empty.
void KeyFrameMap::clear() {
    while (!m_keyFrames.empty())
        m_keyFrames.pop_back();
    if (m_octree)
        m_octree->clear();
    ++m_changeCount;
}

namespace {

std::shared_ptr<KeyFrame> keyFrameFromRecord(const SlamKeyFrameRecord& record) {
    auto frame = std::make_shared<KeyFrame>();
    frame->pose = record.pose;
    frame->modelFlag = record.flag;

    frame->features = std::make_shared<KeyFrameFeatures>();
    for (const SlamFeatureLevelRecord& levelRecord : record.levels) {
        KeyFrameLevel level;
        for (const SlamFeatureRecord& feature : levelRecord.features) {
            level.positions.push_back({feature.x, feature.y});
            level.descriptors.push_back(feature.descriptor);
            level.values.push_back(feature.value);
        }
        level.levelValue = levelRecord.value;
        frame->features->levels.push_back(std::move(level));
    }

    frame->observations = record.observations;

    const size_t n = record.fullKeyPoints.size();
    frame->fullKeyPoints = std::make_shared<FullKeyPoints>();
    frame->fullKeyPoints->points.reserve(n);
    frame->mapPoints.resize(n);
    // Default observers start with the largest first index and a last index of 0, so the min and
    // max taken while counting work from the first observation on.
    frame->pointObservers.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const SlamFullKeyPointRecord& p = record.fullKeyPoints[i];
        // Values are given in the member order of FullKeyPoint. The world point goes to mapPoints
        // under the same index i, and the two lists must stay parallel.
        frame->fullKeyPoints->points.push_back({p.x, p.y, p.descriptor, p.value, p.orientation, p.polarity});
        frame->mapPoints[i] = p.point;
    }
    frame->pointCounters.assign(n, 0);

    frame->modelBits = record.bits;
    frame->modelInts = record.ints;
    // A list without a matching value gets 0, and surplus values are ignored: three lists with two
    // values leave the third at 0.
    for (size_t i = 0; i < record.lists.size(); ++i)
        frame->modelLists.push_back({record.lists[i], i < record.listValues.size() ? record.listValues[i] : 0});
    frame->modelQuad = record.quad;
    return frame;
}

} // namespace

void buildKeyFrameMap(const std::vector<SlamKeyFrameRecord>& records, KeyFrameMap& map) {
    map.clear();
    for (const SlamKeyFrameRecord& record : records)
        map.addKeyFrame(keyFrameFromRecord(record));
    countMapPointObservers(map);
}

// Adds to the counts already present, so it expects freshly built key frames; a second run would
// double them.
void countMapPointObservers(KeyFrameMap& map) {
    const auto& frames = map.keyFrames();
    for (size_t i = 0; i < frames.size(); ++i) {
        for (const KeyFrameObservation& o : frames[i]->observations) {
            // The sign is tested before the cast, which would turn a negative index into a huge
            // one.
            if (o.keyFrameIndex < 0 || static_cast<size_t>(o.keyFrameIndex) >= frames.size())
                continue;
            auto& observers = frames[o.keyFrameIndex]->pointObservers;
            if (o.pointIndex < 0 || static_cast<size_t>(o.pointIndex) >= observers.size())
                continue;
            MapPointObservers& target = observers[o.pointIndex];
            target.count += 1;
            target.firstKeyFrame = std::min(target.firstKeyFrame, static_cast<uint32_t>(i));
            target.lastKeyFrame = std::max(target.lastKeyFrame, static_cast<uint32_t>(i));
        }
    }
}

} // namespace orvanta::vision::tracking::slam
