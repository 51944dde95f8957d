/*
 * Answers whether detection should run and which models may be tracked. setTrackedModels copies
 * the active partition, the device location and the detached world into snapshot members, and the
 * two questions are then answered from those copies and the nimbo store. The start and stop calls
 * keep a count that decides when the active partition is set and cleared. A change to a live value
 * therefore has no effect on the answers until the next setTrackedModels.
 */
#include "core/lumora/worldmodel/detectionmanager.h"

#include "core/lumora/worldmodel/nimbostore.h"
#include "vision/visualtracking/common/visionassert.h"

#include <cmath>

namespace orvanta::lumora {

using vision::ScopedLock;
using vision::tracking::ModelMetaData;

namespace {
constexpr double TrustedAccuracy = 50.0;
// The square of 0.001 degrees, about 111 metres of latitude, so distances can be compared without
// a square root.
constexpr double NearbySquaredDegrees = 1e-6;
} // namespace

// Null for a null pointer and for metadata of another type; callers test for null and may then use
// m_worldModelMetaData directly.
const LumoraVisualTrackingModelMetaData* LumoraDetectionManager::lumoraMetaData(const ModelMetaData* metaData) {
    const auto* lumora = dynamic_cast<const LumoraVisualTrackingModelMetaData*>(metaData);
    if (lumora)
        VISION_ASSERT(lumora->m_worldModelMetaData);
    return lumora;
}

void LumoraDetectionManager::setTrackedModels(const std::vector<std::shared_ptr<ModelMetaData>>& trackedModels) {
    {
        ScopedLock lock(m_partitionMutex);
        m_partitionSnapshot = m_activePartition;
    }
    {
        ScopedLock lock(m_locationMutex);
        m_locationSnapshot = m_location;
        m_locationSnapshotPresent = m_locationAvailable;
    }
    {
        ScopedLock lock(m_detachedWorldMutex);
        m_detachedWorldSnapshot = m_detachedWorld;
    }
    m_trackedModels.clear();
    // Dropping null and foreign models here lets shouldRunDetection count the list against the
    // partition's worlds and dereference each entry.
    for (const auto& model : trackedModels)
        if (model && lumoraMetaData(model.get()))
            m_trackedModels.push_back(model);
}

bool LumoraDetectionManager::shouldRunDetection() {
    if (m_trackedModels.empty())
        return true;
    if (m_partitionSnapshot.empty())
        return false;
    // With every world of the partition tracked, nothing is left to find; a partition of one world
    // is full at its first model.
    if (m_trackedModels.size() >= m_nimbos->countWorldsInPartition(m_partitionSnapshot))
        return false;
    uint32_t weight = 0;
    for (const auto& model : m_trackedModels)
        weight += m_nimbos->getWeight(m_partitionSnapshot, lumoraMetaData(model.get())->m_worldModelMetaData->getWorldId());
    // Two worlds of weight 1 reach the limit together, and one world of weight 2 reaches it alone.
    return weight < 2;
}

bool LumoraDetectionManager::nearDevice(const WorldModelMetaData& world) const {
    if (!world.isLocationAvailable())
        return true;
    if (!m_locationSnapshotPresent)
        return false;
    // An accuracy of zero, below zero or not a number is no accuracy at all.
    const double accuracy = m_locationSnapshot.accuracy;
    // Written as a negated range so that a NaN accuracy, for which both comparisons are false, is
    // refused.
    if (!(accuracy > 0 && accuracy < TrustedAccuracy))
        return false;
    const double dLatitude = m_locationSnapshot.latitude - world.latitude();
    // The same place seen across the 180 degree meridian is near.
    const double dLongitudeRaw = std::remainder(m_locationSnapshot.longitude - world.longitude(), 360.0);
    // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees a difference of
    // 0.0019 counts as 0.00095 and is near, while 0.0021 counts as 0.00105 and is not.
    const double dLongitude = dLongitudeRaw * std::cos(m_locationSnapshot.latitude * M_PI / 180.0);
    return dLatitude * dLatitude + dLongitude * dLongitude < NearbySquaredDegrees;
}

bool LumoraDetectionManager::shouldTrackModel(const std::shared_ptr<ModelMetaData>& metaData) {
    const LumoraVisualTrackingModelMetaData* lumora = lumoraMetaData(metaData.get());
    if (!lumora)
        return false;
    const WorldModelMetaData& world = *lumora->m_worldModelMetaData;
    // A detached world overrides the partition and location rules; the addresses are compared, so
    // another object with the same world id is refused.
    if (m_detachedWorldSnapshot)
        return &world == m_detachedWorldSnapshot.get();
    if (!m_trackedModels.empty()) {
        for (const auto& tracked : m_trackedModels)
            if (tracked.get() == metaData.get())
                return false;
        if (m_partitionSnapshot.empty())
            return false;
        if (!m_nimbos->hasNimboForWorld(m_partitionSnapshot, world.getWorldId()))
            return false;
    }
    return nearDevice(world);
}

void LumoraDetectionManager::trackingStarted(const std::shared_ptr<ModelMetaData>& metaData) {
    const LumoraVisualTrackingModelMetaData* lumora = lumoraMetaData(metaData.get());
    if (!lumora)
        return;
    // Only the first tracked world sets the partition; later ones just raise the count.
    if (m_trackingCount == 0) {
        // Looked up before locking, so that the mutex covers the assignment alone.
        std::string partition = m_nimbos->getPartitionForWorld(lumora->m_worldModelMetaData->getWorldId());
        ScopedLock lock(m_partitionMutex);
        m_activePartition = std::move(partition);
    }
    ++m_trackingCount;
}

void LumoraDetectionManager::trackingStopped(const std::shared_ptr<ModelMetaData>& metaData) {
    // Foreign metadata was never counted in, so it is not counted out either.
    if (!lumoraMetaData(metaData.get()) || m_trackingCount == 0)
        return;
    // The partition stays until the last counted model stops, even if the one that set it stopped
    // earlier.
    if (--m_trackingCount == 0) {
        ScopedLock lock(m_partitionMutex);
        m_activePartition.clear();
    }
}

void LumoraDetectionManager::setLocation(const DeviceLocation& location) {
    ScopedLock lock(m_locationMutex);
    m_location = location;
    m_locationAvailable = true;
}

std::string LumoraDetectionManager::getActivePartition() const {
    ScopedLock lock(m_partitionMutex);
    return m_activePartition;
}

void LumoraDetectionManager::setDetachedWorld(std::shared_ptr<const WorldModelMetaData> world) {
    ScopedLock lock(m_detachedWorldMutex);
    m_detachedWorld = std::move(world);
}

} // namespace orvanta::lumora
