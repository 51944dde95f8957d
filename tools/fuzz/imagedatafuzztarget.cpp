#include <cstdlib>
#include <vector>

#include "platform/ui/graphics.h"
#include "tools/fuzz/fuzztargets.h"

namespace lumora::fuzz {

// Image bytes as a content service sends thumbnails and icons. A refusal must say why; what decodes must survive
// its PNG encoding with its size.
int fuzzImageData(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    auto image = platform::ui::Image::imageWithData(bytes, &error);
    if (!image) {
        if (error.empty())
            std::abort();
        return 0;
    }
    auto again = platform::ui::Image::imageWithData(image->pngRepresentation(), &error);
    if (!again || again->pixelWidth() != image->pixelWidth() || again->pixelHeight() != image->pixelHeight())
        std::abort();
    return 0;
}

} // namespace lumora::fuzz
