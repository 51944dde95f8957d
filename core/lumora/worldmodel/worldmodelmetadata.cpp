/*
 * Holds a world model's ids with its optional location and heading, and converts them to and from
 * a Thrift record. Saving goes through toSerializedWorldModelMetaData and encodeRecord to the
 * stream; loading reads the record and rebuilds the object through its setters. Each optional
 * value has a flag, which must be tested before its getter is called.
 */
#include "core/lumora/worldmodel/worldmodelmetadata.h"

#include <ostream>
#include <stdexcept>

#include "core/lumora/worldmodel/records/contentrecords_types.h"
#include "core/lumora/worldmodel/records/recordio.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::lumora {

// Latitude and longitude share one flag, so they are present or absent together.
void WorldModelMetaData::setLocation(double latitude, double longitude) {
    m_latitude = latitude;
    m_longitude = longitude;
    m_locationAvailable = true;
}

double WorldModelMetaData::latitude() const {
    VISION_ASSERT(m_locationAvailable);
    return m_latitude;
}

double WorldModelMetaData::longitude() const {
    VISION_ASSERT(m_locationAvailable);
    return m_longitude;
}

void WorldModelMetaData::setHeading(double heading) {
    m_heading = heading;
    m_headingAvailable = true;
}

double WorldModelMetaData::heading() const {
    VISION_ASSERT(m_headingAvailable);
    return m_heading;
}

void toSerializedWorldModelMetaData(const WorldModelMetaData& metaData,
                                    lumora_serialization::WorldModelMetaData& record) {
    // Starts from a fresh record so that a reused one keeps no location or heading from earlier.
    record = lumora_serialization::WorldModelMetaData();
    record.worldId = metaData.getWorldId();
    record.revisionId = metaData.getRevisionId();
    if (metaData.isLocationAvailable()) {
        lumora_serialization::Location location;
        location.latitude = metaData.latitude();
        location.longitude = metaData.longitude();
        // The __set_ call also marks the optional field as present; without that mark Thrift would
        // not write it.
        record.__set_location(location);
    }
    if (metaData.isHeadingAvailable())
        record.__set_heading(metaData.heading());
}

void saveWorldModelMetaData(const WorldModelMetaData& metaData, std::ostream& stream) {
    lumora_serialization::WorldModelMetaData record;
    toSerializedWorldModelMetaData(metaData, record);
    // Encoded in full first, so a failure there leaves the stream untouched.
    const std::string bytes = lumora_serialization::encodeRecord(record);
    stream.write(bytes.data(), std::streamsize(bytes.size()));
    if (!stream)
        throw std::runtime_error("Failed to write WorldModelMetaData to disk");
}

WorldModelMetaData loadWorldModelMetaData(std::istream& stream) {
    lumora_serialization::WorldModelMetaData record;
    lumora_serialization::readRecord(stream, record);
    WorldModelMetaData metaData(record.worldId, record.revisionId);
    // An absent field leaves its flag false, so a location of 0, 0 stays distinct from none.
    if (record.__isset.location)
        metaData.setLocation(record.location.latitude, record.location.longitude);
    if (record.__isset.heading)
        metaData.setHeading(record.heading);
    return metaData;
}

} // namespace orvanta::lumora
