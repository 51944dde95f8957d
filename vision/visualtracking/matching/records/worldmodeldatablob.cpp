#include "vision/visualtracking/matching/records/worldmodeldatablob.h"

#include <cstdint>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>

#include "vision/imagelibs/inputlimits.h"
#include "vision/visualtracking/matching/records/tstlstreamtransport.h"

namespace lumora_serialization {

namespace {

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::TVirtualProtocol;
using apache::thrift::transport::TStlInputStreamTransport;
using apache::thrift::transport::TTransport;

// Bytes left in the stream, or -1 when the stream cannot tell.
std::streamoff remainingBytes(std::istream& in) {
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1))
        return -1;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || !in)
        return -1;
    return end - here;
}

// The binary protocol for records read from files: type bytes the protocol
// does not define are refused before they become a TType, and a declared
// list or binary size is checked against what the rest of the stream can
// hold before anything is allocated for it.
class TCheckedBinaryProtocol : public TVirtualProtocol<TCheckedBinaryProtocol, TBinaryProtocolT<TTransport>> {
    using Base = TVirtualProtocol<TCheckedBinaryProtocol, TBinaryProtocolT<TTransport>>;

public:
    TCheckedBinaryProtocol(std::shared_ptr<TTransport> transport, std::istream& in)
        : Base(std::move(transport)), m_in(in) {
        const std::streamoff available = remainingBytes(in);
        const std::istream::pos_type here = in.tellg();
        m_end = available >= 0 && here != std::istream::pos_type(-1) ? std::streamoff(here) + available : -1;
    }

    uint32_t readFieldBegin(std::string& name, TType& fieldType, int16_t& fieldId) {
        (void)name;
        int8_t type;
        uint32_t result = readByte(type);
        fieldType = checkedType(type, true);
        if (fieldType == apache::thrift::protocol::T_STOP) {
            fieldId = 0;
            return result;
        }
        return result + readI16(fieldId);
    }

    uint32_t readListBegin(TType& elemType, uint32_t& size) { return readSequenceBegin(elemType, size); }
    uint32_t readSetBegin(TType& elemType, uint32_t& size) { return readSequenceBegin(elemType, size); }

    uint32_t readMapBegin(TType& keyType, TType& valueType, uint32_t& size) {
        int8_t key, value;
        uint32_t result = readByte(key);
        result += readByte(value);
        keyType = checkedType(key, false);
        valueType = checkedType(value, false);
        int32_t count;
        result += readI32(count);
        size = checkedCount(count, uint64_t(minimumWireSize(keyType)) + minimumWireSize(valueType),
                            isRecord(keyType) + isRecord(valueType));
        return result;
    }

    uint32_t readString(std::string& str) {
        int32_t size;
        const uint32_t result = readI32(size);
        checkedCount(size, 1, 0);
        return result + readStringBody(str, size);
    }
    uint32_t readBinary(std::string& str) { return readString(str); }

private:
    uint32_t readSequenceBegin(TType& elemType, uint32_t& size) {
        int8_t type;
        uint32_t result = readByte(type);
        elemType = checkedType(type, false);
        int32_t count;
        result += readI32(count);
        size = checkedCount(count, minimumWireSize(elemType), isRecord(elemType));
        return result;
    }

    static TType checkedType(int8_t type, bool stopAllowed) {
        switch (type) {
        case 0:
            if (stopAllowed)
                return apache::thrift::protocol::T_STOP;
            break;
        case 2:
        case 3:
        case 4:
        case 6:
        case 8:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return static_cast<TType>(type);
        default:
            break;
        }
        throw TProtocolException(TProtocolException::INVALID_DATA, "Invalid field type");
    }

    // Bytes an element takes on the wire at the least: a record can be its
    // stop marker alone.
    static unsigned minimumWireSize(TType type) {
        switch (type) {
        case apache::thrift::protocol::T_BOOL:
        case apache::thrift::protocol::T_BYTE:
        case apache::thrift::protocol::T_STRUCT:
            return 1;
        case apache::thrift::protocol::T_I16:
            return 2;
        case apache::thrift::protocol::T_I32:
        case apache::thrift::protocol::T_STRING:
            return 4;
        case apache::thrift::protocol::T_LIST:
        case apache::thrift::protocol::T_SET:
            return 5;
        case apache::thrift::protocol::T_MAP:
            return 6;
        default:
            return 8;
        }
    }

    static unsigned isRecord(TType type) {
        return type == apache::thrift::protocol::T_STRUCT || type == apache::thrift::protocol::T_LIST ||
               type == apache::thrift::protocol::T_SET || type == apache::thrift::protocol::T_MAP;
    }

    // A declared count of elements that each take at least elementSize bytes;
    // records and containers among them count against the record budget.
    uint32_t checkedCount(int32_t count, uint64_t elementSize, unsigned records) {
        if (count < 0)
            throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (uint64_t(count) * elementSize > bytesLeft())
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Declared size exceeds the data left");
        m_records += uint64_t(count) * records;
        if (m_records > orvanta::inputlimits::kMaxRecordElements)
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Too many records");
        return static_cast<uint32_t>(count);
    }

    uint64_t bytesLeft() const {
        if (m_end < 0)
            return orvanta::inputlimits::kMaxFileBytes;
        const std::istream::pos_type here = m_in.tellg();
        if (here == std::istream::pos_type(-1) || std::streamoff(here) > m_end)
            return 0;
        return uint64_t(m_end - std::streamoff(here));
    }

    std::istream& m_in;
    std::streamoff m_end = -1;
    uint64_t m_records = 0;
};

} // namespace

void readWorldModelDataBlob(std::istream& in, NimboWorldModelDataBlob& blob) {
    auto transport = std::make_shared<TStlInputStreamTransport>(in);
    TCheckedBinaryProtocol protocol(transport, in);
    blob.read(&protocol);
}

void takeViewpointBinBlobs(std::string out[4], NimboViewpointBinTrainingBlob& bin) {
    out[0].swap(bin.positiveFeatures);
    out[1].swap(bin.negativeFeatures);
    out[2].swap(bin.reservedBlob3);
    out[3].swap(bin.reservedBlob4);
}

} // namespace lumora_serialization
