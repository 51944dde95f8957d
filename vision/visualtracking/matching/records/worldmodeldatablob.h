#pragma once

// Reading the training record of a trained model file.

#include <istream>
#include <string>

#include "vision/visualtracking/matching/records/nimborecords_types.h"

namespace lumora_serialization {

// Reads one NimboWorldModelDataBlob (Thrift binary protocol) from the stream.
// Failures surface as Thrift exceptions; blob may then hold the fields read
// before the failure. Declared list and binary sizes larger than the bytes
// left in a seekable stream are refused before anything is allocated.
void readWorldModelDataBlob(std::istream& in, NimboWorldModelDataBlob& blob);

// Hands the bin's four binary fields (1 to 4, in order) to out by swapping,
// so the feature blobs move without a copy.
void takeViewpointBinBlobs(std::string out[4], NimboViewpointBinTrainingBlob& bin);

} // namespace lumora_serialization
