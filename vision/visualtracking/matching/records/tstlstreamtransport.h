#pragma once

// Thrift transports over standard streams: every serialised record of the
// engine is read or written through one of these with the binary protocol.

#include <cstdint>
#include <istream>
#include <ostream>

#include <thrift/transport/TVirtualTransport.h>

namespace apache::thrift::transport {

// Reads from an input stream that must outlive the transport.
class TStlInputStreamTransport : public TVirtualTransport<TStlInputStreamTransport> {
public:
    explicit TStlInputStreamTransport(std::istream& stream) : m_stream(stream) {}

    bool isOpen() const override;
    bool peek() override;
    void open() override {}
    void close() override {}
    void flush() override {}
    uint32_t readEnd() override { return 0; }
    uint32_t writeEnd() override { return 0; }

    uint32_t read(uint8_t* buffer, uint32_t length);
    // Throws the end-of-file exception "No more data to read." when the
    // stream runs dry before length bytes are in.
    uint32_t readAll(uint8_t* buffer, uint32_t length);
    void write(const uint8_t* buffer, uint32_t length);
    const uint8_t* borrow(uint8_t* buffer, uint32_t* length);
    void consume(uint32_t length);

private:
    std::istream& m_stream;
};

// Writes to an output stream that must outlive the transport.
class TStlOutputStreamTransport : public TVirtualTransport<TStlOutputStreamTransport> {
public:
    explicit TStlOutputStreamTransport(std::ostream& stream) : m_stream(stream) {}

    bool isOpen() const override;
    bool peek() override;
    void open() override {}
    void close() override {}
    // The stream itself is left to its owner to flush.
    void flush() override {}
    uint32_t readEnd() override { return 0; }
    uint32_t writeEnd() override { return 0; }

    uint32_t read(uint8_t* buffer, uint32_t length);
    uint32_t readAll(uint8_t* buffer, uint32_t length);
    void write(const uint8_t* buffer, uint32_t length);
    const uint8_t* borrow(uint8_t* buffer, uint32_t* length);
    void consume(uint32_t length);

private:
    std::ostream& m_stream;
};

} // namespace apache::thrift::transport
