#include "core/lumora/worldmodel/records/recordio.h"

#include <stdexcept>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

namespace lumora_serialization {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// The binary protocol with a budget of list, set and map elements per record.
class BoundedBinaryProtocol : public TBinaryProtocol {
public:
    BoundedBinaryProtocol(std::shared_ptr<TMemoryBuffer> transport, int32_t stringLimit)
        : TBinaryProtocol(std::move(transport), stringLimit, int32_t(kMaxListElements), false, true) {}

    uint32_t readListBegin_virt(TType& elemType, uint32_t& size) override {
        const uint32_t n = TBinaryProtocol::readListBegin_virt(elemType, size);
        spend(size);
        return n;
    }
    uint32_t readSetBegin_virt(TType& elemType, uint32_t& size) override {
        const uint32_t n = TBinaryProtocol::readSetBegin_virt(elemType, size);
        spend(size);
        return n;
    }
    uint32_t readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size) override {
        const uint32_t n = TBinaryProtocol::readMapBegin_virt(keyType, valType, size);
        spend(size);
        return n;
    }

private:
    void spend(uint32_t elements) {
        if (elements > m_budget)
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Record holds too many elements");
        m_budget -= elements;
    }

    uint32_t m_budget = kMaxRecordElements;
};

} // namespace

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
    auto transport = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                                                     TMemoryBuffer::OBSERVE);
    BoundedBinaryProtocol protocol(transport, int32_t(bytes.size()));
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
