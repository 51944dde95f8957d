/*
 * Reads picture files into tightly packed pixels, one byte each for grey or three for RGB. The
 * bytes are read whole with a size limit, their type is detected from the content, and JPEG goes
 * to libjpeg while the other accepted formats go to the engine's loader. Both ways meet in decode,
 * which refuses an image without pixels. Failures found along the way are thrown as one kind of
 * message that names the file and the reason.
 */
#include "tools/modelbuilder/picturefile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "vision/imagelibs/imageload.h"
#include "vision/imagelibs/inputlimits.h"

namespace lumora::tools {

namespace ip = orvanta::imageprocessing;

namespace {

std::runtime_error cannotRead(const std::string& path, const std::string& reason) {
    return std::runtime_error("cannot read " + path + ": " + reason);
}

// Gives fixed wording for the common cases and leaves the rest to strerror.
std::string errorText(int error) {
    switch (error) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "a folder, not a file";
    default:
        return std::strerror(error);
    }
}

// Used in error messages only. FILETYPE_NONE does not get this far, because readableType reports
// it with a message of its own.
const char* typeName(ip::eFileType type) {
    switch (type) {
    case ip::FILETYPE_PNG:
        return "PNG";
    case ip::FILETYPE_JPEG:
        return "JPEG";
    case ip::FILETYPE_BMP:
        return "BMP";
    case ip::FILETYPE_ICO:
        return "ICO";
    case ip::FILETYPE_PBM:
    case ip::FILETYPE_PGM:
    case ip::FILETYPE_PPM:
        return "NetPBM";
    case ip::FILETYPE_GIF:
        return "GIF";
    case ip::FILETYPE_TIFF:
        return "TIFF";
    case ip::FILETYPE_JP2:
        return "JPEG 2000";
    case ip::FILETYPE_PDF:
        return "PDF";
    default:
        return "XML";
    }
}

// The type of the bytes, or throws the reason they cannot be read.
ip::eFileType readableType(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (bytes.empty())
        throw cannotRead(path, "empty file");
    // The content decides the type, not the file name, so a PNG named cat.jpg is still decoded as
    // a PNG.
    const ip::eFileType type = ip::detectFileType(bytes.data(), static_cast<unsigned>(bytes.size()));
    switch (type) {
    case ip::FILETYPE_PNG:
    case ip::FILETYPE_JPEG:
    case ip::FILETYPE_BMP:
    case ip::FILETYPE_ICO:
    case ip::FILETYPE_PBM:
    case ip::FILETYPE_PGM:
    case ip::FILETYPE_PPM:
        return type;
    case ip::FILETYPE_NONE:
        throw cannotRead(path, std::string("not an image (the formats read are ") + kImageFormats + ")");
    default:
        throw cannotRead(path, std::string("a ") + typeName(type) + " image, not a supported image format (" +
                                   kImageFormats + ")");
    }
}

// libjpeg reports errors through a callback that must not return.
struct JpegError {
    // Must stay the first member: libjpeg knows only the address of manager, and jpegErrorExit
    // casts that address back to the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// The text is formatted before the jump, while the libjpeg state it describes is still in place.
// Control then continues at the setjmp in decodeJpegInto.
void jpegErrorExit(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    info->err->format_message(info, error->message);
    std::longjmp(error->jump, 1);
}

// Drops warnings and trace messages, so nothing is printed, and a picture libjpeg merely warns
// about is still decoded.
void jpegNoMessage(j_common_ptr, int) {}

// Decodes into pixels (grey or RGB); an empty string, or the decoder's reason.
// Nothing with a destructor lives in this frame across the longjmp.
const char* decodeJpegInto(const uint8_t* data, size_t length, bool colour, std::vector<uint8_t>& pixels,
                           unsigned& width, unsigned& height, JpegError& error) {
    jpeg_decompress_struct info;
    // The error manager has to be in place before jpeg_create_decompress, which can already report
    // an error through it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.emit_message = jpegNoMessage;
    error.message[0] = '\0';
    // Returns 0 when first reached and 1 after a jump from jpegErrorExit, so this block runs only
    // on failure. The message lives in the caller's JpegError and therefore outlasts this
    // function.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return error.message;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    // Has to come after jpeg_read_header, which sets a default colour space, and before
    // jpeg_start_decompress, which uses the choice.
    info.out_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    // Tested on the header's size before decompression starts and pixels is resized, so a small
    // file claiming a huge picture does not get that memory.
    if (uint64_t(info.image_width) * info.image_height > orvanta::inputlimits::kMaxImagePixels) {
        jpeg_destroy_decompress(&info);
        return "too many pixels";
    }
    jpeg_start_decompress(&info);
    width = info.output_width;
    height = info.output_height;
    const size_t stride = size_t(width) * info.output_components;
    pixels.resize(stride * height);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, which both picks the next row here and
        // ends the loop.
        JSAMPROW row = pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return "";
}

std::vector<uint8_t> decodeJpeg(const std::string& path, const std::vector<uint8_t>& bytes, bool colour,
                                unsigned& width, unsigned& height) {
    std::vector<uint8_t> pixels;
    JpegError error;
    const std::string reason = decodeJpegInto(bytes.data(), bytes.size(), colour, pixels, width, height, error);
    // Only an empty reason means success; the pixels are not returned otherwise.
    if (!reason.empty())
        throw cannotRead(path, "damaged JPEG image (" + reason + ")");
    return pixels;
}

// The engine's decoder, its messages turned into the tools' form.
std::vector<uint8_t> decodeOther(const std::string& path, const std::vector<uint8_t>& bytes, ip::eFileType type,
                                 bool colour, unsigned& width, unsigned& height) {
    ip::SharedImage<0, 0> image;
    // bad_alloc derives from std::exception, so its handler has to come first to give the message
    // about size.
    try {
        image = ip::loadImageFromMemory(bytes.data(), static_cast<unsigned>(bytes.size()), ip::ImageLoadOptions{},
                                        type, colour ? ip::LOAD_RGB : ip::LOAD_GREY);
    } catch (const std::bad_alloc&) {
        throw cannotRead(path, std::string(typeName(type)) + " image too large");
    } catch (const std::exception& e) {
        std::string reason = e.what();
        // Removes the loader's own 8-character prefix, which would otherwise end up in the middle
        // of the message.
        if (reason.rfind("Error : ", 0) == 0)
            reason.erase(0, 8);
        throw cannotRead(path, std::string("damaged ") + typeName(type) + " image (" + reason + ")");
    }
    width = image.width();
    height = image.height();
    const size_t stride = size_t(width) * (colour ? 3 : 1);
    std::vector<uint8_t> pixels(stride * height);
    // Copied row by row, so that padding between the image's rows does not get into the packed
    // result.
    for (unsigned y = 0; y < height; ++y)
        std::memcpy(pixels.data() + stride * y, image.row(y), stride);
    return pixels;
}

std::vector<uint8_t> decode(const std::string& path, const std::vector<uint8_t>& bytes, bool colour, unsigned& width,
                            unsigned& height) {
    const ip::eFileType type = readableType(path, bytes);
    std::vector<uint8_t> pixels = type == ip::FILETYPE_JPEG ? decodeJpeg(path, bytes, colour, width, height)
                                                            : decodeOther(path, bytes, type, colour, width, height);
    // Stands after both decoders, so callers get at least one pixel whichever was used.
    if (width == 0 || height == 0)
        throw cannotRead(path, "the image has no pixels");
    return pixels;
}

} // namespace

std::vector<uint8_t> readFileBytes(const std::string& path) {
    constexpr size_t kLimit = orvanta::inputlimits::kMaxFileBytes;
    constexpr size_t kBlock = size_t(1) << 20;
    const auto tooLarge = [&] { return cannotRead(path, "larger than " + std::to_string(kLimit >> 20) + " MB"); };
    struct stat status;
    // Asking stat first gives the exact reason for a missing file or a folder, before a stream is
    // opened.
    if (stat(path.c_str(), &status) != 0)
        throw cannotRead(path, errorText(errno));
    if (S_ISDIR(status.st_mode))
        throw cannotRead(path, errorText(EISDIR));
    // Only a regular file's size is trusted for this early refusal; the loop below counts the
    // bytes that really arrive.
    if (S_ISREG(status.st_mode) && uint64_t(status.st_size) > kLimit)
        throw tooLarge();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw cannotRead(path, errorText(errno));
    // Read in blocks up to one block past the limit: devices and pipes tell
    // no size, and a file can grow while it is read.
    std::vector<uint8_t> bytes;
    while (in) {
        if (bytes.size() > kLimit)
            throw tooLarge();
        const size_t have = bytes.size();
        // Grown by doubling, but never past one byte over the limit.
        if (have + kBlock > bytes.capacity())
            bytes.reserve(std::min(std::max(2 * bytes.capacity(), have + kBlock), kLimit + kBlock));
        // Makes room for a whole block, then cuts back to the bytes actually read. While below the
        // cap, the capacity requested goes 1, 2, 4, 8 MB, which keeps the number of copies small.
        bytes.resize(have + kBlock);
        in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(kBlock));
        bytes.resize(have + static_cast<size_t>(in.gcount()));
    }
    // Reaching the end of the file also sets the fail state, so only bad tells a real read error
    // from a normal end.
    if (in.bad())
        throw cannotRead(path, "read error");
    return bytes;
}

// The path is used for error messages only; the pixels come from bytes, so a caller can decode
// data it already holds.
GreyPicture decodeGreyPicture(const std::string& path, const std::vector<uint8_t>& bytes) {
    GreyPicture picture;
    picture.pixels = decode(path, bytes, false, picture.width, picture.height);
    return picture;
}

ColourPicture decodeColourPicture(const std::string& path, const std::vector<uint8_t>& bytes) {
    ColourPicture picture;
    picture.pixels = decode(path, bytes, true, picture.width, picture.height);
    return picture;
}

GreyPicture loadGreyPicture(const std::string& path) { return decodeGreyPicture(path, readFileBytes(path)); }

ColourPicture loadColourPicture(const std::string& path) { return decodeColourPicture(path, readFileBytes(path)); }

} // namespace lumora::tools
