/*
 * Resamples images by factors or to a target size. resizeImage turns a size into two factors for
 * scaleImage, which picks the method: a clone when both are 1, an integral reduction for equal
 * factors of 1/n unless bilinear is asked for, otherwise nearest or bilinear sampling, or an
 * exception. Integral reductions divide the resolution by n, whereas nearest and bilinear results
 * carry a resolution of 0. The two reductions guard their input with assertions, so direct callers
 * must check format and factor first.
 */
#include "vision/imageprocess/scale.h"

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vision/imageprocess/clone.h"

namespace orvanta::imageprocessing {

namespace {

// Division truncates, so source pixels beyond the last full block are dropped: width 5 with n = 2
// gives 2 and ignores the fifth column.
ImageDimensions reducedDimensions(const ViewF<0>& image, int n) {
    const ImageDimensions& d = image.dimensions();
    return ImageDimensions{d.width / unsigned(n), d.height / unsigned(n), d.xDpi / n, d.yDpi / n};
}

bool wholeBytesPerPixel(int format) { return IMG_GETBPP(format) >= 8 && IMG_GETBPP(format) % 8 == 0; }

SharedImage<0, 0> scaleNearest(const ViewF<0>& image, double xFactor, double yFactor) {
    // Sizes round down: width 3 times 1.5 is 4.5 and gives 4 columns. A product beyond 32 bits
    // throws here, before the output image is built.
    const uint32_t w = boost::numeric_cast<uint32_t>(std::floor(image.width() * xFactor));
    const uint32_t h = boost::numeric_cast<uint32_t>(std::floor(image.height() * yFactor));
    const int bpp = IMG_GETBPP(image.format());
    // A 16-bit format passes the whole-byte test in scaleImage but is refused here.
    if (bpp != 8 && bpp != 24 && bpp != 32)
        throw std::invalid_argument("Bit depth not supported");
    SharedImage<0, 0> out(ImageDimensions{w, h, 0, 0}, image.format());
    const size_t bytes = size_t(bpp / 8);
    // The small addition keeps rounding in the running sums from leaving a position just below the
    // whole number it should reach. For factor 1.5 the step is about 0.6667, so four outputs read
    // source columns 0, 0, 1 and 2.
    const double xStep = 1.0 / xFactor + 1e-7;
    const double yStep = 1.0 / yFactor + 1e-7;
    std::vector<size_t> columns(w);
    double sx = 0;
    // Byte offsets are worked out once and reused for every row. The clamp is needed because the
    // added 1e-7 accumulates and could carry the last positions past the source edge.
    for (uint32_t j = 0; j < w; ++j, sx += xStep)
        columns[j] = std::min<size_t>(size_t(sx), image.width() - 1) * bytes;
    double sy = 0;
    for (uint32_t i = 0; i < h; ++i, sy += yStep) {
        const uint8_t* in = image.row(std::min<int64_t>(int64_t(sy), int64_t(image.height()) - 1));
        uint8_t* o = out.row(i);
        for (uint32_t j = 0; j < w; ++j)
            std::memcpy(o + j * bytes, in + columns[j], bytes);
    }
    return out;
}

} // namespace

SharedImage<0, 0> scaleImage(const ViewF<0>& image, double xFactor, double yFactor, int mode) {
    // Tested first, so an unscaled request is cloned whatever its format or mode.
    if (xFactor == 1.0 && yFactor == 1.0)
        return cloneImage(image);
    // Written as a negation so that NaN, which fails every comparison, is refused together with
    // zero and negative factors.
    if (!(xFactor > 0 && yFactor > 0))
        throw std::invalid_argument("Scaling factor must be positive");
    if (xFactor == yFactor && xFactor < 1.0) {
        const double inverse = 1.0 / xFactor;
        double whole;
        // Doubles above 1 lie at least this far apart, so only an exactly whole reciprocal passes:
        // 0.5 gives 2 and is reduced by blocks, 0.4 gives 2.5 and falls through to the general
        // methods.
        if (std::modf(inverse, &whole) < 2.220446049250313e-16) {
            const int n = boost::numeric_cast<int>(whole);
            switch (mode) {
            case SCALE_AREA:
            case SCALE_AREA_OR_BILINEAR:
                return downsizeImage(image, n);
            case SCALE_NEAREST:
                // Thrown here because downsampleImage would stop on an assertion for the same
                // input.
                if (image.format() == 1)
                    throw std::invalid_argument("Downsampling unavailable for 1bpp");
                return downsampleImage(image, n);
            case SCALE_BILINEAR:
                return scaleImageBilinear(image, xFactor, yFactor);
            default:
                throw std::invalid_argument("Scaling mode not supported");
            }
        }
    }
    // This check has to follow the integral branch, since downsizeImage can average 1-bit sources.
    if (!wholeBytesPerPixel(image.format()))
        throw std::invalid_argument("The image must have a integral number of bytes per pixel");
    switch (mode) {
    case SCALE_NEAREST:
        return scaleNearest(image, xFactor, yFactor);
    case SCALE_BILINEAR:
    case SCALE_AREA_OR_BILINEAR:
        return scaleImageBilinear(image, xFactor, yFactor);
    // Reached for enlargements, fractional reductions and unequal factors, even if each is
    // integral by itself, such as 0.5 and 0.25.
    case SCALE_AREA:
        throw std::invalid_argument("Area super-sampling only available for integral reduction");
    default:
        throw std::invalid_argument("Scaling mode not supported");
    }
}

SharedImage<0, 0> resizeImage(const ViewF<0>& image, unsigned width, unsigned height, int mode) {
    if (width == image.width() && height == image.height())
        return cloneImage(image);
    // The target size survives only as a ratio, and the chosen method derives the output size from
    // it again. For a source that is not empty, a zero width or height becomes factor 0, which
    // scaleImage refuses.
    return scaleImage(image, double(width) / image.width(), double(height) / image.height(), mode);
}

SharedImage<0, 0> scaleImageBilinear(const ViewF<0>& image, double xFactor, double yFactor) {
    // Interpolating packed bits would write garbage: refuse them like the other paths.
    if (!wholeBytesPerPixel(image.format()))
        throw std::invalid_argument("The image must have a integral number of bytes per pixel");
    // lrint rounds to nearest with halves to even in the default rounding mode, so width 7 at 0.5
    // is 3.5 and gives 4, where scaleNearest would round down.
    const uint32_t w = boost::numeric_cast<uint32_t>(std::lrint(image.width() * xFactor));
    const uint32_t h = boost::numeric_cast<uint32_t>(std::lrint(image.height() * yFactor));
    SharedImage<0, 0> out(ImageDimensions{w, h, 0, 0}, image.format());
    const int bytes = image.bytespp();
    const int64_t srcW = image.width();
    const int64_t srcH = image.height();

    // Source column and weight of every output column.
    std::vector<int64_t> col(w);
    // Horizontal positions are the same for every row, so they are computed once. Rows are handled
    // inside the main loop.
    std::vector<double> fxs(w);
    std::vector<uint8_t> border(w); // 1: single column
    for (uint32_t x = 0; x < w; ++x) {
        // Maps the centre of an output pixel into source coordinates. At factor 2, outputs 0 to 3
        // land on -0.25, 0.25, 0.75 and 1.25.
        const double sx = (x + 0.5) / xFactor - 0.5;
        if (sx <= 0) {
            col[x] = 0;
            fxs[x] = 0;
            border[x] = 1;
        } else if (sx >= double(srcW - 1)) {
            // From the last column's centre onwards there is no right neighbour to blend with. A
            // source one pixel wide takes one of the two border branches for every output column.
            col[x] = srcW - 1;
            fxs[x] = 0;
            border[x] = 1;
        } else {
            const double fl = std::floor(sx);
            col[x] = int64_t(fl);
            fxs[x] = sx - fl;
            border[x] = 0;
        }
    }
    for (uint32_t y = 0; y < h; ++y) {
        const double sy = (y + 0.5) / yFactor - 0.5;
        int64_t upperRow, lowerRow;
        double fy;
        if (sy < 0) {
            upperRow = lowerRow = 0;
            fy = 0;
        } else if (sy + 1 >= double(srcH)) {
            upperRow = lowerRow = srcH - 1;
            fy = 0;
        } else {
            // Here sy is below srcH - 1, so lowerRow is still a valid row. Border rows above use
            // one row twice with weight 0.
            const double fl = std::floor(sy);
            upperRow = int64_t(fl);
            lowerRow = upperRow + 1;
            fy = sy - fl;
        }
        const uint8_t* upper = image.row(upperRow);
        const uint8_t* lower = image.row(lowerRow);
        uint8_t* o = out.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* A = upper + col[x] * bytes;
            const uint8_t* C = lower + col[x] * bytes;
            assert(A < image.data() + image.stride() * image.height());
            assert(C < image.data() + image.stride() * image.height());
            // Border columns blend vertically only. Reading B and D for the last column would run
            // past the end of the row.
            if (border[x]) {
                for (int c = 0; c < bytes; ++c) {
                    const double v = (1 - fy) * A[c] + fy * C[c];
                    o[size_t(x) * bytes + c] = uint8_t(std::lrint(float(v)));
                }
                continue;
            }
            const uint8_t* B = A + bytes;
            const uint8_t* D = C + bytes;
            assert(B < image.data() + image.stride() * image.height());
            assert(D < image.data() + image.stride() * image.height());
            const double fx = fxs[x];
            // The four weights sum to 1, so the blend of byte values stays within 0 to 255.
            // Narrowing to float absorbs tiny double errors before lrint sends halves to even: 0.5
            // becomes 0 and 1.5 becomes 2.
            for (int c = 0; c < bytes; ++c) {
                const double v =
                    (1 - fy) * (1 - fx) * A[c] + (1 - fy) * fx * B[c] + fy * (1 - fx) * C[c] + fy * fx * D[c];
                o[size_t(x) * bytes + c] = uint8_t(std::lrint(float(v)));
            }
        }
    }
    return out;
}

SharedImage<0, 0> downsampleImage(const ViewF<0>& imageIn, int factor) {
    assert(IMG_FORMATVALID(imageIn.format()) && imageIn.format() != 1);
    assert(factor >= 1);
    if (factor == 1)
        return cloneImage(imageIn);
    const int bpp = IMG_GETBPP(imageIn.format());
    if (bpp != 8 && bpp != 24 && bpp != 32)
        assert(0);
    SharedImage<0, 0> out(reducedDimensions(imageIn, factor), imageIn.format());
    const size_t bytes = size_t(bpp / 8);
    for (unsigned y = 0; y < out.height(); ++y) {
        // Keeps the top-left pixel of each block. The truncated output size guarantees that y *
        // factor and x * factor stay inside the source.
        const uint8_t* in = imageIn.row(int64_t(y) * factor);
        uint8_t* o = out.row(y);
        for (unsigned x = 0; x < out.width(); ++x)
            std::memcpy(o + x * bytes, in + size_t(x) * factor * bytes, bytes);
    }
    return out;
}

SharedImage<0, 0> downsizeImage(const ViewF<0>& imageIn, int factor) {
    assert(factor >= 1);
    assert(factor < 4096);
    if (factor == 1)
        return cloneImage(imageIn);
    const int bpp = IMG_GETBPP(imageIn.format());
    if (bpp != 1 && bpp != 8 && bpp != 24 && bpp != 32)
        assert(0);
    const bool mono = imageIn.format() == 1;
    SharedImage<0, 0> out(reducedDimensions(imageIn, factor), mono ? 8 : imageIn.format());
    const int bytes = mono ? 1 : bpp / 8;
    const uint64_t area = uint64_t(factor) * uint64_t(factor);
    // One running total per output byte of a single row. The largest, 255 * 4095 * 4095, fits
    // easily in 64 bits.
    std::vector<uint64_t> sums(size_t(out.width()) * bytes);
    for (unsigned y = 0; y < out.height(); ++y) {
        // Totals must restart for each output row, or earlier blocks would leak into later means.
        std::fill(sums.begin(), sums.end(), 0);
        for (int k = 0; k < factor; ++k) {
            const uint8_t* in = imageIn.row(int64_t(y) * factor + k);
            for (unsigned x = 0; x < out.width(); ++x) {
                uint64_t* s = &sums[size_t(x) * bytes];
                for (int i = 0; i < factor; ++i) {
                    const size_t sxPix = size_t(x) * factor + i;
                    if (mono) {
                        // The leftmost pixel is the top bit of a byte: pixel 10 is in byte 1 under
                        // mask 0x20. A set bit counts as 255, so a half-set 2 x 2 block sums to
                        // 510 and gives 127.
                        s[0] += (in[sxPix >> 3] & (0x80 >> (sxPix & 7))) ? 255 : 0;
                    } else {
                        const uint8_t* p = in + sxPix * bytes;
                        for (int c = 0; c < bytes; ++c)
                            s[c] += p[c];
                    }
                }
            }
        }
        uint8_t* o = out.row(y);
        // Integer division drops the fraction: a block of 8, 9, 10, 10 sums to 37 and gives 9.
        for (size_t i = 0; i < sums.size(); ++i)
            o[i] = uint8_t(sums[i] / area);
    }
    return out;
}

} // namespace orvanta::imageprocessing
