#pragma once

// Which trained worlds the visual tracker may look for, and whether it should detect at all: worlds join a tracked
// one only from its nimbo's partition (until enough are tracked), a world with a location is found only near the
// device, and while a nimbo plays detached from its lost world only that world may be found again.
//
// Threads: the snapshot calls (setTrackedModels, shouldRunDetection, shouldTrackModel) come from the detection
// thread or the frame thread, never both at once; trackingStarted, trackingStopped, setLocation and
// getActivePartition from the frame thread; setDetachedWorld from any thread. Each mutex is held alone, only
// while one member is copied.

#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "vision/visualtracking/common/thread.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

#include <memory>
#include <string>
#include <vector>

namespace orvanta::lumora {

class NimboStore;

struct DeviceLocation {
    double latitude = 0;  // degrees
    double longitude = 0; // degrees
    double accuracy = 0;  // trusted only when positive and below 50
};

class LumoraDetectionManager : public vision::tracking::DetectionManagementCallback,
                               public vision::tracking::TrackingInstanceCallback {
public:
    explicit LumoraDetectionManager(NimboStore* nimbos) : m_nimbos(nimbos) {}

    void setTrackedModels(const std::vector<std::shared_ptr<vision::tracking::ModelMetaData>>& trackedModels) override;
    bool shouldRunDetection() override;
    bool shouldTrackModel(const std::shared_ptr<vision::tracking::ModelMetaData>& metaData) override;
    void trackingStarted(const std::shared_ptr<vision::tracking::ModelMetaData>& metaData) override;
    void trackingStopped(const std::shared_ptr<vision::tracking::ModelMetaData>& metaData) override;

    void setLocation(const DeviceLocation& location);
    std::string getActivePartition() const;
    // Null lifts the restriction. The world is compared by identity, never by id.
    void setDetachedWorld(std::shared_ptr<const WorldModelMetaData> world);

private:
    static const LumoraVisualTrackingModelMetaData* lumoraMetaData(const vision::tracking::ModelMetaData* metaData);
    bool nearDevice(const WorldModelMetaData& world) const;

    NimboStore* m_nimbos;
    int m_trackingCount = 0;
    std::string m_activePartition;
    mutable vision::Mutex m_partitionMutex;
    bool m_locationAvailable = false;
    DeviceLocation m_location;
    mutable vision::Mutex m_locationMutex;
    std::shared_ptr<const WorldModelMetaData> m_detachedWorld;
    mutable vision::Mutex m_detachedWorldMutex;

    // The snapshot of the last setTrackedModels; shared pointers keep it valid for as long as it is used.
    std::vector<std::shared_ptr<vision::tracking::ModelMetaData>> m_trackedModels;
    DeviceLocation m_locationSnapshot;
    bool m_locationSnapshotPresent = false;
    std::string m_partitionSnapshot;
    std::shared_ptr<const WorldModelMetaData> m_detachedWorldSnapshot;
};

} // namespace orvanta::lumora
