#pragma once

// Writing trained-model files: the container, the Thrift training record and
// the 50-byte HIP feature records, byte for byte as the engine reads them.

#include <cstdint>
#include <string>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/matching/records/nimborecords_types.h"

namespace lumora::tools {

struct HIPFeatureRecord {
    orvanta::vision::tracking::HIPFeature descriptor{};
    int16_t x = 0;
    int16_t y = 0;
    int16_t z = 0;
    uint16_t orientationCode = 0; // 65536 steps per turn; 32768 and above are negative angles
    int16_t indexKey = 0;
};

// The orientation code of an angle in radians (nearest step, wrapped).
uint16_t orientationCode(float radians);

std::string encodeFeatureRecord(const HIPFeatureRecord& record);
std::string encodeFeatureBlob(const std::vector<HIPFeatureRecord>& records);

// The record in the Thrift binary protocol.
std::string serializeTrainingRecord(const lumora_serialization::NimboWorldModelDataBlob& record);

struct ModelContainerEntryData {
    uint16_t type = 0;
    std::string data;
};

// A container of major version 3 or more with the given entries, in order.
std::vector<uint8_t> buildModelContainer(const char type[2], uint16_t majorVersion, uint16_t minorVersion,
                                         const std::vector<ModelContainerEntryData>& entries);

// A "PH" model file holding one training entry with the record.
std::vector<uint8_t> buildHIPModelFile(const lumora_serialization::NimboWorldModelDataBlob& record,
                                       uint16_t majorVersion = 5);

// One 144-byte histogram feature record: descriptor, position (x, y, z) and
// orientation as little-endian floats.
struct HistogramFeatureRecord {
    orvanta::vision::tracking::HistogramFeature descriptor{};
    float position[3] = {0.0f, 0.0f, 0.0f};
    float orientation = 0.0f;
};

std::string encodeHistogramFeatureBlob(const std::vector<HistogramFeatureRecord>& records);

// An "OS" or "HO" model file holding one training entry with the record.
std::vector<uint8_t> buildHistModelFile(const lumora_serialization::NimboWorldModelDataBlob& record, const char type[2],
                                        uint16_t majorVersion = 5);

} // namespace lumora::tools
