#pragma once

// Limits on what the engine and its tools accept from outside: image files,
// picture files and trained model files come from users' disks and from a
// content service, so a size read off such a file never decides alone how
// much memory or time is spent on it.

#include <cstdint>

namespace orvanta::inputlimits {

// The largest image any decoder accepts, in pixels, checked against the
// header's width and height before anything is decoded or allocated. 64
// million pixels hold a 9248 x 6936 camera photo; decoded to 32-bit colour
// they take 256 MB. A 65535 x 65535 PNG is 2^32 pixels from a 4 MB file.
constexpr uint64_t kMaxImagePixels = uint64_t(64) << 20;

// The largest picture the trainer works on, in pixels. Training time and
// memory grow with the picture's area while detection frames are 640 x 480,
// so a larger picture adds no detail a frame can show: it is scaled down to
// fit (by a whole factor per side) rather than refused.
constexpr uint64_t kMaxTrainingPixels = uint64_t(1) << 20;

// The largest verification image a trained model carries, and the largest
// region a detection is rectified into for comparing with it, in pixels. The
// trainer makes them from the picture at half its size, and pictures are at
// most kMaxTrainingPixels; a model's 16-bit sides alone would let it ask for
// a 32767 x 32767 region, a gigabyte for every detection.
constexpr uint64_t kMaxVerificationPixels = kMaxTrainingPixels;

// The largest file read whole into memory (model files, pictures, frames).
// A trained model is well below 10 MB, and 64 MB hold a 16-megapixel photo
// even uncompressed in 32-bit colour; a device such as /dev/zero never ends.
constexpr uint64_t kMaxFileBytes = uint64_t(64) << 20;

// Structured elements (records inside lists) of one trained model's record,
// over all its lists. A record element can take a single byte on the wire but
// some hundred bytes in memory, so the bytes left alone would let a 4 MB file
// ask for a gigabyte. Models carry tens of viewpoint bins, verification tests
// and threshold records; their bulk data sit in byte blobs.
constexpr uint64_t kMaxRecordElements = uint64_t(1) << 16;

} // namespace orvanta::inputlimits
