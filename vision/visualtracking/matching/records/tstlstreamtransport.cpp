/*
 * Lets Thrift read from a standard input stream and write to a standard output stream, one
 * direction per class. Calls in the wrong direction throw, borrow lends no buffer, and whether a
 * transport is open follows the state of its stream.
 */
#include "vision/visualtracking/matching/records/tstlstreamtransport.h"

#include <thrift/transport/TTransportException.h>

namespace apache::thrift::transport {

// The state changes once a read asks for more than is left, not when the last byte is taken.
bool TStlInputStreamTransport::isOpen() const { return m_stream.good(); }

bool TStlInputStreamTransport::peek() { return isOpen(); }

// May return fewer bytes than asked, and 0 at the end, without throwing; readAll turns that 0 into
// an exception.
uint32_t TStlInputStreamTransport::read(uint8_t* buffer, uint32_t length) {
    m_stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
    return static_cast<uint32_t>(m_stream.gcount());
}

uint32_t TStlInputStreamTransport::readAll(uint8_t* buffer, uint32_t length) {
    uint32_t have = 0;
    // Short reads are added up. A length of 0 never enters the loop, so it succeeds even on an
    // exhausted stream.
    while (have < length) {
        const uint32_t got = read(buffer + have, length - have);
        if (got == 0)
            throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
        have += got;
    }
    return have;
}

void TStlInputStreamTransport::write(const uint8_t*, uint32_t) {
    throw TTransportException(TTransportException::UNKNOWN, "TTransportException: Cannot write to input stream");
}

const uint8_t* TStlInputStreamTransport::borrow(uint8_t*, uint32_t*) { return nullptr; }

// The qualified call runs the base class version, which throws.
void TStlInputStreamTransport::consume(uint32_t length) { TTransport::consume_virt(length); }

bool TStlOutputStreamTransport::isOpen() const { return m_stream.good(); }

bool TStlOutputStreamTransport::peek() { return isOpen(); }

uint32_t TStlOutputStreamTransport::read(uint8_t*, uint32_t) {
    throw TTransportException(TTransportException::UNKNOWN, "TTransportException: Cannot read from output stream");
}

uint32_t TStlOutputStreamTransport::readAll(uint8_t* buffer, uint32_t length) {
    // Only an empty request can succeed, since read throws for every length.
    if (length == 0)
        return 0;
    return read(buffer, length);
}

void TStlOutputStreamTransport::write(const uint8_t* buffer, uint32_t length) {
    m_stream.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

const uint8_t* TStlOutputStreamTransport::borrow(uint8_t*, uint32_t*) { return nullptr; }

void TStlOutputStreamTransport::consume(uint32_t length) { TTransport::consume_virt(length); }

} // namespace apache::thrift::transport
