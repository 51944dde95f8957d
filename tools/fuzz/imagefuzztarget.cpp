#include <new>
#include <stdexcept>

#include "tools/fuzz/fuzztargets.h"
#include "vision/imagelibs/imageload.h"

namespace lumora::fuzz {

namespace ip = orvanta::imageprocessing;

int fuzzImageLoad(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    // The decoded format and a conversion to grey, as the tools load pictures.
    for (ip::eLoadFormat format : {ip::LOAD_NATIVE, ip::LOAD_GREY}) {
        try {
            ip::loadImageFromMemory(data, static_cast<unsigned>(size), ip::ImageLoadOptions{}, ip::FILETYPE_NONE,
                                    format);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    return 0;
}

} // namespace lumora::fuzz
