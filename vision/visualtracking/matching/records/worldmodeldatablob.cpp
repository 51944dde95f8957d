/*
 * Deserialises one training record from a stream through a binary protocol that is told how many
 * bytes the stream can still deliver. The end of the stream is measured once, before reading
 * starts, and a callback then compares the current position with it, so the limit shrinks as
 * fields are consumed. A separate helper empties a bin's binary fields into strings of the caller.
 */
#include "vision/visualtracking/matching/records/worldmodeldatablob.h"

#include <cstdint>
#include <memory>

#include "vision/imagelibs/inputlimits.h"
#include "vision/visualtracking/matching/records/checkedbinaryprotocol.h"
#include "vision/visualtracking/matching/records/tstlstreamtransport.h"

namespace lumora_serialization {

namespace {

using apache::thrift::transport::TStlInputStreamTransport;

// Bytes left in the stream, or -1 when the stream cannot tell.
std::streamoff remainingBytes(std::istream& in) {
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1))
        return -1;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    // Measuring must leave the stream where it was, since the record is read from this position.
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || !in)
        return -1;
    return end - here;
}

} // namespace

void readWorldModelDataBlob(std::istream& in, NimboWorldModelDataBlob& blob) {
    auto transport = std::make_shared<TStlInputStreamTransport>(in);
    // Bytes left in a seekable stream; the file limit when it cannot tell.
    const std::streamoff available = remainingBytes(in);
    const std::istream::pos_type start = in.tellg();
    // Kept as an absolute offset: with 100 bytes left at offset 20 the end is 120, and at offset
    // 50 the callback reports 70.
    const std::streamoff end =
        available >= 0 && start != std::istream::pos_type(-1) ? std::streamoff(start) + available : -1;
    auto bytesLeft = [&in, end]() -> uint64_t {
        if (end < 0)
            return orvanta::inputlimits::kMaxFileBytes;
        const std::istream::pos_type here = in.tellg();
        if (here == std::istream::pos_type(-1) || std::streamoff(here) > end)
            return 0;
        return uint64_t(end - std::streamoff(here));
    };
    TCheckedBinaryProtocol::Limits limits;
    limits.maxRecords = orvanta::inputlimits::kMaxRecordElements;
    TCheckedBinaryProtocol protocol(transport, bytesLeft, limits);
    blob.read(&protocol);
}

void takeViewpointBinBlobs(std::string out[4], NimboViewpointBinTrainingBlob& bin) {
    // A swap also puts what out held before into the bin, so a second call with the same arguments
    // undoes the first.
    out[0].swap(bin.positiveFeatures);
    out[1].swap(bin.negativeFeatures);
    out[2].swap(bin.reservedBlob3);
    out[3].swap(bin.reservedBlob4);
}

} // namespace lumora_serialization
