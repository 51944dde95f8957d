#pragma once

// What every world model carries: the service's world id and revision, and
// the location and heading when the service gave them; and its stored form,
// the ".meta" item of a world model.

#include <iosfwd>
#include <memory>
#include <string>

#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace lumora_serialization {
class WorldModelMetaData;
}

namespace orvanta::lumora {

class WorldModelMetaData {
public:
    WorldModelMetaData(const std::string& worldId, const std::string& revisionId)
        : m_worldId(worldId), m_revisionId(revisionId) {}

    const std::string& getWorldId() const { return m_worldId; }
    const std::string& getRevisionId() const { return m_revisionId; }

    void setLocation(double latitude, double longitude);
    bool isLocationAvailable() const { return m_locationAvailable; }
    // Both require a location.
    double latitude() const;
    double longitude() const;

    void setHeading(double heading);
    bool isHeadingAvailable() const { return m_headingAvailable; }
    double heading() const; // requires a heading

    bool operator==(const WorldModelMetaData&) const = default;

private:
    std::string m_worldId;
    std::string m_revisionId;
    bool m_locationAvailable = false;
    double m_latitude = 0;
    double m_longitude = 0;
    bool m_headingAvailable = false;
    double m_heading = 0;
};

void toSerializedWorldModelMetaData(const WorldModelMetaData& metaData,
                                    lumora_serialization::WorldModelMetaData& record);
// Throws std::runtime_error "Failed to write WorldModelMetaData to disk" when
// the stream fails.
void saveWorldModelMetaData(const WorldModelMetaData& metaData, std::ostream& stream);
// Malformed bytes throw Thrift's exceptions.
WorldModelMetaData loadWorldModelMetaData(std::istream& stream);

// The description the world-model store gives every vision model it builds:
// how code that sees only vision models finds the world id.
class LumoraVisualTrackingModelMetaData : public vision::tracking::ModelMetaData {
public:
    explicit LumoraVisualTrackingModelMetaData(std::shared_ptr<const WorldModelMetaData> metaData)
        : m_worldModelMetaData(std::move(metaData)) {}
    std::shared_ptr<const WorldModelMetaData> m_worldModelMetaData;
};

} // namespace orvanta::lumora
