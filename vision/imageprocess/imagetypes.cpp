/*
 * Computes row sizes for each pixel format and allocates the 16-byte-aligned blocks behind owning
 * images. Sizes are worked out in 64 bits and then narrowed, so an oversized row ends in
 * std::bad_alloc, not a wrapped stride.
 */
#include "vision/imageprocess/imagetypes.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace orvanta::imageprocessing {

ImageAllocationInfo::~ImageAllocationInfo() = default;

AlignedImageData::AlignedImageData(AllocateTag, size_t size) : m_data(nullptr) {
    // A zero size asks for one byte, because posix_memalign may return null for zero and views
    // assert non-null data.
    if (posix_memalign(&m_data, 16, size == 0 ? 1 : size) != 0) {
        m_data = nullptr;
        throw std::bad_alloc();
    }
}

AlignedImageData::~AlignedImageData() { free(m_data); }

std::shared_ptr<AlignedImageData> AlignedImageData::create(size_t size) {
    return std::make_shared<AlignedImageData>(AllocateTag{}, size);
}

namespace {
// Row sizes are signed 32-bit; a row that cannot be described cannot be allocated.
int checkedRowSize(uint64_t bytes) {
    if (bytes > uint64_t(std::numeric_limits<int32_t>::max()))
        throw std::bad_alloc();
    return static_cast<int>(bytes);
}
} // namespace

int minimumRowBytes(unsigned width, int format) {
    if (format == 1)
        return checkedRowSize((uint64_t(width) + 7) / 8);
    return checkedRowSize(uint64_t(width) * IMG_GETBPP(format) / 8);
}

int defaultStride(unsigned width, int format) {
    // Rounds up in 128-bit units: 6 pixels of 24 bits give (144 + 127) / 128 = 2 blocks, 32 bytes.
    return checkedRowSize((uint64_t(width) * IMG_GETBPP(format) + 127) / 128 * 16);
}

namespace detail {
std::shared_ptr<AlignedImageData> allocatePixels(int32_t stride, unsigned height, int format) {
    if (stride < 0)
        throw std::bad_alloc();
    return AlignedImageData::create(size_t(stride) * storageRows(height, format));
}
} // namespace detail

} // namespace orvanta::imageprocessing
