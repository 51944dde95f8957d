#pragma once

// Image value types shared by every module: a size record, pixel-format codes,
// non-owning views and owning images whose pixels are kept alive by a shared
// owner. Copies of views and images never copy pixels.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// A pixel format is a plain int: bits per pixel in the low byte, flags above.
#define IMG_BGR 0x100
#define IMG_YCC 0x200
#define IMG_ALPHAFIRST 0x400
#define IMG_PLANAR 0x2000

#define IMG_GETBPP(f) ((f)&0xFF)
#define IMG_INTERLEAVED(f) (((f)&IMG_PLANAR) == 0)
#define IMG_FORMATVALID(f)                                                                                             \
    ((f) == 1 || (f) == 8 || (f) == 536 || ((f) & ~0x100) == 24 || ((f) & ~0x500) == 32 || (f) == 544 ||               \
     (f) == 2072 || (f) == 4120 || (f) == 8200)

namespace orvanta::imageprocessing {

struct ImageDimensions {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t xDpi = 0; // dots per inch, 0 when the picture carries none
    int32_t yDpi = 0;
};

// Width and height only: two sizes are equal whatever their resolution.
struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

struct ImageRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

template <typename T> struct Point {
    T x;
    T y;
    friend bool operator==(const Point&, const Point&) = default;
};

inline int bytesPerPixel(int format) { return (format >> 3) & 0x1F; }

// Bytes that hold the pixels of one row: (width + 7) / 8 for 1-bit images,
// width * bits / 8 otherwise.
int minimumRowBytes(unsigned width, int format);

// Stride of a library-allocated row: the row rounded up to whole 16-byte blocks.
int defaultStride(unsigned width, int format);

// Rows of storage an image of this height needs (planar 4:2:0 adds the chroma rows).
inline size_t storageRows(unsigned height, int format) {
    return (format & IMG_PLANAR) ? static_cast<size_t>(height) * 3 / 2 : height;
}

template <int F> struct FormatHolder {
    static constexpr int Format = F;
    FormatHolder() = default;
    explicit FormatHolder(int f) {
        assert(Format == f);
        (void)f;
    }
    int format() const { return F; }
    operator int() const { return F; }
};

template <> struct FormatHolder<0> {
    FormatHolder() = default; // the format of an empty image: 0
    explicit FormatHolder(int f) : m_format(f) { assert(IMG_FORMATVALID(f) || IMG_GETBPP(f) == 8); }
    int format() const { return m_format; }
    operator int() const { return m_format; }
    int m_format = 0;
};

// Abstract owner of pixel memory.
class ImageAllocationInfo {
public:
    virtual ~ImageAllocationInfo();
};

// A block with 16-byte alignment, released with free().
class AlignedImageData : public ImageAllocationInfo {
public:
    // Adopts a block obtained with 16-byte alignment from posix_memalign.
    explicit AlignedImageData(void* block) : m_data(block) {}
    ~AlignedImageData() override;
    AlignedImageData(const AlignedImageData&) = delete;
    AlignedImageData& operator=(const AlignedImageData&) = delete;

    // A new block of `size` bytes (at least 1); throws std::bad_alloc.
    static std::shared_ptr<AlignedImageData> create(size_t size);

    uint8_t* data() const { return static_cast<uint8_t*>(m_data); }

private:
    struct AllocateTag {};

public:
    AlignedImageData(AllocateTag, size_t size);

private:
    void* m_data;
};

// Fields common to views and images; Data is the pixel pointer type.
template <int F, typename Data> struct ImageFields {
    ImageDimensions dimensions_;
    [[no_unique_address]] FormatHolder<F> format_;
    int32_t stride_ = 0;
    Data data_ = nullptr;

    ImageFields() = default;
    ImageFields(ImageDimensions d, FormatHolder<F> f, int32_t s, Data p)
        : dimensions_(d), format_(f), stride_(s), data_(p) {}

    unsigned width() const { return dimensions_.width; }
    unsigned height() const { return dimensions_.height; }
    int format() const { return format_.format(); }
    int stride() const { return stride_; }
    Data data() const { return data_; }
    int bytespp() const { return bytesPerPixel(format()); }
    const ImageDimensions& dimensions() const { return dimensions_; }
    ImageSize size() const { return {dimensions_.width, dimensions_.height}; }
    uint64_t area() const { return uint64_t(dimensions_.width) * dimensions_.height; }
    bool contains(const ImageRect& r) const {
        return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 &&
               int64_t(r.x) + r.width <= int64_t(dimensions_.width) &&
               int64_t(r.y) + r.height <= int64_t(dimensions_.height);
    }
    // Start of row y (signed arithmetic: strides may be negative).
    Data row(int64_t y) const { return data_ + y * stride_; }

    // The fields of a rectangle of image, sharing its pixels.
    static ImageFields subRect(const ImageFields& image, ImageRect rect) {
        assert(rect.width >= 0 && rect.height >= 0 && image.contains(rect) && IMG_INTERLEAVED(image.format()));
        ImageFields sub = image;
        sub.dimensions_.width = uint32_t(rect.width);
        sub.dimensions_.height = uint32_t(rect.height);
        sub.data_ = image.data_ + int64_t(rect.y) * image.stride_ + int64_t(rect.x) * IMG_GETBPP(image.format()) / 8;
        return sub;
    }
};

template <int F> struct ViewF;
template <int F> struct MutableViewF;
template <int F, int A = 0> struct SharedImage;
template <int F> struct UniqueImage;

// Read-only view; never owns memory and never has null data.
template <int F> struct ViewF : ImageFields<F, const uint8_t*> {
    using Base = ImageFields<F, const uint8_t*>;

    ViewF(ImageDimensions dimensions, int format, int32_t stride, const uint8_t* data)
        : Base(dimensions, FormatHolder<F>(format), stride, data) {
        assert(this->data_);
    }
    ViewF(ImageDimensions dimensions, int32_t stride, const uint8_t* data) requires(F != 0)
        : Base(dimensions, FormatHolder<F>(), stride, data) {
        assert(this->data_);
    }
    ViewF(const ViewF& other) : Base(other) { assert(this->data_); }
    ViewF& operator=(const ViewF&) = default;

    // From any view or image; the format is checked again for this type.
    template <int G, typename D>
    ViewF(const ImageFields<G, D>& source)
        : Base(source.dimensions_, FormatHolder<F>(source.format()), source.stride_, source.data_) {
        assert(this->data_);
    }

    // Sub-view sharing the source's pixels.
    ViewF(const ViewF& image, ImageRect rect) : Base(Base::subRect(image, rect)) {}
};

// Writable view; never owns memory and never has null data.
template <int F> struct MutableViewF : ImageFields<F, uint8_t*> {
    using Base = ImageFields<F, uint8_t*>;

    MutableViewF(ImageDimensions dimensions, int format, int32_t stride, uint8_t* data)
        : Base(dimensions, FormatHolder<F>(format), stride, data) {
        assert(this->data_);
    }
    MutableViewF(ImageDimensions dimensions, int32_t stride, uint8_t* data) requires(F != 0)
        : Base(dimensions, FormatHolder<F>(), stride, data) {
        assert(this->data_);
    }
    MutableViewF(const MutableViewF& other) : Base(other) { assert(this->data_); }
    MutableViewF& operator=(const MutableViewF&) = default;

    template <int G>
    MutableViewF(const ImageFields<G, uint8_t*>& source)
        : Base(source.dimensions_, FormatHolder<F>(source.format()), source.stride_, source.data_) {
        assert(this->data_);
    }

    MutableViewF(const MutableViewF& image, ImageRect rect) : Base(Base::subRect(image, rect)) {}
};

namespace detail {
// Allocates stride * rows bytes with 16-byte alignment.
std::shared_ptr<AlignedImageData> allocatePixels(int32_t stride, unsigned height, int format);
} // namespace detail

// Owning image: copies share the pixels through owner_.
template <int F, int A> struct SharedImage : ImageFields<F, uint8_t*> {
    static_assert(A == 0, "only A = 0 is used");
    using Base = ImageFields<F, uint8_t*>;
    using Base::data_;
    using Base::dimensions_;
    using Base::format_;
    using Base::stride_;

    std::shared_ptr<void> owner_;

    // The empty image: size 0, null data, no owner.
    SharedImage() = default;

    // Fixed format, default stride.
    explicit SharedImage(ImageDimensions dimensions) requires(F != 0) {
        allocate(dimensions, FormatHolder<F>(), defaultStride(dimensions.width, F));
    }

    // Run-time format, default stride.
    SharedImage(ImageDimensions dimensions, int format) requires(F == 0) {
        FormatHolder<F> holder(format);
        allocate(dimensions, holder, defaultStride(dimensions.width, format));
    }
    SharedImage(unsigned width, unsigned height, int format) requires(F == 0)
        : SharedImage(ImageDimensions{width, height, 0, 0}, format) {}

    // Wraps an existing buffer without copying; owner keeps it alive.
    SharedImage(unsigned width, unsigned height, int format, int32_t stride, uint8_t* data, std::shared_ptr<void> owner,
                int32_t xDpi, int32_t yDpi) requires(F == 0)
        : Base(ImageDimensions{width, height, xDpi, yDpi}, FormatHolder<F>(format), stride, data),
          owner_(std::move(owner)) {
        assert(this->data_);
    }

    // Rows follow each other without padding.
    static SharedImage createPacked(ImageDimensions dimensions, int format) requires(F == 0) {
        SharedImage image;
        FormatHolder<F> holder(format);
        image.allocate(dimensions, holder, minimumRowBytes(dimensions.width, format));
        return image;
    }

    static SharedImage createWithStride(ImageDimensions dimensions, int32_t stride) requires(F != 0) {
        SharedImage image;
        image.allocateWithStride(dimensions, FormatHolder<F>(), stride);
        return image;
    }
    static SharedImage createWithStride(ImageDimensions dimensions, int format, int32_t stride) requires(F == 0) {
        SharedImage image;
        image.allocateWithStride(dimensions, FormatHolder<F>(format), stride);
        return image;
    }

    SharedImage(const SharedImage&) = default;
    SharedImage& operator=(const SharedImage&) = default;

    SharedImage(SharedImage&& other) noexcept : Base(other), owner_(std::move(other.owner_)) { other.releaseFields(); }

    // Takes over the source's pixels; the source keeps its format, stride and
    // resolution but loses size, data and owner. The previous pixels are
    // released only after the new ones are in place.
    SharedImage& operator=(SharedImage&& other) noexcept {
        if (this != &other) {
            static_cast<Base&>(*this) = static_cast<const Base&>(other);
            owner_.swap(other.owner_);
            other.owner_.reset();
            other.releaseFields();
        }
        return *this;
    }

    // Between a run-time and a fixed format; the source is left empty.
    template <int G>
    requires(G != F && (G == 0 || F == 0)) SharedImage(SharedImage<G, A>&& other)
        : Base(other.dimensions_, FormatHolder<F>(other.format()), other.stride_, other.data_),
          owner_(std::move(other.owner_)) {
        other.owner_.reset();
        other.releaseFields();
    }

    void releaseFields() {
        this->data_ = nullptr;
        this->dimensions_.width = 0;
        this->dimensions_.height = 0;
    }

private:
    void allocateWithStride(ImageDimensions dimensions, FormatHolder<F> format, int32_t stride) {
        dimensions_ = dimensions;
        format_ = format;
        stride_ = stride;
        assert(stride_ >= minimumRowBytes(dimensions_.width, format_));
        auto block = detail::allocatePixels(stride, dimensions.height, format);
        this->data_ = block->data();
        owner_ = std::move(block);
    }
    void allocate(ImageDimensions dimensions, FormatHolder<F> format, int32_t stride) {
        auto block = detail::allocatePixels(stride, dimensions.height, format);
        this->dimensions_ = dimensions;
        this->format_ = format;
        this->stride_ = stride;
        this->data_ = block->data();
        owner_ = std::move(block);
    }
};

// An image with a single owner, handed around through a shared pointer to the
// whole image; allocated with the default stride.
template <int F> struct UniqueImage : ImageFields<F, uint8_t*> {
    static_assert(F != 0, "UniqueImage has a fixed format");
    using Base = ImageFields<F, uint8_t*>;

    std::shared_ptr<void> owner_;

    explicit UniqueImage(ImageDimensions dimensions) {
        int32_t stride = defaultStride(dimensions.width, F);
        auto block = detail::allocatePixels(stride, dimensions.height, F);
        this->dimensions_ = dimensions;
        this->stride_ = stride;
        this->data_ = block->data();
        owner_ = std::move(block);
    }
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
};

} // namespace orvanta::imageprocessing
