/*
 * Turns feature records and Thrift training records into the bytes of a model file. Numbers
 * outside the Thrift part are written byte by byte, lowest first, so the result does not depend on
 * the byte order of the machine. Features become fixed-size records joined into a blob without a
 * count or separators. A training record is serialized separately and then wrapped, as the single
 * entry of type 0, in a container whose header tells where each entry starts.
 */
#include "tools/modelbuilder/modelfile.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include <thrift/protocol/TBinaryProtocol.h>

#include "vision/visualtracking/matching/records/tstlstreamtransport.h"

namespace lumora::tools {

namespace {

void putU16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void putU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

uint16_t orientationCode(float radians) {
    const double turns = static_cast<double>(radians) / (2.0 * 3.141592653589793);
    // Subtracting the floor brings negative angles into one turn: a quarter turn back is -0.25,
    // becomes 0.75 and gives 49152. An angle just short of a full turn can round up to 65536,
    // which the mask below wraps to 0.
    const long steps = std::lround((turns - std::floor(turns)) * 65536.0);
    return static_cast<uint16_t>(steps & 0xFFFF);
}

std::string encodeFeatureRecord(const HIPFeatureRecord& record) {
    std::string out;
    out.reserve(50);
    for (uint64_t word : record.descriptor.bands)
        putU64(out, word);
    // The cast to unsigned keeps the bit pattern, so -2 is written as FE FF.
    putU16(out, static_cast<uint16_t>(record.x));
    putU16(out, static_cast<uint16_t>(record.y));
    putU16(out, static_cast<uint16_t>(record.z));
    putU16(out, record.orientationCode);
    putU16(out, static_cast<uint16_t>(record.indexKey));
    return out;
}

std::string encodeFeatureBlob(const std::vector<HIPFeatureRecord>& records) {
    std::string out;
    out.reserve(records.size() * 50);
    for (const HIPFeatureRecord& record : records)
        out += encodeFeatureRecord(record);
    return out;
}

std::string serializeTrainingRecord(const lumora_serialization::NimboWorldModelDataBlob& record) {
    std::ostringstream out;
    auto transport = std::make_shared<apache::thrift::transport::TStlOutputStreamTransport>(out);
    apache::thrift::protocol::TBinaryProtocol protocol(transport);
    record.write(&protocol);
    return out.str();
}

std::vector<uint8_t> buildModelContainer(const char type[2], uint16_t majorVersion, uint16_t minorVersion,
                                         const std::vector<ModelContainerEntryData>& entries) {
    std::string out;
    out.push_back(static_cast<char>(0x41));
    out.push_back(static_cast<char>(0x9E));
    out.push_back(type[0]);
    out.push_back(type[1]);
    putU16(out, majorVersion);
    putU16(out, minorVersion);
    putU16(out, static_cast<uint16_t>(entries.size()));
    // Offsets count from the first data byte after the F8 8F mark, not from the start of the file.
    // Entries of 2 and 1 bytes get offsets 0 and 2, so the data must be appended in the same order
    // as the table.
    uint32_t offset = 0;
    for (const ModelContainerEntryData& entry : entries) {
        putU16(out, entry.type);
        putU32(out, offset);
        offset += static_cast<uint32_t>(entry.data.size());
    }
    out.push_back(static_cast<char>(0xF8));
    out.push_back(static_cast<char>(0x8F));
    for (const ModelContainerEntryData& entry : entries)
        out += entry.data;
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> buildHIPModelFile(const lumora_serialization::NimboWorldModelDataBlob& record,
                                       uint16_t majorVersion) {
    return buildModelContainer("PH", majorVersion, 0, {{0, serializeTrainingRecord(record)}});
}

std::string encodeHistogramFeatureBlob(const std::vector<HistogramFeatureRecord>& records) {
    std::string out;
    // 128 descriptor bytes and four floats of 4 bytes make 144 per record.
    out.reserve(records.size() * 144);
    for (const HistogramFeatureRecord& record : records) {
        out.append(reinterpret_cast<const char*>(record.descriptor.data), 128);
        for (float v : {record.position[0], record.position[1], record.position[2], record.orientation}) {
            uint32_t bits;
            // Copies the float's bits unchanged into an integer, which putU32 can then write
            // lowest byte first.
            std::memcpy(&bits, &v, 4);
            putU32(out, bits);
        }
    }
    return out;
}

std::vector<uint8_t> buildHistModelFile(const lumora_serialization::NimboWorldModelDataBlob& record, const char type[2],
                                        uint16_t majorVersion) {
    return buildModelContainer(type, majorVersion, 0, {{0, serializeTrainingRecord(record)}});
}

} // namespace lumora::tools
