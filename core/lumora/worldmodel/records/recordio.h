#pragma once

// Reading and writing one stored record (Thrift binary protocol, no envelope)
// with bounds: a record file is read whole into memory only up to a size
// limit, and the reader (the model loader's checked protocol) refuses type
// bytes the protocol does not define, strings longer than the bytes left, lists of
// more than kMaxListElements and records of more than kMaxRecordElements list
// elements in all, so corrupt data never makes it allocate beyond a small
// multiple of the record's size.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <thrift/TBase.h>

namespace lumora_serialization {

constexpr uint32_t kMaxRecordBytes = 4u << 20;
constexpr uint32_t kMaxListElements = 10000;
constexpr uint32_t kMaxRecordElements = 100000;

// The bytes of the stream up to its end; std::runtime_error "Record too
// large" past maxBytes.
std::vector<uint8_t> readRecordBytes(std::istream& in, uint32_t maxBytes = kMaxRecordBytes);

// Reads one record from the bytes. Malformed data throws Thrift's exceptions
// (not std::runtime_error), as do the bounds above.
void readRecord(const std::vector<uint8_t>& bytes, apache::thrift::TBase& record);
void readRecord(std::istream& in, apache::thrift::TBase& record);

// The record's bytes; writing to memory first means a record that cannot be
// encoded never reaches a file.
std::string encodeRecord(const apache::thrift::TBase& record);

} // namespace lumora_serialization
