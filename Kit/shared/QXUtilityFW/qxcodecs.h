#pragma once

// Base64 text and zlib/gzip compression of data and files. Every operation takes an operation (or null) whose
// cancellation stops it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/operationqueue.h"

extern const char* const QXCompressionException; // "Compression Exception"

// Output above this many bytes stops inflation (a small input may expand without bound).
constexpr std::size_t kQXInflateDefaultMaxLength = std::size_t(1) << 20;

using QXBytes = std::vector<std::uint8_t>;

// RFC 4648 Base64 without line breaks; nothing when cancelled.
std::optional<std::string> base64EncodedString(const QXBytes& data, const platform::Operation* operation = nullptr);
// Lenient decoding: white space and "=" are skipped wherever they stand. Nothing for text that is not Base64 or
// when cancelled.
std::optional<QXBytes> dataWithBase64EncodedString(const std::string& text,
                                                   const platform::Operation* operation = nullptr);

// Files: true on success; a failed or cancelled run deletes the destination. The error is never written.
bool base64EncodeFileToFile(const std::string& source, const std::string& destination, platform::Error* error = nullptr,
                            const platform::Operation* operation = nullptr);
bool base64DecodeFileToFile(const std::string& source, const std::string& destination, platform::Error* error = nullptr,
                            const platform::Operation* operation = nullptr);

// In memory; nothing on failure or cancellation; empty data comes back as it is. Inflation stops with nothing once
// the output would exceed maxLength bytes.
std::optional<QXBytes> zlibInflate(const QXBytes& data, const platform::Operation* operation = nullptr,
                                   std::size_t maxLength = kQXInflateDefaultMaxLength);
std::optional<QXBytes> zlibDeflate(const QXBytes& data, const platform::Operation* operation = nullptr);
// Either wrapping, told apart by the header.
std::optional<QXBytes> gzipInflate(const QXBytes& data, const platform::Operation* operation = nullptr,
                                   std::size_t maxLength = kQXInflateDefaultMaxLength);
std::optional<QXBytes> gzipDeflate(const QXBytes& data, const platform::Operation* operation = nullptr);

// gzip files. A cancelled or failed run deletes the destination and answers false.
bool gzipDeflateFileToFile(const std::string& source, const std::string& destination, platform::Error* error = nullptr,
                           const platform::Operation* operation = nullptr);
bool gzipInflateFileToFile(const std::string& source, const std::string& destination, platform::Error* error = nullptr,
                           const platform::Operation* operation = nullptr);
