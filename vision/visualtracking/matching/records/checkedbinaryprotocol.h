#pragma once

// The Thrift binary protocol for records that come from outside: type bytes
// the protocol does not define are refused before they become a TType, a
// declared list, map or string size is checked against the bytes the input
// has left before anything is allocated for it, and the records and container
// elements of one read are counted against budgets.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/protocol/TVirtualProtocol.h>

namespace lumora_serialization {

class TCheckedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<
          TCheckedBinaryProtocol, apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
    using Base = apache::thrift::protocol::TVirtualProtocol<
        TCheckedBinaryProtocol, apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>>;
    using TProtocolException = apache::thrift::protocol::TProtocolException;
    using TType = apache::thrift::protocol::TType;

public:
    struct Limits {
        uint64_t maxRecords = std::numeric_limits<uint64_t>::max();  // records and containers in all
        uint64_t maxElements = std::numeric_limits<uint64_t>::max(); // list, set and map elements in all
        int32_t maxStringBytes = 0;                                   // 0: no limit beyond the bytes left
        int32_t maxContainerElements = 0;                             // per container; 0: none
    };

    // bytesLeft says how many bytes the rest of the input holds.
    TCheckedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                           std::function<uint64_t()> bytesLeft, const Limits& limits)
        : Base(std::move(transport)), m_bytesLeft(std::move(bytesLeft)), m_limits(limits) {
        this->setStringSizeLimit(limits.maxStringBytes);
        this->setContainerSizeLimit(limits.maxContainerElements);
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
        size = checkedContainer(count, uint64_t(minimumWireSize(keyType)) + minimumWireSize(valueType),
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
        size = checkedContainer(count, minimumWireSize(elemType), isRecord(elemType));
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

    uint32_t checkedContainer(int32_t count, uint64_t elementSize, unsigned records) {
        if (m_limits.maxContainerElements > 0 && count > m_limits.maxContainerElements)
            throw TProtocolException(TProtocolException::SIZE_LIMIT);
        const uint32_t size = checkedCount(count, elementSize, records);
        if (size > m_limits.maxElements - m_elements)
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Record holds too many elements");
        m_elements += size;
        return size;
    }

    // A declared count of elements that each take at least elementSize bytes;
    // records and containers among them count against the record budget.
    uint32_t checkedCount(int32_t count, uint64_t elementSize, unsigned records) {
        if (count < 0)
            throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (uint64_t(count) * elementSize > m_bytesLeft())
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Declared size exceeds the data left");
        m_records += uint64_t(count) * records;
        if (m_records > m_limits.maxRecords)
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Too many records");
        return static_cast<uint32_t>(count);
    }

    std::function<uint64_t()> m_bytesLeft;
    Limits m_limits;
    uint64_t m_records = 0;
    uint64_t m_elements = 0;
};

} // namespace lumora_serialization
