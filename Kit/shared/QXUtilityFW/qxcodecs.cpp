/*
 * Converts bytes to and from Base64 and compresses or inflates them with zlib, in memory or from
 * file to file. The in-memory codecs throw Cancelled when their operation is cancelled, and a
 * catch block turns that into an empty optional. The Base64 file functions share
 * convertFileToFile, which reads chunks, passes them to the same group coders and checks for
 * cancellation itself; the gzip file functions run similar loops over zlib's gz streams. Failures
 * raised through QXContext are caught in the function that runs the loop, handed to
 * handleExceptionException and answered with false after the destination is unlinked. Only the
 * decode table outlives a call.
 */
#include "Kit/shared/QXUtilityFW/qxcodecs.h"

#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include <unistd.h>
#include <zlib.h>

#include "Kit/shared/QXUtilityFW/qxcontext.h"

// A const at namespace scope has internal linkage by default; the extern declaration in the header
// is what makes this definition visible to other sources.
const char* const QXCompressionException = "Compression Exception";

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside 0 to 63, so it can't be mistaken for a decoded value.
constexpr std::uint8_t kInvalid = 127;

// Inverts kAlphabet on first use: the entry for 'A' becomes 0 and the one for '/' becomes 63,
// while the rest stay kInvalid. call_once lets concurrent first callers wait for one fill, after
// which the table is only read. With 256 entries, an unsigned char index needs no bounds check.
const std::array<std::uint8_t, 256>& decodeTable() {
    static std::once_flag once;
    static std::array<std::uint8_t, 256> table;
    std::call_once(once, [] {
        table.fill(kInvalid);
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    });
    return table;
}

// A null operation counts as not cancelled, so callers that do their own checking can pass
// nullptr.
bool cancelled(const platform::Operation* operation) { return operation && operation->isCancelled(); }

bool isSkipped(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '=';
}

// A cancellation seen inside a codec; not logged.
struct Cancelled {};

// Decodes text into out, carrying an incomplete group over in pending (up to three values). Returns false for a
// character outside the alphabet.
bool decodeInto(const char* text, std::size_t length, std::uint8_t pending[4], int& pendingCount, QXBytes& out,
                const platform::Operation* operation) {
    const auto& table = decodeTable();
    for (std::size_t i = 0; i < length; ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a
        // negative index.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // This has to come before the lookup, because the table holds kInvalid for blanks and "="
        // as well and they would end the decoding.
        if (isSkipped(c))
            continue;
        std::uint8_t value = table[c];
        if (value == kInvalid)
            return false;
        // pendingCount is below 4 here, since a full group is flushed and reset in the same pass.
        // Callers must start it at 0.
        pending[pendingCount++] = value;
        if (pendingCount == 4) {
            if (cancelled(operation))
                throw Cancelled{};
            // Four 6-bit values make three bytes, and the casts drop the bits already used. "Zm9v"
            // gives 25, 38, 61, 47: 25 << 2 | 38 >> 4 is 102 ('f'), then 111 ('o') and 111 ('o')
            // follow from the low eight bits of the next two lines.
            out.push_back(static_cast<std::uint8_t>(pending[0] << 2 | pending[1] >> 4));
            out.push_back(static_cast<std::uint8_t>(pending[1] << 4 | pending[2] >> 2));
            out.push_back(static_cast<std::uint8_t>(pending[2] << 6 | pending[3]));
            pendingCount = 0;
        }
    }
    return true;
}

// The bytes of a last, short group; false for a lone value.
bool finishDecoding(const std::uint8_t pending[4], int pendingCount, QXBytes& out) {
    // One value carries six bits, too few for a byte. A count of 0 passes through and adds
    // nothing.
    if (pendingCount == 1)
        return false;
    // Two values hold one byte and three hold two; the bits left over are ignored. "Zg" is 25, 32
    // and gives 102 ('f'), and "Zh" (25, 33) gives the same byte.
    if (pendingCount >= 2)
        out.push_back(static_cast<std::uint8_t>(pending[0] << 2 | pending[1] >> 4));
    if (pendingCount == 3)
        out.push_back(static_cast<std::uint8_t>(pending[1] << 4 | pending[2] >> 2));
    return true;
}

// Appends to out, and checks for cancellation before each group, the short last one included.
// Empty input has no group, so it succeeds even when the operation is cancelled.
void encodeInto(const std::uint8_t* bytes, std::size_t length, std::string& out,
                const platform::Operation* operation) {
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        if (cancelled(operation))
            throw Cancelled{};
        // Splits 24 bits into four indexes of six. "foo" is 0x66 0x6F 0x6F, which gives 25, 38,
        // 61, 47 and so "Zm9v".
        out += kAlphabet[bytes[i] >> 2];
        out += kAlphabet[(bytes[i] & 0x03) << 4 | bytes[i + 1] >> 4];
        out += kAlphabet[(bytes[i + 1] & 0x0F) << 2 | bytes[i + 2] >> 6];
        out += kAlphabet[bytes[i + 2] & 0x3F];
    }
    std::size_t rest = length - i;
    if (rest == 0)
        return;
    if (cancelled(operation))
        throw Cancelled{};
    out += kAlphabet[bytes[i] >> 2];
    // One byte left makes two characters and "==": 0x66 gives 25 and 32, "Zg==". Two bytes left
    // make three characters and "=": 0x66 0x6F gives 25, 38, 60, "Zm8=".
    if (rest == 1) {
        out += kAlphabet[(bytes[i] & 0x03) << 4];
        out += "==";
    } else {
        out += kAlphabet[(bytes[i] & 0x03) << 4 | bytes[i + 1] >> 4];
        out += kAlphabet[(bytes[i + 1] & 0x0F) << 2];
        out += '=';
    }
}

// Closes without looking at the result, which suits inputs and outputs about to be deleted. An
// output that is to be kept goes through closeOutput instead.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file)
            std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Treats a short write as a failure. A zero length skips fwrite, as the data pointer of an empty
// vector may be null.
void writeAll(std::FILE* file, const void* bytes, std::size_t length, const std::string& destination) {
    std::size_t written = length ? std::fwrite(bytes, 1, length, file) : 0;
    if (written != length)
        QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception", "Wrote %i bytes, not %i, to %s",
                                   static_cast<int>(written), static_cast<int>(length), destination.c_str());
}

// Closes an output file, raising when buffered bytes could not be written (a full disk shows here).
void closeOutput(File& file, const std::string& destination) {
    // Ownership is given up before closing: fclose ends the stream even when it fails, so the
    // deleter must not close it again.
    std::FILE* raw = file.release();
    if (raw && std::fclose(raw) != 0)
        QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception", "Failure to write to %s",
                                   destination.c_str());
}

// Inflates into a buffer that grows up to maxLength + 1 bytes. A windowBits of 0 selects
// inflateInit, which accepts the zlib wrapping only; other values go to inflateInit2.
std::optional<QXBytes> inflateData(const QXBytes& data, int windowBits, const platform::Operation* operation,
                                   std::size_t maxLength) {
    // Comes before any cancellation check, so empty data is returned for a cancelled operation
    // too.
    if (data.empty())
        return data;
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    // True only while the stream holds zlib state that still has to be released; the cleanup after
    // the catch blocks relies on it.
    bool initialised = false;
    try {
        // avail_in is a uInt, so a larger size would not survive the cast above. Raising here
        // keeps the shortened count from being used.
        if (data.size() > std::numeric_limits<uInt>::max())
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes",
                                       data.size());
        int status = windowBits ? inflateInit2(&stream, windowBits) : inflateInit(&stream);
        if (status != Z_OK)
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes",
                                       data.size());
        initialised = true;
        // At least 1, because half of a one-byte input is 0 and the buffer would never grow.
        std::size_t step = std::max<std::size_t>(data.size() / 2, 1);
        // Starts at one and a half times the input: 1000 bytes get a buffer of 1500 that grows by
        // 500. The one byte beyond maxLength tells output that ends at the limit from output that
        // passes it.
        QXBytes output(std::min(data.size() + data.size() / 2, maxLength + 1));
        bool done = false;
        while (!done) {
            if (cancelled(operation))
                throw Cancelled{};
            // total_out is both the fill level and the next write position. A full buffer already
            // larger than maxLength means the limit is passed; with a limit of 10, that is 11
            // bytes written.
            if (stream.total_out >= output.size()) {
                if (output.size() > maxLength)
                    QXContext::raiseNameFormat(QX_WHERE, QXCompressionException,
                                               "Failure compressing: output beyond %zu bytes", maxLength);
                output.resize(std::min(output.size() + step, maxLength + 1));
            }
            stream.next_out = output.data() + stream.total_out;
            stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
            // Z_OK means progress, so the loop goes on. When a cut stream has used up its input
            // and there is still room, the next call can't progress and returns Z_BUF_ERROR, which
            // raises instead of looping forever.
            int status = inflate(&stream, Z_SYNC_FLUSH);
            if (status == Z_STREAM_END)
                done = true;
            else if (status != Z_OK)
                QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes (%d)",
                                           data.size(), status);
        }
        // Catches a stream that ends in the very call that fills the extra byte, since the check
        // inside the loop doesn't run again after the end.
        if (stream.total_out > maxLength)
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException,
                                       "Failure compressing: output beyond %zu bytes", maxLength);
        output.resize(stream.total_out);
        // Cleared first, so that a raise from a failed inflateEnd doesn't lead to a second
        // inflateEnd below.
        initialised = false;
        if (inflateEnd(&stream) != Z_OK)
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes",
                                       data.size());
        return output;
    } catch (const Cancelled&) {
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    if (initialised)
        inflateEnd(&stream);
    return std::nullopt;
}

// Compresses in one logical step, growing the output by 16384 bytes whenever it is full. Empty
// data is returned as it is, without a header or trailer.
std::optional<QXBytes> deflateData(const QXBytes& data, bool gzip, const platform::Operation* operation) {
    if (data.empty())
        return data;
    z_stream stream{};
    bool initialised = false;
    try {
        if (data.size() > std::numeric_limits<uInt>::max())
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes",
                                       data.size());
        // For zlib, 31 is the largest window of 15 plus 16, which asks for a gzip header and
        // trailer; deflateInit writes the zlib wrapping.
        int status = gzip ? deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
                          : deflateInit(&stream, Z_DEFAULT_COMPRESSION);
        if (status != Z_OK) {
            // A failed zlib setup returns nothing at once, whereas a failed gzip setup is raised
            // and passes through the handler below.
            if (!gzip)
                return std::nullopt;
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes",
                                       data.size());
        }
        initialised = true;
        stream.next_in = const_cast<Bytef*>(data.data());
        stream.avail_in = static_cast<uInt>(data.size());
        QXBytes output;
        do {
            if (stream.total_out >= output.size())
                output.resize(output.size() + 16384);
            stream.next_out = output.data() + stream.total_out;
            stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
            // All input is present from the start, so each call can ask to finish. The status
            // isn't read here: unused output room ends the loop, and deflateEnd reports a stream
            // that was left unfinished.
            deflate(&stream, Z_FINISH);
            // Checked after the call, so even input small enough for a single pass gives nothing
            // when the operation is cancelled.
            if (cancelled(operation))
                throw Cancelled{};
        } while (stream.avail_out == 0);
        output.resize(stream.total_out);
        initialised = false;
        if (deflateEnd(&stream) != Z_OK)
            QXContext::raiseNameFormat(QX_WHERE, QXCompressionException, "Failure compressing %zu bytes",
                                       data.size());
        return output;
    } catch (const Cancelled&) {
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    if (initialised)
        deflateEnd(&stream);
    return std::nullopt;
}

} // namespace

std::optional<std::string> base64EncodedString(const QXBytes& data, const platform::Operation* operation) {
    std::string text;
    // The exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding included.
    text.reserve((data.size() + 2) / 3 * 4);
    try {
        encodeInto(data.data(), data.size(), text, operation);
    } catch (const Cancelled&) {
        return std::nullopt;
    }
    return text;
}

std::optional<QXBytes> dataWithBase64EncodedString(const std::string& text, const platform::Operation* operation) {
    QXBytes out;
    if (text.empty())
        return out;
    for (unsigned char c : text)
        if (c >= 0x80)
            return std::nullopt; // no ASCII form
    // An upper bound, as blanks and "=" also count towards the text size.
    out.reserve((text.size() + 3) / 4 * 3);
    std::uint8_t pending[4];
    int pendingCount = 0;
    try {
        if (!decodeInto(text.data(), text.size(), pending, pendingCount, out, operation))
            return std::nullopt;
    } catch (const Cancelled&) {
        return std::nullopt;
    }
    // decodeInto checks only on full groups, so a text such as "YW" gets its first check here.
    if (cancelled(operation))
        return std::nullopt;
    if (!finishDecoding(pending, pendingCount, out))
        return std::nullopt;
    return out;
}

namespace {

// Reads `source` in chunks of `chunkSize` bytes, writes what `convert` makes of each to `destination` and
// what `finish` adds at the end; a cancelled, failed or raising run leaves no destination behind.
bool convertFileToFile(const std::string& source, const std::string& destination,
                       const platform::Operation* operation, std::size_t chunkSize,
                       const std::function<void(const std::uint8_t*, std::size_t, std::FILE*)>& convert,
                       const std::function<void(std::FILE*)>& finish) {
    bool result = false;
    try {
        File input(std::fopen(source.c_str(), "rb"));
        if (!input)
            QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from stream %s",
                                       source.c_str());
        File output(std::fopen(destination.c_str(), "wb"));
        if (!output)
            QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception", "Failure to open %s",
                                       destination.c_str());
        std::vector<std::uint8_t> buffer(chunkSize);
        // Set only once both files are open; from here on a cancellation or a raise turns it back
        // to false.
        result = true;
        for (;;) {
            if (cancelled(operation)) {
                result = false;
                break;
            }
            std::size_t got = std::fread(buffer.data(), 1, buffer.size(), input.get());
            // A short read still has its bytes converted. The round after it reads 0, and ferror
            // then tells a read error from the end of the file.
            if (got == 0) {
                if (std::ferror(input.get()))
                    QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from stream %s",
                                               source.c_str());
                break;
            }
            convert(buffer.data(), got, output.get());
        }
        if (result) {
            // Runs only after the whole input was converted, so a cancelled run adds no tail.
            if (finish)
                finish(output.get());
            closeOutput(output, destination);
        }
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        result = false;
    }
    // Both File objects went out of scope with the try block, so the destination is already closed
    // when it is unlinked.
    if (!result)
        ::unlink(destination.c_str());
    return result;
}

} // namespace

bool base64EncodeFileToFile(const std::string& source, const std::string& destination, platform::Error*,
                            const platform::Operation* operation) {
    // A multiple of 3: the chunks' texts join without padding.
    return convertFileToFile(
        source, destination, operation, 16383,
        [&destination](const std::uint8_t* bytes, std::size_t length, std::FILE* output) {
            std::string text;
            // No operation is passed: convertFileToFile checks before each read and catches only
            // platform::Exception, so a Cancelled thrown here would escape it. A full chunk of
            // 16383 bytes is 5461 groups and makes 21844 characters.
            encodeInto(bytes, length, text, nullptr);
            writeAll(output, text.data(), text.size(), destination);
        },
        nullptr);
}

bool base64DecodeFileToFile(const std::string& source, const std::string& destination, platform::Error*,
                            const platform::Operation* operation) {
    // A group cut by a chunk boundary (line breaks move them) carries over to the next chunk.
    std::uint8_t pending[4];
    // Lives outside the callbacks, which capture it by reference: each chunk continues the group
    // the last one left, and the finish callback sees what remains.
    int pendingCount = 0;
    return convertFileToFile(
        source, destination, operation, 16384,
        [&](const std::uint8_t* text, std::size_t length, std::FILE* output) {
            QXBytes bytes;
            if (!decodeInto(reinterpret_cast<const char*>(text), length, pending, pendingCount, bytes, nullptr))
                QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Unable to base64-decode %s",
                                           source.c_str());
            writeAll(output, bytes.data(), bytes.size(), destination);
        },
        [&](std::FILE* output) {
            QXBytes last;
            // Only at the end of the file can a lone value be known to be an error; at a chunk
            // boundary it is just an unfinished group.
            if (!finishDecoding(pending, pendingCount, last))
                QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Unable to base64-decode %s",
                                           source.c_str());
            writeAll(output, last.data(), last.size(), destination);
        });
}

std::optional<QXBytes> zlibInflate(const QXBytes& data, const platform::Operation* operation, std::size_t maxLength) {
    return inflateData(data, 0, operation, maxLength);
}

std::optional<QXBytes> zlibDeflate(const QXBytes& data, const platform::Operation* operation) {
    return deflateData(data, false, operation);
}

std::optional<QXBytes> gzipInflate(const QXBytes& data, const platform::Operation* operation, std::size_t maxLength) {
    // For zlib, 47 is the largest window of 15 plus 32, which turns on detection of the gzip or
    // zlib header.
    return inflateData(data, 47, operation, maxLength);
}

std::optional<QXBytes> gzipDeflate(const QXBytes& data, const platform::Operation* operation) {
    return deflateData(data, true, operation);
}

bool gzipDeflateFileToFile(const std::string& source, const std::string& destination, platform::Error*,
                           const platform::Operation* operation) {
    bool result = false;
    // Declared outside the try block so that the handle can still be closed after a raise.
    gzFile gz = nullptr;
    try {
        File input(std::fopen(source.c_str(), "rb"));
        if (!input)
            QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from stream %s",
                                       source.c_str());
        gz = gzopen(destination.c_str(), "wb");
        if (!gz)
            QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception",
                                       "Failure to write to compressed file from stream %s", destination.c_str());
        std::vector<std::uint8_t> buffer(16384);
        result = true;
        for (;;) {
            if (cancelled(operation)) {
                result = false;
                break;
            }
            std::size_t got = std::fread(buffer.data(), 1, buffer.size(), input.get());
            if (got == 0) {
                if (std::ferror(input.get()))
                    QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from stream %s",
                                               source.c_str());
                break;
            }
            // got is above 0 here, so a return of 0 can only mean an error.
            if (gzwrite(gz, buffer.data(), static_cast<unsigned>(got)) == 0)
                QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception",
                                           "Failure to write to compressed file from stream %s", destination.c_str());
        }
        // The handle is cleared before gzclose, which frees it even on failure, so the cleanup
        // below can't close it twice.
        gzFile closing = gz;
        gz = nullptr;
        // gzclose writes the remaining data and the trailer, so its status decides whether the
        // file is complete. After a cancellation it is ignored, as the file is deleted anyway.
        if (gzclose(closing) != Z_OK && result)
            QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception",
                                       "Failure to write to compressed file from stream %s", destination.c_str());
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        result = false;
    }
    if (gz)
        gzclose(gz);
    if (!result)
        ::unlink(destination.c_str());
    return result;
}

// Mirrors gzipDeflateFileToFile, but here the gz stream is the input. Its close status isn't
// needed, while the output has to pass closeOutput before the run counts as a success.
bool gzipInflateFileToFile(const std::string& source, const std::string& destination, platform::Error*,
                           const platform::Operation* operation) {
    bool result = false;
    gzFile gz = nullptr;
    try {
        gz = gzopen(source.c_str(), "rb");
        if (!gz)
            QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from %s",
                                       source.c_str());
        File output(std::fopen(destination.c_str(), "wb"));
        if (!output)
            QXContext::raiseNameFormat(QX_WHERE, "Output Stream Exception", "Failure to open %s",
                                       destination.c_str());
        std::vector<std::uint8_t> buffer(16384);
        result = true;
        for (;;) {
            int got = gzread(gz, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (got < 0)
                QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from %s",
                                           source.c_str());
            if (got == 0) {
                // A cut stream ends like a whole one; only the library's error state tells them apart.
                int status = Z_OK;
                gzerror(gz, &status);
                if (status != Z_OK && status != Z_STREAM_END)
                    QXContext::raiseNameFormat(QX_WHERE, "Input Stream Exception", "Failure to read from %s",
                                               source.c_str());
                break;
            }
            // Checked between reading and writing, so the chunk just inflated is dropped when the
            // operation is cancelled.
            if (cancelled(operation)) {
                result = false;
                break;
            }
            writeAll(output.get(), buffer.data(), static_cast<std::size_t>(got), destination);
        }
        if (result)
            closeOutput(output, destination);
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        result = false;
    }
    if (gz)
        gzclose(gz);
    if (!result)
        ::unlink(destination.c_str());
    return result;
}
