#pragma once

// A trackable model that carries a map of key frames built offline instead of
// a single trained picture. It is held in memory only; the model tracker
// factory gives it a SLAM model tracker.

#include <memory>
#include <vector>

#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/slam/keyframemap.h"

namespace orvanta::vision::tracking {

class SlamTrackableModel : public TrackableModel {
public:
    // geometry: three corners of the region the map covers, as the tracking
    // instance reports it; the key frames are copied as they stand.
    SlamTrackableModel(std::shared_ptr<ModelMetaData> metaData, std::vector<slam::SlamKeyFrameRecord> keyFrames,
                       const ModelGeometry& geometry)
        : m_metaData(std::move(metaData)), m_keyFrames(std::move(keyFrames)), m_geometry(geometry) {}

    std::shared_ptr<ModelMetaData> getMetaData() const override { return m_metaData; }
    const ModelGeometry& getModelGeometry() const override { return m_geometry; }

    const std::vector<slam::SlamKeyFrameRecord>& keyFrames() const { return m_keyFrames; }

private:
    std::shared_ptr<ModelMetaData> m_metaData;
    std::vector<slam::SlamKeyFrameRecord> m_keyFrames;
    ModelGeometry m_geometry;
};

} // namespace orvanta::vision::tracking
