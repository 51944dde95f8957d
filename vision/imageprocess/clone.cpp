/*
 * Copies and fills pixels row by row, so source and destination may differ in stride. Whole-image
 * clones go through one row copier that also covers the extra rows of planar formats. Rectangle
 * copies check format and bounds first, then branch to a bit-shifting path for 1-bit images, whose
 * pixels need not start on a byte.
 */
#include "vision/imageprocess/clone.h"

#include <cstring>
#include <stdexcept>

namespace orvanta::imageprocessing {

namespace {
// Rounds up to whole bytes: 9 pixels of 1 bit take (9 + 7) / 8 = 2 bytes.
size_t rowBytesOf(unsigned width, int format) { return (uint64_t(width) * IMG_GETBPP(format) + 7) / 8; }

void copyAllRows(SharedImage<0, 0>& out, const ViewF<0>& in) {
    const size_t rowBytes = rowBytesOf(in.width(), in.format());
    const size_t rows = storageRows(in.height(), in.format());
    for (size_t y = 0; y < rows; ++y)
        std::memcpy(out.row(int64_t(y)), in.row(int64_t(y)), rowBytes);
}
} // namespace

SharedImage<0, 0> cloneImage(const ViewF<0>& view) {
    SharedImage<0, 0> out(view.dimensions(), view.format());
    copyAllRows(out, view);
    return out;
}

SharedImage<0, 0> cloneImage(const SharedImage<0, 0>& image) {
    auto out = SharedImage<0, 0>::createPacked(image.dimensions(), image.format());
    // An image without pixel storage yields a result of the same shape with no copy attempted.
    if (image.data())
        copyAllRows(out, ViewF<0>(image));
    return out;
}

SharedImage<0, 0> cloneSubImage(const ViewF<0>& image, ImageRect bounds) {
    if (!IMG_INTERLEAVED(image.format()))
        throw std::invalid_argument("Subimages not implemented for non-interleaved format");
    if (!image.contains(bounds))
        throw std::invalid_argument("The bounding box is not within the image");
    // One-bit pixels have no whole-byte offset, so this must branch off before the bytespp
    // arithmetic below.
    if (image.format() == 1)
        return cloneSubImageMonoInternal(image, bounds);
    const ImageDimensions& d = image.dimensions();
    SharedImage<0, 0> out(ImageDimensions{uint32_t(bounds.width), uint32_t(bounds.height), d.xDpi, d.yDpi},
                          image.format());
    const size_t bytes = size_t(bounds.width) * image.bytespp();
    for (int y = 0; y < bounds.height; ++y)
        std::memcpy(out.row(y), image.row(bounds.y + y) + size_t(bounds.x) * image.bytespp(), bytes);
    return out;
}

SharedImage<0, 0> cloneSubImageMonoInternal(const ViewF<0>& image, ImageRect bounds) {
    assert(image.format() == 1);
    assert(bounds.width >= 0 && bounds.height >= 0 && image.contains(bounds));
    const ImageDimensions& d = image.dimensions();
    SharedImage<0, 0> out(ImageDimensions{uint32_t(bounds.width), uint32_t(bounds.height), d.xDpi, d.yDpi}, 1);
    const size_t outBytes = (size_t(bounds.width) + 7) / 8;
    const size_t srcRowBytes = (size_t(image.width()) + 7) / 8;
    const size_t first = size_t(bounds.x) / 8;
    // The rectangle starts s bits into byte first; x = 13 gives byte 1 and s = 5.
    const int s = bounds.x % 8;
    for (int y = 0; y < bounds.height; ++y) {
        const uint8_t* in = image.row(bounds.y + y) + first;
        uint8_t* o = out.row(y);
        if (s == 0) {
            std::memcpy(o, in, outBytes);
            continue;
        }
        for (size_t i = 0; i < outBytes; ++i) {
            uint8_t v = uint8_t(in[i] << s);
            // The low s bits come from the next source byte. At the end of the row there is none,
            // and the zeros from the shift stay.
            if (first + i + 1 < srcRowBytes)
                v |= uint8_t(in[i + 1] >> (8 - s));
            o[i] = v;
        }
    }
    return out;
}

void copyPixels(const MutableViewF<0>& dst, int dstx, int dsty, const ViewF<0>& src) {
    const int bytespp = dst.bytespp();
    assert(src.bytespp() == bytespp && bytespp > 0);
    // The sign tests come first because the casts would turn a negative offset into a large
    // unsigned number.
    assert(dstx >= 0 && (unsigned int)dstx + src.width() <= dst.width() && dsty >= 0 &&
           (unsigned int)dsty + src.height() <= dst.height());
    const size_t bytes = size_t(src.width()) * bytespp;
    for (unsigned y = 0; y < src.height(); ++y)
        std::memmove(dst.row(int64_t(dsty) + y) + size_t(dstx) * bytespp, src.row(y), bytes);
}

void fillImage(const MutableViewF<0>& image, uint8_t value) {
    const size_t rowBytes =
        image.format() == 1 ? (size_t(image.width()) + 7) / 8 : size_t(image.width()) * image.bytespp();
    // Without padding the rows are contiguous and one memset covers them. A negative stride must
    // take the row loop, since data() is then not the lowest address.
    if (image.stride() >= 0 && size_t(image.stride()) == rowBytes) {
        std::memset(image.data(), value, rowBytes * image.height());
        return;
    }
    for (unsigned y = 0; y < image.height(); ++y)
        std::memset(image.row(y), value, rowBytes);
}

} // namespace orvanta::imageprocessing
