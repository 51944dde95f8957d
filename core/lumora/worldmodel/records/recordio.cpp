#include "core/lumora/worldmodel/records/recordio.h"

#include <stdexcept>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "vision/visualtracking/matching/records/checkedbinaryprotocol.h"

namespace lumora_serialization {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::vector<uint8_t> readRecordBytes(std::istream& in, uint32_t maxBytes) {
    std::vector<uint8_t> bytes;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const size_t got = size_t(in.gcount());
        if (bytes.size() + got > maxBytes)
            throw std::runtime_error("Record too large");
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    // Reaching the end is expected; a read error is not.
    if (in.bad())
        throw std::runtime_error("Error reading record");
    in.clear(in.rdstate() & ~(std::ios::failbit | std::ios::eofbit));
    return bytes;
}

void readRecord(const std::vector<uint8_t>& bytes, apache::thrift::TBase& record) {
    // An empty record still gets a buffer that is not null: the transport
    // moves its read pointer before it checks the length.
    static uint8_t noBytes = 0;
    uint8_t* data = bytes.empty() ? &noBytes : const_cast<uint8_t*>(bytes.data());
    auto transport = std::make_shared<TMemoryBuffer>(data, uint32_t(bytes.size()), TMemoryBuffer::OBSERVE);
    // The model loader's checked protocol: a corrupt type byte is refused
    // rather than read as a type that does not exist.
    TCheckedBinaryProtocol::Limits limits;
    limits.maxElements = kMaxRecordElements;
    limits.maxStringBytes = int32_t(bytes.size());
    limits.maxContainerElements = int32_t(kMaxListElements);
    TCheckedBinaryProtocol protocol(transport, [&transport] { return uint64_t(transport->available_read()); },
                                    limits);
    record.read(&protocol);
}

void readRecord(std::istream& in, apache::thrift::TBase& record) { readRecord(readRecordBytes(in), record); }

std::string encodeRecord(const apache::thrift::TBase& record) {
    auto transport = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(transport);
    record.write(&protocol);
    return transport->getBufferAsString();
}

} // namespace lumora_serialization
