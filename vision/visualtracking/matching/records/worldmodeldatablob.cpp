#include "vision/visualtracking/matching/records/worldmodeldatablob.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>

#include "vision/visualtracking/matching/records/tstlstreamtransport.h"

namespace lumora_serialization {

namespace {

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

} // namespace

void readWorldModelDataBlob(std::istream& in, NimboWorldModelDataBlob& blob) {
    using apache::thrift::protocol::TBinaryProtocol;
    using apache::thrift::transport::TStlInputStreamTransport;

    const std::streamoff available = remainingBytes(in);
    auto transport = std::make_shared<TStlInputStreamTransport>(in);
    TBinaryProtocol protocol(transport);
    if (available >= 0) {
        // Every list element and every binary byte takes at least one byte
        // on the wire, so no honest record declares more than this.
        const int32_t limit = static_cast<int32_t>(
            std::min<std::streamoff>(std::max<std::streamoff>(available, 1), std::numeric_limits<int32_t>::max()));
        protocol.setStringSizeLimit(limit);
        protocol.setContainerSizeLimit(limit);
    }
    blob.read(&protocol);
}

void takeViewpointBinBlobs(std::string out[4], NimboViewpointBinTrainingBlob& bin) {
    out[0].swap(bin.positiveFeatures);
    out[1].swap(bin.negativeFeatures);
    out[2].swap(bin.reservedBlob3);
    out[3].swap(bin.reservedBlob4);
}

} // namespace lumora_serialization
